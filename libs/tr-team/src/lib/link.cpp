/*
 * Turns a team invite into a link or a QR picture and reads links back. Encoding writes the link
 * as JSON, packs it as URL-safe base64 and puts a prefix in front; decoding undoes those steps in
 * reverse and then checks the signed grant inside. A Link comes out of decode only after its
 * grant's signature has verified and its team matches the grant's. The picture is an SVG of the
 * same encoded link.
 */
#include "tr_team/lib/link.hpp"

#include <qrencode.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_net/address_json.hpp"
#include "tr_team/lib/forms.hpp"

namespace tr_team {

namespace {

constexpr std::string_view kLinkPrefix = "tr://team/";
// Still accepted by decode, while encode writes kLinkPrefix. Both are 10 characters long, and
// decode relies on that when it cuts off kLinkPrefix.size() for either one.
constexpr std::string_view kOldLinkPrefix = "eg://team/";

void decode_link(const tr_core::json::Node& n, Link& out) {
  tr_core::json::Fields f(n, "Link", {"team", "name", "grant", "addrs"});
  out.team = f.required<std::string>("team");
  out.name = f.required<std::string>("name");
  out.grant = f.required<log::Grant>("grant");
  decode_addr_list(f.node("addrs"), out.addrs);
}

// Gives read_text a type of its own to decode into, and passes the work on to decode_link.
struct LinkReader {
  Link link;
};
void decode(const tr_core::json::Node& n, LinkReader& out) { decode_link(n, out.link); }

// However a link was cut short or altered, the user hears the same: what to do about it.
tr_core::Error damaged() {
  return tr_core::Error("the invite link is damaged",
                        {"part of it is missing or changed; copy the whole link again or ask for a new one"});
}

}  // namespace

std::string Link::json() const {
  tr_core::json::Writer w;
  w.begin_object().field("team", team).field("name", name).key("grant");
  forms::write(w, grant);
  w.key("addrs").begin_array();
  for (const auto& a : addrs) w.value(tr_net::to_json_value(a));
  w.end_array().end_object();
  return w.take();
}

std::string Link::encode() const {
  const std::string body = json();
  return std::string(kLinkPrefix) + tr_core::base64::encode_url(body);
}

Link Link::decode(std::string_view text) {
  std::string_view t = tr_core::text::trim_unicode(text);
  if (t.size() < kLinkPrefix.size() ||
      (t.substr(0, kLinkPrefix.size()) != kLinkPrefix && t.substr(0, kOldLinkPrefix.size()) != kOldLinkPrefix))
    throw tr_core::Error("not a Tallowreach team invite (it starts with tr://team/)");
  // The URL-safe base64 alphabet has no slash, so dropping slashes from the end loses no data.
  std::string_view rest = t.substr(kLinkPrefix.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Four base64 characters hold three bytes, so a buffer as long as the text is big enough. It is
  // cut to the real length afterwards.
  std::string bytes(rest.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at a foreign character and still report success.
  // Comparing `end` with the end of the text is what catches a link with stray characters in it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), rest.data(), rest.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != rest.data() + rest.size())
    throw damaged();
  bytes.resize(len);
  Link link;
  try {
    link = tr_core::json::read_text<LinkReader>(bytes).link;
  } catch (const tr_core::Error&) {
    throw damaged();
  }
  // The signature covers the grant alone, so the team named outside it is held to the signed one
  // by this comparison.
  if (link.team != link.grant.team || !link.grant.verify()) throw damaged();
  return link;
}

std::string Link::qr_svg() const { return tr_team::qr_svg(encode()); }

std::string qr_svg(std::string_view view) {
  const std::string text(view);
  // Cleared so that an error number left by earlier code is not reported as the reason for a
  // failed encoding.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       &QRcode_free);
  if (!code) throw tr_core::Error(errno == ERANGE ? "data too long" : fmt::format("QR code: {}", std::strerror(errno)));
  const int n = code->width;
  // Pixels per module, rounded up so that the picture is at least 240 wide. The 8 is a margin of
  // four modules on each side. With n = 21, (240 + 29 - 1) / 29 gives 9, and the size is 29 * 9 =
  // 261.
  const int side = std::max(1, (240 + n + 8 - 1) / (n + 8));
  const int size = (n + 8) * side;
  std::string svg =
      fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {0} {0}" )"
                  R"(shape-rendering="crispEdges"><rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
                  size);
  // The lowest bit of a module's byte says whether it is dark. Each dark one becomes a closed
  // square, shifted by the margin: module (0, 0) at 9 pixels is M36,36h9v9h-9z.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if ((code->data[(y * n) + x] & 1U) != 0)
        svg += fmt::format("M{},{}h{}v{}h-{}z", (x + 4) * side, (y + 4) * side, side, side, side);
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace tr_team
