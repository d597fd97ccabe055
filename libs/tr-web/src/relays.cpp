// The relay rules of the browser link.
#include "tr_web/relays.hpp"

#include <exception>
#include <set>
#include <variant>

#include "tr_browser/local_relay.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_sync/relays.hpp"
#include "tr_web/link_code.hpp"

namespace tr_web {

// Decides which relay addresses a browser link uses. A connection code yields its first relay URL,
// or nothing if it does not decode or holds none. A list of URLs is trimmed, parsed and checked as
// a whole, so one bad entry fails the call.
bool is_local(std::string_view url) { return tr_browser::local_relay::is_local(url); }

std::optional<std::string> Relay::of_code(std::string_view code) {
  std::optional<LinkCode> decoded;
  try {
    decoded = LinkCode::decode(code);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Relay addresses sort first, in byte order of their URLs.
  const auto& addrs = decoded->addr.addrs;
  if (addrs.empty()) return std::nullopt;
  if (const auto* relay = std::get_if<tr_net::RelayUrl>(&*addrs.begin())) return relay->url;
  return std::nullopt;
}

std::vector<tr_net::RelayUrl> Relays::map() const {
  if (urls.empty()) tr_core::fail("no relay URL given");
  // The set drops entries that parse to the same URL and gives the result its order.
  std::set<tr_net::RelayUrl> accepted;
  for (const auto& entry : urls) {
    tr_net::RelayUrl url;
    try {
      url = tr_net::RelayUrl::parse(tr_core::text::trim_unicode(entry));
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap(tr_core::json::quote(entry) + " is not a relay URL", e);
    }
    // Checked on the parsed URL, whose scheme is in lower case, while the error quotes the entry
    // as it was given.
    const bool https = url.url.starts_with("https://");
    if (!https && !(url.url.starts_with("http://") && tr_sync::on_this_computer(url))) {
      tr_core::fail("the relay must use https:// (plain http only for one on this computer): {}", entry);
    }
    accepted.insert(std::move(url));
  }
  return {accepted.begin(), accepted.end()};
}

}  // namespace tr_web
