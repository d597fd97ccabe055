#include "args/builder.hpp"

#include "tr_core/base/text.hpp"

namespace tr_cli::build {

ParseError invalid_value(const std::string& word, std::string_view id) {
  std::string m = "invalid value '" + tr_core::text::lossy_utf8(word) + "' for '" + std::string(id) + "'";
  return ParseError(ParseError::Kind::invalid_value, m, "error: " + m + "\n");
}

}  // namespace tr_cli::build
