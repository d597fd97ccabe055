#include "tr_memory/common/net.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tr_core/base/text.hpp"
#include "tr_core/version.hpp"

namespace tr_memory::net {

namespace {

constexpr std::chrono::milliseconds kConnectCap{4000};
constexpr std::size_t kBodyExcerpt = 300;

tr_core::http::Options agent() {
  tr_core::http::Options options;
  options.user_agent = std::string("tallowreach-memory/") + tr_core::kVersion;
  return options;
}

// The first n characters (not bytes) of UTF-8 text; invalid bytes count as one each.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    i += len;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

Client::Client(std::chrono::milliseconds timeout, std::chrono::milliseconds connect_timeout)
    : timeout_(timeout), connect_timeout_(connect_timeout), http_({connect_timeout, timeout}, agent()) {}

Client client(std::chrono::milliseconds timeout) {
  const auto connect = timeout.count() > 0 ? std::min(timeout, kConnectCap) : kConnectCap;
  return Client(timeout, connect);
}

Response Client::send(const Request& request) const {
  tr_core::http::Request r;
  r.method = request.method;
  r.headers = request.headers;
  if (request.body) r.body = *request.body;
  return http_.send(request.url, r);
}

HttpStatus::HttpStatus(std::string what, long status, std::string body)
    : tr_core::Error(fmt::format("{}: HTTP {}: {}", what, status_text(status), body)),
      what_(std::move(what)),
      status_(status),
      body_(std::move(body)) {}

void check(const Response& response, std::string_view what) {
  if (response.status >= 200 && response.status <= 299) return;
  throw HttpStatus(std::string(what), response.status,
                   first_chars(tr_core::text::lossy_utf8(response.body), kBodyExcerpt));
}

tr_core::Error failed_twice(std::string_view label, const tr_core::Error& second, const tr_core::Error& first) {
  return tr_core::Error(fmt::format("{} failed twice: {} (first: {})", label, second.chain(), first.chain()));
}

bool retryable(const std::exception& e) {
  const auto* status = dynamic_cast<const HttpStatus*>(&e);
  if (!status) return true;
  const long s = status->status();
  return s < 400 || s > 499 || s == 408 || s == 429;
}

}  // namespace tr_memory::net
