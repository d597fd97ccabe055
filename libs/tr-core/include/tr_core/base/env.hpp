#pragma once
// The process environment, read in one place. Only the entries read it: what they find is
// resolved into the `Home` and the settings and passed in, so a library does not read it again.
#include <optional>
#include <string>
#include <string_view>

namespace tr_core {

// The value of the variable `name`; none when it is unset or set to an empty text.
std::optional<std::string> env(std::string_view name);

// The value of the variable `name` as set, an empty text included; none only when it is unset.
std::optional<std::string> env_verbatim(std::string_view name);

// The process environment itself ("NAME=value" entries up to a null pointer), for a child
// that inherits it unchanged and for the few readers that copy all of it.
char* const* env_block();

}  // namespace tr_core
