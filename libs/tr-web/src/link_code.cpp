// Reading browser connection codes.
#include "tr_web/link_code.hpp"

#include <exception>
#include <optional>

#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_sync/read_addr.hpp"

namespace tr_web {

namespace {

namespace json = tr_core::json;

// The code's JSON form as read.
struct CodeFields {
  std::optional<tr_net::EndpointAddr> addr;
  std::string token;
  std::string name;
};

// The reader of CodeFields, found by the JSON readers.
void decode(const json::Node& n, CodeFields& out) {
  if (!n->is_object()) n.fail_type("struct LinkCode");
  json::Fields f(n, "LinkCode", {"addr", "token", "name"});
  json::Node addr = f.node("addr");
  if (!addr->is_object()) addr.fail_type("struct EndpointAddr");
  {
    // The address's own keys, read here so that a repeated one is refused.
    json::Fields a(addr, "EndpointAddr", {"id", "addrs"});
    (void)a.node("id");
    (void)a.node("addrs");
  }
  out.addr = tr_sync::read_addr(addr);
  out.token = f.required<std::string>("token");
  out.name = f.required<std::string>("name");
}

}  // namespace

LinkCode LinkCode::decode(std::string_view code) {
  constexpr std::string_view kPrefix = "trb1.";
  const std::string_view trimmed = tr_core::text::trim_unicode(code);
  if (!trimmed.starts_with(kPrefix)) tr_core::fail("not a browser connection code (it starts with trb1.)");
  try {
    const std::string bytes = tr_core::base64::decode_url(trimmed.substr(kPrefix.size()));
    auto fields = json::read_text<CodeFields>(bytes);
    return LinkCode{std::move(*fields.addr), std::move(fields.token), std::move(fields.name)};
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("the connection code is damaged", e);
  }
}

}  // namespace tr_web
