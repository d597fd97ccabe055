/*
 * Turns socket addresses and relay URLs from text into checked, normalised values and back, and
 * picks an endpoint's addresses by kind. Both parsers fill their result part by part and throw an
 * Error of kind invalid at the first part that does not fit, quoting only the start of the input.
 * Spellings that normalise alike give equal values, so the std::set in EndpointAddr keeps one of
 * them.
 */
#include "tr_net/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "tr_net/error.hpp"

namespace tr_net {

namespace {

bool parse_port(std::string_view text, std::uint16_t& port) {
  // The five-digit cap comes before the conversion, so value cannot overflow; "65536" still needs
  // the range check. Leading zeros pass: "00080" gives 80. On failure port keeps its old value.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddr a;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddr SocketAddr::parse(std::string_view text) {
  // It throws; the return type only lets the checks below write `return fail()`.
  const auto fail = [&]() -> SocketAddr {
    throw Error(ErrorKind::invalid, "invalid socket address: " + std::string(text.substr(0, 80)));
  };
  SocketAddr a;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail();
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    a.v6 = true;
    // For "[fe80::1%2]:5" host is "fe80::1%2" here: scope becomes 2 and host shrinks to "fe80::1",
    // because inet_pton takes no scope. An interface name such as "%eth0" is refused, since
    // from_chars reads only digits.
    if (const auto pct = host.find('%'); pct != std::string::npos) {
      const std::string_view scope = std::string_view(host).substr(pct + 1);
      const auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), a.scope);
      if (scope.empty() || ec != std::errc() || end != scope.data() + scope.size()) return fail();
      host.resize(pct);
    }
    if (::inet_pton(AF_INET6, host.c_str(), a.ip.data()) != 1) return fail();
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // IPv6 without brackets fails here: "::1:5" splits at the last colon and "::1" is no IPv4
    // text. Four bytes are written and the other twelve stay zero, which matters because
    // comparison covers the whole array.
    if (::inet_pton(AF_INET, host.c_str(), a.ip.data()) != 1) return fail();
  }
  if (!parse_port(port, a.port)) return fail();
  return a;
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  if (!v6) return ip_string() + ":" + std::to_string(port);
  std::string s = "[" + ip_string();
  if (scope != 0) s += "%" + std::to_string(scope);
  return s + "]:" + std::to_string(port);
}

RelayUrl RelayUrl::parse(std::string_view text) {
  const auto fail = [&]() -> RelayUrl {
    throw Error(ErrorKind::invalid, "invalid relay URL: " + std::string(text.substr(0, 200)));
  };
  const auto sep = text.find("://");
  // An empty scheme is refused here because scheme[0] is read below.
  if (sep == std::string_view::npos || sep == 0) return fail();
  const std::string scheme = lower(text.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return fail();
  std::string_view rest = text.substr(sep + 3);
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  std::string userinfo;
  // The user info keeps its case and its '@'; only the host after it is put in lower case.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at + 1));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail();
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail();
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" \t\r\n<>\"\\^`{|}") != std::string_view::npos) return fail();
  std::string out = scheme + "://" + userinfo + lower(host);
  if (!port.empty()) {
    std::uint16_t p = 0;
    if (!parse_port(port, p)) return fail();
    const bool is_default =
        ((scheme == "http" || scheme == "ws") && p == 80) || ((scheme == "https" || scheme == "wss") && p == 443);
    if (!is_default) out += ":" + std::to_string(p);
  }
  if (tail.empty() || tail.front() != '/') out += "/";
  out += std::string(tail);
  return RelayUrl{out};
}

// The result follows the set's order, so IPv4 addresses come before IPv6 ones.
std::vector<SocketAddr> EndpointAddr::direct_addresses() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs)
    if (const auto* s = std::get_if<SocketAddr>(&a)) out.push_back(*s);
  return out;
}

std::vector<RelayUrl> EndpointAddr::relays() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs)
    if (const auto* r = std::get_if<RelayUrl>(&a)) out.push_back(*r);
  return out;
}

}  // namespace tr_net
