#pragma once
// The blocking HTTP client of the memory's network calls, the status check of an
// answer and the one-retry policy.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tr_core/base/error.hpp"
#include "tr_core/base/http.hpp"

namespace tr_memory::net {

using tr_core::http::Header;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as is; none sends no body
};

using tr_core::http::Response;

// Certificates checked, the user agent "tallowreach-memory/<version>".
class Client {
 public:
  Client(std::chrono::milliseconds timeout, std::chrono::milliseconds connect_timeout);

  // Throws tr_core::Error with the transport's text when the request cannot be
  // sent or its answer not read.
  Response send(const Request& request) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds connect_timeout_;
  tr_core::http::Client http_;
};

// A client whose requests end after `timeout` and connect within 4 seconds (or
// `timeout` when shorter). Fails when libcurl cannot be loaded.
Client client(std::chrono::milliseconds timeout);

// An answer outside 2xx: "{what}: HTTP {status}: {body}".
class HttpStatus : public tr_core::Error {
 public:
  HttpStatus(std::string what, long status, std::string body);
  const std::string& label() const { return what_; }
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  std::string what_;
  long status_;
  std::string body_;
};

using tr_core::http::status_text;

// Throws HttpStatus with the first 300 characters of the body unless the status
// is 200 to 299.
void check(const Response& response, std::string_view what);

// "{label} failed twice: {second} (first: {first})", each error with its causes.
tr_core::Error failed_twice(std::string_view label, const tr_core::Error& second, const tr_core::Error& first);

// Whether an error is worth a second try: all but a 4xx status other than 408 and 429.
bool retryable(const std::exception& e);

inline constexpr std::chrono::milliseconds kRetryPause{750};

// Runs op at most twice, with one pause between the tries.
template <typename Op>
auto retry(std::string_view label, Op&& op) -> decltype(op()) {
  tr_core::Error first("");
  try {
    return op();
  } catch (const std::exception& e) {
    if (!retryable(e)) throw;
    first = tr_core::Error::from(e);
  }
  std::this_thread::sleep_for(kRetryPause);
  try {
    return op();
  } catch (const std::exception& e) {
    throw failed_twice(label, tr_core::Error::from(e), first);
  }
}

}  // namespace tr_memory::net
