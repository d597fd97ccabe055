#include "tr_browser/web_address.hpp"

#include <string>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"

namespace tr_browser {

bool is_web_address(std::string_view address) {
  std::string url;
  for (const char c : address) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::string_view u(url);
  while (!u.empty() && blank(u.front())) u.remove_prefix(1);
  while (!u.empty() && blank(u.back())) u.remove_suffix(1);
  const std::string lower = tr_core::text::ascii_lower(u);
  if (lower == "about:blank") return true;
  const std::size_t colon = lower.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view scheme = std::string_view(lower).substr(0, colon);
  return scheme == "http" || scheme == "https";
}

void check_web_address(std::string_view address) {
  if (!is_web_address(address)) tr_core::fail("the browser opens only http and https addresses, not {}", address);
}

}  // namespace tr_browser
