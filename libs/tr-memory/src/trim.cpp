/*
 * Keeps only ASCII letters, digits, '_' and '-' of a text, stopping after n kept characters.
 */
#include "tr_memory/trim.hpp"

namespace tr_memory::trim {

std::string clean_id(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out += c;
  }
  return out;
}

}  // namespace tr_memory::trim
