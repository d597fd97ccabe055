#pragma once
// An owned file descriptor, closed when it goes out of scope unless released.
#include "tr_core/base/unique_fd.hpp"

namespace tr_session {

using UniqueFd = tr_core::UniqueFd;

}  // namespace tr_session
