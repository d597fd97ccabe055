#pragma once
// Pairing codes: what a joining device needs to reach the inviting device and
// prove it was invited, as "tr1." text, as a link, and as QR codes.
#include <optional>
#include <string>
#include <string_view>

#include "tr_net/address.hpp"

namespace tr_sync {

struct Invite {
  tr_net::EndpointAddr addr;
  std::string token;
  std::string name;
  std::optional<std::string> relay_token;

  // "tr1." and the base64url (unpadded) text of the compact JSON
  // {"addr","token","name"[,"relay_token"]}.
  std::string encode() const;
  // Trims, keeps what follows the last "#pair=", takes "tr1." or "eg1.".
  // Fails with "not a pairing code", or "pairing code is damaged" over the
  // decoder's or the reader's error.
  static Invite decode(std::string_view text);
  // "{base}/#pair={code}", the base trimmed and without trailing slashes.
  std::string link(std::string_view base) const;

  // QR codes (level M, smallest version, quiet zone of 4) of the code or the
  // link: an SVG image at least 240 pixels wide, or lines of block characters
  // with two module rows a line. A text too long fails with "data too long".
  std::string qr_svg() const;
  std::string link_qr_svg(std::string_view base) const;
  std::string qr_text() const;

  bool operator==(const Invite&) const = default;
};

// The QR pictures of any text, as the invite's operations draw them.
std::string qr_svg_of(std::string_view text);
std::string qr_text_of(std::string_view text);

}  // namespace tr_sync
