// Pairing codes and their QR codes.
#include "tr_sync/invite.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_net/address_json.hpp"
#include "tr_sync/read_addr.hpp"

namespace tr_sync {

namespace {

namespace json = tr_core::json;

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

std::unique_ptr<QRcode, QrFree> qr_of(std::string_view text) {
  // Version 0 picks the smallest that holds the text; the text is split
  // into the most compact mix of numeric, alphanumeric and byte segments.
  const std::string copy(text);
  errno = 0;
  QRcode* code = QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) {
    if (errno == ERANGE) tr_core::fail("data too long");
    tr_core::fail("QR code: {}", tr_core::os_error(errno));
  }
  return std::unique_ptr<QRcode, QrFree>(code);
}

constexpr int kQuiet = 4;

// Whether the module at (x, y) of the picture with its quiet zone is dark.
bool dark_at(const QRcode& code, int x, int y) {
  const int n = code.width;
  const int cx = x - kQuiet;
  const int cy = y - kQuiet;
  if (cx < 0 || cy < 0 || cx >= n || cy >= n) return false;
  return (code.data[static_cast<std::size_t>(cy) * static_cast<std::size_t>(n) + static_cast<std::size_t>(cx)] & 1U) !=
         0;
}

}  // namespace

// The invite's JSON form as read, before it is an invite.
struct InviteFields {
  std::optional<tr_net::EndpointAddr> addr;
  std::string token;
  std::string name;
  std::optional<std::string> relay_token;
};

// The reader of InviteFields, found by the JSON readers.
void decode(const tr_core::json::Node& n, InviteFields& out) {
  tr_core::json::Fields f(n, "Invite", {"addr", "token", "name", "relay_token"});
  out.addr = read_addr(f.node("addr"));
  out.token = f.required<std::string>("token");
  out.name = f.required<std::string>("name");
  out.relay_token = f.optional<std::string>("relay_token");
}

std::string qr_svg_of(std::string_view text) {
  auto code = qr_of(text);
  const int w = code->width + 2 * kQuiet;
  const int s = std::max(1, (240 + w - 1) / w);
  const int size = w * s;
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
      size);
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      if (dark_at(*code, x, y)) out += fmt::format("M{} {}h{}v{}h-{}z", x * s, y * s, s, s, s);
    }
  }
  out += "\"/></svg>\n";
  return out;
}

std::string qr_text_of(std::string_view text) {
  auto code = qr_of(text);
  const int w = code->width + 2 * kQuiet;
  std::string out;
  for (int y = 0; y < w; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < w; ++x) {
      const bool up = dark_at(*code, x, y);
      const bool down = y + 1 < w && dark_at(*code, x, y + 1);
      out += up && down ? "\u2588" : up ? "\u2580" : down ? "\u2584" : " ";
    }
  }
  return out;
}

std::string Invite::encode() const {
  json::Ordered o;
  o["addr"] = tr_net::to_json_value(addr);
  o["token"] = token;
  o["name"] = name;
  if (relay_token) o["relay_token"] = *relay_token;
  return "tr1." + tr_core::base64::encode_url(json::write(o));
}

Invite Invite::decode(std::string_view text) {
  std::string_view code = tr_core::text::trim_unicode(text);
  if (auto at = code.rfind("#pair="); at != std::string_view::npos) code = code.substr(at + 6);
  if (code.size() < 4 || (code.substr(0, 4) != "tr1." && code.substr(0, 4) != "eg1.")) {
    tr_core::fail("not a pairing code");
  }
  try {
    const std::string bytes = tr_core::base64::decode_url(code.substr(4));
    auto fields = json::read_text<InviteFields>(bytes);
    return Invite{std::move(*fields.addr), std::move(fields.token), std::move(fields.name),
                  std::move(fields.relay_token)};
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("pairing code is damaged", e);
  }
}

std::string Invite::link(std::string_view base) const {
  std::string_view b = tr_core::text::trim_unicode(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return fmt::format("{}/#pair={}", b, encode());
}

std::string Invite::qr_svg() const { return qr_svg_of(encode()); }
std::string Invite::link_qr_svg(std::string_view base) const { return qr_svg_of(link(base)); }
std::string Invite::qr_text() const { return qr_text_of(encode()); }

}  // namespace tr_sync
