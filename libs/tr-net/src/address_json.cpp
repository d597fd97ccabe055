/*
 * Converts an endpoint address to and from JSON. Writing walks the address set in its order and
 * builds an ordered value, which to_json dumps as compact text. Reading from text first parses it
 * while watching for repeated keys, then hands the value to from_json_value, which checks the
 * shape and passes the strings on to the parsers for ids, relay URLs and socket addresses.
 * Failures leave as exceptions, so a caller never gets a partly filled address.
 */
#include "tr_net/address_json.hpp"

#include <algorithm>

#include "tr_net/error.hpp"

namespace tr_net {

namespace {

[[noreturn]] void bad_addr(const std::string& why) {
  throw Error(ErrorKind::invalid, "invalid endpoint address: " + why);
}

}  // namespace

// The ordered type keeps keys as inserted, so "id" is written before "addrs"; the plain json type
// would sort them by name.
nlohmann::ordered_json to_json_value(const EndpointAddr& addr) {
  nlohmann::ordered_json addrs = nlohmann::ordered_json::array();
  for (const auto& a : addr.addrs) {
    if (const auto* r = std::get_if<RelayUrl>(&a)) {
      addrs.push_back({{"Relay", r->url}});
    } else if (const auto* s = std::get_if<SocketAddr>(&a)) {
      addrs.push_back({{"Ip", s->to_string()}});
    } else {
      const auto& c = std::get<CustomAddr>(a);
      nlohmann::ordered_json custom;
      custom["id"] = c.id;
      // A byte vector becomes an array of numbers, so the bytes 1 and 255 are written as [1,255].
      custom["data"] = c.data;
      addrs.push_back({{"Custom", custom}});
    }
  }
  nlohmann::ordered_json out;
  out["id"] = addr.id.to_string();
  out["addrs"] = std::move(addrs);
  return out;
}

std::string EndpointAddr::to_json() const { return to_json_value(*this).dump(); }

namespace {

// The fields of an object, by name, or by position when it is given as an array.
const nlohmann::json& field(const nlohmann::json& v, const char* name, std::size_t index, const char* what) {
  if (v.is_object()) {
    const auto it = v.find(name);
    if (it == v.end()) bad_addr(std::string("missing field `") + name + "` in " + what);
    return *it;
  }
  if (v.is_array()) {
    if (index >= v.size()) bad_addr(std::string("missing field `") + name + "` in " + what);
    return v[index];
  }
  bad_addr(std::string(what) + " is not an object");
}

CustomAddr read_custom(const nlohmann::json& v) {
  CustomAddr c;
  const auto& id = field(v, "id", 0, "Custom");
  // The parser stores non-negative integers as unsigned, but a value built in code from a signed
  // integer can be signed, hence the second test. Fractions such as 1.0 are refused.
  if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0))
    bad_addr("Custom id is not an unsigned 64-bit number");
  c.id = id.get<std::uint64_t>();
  const auto& data = field(v, "data", 1, "Custom");
  if (data.is_string()) {
    // The string's own bytes are taken, without any decoding: "AB" gives 65 and 66.
    const auto& s = data.get_ref<const std::string&>();
    c.data.assign(s.begin(), s.end());
  } else if (data.is_array()) {
    for (const auto& b : data) {
      // A number of 2^63 or more turns negative when read as int64, so the first comparison
      // refuses it and the narrowing below only sees 0 to 255.
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        bad_addr("Custom data holds a value that is not a byte");
      c.data.push_back(static_cast<std::uint8_t>(b.get<int>()));
    }
  } else {
    bad_addr("Custom data is neither bytes nor a string");
  }
  return c;
}

TransportAddr read_transport(const nlohmann::json& v) {
  if (!v.is_object() || v.size() != 1) bad_addr("a transport address is an object with exactly one key");
  const auto it = v.begin();
  const std::string& kind = it.key();
  const nlohmann::json& value = it.value();
  if (kind == "Relay") {
    if (!value.is_string()) bad_addr("Relay is not a string");
    return RelayUrl::parse(value.get<std::string>());
  }
  if (kind == "Ip") {
    if (!value.is_string()) bad_addr("Ip is not a string");
    return SocketAddr::parse(value.get<std::string>());
  }
  if (kind == "Custom") return read_custom(value);
  bad_addr("unknown transport address kind `" + kind + "`");
}

}  // namespace

EndpointAddr from_json_value(const nlohmann::json& v) {
  const auto& id = field(v, "id", 0, "the address");
  if (!id.is_string()) bad_addr("id is not a string");
  const auto& list = field(v, "addrs", 1, "the address");
  if (!list.is_array()) bad_addr("addrs is not an array");
  EndpointAddr out{EndpointId::parse(id.get<std::string>()), {}};
  for (const auto& a : list) out.addrs.insert(read_transport(a));
  return out;
}

EndpointAddr EndpointAddr::parse_json(std::string_view text) {
  // nlohmann keeps the last of a repeated key: the parse callback sees each key.
  std::vector<std::vector<std::string>> keys;
  std::string repeated;
  nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // One list of seen keys per open object, innermost last, so "id" in the address and "id"
    // inside a Custom do not clash. In {"id":"x","id":"y"} the second "id" is found in the top
    // list and noted in repeated.
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      auto& seen = keys.back();
      if (std::find(seen.begin(), seen.end(), k) != seen.end() && repeated.empty()) repeated = k;
      seen.push_back(k);
    }
    // True keeps the parsed element; false would drop it from the result.
    return true;
  };
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    bad_addr(std::string("not JSON (") + e.what() + ")");
  }
  // Checked only after the parse, so malformed text is reported as not JSON even if a key was
  // repeated before the error.
  if (!repeated.empty()) bad_addr("duplicate field `" + repeated + "`");
  return from_json_value(v);
}

}  // namespace tr_net
