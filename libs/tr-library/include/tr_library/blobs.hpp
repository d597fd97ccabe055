#pragma once
// The slot of the teammate fetcher that the library asks for a file its cache lacks.
#include <functional>
#include <string>
#include <string_view>

namespace tr_library {

// Asks online teammates for a blob by its hash.
using Fetcher = std::function<std::string(std::string_view sha256)>;
// Fills the process-wide slot once; later offers are dropped.
void set_fetcher(Fetcher fetcher);

}  // namespace tr_library
