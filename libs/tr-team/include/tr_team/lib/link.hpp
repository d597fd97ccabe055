#pragma once
// Team invite links: "tr://team/" and the unpadded base64url of the link's compact JSON, and
// its QR code as SVG.
#include <string>
#include <string_view>
#include <vector>

#include "tr_net/address.hpp"
#include "tr_team/lib/log.hpp"

namespace tr_team {

struct Link {
  std::string team;
  std::string name;
  log::Grant grant;
  std::vector<tr_net::EndpointAddr> addrs;

  std::string json() const;
  std::string encode() const;
  // Fails with "not a Tallowreach team invite (it starts with tr://team/)" or "the invite link
  // is damaged"; checks the grant's team and signature, not its expiry.
  static Link decode(std::string_view text);
  // Error-correction level M, a quiet zone of 4, modules sized to make it at least 240 pixels.
  std::string qr_svg() const;
  bool operator==(const Link&) const = default;
};

// The QR code of a text as SVG: level M, the smallest version, a quiet zone of 4 modules, and
// square modules of the fewest whole pixels that make the image at least 240 pixels wide.
std::string qr_svg(std::string_view text);

}  // namespace tr_team
