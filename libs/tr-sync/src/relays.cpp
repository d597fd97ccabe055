// The relay settings and the reachability check.
#include "tr_sync/relays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_net/endpoint.hpp"

namespace tr_sync {

namespace {

// The host of a normalised URL ("scheme://[userinfo@]host[:port]/path").
std::string_view url_host(std::string_view url) {
  // Relies on the URL being normalised: the search result for "://" is used without a check.
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host keeps its brackets, "[::1]:8080" giving "[::1]", because its own colons would
  // mislead the port cut below.
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.rfind(':'));
}

// Checks characters only, not length or where the padding stands, so an empty body passes too.
bool base64_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=' || c == '\r' ||
           c == '\n' || c == ' ' || c == '\t';
  });
}

}  // namespace

bool on_this_computer(const tr_net::RelayUrl& url) {
  const std::string_view host = url_host(url.url);
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// An empty setting gives nullopt, which check_relays turns into an error. One bad entry fails the
// whole list.
std::optional<OwnRelays> own_relays(const tr_core::config::SyncConfig& s) {
  if (s.relay_urls.empty()) return std::nullopt;
  std::set<tr_net::RelayUrl> urls;
  for (const auto& entry : s.relay_urls) {
    tr_net::RelayUrl url;
    try {
      // Parsing sees the trimmed entry, while the error quotes it as the user wrote it.
      url = tr_net::RelayUrl::parse(tr_core::text::trim_unicode(entry));
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap(fmt::format("sync.relay_urls: {} is not a URL", tr_core::json::quote(entry)), e);
    }
    const bool https = url.url.starts_with("https://");
    if (!https && !(on_this_computer(url) && url.url.starts_with("http://"))) {
      tr_core::fail("sync.relay_urls: {} must use https:// (plain http only for a relay on this computer)", entry);
    }
    urls.insert(std::move(url));
  }
  // The list comes out in the set's order, not the setting's, and entries that parse to the same
  // URL appear once.
  return OwnRelays{{urls.begin(), urls.end()}, s.relay_token()};
}

// Returns nullopt only when no file is set. A file that can't be opened, is malformed or holds no
// certificate throws, so a result is never an empty list.
std::optional<std::vector<std::string>> relay_roots(const tr_core::config::SyncConfig& s) {
  if (!s.relay_ca_file) return std::nullopt;
  const auto& path = *s.relay_ca_file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw tr_core::Error(fmt::format("sync.relay_ca_file: reading {}", path.string()), {tr_core::os_error(errno)});
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<std::string> certs;
  // Throws on every call, so the code after each check can rely on the position having been found.
  const auto bad = [&](std::string why) {
    throw tr_core::Error(fmt::format("sync.relay_ca_file: {} is not PEM certificates", path.string()),
                         {std::move(why)});
  };
  std::size_t pos = 0;
  constexpr std::string_view kBegin = "-----BEGIN ";
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    const auto label_end = text.find("-----", pos + kBegin.size());
    if (label_end == std::string::npos) bad("a BEGIN line without its end");
    const std::string label = text.substr(pos + kBegin.size(), label_end - pos - kBegin.size());
    // The END line must carry the same label as its BEGIN line; another section's END does not
    // close this one.
    const std::string end = "-----END " + label + "-----";
    const auto body_start = label_end + 5;
    const auto end_at = text.find(end, body_start);
    if (end_at == std::string::npos) bad(fmt::format("no {} line", end));
    if (!base64_text(std::string_view(text).substr(body_start, end_at - body_start))) {
      bad(fmt::format("the {} section is not Base64", label));
    }
    // Sections with other labels are checked for form but left out. Each certificate is kept as a
    // PEM block of its own, with its BEGIN and END lines.
    if (label == "CERTIFICATE") certs.push_back(text.substr(pos, end_at + end.size() - pos) + "\n");
    // The search resumes after the END line, so text between sections is ignored.
    pos = end_at + end.size();
  }
  if (certs.empty()) tr_core::fail("sync.relay_ca_file: no certificates in {}", path.string());
  return certs;
}

// Returns the URL of the relay a temporary endpoint connected to, and throws in every other case.
// It can block for the whole 15 seconds.
std::string check_relays(const tr_core::config::SyncConfig& s) {
  auto own = own_relays(s);
  if (!own) {
    tr_core::fail("no own relay is set in sync.relay_urls: devices are reached by their direct addresses only");
  }
  // The generated key gives the test endpoint an id of its own instead of the device's.
  tr_net::EndpointOptions options{.key = tr_net::SecretKey::generate()};
  options.relays.mode = tr_net::RelayMode::own;
  options.relays.urls = own->urls;
  options.relays.token = own->token;
  if (auto roots = relay_roots(s)) options.relays.extra_ca_pem = std::move(*roots);
  std::shared_ptr<tr_net::Endpoint> endpoint;
  try {
    endpoint = tr_net::Endpoint::bind(options);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("starting a test endpoint", e);
  }
  auto home = endpoint->wait_home_relay(std::chrono::seconds(15));
  // The address is read before the endpoint is closed, and success needs both a home relay and a
  // relay in that address.
  auto relays = endpoint->addr().relays();
  endpoint->close();
  if (home && !relays.empty()) return relays.front().url;
  std::string entries;
  for (const auto& e : s.relay_urls) entries += (entries.empty() ? "" : ", ") + e;
  tr_core::fail(
      "couldn't connect to {} in 15 s: check the URL, that the server is up and reachable (TCP 443), the token (if "
      "the relay asks for one) and its certificate (relay_ca_file for a private CA)",
      entries);
}

}  // namespace tr_sync
