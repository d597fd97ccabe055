#pragma once
// Which relays a browser link uses: the relay a connection code names, whether a relay URL is on this computer,
// and a list of relay URLs as the transport's relay map.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_net/address.hpp"

namespace tr_web {

// Whether the URL text's host is this computer, read from the raw text (the local relay's rule).
bool is_local(std::string_view url);

struct Relay {
  // The normalised URL of the relay a connection code names: the first of its relay addresses, which come in
  // byte order of their URLs. None for a code that does not decode or names no relay.
  static std::optional<std::string> of_code(std::string_view code);
};

struct Relays {
  std::vector<std::string> urls;  // in the caller's order

  // One entry per distinct URL, in URL order. Fails with "no relay URL given", "{} is not a relay URL" (the
  // entry quoted, over the parser's error) or "the relay must use https:// (plain http only for one on this
  // computer): {}" (the entry as given); the first bad entry ends it.
  std::vector<tr_net::RelayUrl> map() const;
};

}  // namespace tr_web
