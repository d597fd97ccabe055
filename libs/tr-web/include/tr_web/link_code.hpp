#pragma once
// The browser connection code that the Browser Link extension shows: "trb1." and the unpadded base64url of
// {"addr": {"id", "addrs"}, "token", "name"}.
#include <string>
#include <string_view>

#include "tr_net/address.hpp"

namespace tr_web {

struct LinkCode {
  tr_net::EndpointAddr addr;  // the extension's endpoint
  std::string token;          // handed back unchanged in "hello"
  std::string name;           // the browser's name when "hello" gives none

  // Fails with "not a browser connection code (it starts with trb1.)", or "the connection code is damaged" over the
  // base64url or JSON reader's error.
  static LinkCode decode(std::string_view code);
};

}  // namespace tr_web
