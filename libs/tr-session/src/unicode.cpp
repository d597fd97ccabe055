/*
 * Walks the text one UTF-8 character at a time, appending each one's lower-case form, and steps
 * over a malformed byte singly so that decoding resumes right after it.
 */
#include "unicode.hpp"

#include <utf8proc.h>

namespace tr_session::unicode {

namespace {

// utf8proc_encode_char writes at most four bytes and no terminator, so its result sets how much to
// append.
void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    if (cp == 0x130) {
      out += "i\xCC\x87";
    } else {
      append_utf8(out, utf8proc_tolower(cp));
    }
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace tr_session::unicode
