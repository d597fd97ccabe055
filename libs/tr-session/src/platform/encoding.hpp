#pragma once
// Text helpers of the launch and the records.
#include <string>
#include <string_view>

namespace tr_session {

// Standard base64 with padding.
std::string base64(std::string_view bytes);
std::string random_uuid();

}  // namespace tr_session
