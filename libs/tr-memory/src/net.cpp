/*
 * Sends blocking HTTP requests through libcurl and turns the answers into responses or errors. A
 * client keeps two time limits, and each send makes its own curl handle, whose callbacks fill one
 * response while the transfer runs. A failed transfer throws from send, but an HTTP error status
 * comes back as an ordinary response until check turns it into an HttpStatus with a short excerpt
 * of the body. For a second attempt, retryable judges the first error and failed_twice joins both
 * into one.
 */
#include "tr_memory/net.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "tr_core/base/curl.hpp"
#include "tr_core/base/text.hpp"

namespace tr_memory::net {

namespace {

constexpr std::chrono::milliseconds kConnectCap{4000};
constexpr std::size_t kBodyExcerpt = 300;

const tr_core::curl::Api& curl() { return tr_core::curl::api(); }

struct EasyDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// curl hands over the body in pieces, so each is appended. Returning a number other than the bytes
// received would make curl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Response*>(user)->body.append(data, size * count);
  return size * count;
}

// Gets one header line at a time, not null-terminated. "Retry-After: 5" is stored as the name
// "Retry-After" and the value "5"; just the first colon splits, so a value may hold more of them.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // An interim 1xx answer's headers give way to the final answer's.
    r->headers.clear();
    return size * count;
  }
  const auto colon = line.find(':');
  // The blank line that closes the headers ends up here.
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = tr_core::text::trim_ascii(line.substr(colon + 1));
  r->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * count;
}

// The first n characters (not bytes) of UTF-8 text; invalid bytes count as one each.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 starts two bytes, 0xE2 three, 0xF0
    // four. A stray continuation byte counts as one.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, so i never passes the end.
    if (i + len > s.size()) len = 1;
    i += len;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// Names compare without regard to ASCII case; of repeated headers the first wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (tr_core::text::ascii_lower(h.name) == tr_core::text::ascii_lower(name)) return h.value;
  return std::nullopt;
}

Client::Client(std::chrono::milliseconds timeout, std::chrono::milliseconds connect_timeout)
    : timeout_(timeout), connect_timeout_(connect_timeout) {
  // This handle is thrown away again; it makes a curl that cannot start fail here rather than at
  // the first send.
  std::unique_ptr<CURL, EasyDeleter> probe(curl().easy_init());
  if (!probe) throw tr_core::Error("cannot initialise the HTTP client");
}

// Connecting gets at most 4 seconds and never more than the whole request: 2000 ms gives 2000,
// 30000 ms gives 4000. A timeout of 0 sets no overall limit but keeps the 4 seconds for
// connecting.
Client client(std::chrono::milliseconds timeout) {
  const auto connect = timeout.count() > 0 ? std::min(timeout, kConnectCap) : kConnectCap;
  return Client(timeout, connect);
}

Response Client::send(const Request& request) const {
  const tr_core::curl::Api& api = curl();
  std::unique_ptr<CURL, EasyDeleter> easy(api.easy_init());
  if (!easy) throw tr_core::Error("cannot initialise the HTTP client");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> list;
  // On failure the append returns null and leaves the old list untouched, still owned by the
  // pointer.
  auto add = [&](const std::string& line) {
    curl_slist* next = api.slist_append(list.get(), line.c_str());
    if (!next) throw tr_core::Error("cannot initialise the HTTP client");
    (void)list.release();
    // The append normally returns the same head it was given, so the pointer had to let go first;
    // a plain reset would free the list still in use.
    list.reset(next);
  };
  for (const auto& h : request.headers) add(h.name + ": " + h.value);
  // An empty value removes the header that curl adds by itself to larger uploads, and with it the
  // wait for a "100 Continue".
  add("Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  Response response;
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which does not go together with several
  // threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(c, CURLOPT_USERAGENT, "tallowreach-memory/0.1.0");
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &response);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &response);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (connect_timeout_.count() > 0)
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  if (timeout_.count() > 0) api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  if (request.method == "HEAD") {
    // Tells curl that no body follows; changing just the method word would leave it waiting for
    // one.
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // curl does not copy these bytes, so the request must live until the transfer ends. The
    // explicit size lets a body contain null bytes. Setting them also makes the request a POST,
    // whose method word a custom one replaces.
    api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  const CURLcode rc = api.easy_perform(c);
  // The buffer holds the more exact message when curl wrote one; otherwise the general text for
  // the code is used.
  if (rc != CURLE_OK) throw tr_core::Error(errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(rc)));
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// The base class is built first, so it formats what and body before they are moved into the
// members.
HttpStatus::HttpStatus(std::string what, long status, std::string body)
    : tr_core::Error(fmt::format("{}: HTTP {}: {}", what, status_text(status), body)),
      what_(std::move(what)),
      status_(status),
      body_(std::move(body)) {}

// Gives "503 Service Unavailable" for a listed code and the bare number for others, such as "418".
// The array's size must match its entries: a spare slot would be filled with code 0 and an empty
// phrase.
std::string status_text(long status) {
  static constexpr std::array<std::pair<long, std::string_view>, 41> kPhrases{{
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  }};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return std::to_string(status);
}

// Passes the same object through, so the result lives no longer than the argument. Redirects throw
// too, since send does not follow them.
const Response& check(const Response& response, std::string_view what) {
  if (response.status >= 200 && response.status <= 299) return response;
  throw HttpStatus(std::string(what), response.status,
                   first_chars(tr_core::text::lossy_utf8(response.body), kBodyExcerpt));
}

// The later error leads the message and the earlier one follows in brackets.
tr_core::Error failed_twice(std::string_view label, const tr_core::Error& second, const tr_core::Error& first) {
  return tr_core::Error(fmt::format("{} failed twice: {} (first: {})", label, second.chain(), first.chain()));
}

// An error without a status, such as a lost connection, is worth another try. Of the 4xx answers
// just 408 and 429 are, as the others would refuse the same request again; 500 or 503 may pass.
bool retryable(const std::exception& e) {
  const auto* status = dynamic_cast<const HttpStatus*>(&e);
  if (!status) return true;
  const long s = status->status();
  return s < 400 || s > 499 || s == 408 || s == 429;
}

}  // namespace tr_memory::net
