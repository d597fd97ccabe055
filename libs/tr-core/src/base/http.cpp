#include "tr_core/base/http.hpp"

#include <curl/curl.h>

#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "tr_core/base/curl.hpp"
#include "tr_core/base/error.hpp"

namespace tr_core::http {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const curl::Api& curl() { return curl::api(); }

struct Transfer {
  CURL* easy = nullptr;
  Response response;
  bool status_seen = false;
  long head_status = 0;  // of the head being read
  bool follows = false;  // redirects are followed: a redirect's head is not the final one
  const Receiver* receiver = nullptr;
  bool started = false;
  std::exception_ptr failure;  // what a receiver's callback threw

  void start() {
    started = true;
    if (!receiver || !receiver->on_start) return;
    long status = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    receiver->on_start(status, length >= 0 ? std::optional(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (!t->started) t->start();
    t->response.body.append(data, size * count);
    if (t->receiver && t->receiver->on_chunk) t->receiver->on_chunk(std::string_view(data, size * count));
  } catch (...) {
    t->failure = std::current_exception();
    return 0;  // ends the transfer
  }
  return size * count;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (an interim 1xx or the final one) starts.
    t->response.headers.clear();
    t->status_seen = true;
    t->head_status = 0;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      const auto read = std::from_chars(line.data() + space + 1, line.data() + line.size(), t->head_status);
      if (read.ec != std::errc()) t->head_status = 0;
    }
    return size * count;
  }
  if (line.empty()) {
    // The head ends: a final response's body, if any, comes next.
    const bool followed =
        t->follows && is_redirect_status(t->head_status) && t->response.header("location").has_value();
    if (t->head_status >= 200 && !followed && !t->started) {
      try {
        t->start();
      } catch (...) {
        t->failure = std::current_exception();
        return 0;  // ends the transfer
      }
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.push_back({std::string(name), std::string(value)});
  return size * count;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// One part of a parsed address; nullopt when the address has none.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl().url_get(u, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl().free(value);
  return out;
}

}  // namespace

struct Url::Handle {
  std::unique_ptr<CURLU, UrlDeleter> u;
};

Url::Url(std::unique_ptr<Handle> h) : h_(std::move(h)) {}

namespace {

// The address as the parser reads it; nullptr with the parser's code when it rejects the text.
std::unique_ptr<CURLU, UrlDeleter> read_url(std::string_view text, CURLUcode& rc) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl().url());
  if (!u) fail("cannot initialise the HTTP client");
  const std::string copy(text);
  rc = curl().url_set(u.get(), CURLUPART_URL, copy.c_str(), 0);
  if (rc != CURLUE_OK) u.reset();
  return u;
}

}  // namespace

std::optional<Url> Url::try_parse(std::string_view text) {
  CURLUcode rc = CURLUE_OK;
  auto u = read_url(text, rc);
  if (!u) return std::nullopt;
  auto h = std::make_unique<Handle>();
  h->u = std::move(u);
  return Url(std::move(h));
}

Url Url::parse_any(std::string_view text) {
  CURLUcode rc = CURLUE_OK;
  auto h = std::make_unique<Handle>();
  h->u = read_url(text, rc);
  if (!h->u) throw Error(curl().url_strerror(rc));
  return Url(std::move(h));
}

Url Url::parse(std::string_view text) {
  Url url = parse_any(text);
  const std::string scheme = url.scheme();
  if (scheme != "http" && scheme != "https") fail("unsupported scheme \"{}\"", scheme);
  return url;
}

Url::Url(const Url& other) : h_(std::make_unique<Handle>()) {
  h_->u.reset(curl().url_dup(other.h_->u.get()));
  if (!h_->u) fail("cannot initialise the HTTP client");
}

Url& Url::operator=(const Url& other) {
  if (this != &other) *this = Url(other);
  return *this;
}

Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

std::string Url::scheme() const { return part(h_->u.get(), CURLUPART_SCHEME).value_or(""); }
std::string Url::host() const { return part(h_->u.get(), CURLUPART_HOST).value_or(""); }
std::string Url::path() const { return part(h_->u.get(), CURLUPART_PATH).value_or(""); }

std::string Url::origin() const {
  std::string out = scheme() + "://";
  for (char c : host()) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  char* port = nullptr;
  if (curl().url_get(h_->u.get(), CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && port) {
    out += ':';
    out += port;
    curl().free(port);
  }
  return out;
}

bool Url::has_userinfo() const {
  return part(h_->u.get(), CURLUPART_USER) || part(h_->u.get(), CURLUPART_PASSWORD) ||
         part(h_->u.get(), CURLUPART_OPTIONS);
}
bool Url::has_zone() const { return part(h_->u.get(), CURLUPART_ZONEID).has_value(); }
bool Url::has_query() const { return part(h_->u.get(), CURLUPART_QUERY).has_value(); }
bool Url::has_fragment() const { return part(h_->u.get(), CURLUPART_FRAGMENT).has_value(); }

Url Url::with_path(std::string_view path) const {
  Url out(*this);
  const std::string copy(path);
  if (CURLUcode rc = curl().url_set(out.h_->u.get(), CURLUPART_PATH, copy.c_str(), 0); rc != CURLUE_OK)
    throw Error(curl().url_strerror(rc));
  return out;
}

std::string Url::text() const { return part(h_->u.get(), CURLUPART_URL).value_or(""); }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequal(h.name, name)) return h.value;
  return std::nullopt;
}

Client::Client(Timeouts timeouts, Options options) : timeouts_(timeouts), options_(std::move(options)) {
  std::unique_ptr<CURL, EasyDeleter> probe(curl().easy_init());
  if (!probe) fail("cannot initialise the HTTP client");
}

Response Client::send(const std::string& url, const Request& request) const { return perform(nullptr, url, request); }

Response Client::send(const Url& url, const Request& request) const { return perform(&url, {}, request); }

namespace {

Request posting(const std::vector<Header>& headers, std::string_view body) {
  Request r;
  r.method = "POST";
  r.headers = headers;
  r.body = body;
  r.partial = true;
  return r;
}

}  // namespace

Response Client::post(const std::string& url, const std::vector<Header>& headers, std::string_view body) const {
  return perform(nullptr, url, posting(headers, body));
}

Response Client::post(const Url& url, const std::vector<Header>& headers, std::string_view body) const {
  return perform(&url, {}, posting(headers, body));
}

Response Client::get(const std::string& url, std::optional<std::chrono::milliseconds> total) const {
  Request r;
  r.total = total;
  r.partial = true;
  return perform(nullptr, url, r);
}

Response Client::perform(const Url* parsed, const std::string& url, const Request& request) const {
  const curl::Api& api = curl();
  std::unique_ptr<CURL, EasyDeleter> easy(api.easy_init());
  if (!easy) fail("cannot initialise the HTTP client");
  CURL* c = easy.get();
  const std::chrono::milliseconds total = request.total.value_or(timeouts_.total);

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.easy = c;
  transfer.receiver = request.receiver;
  transfer.follows = options_.redirects > 0;
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = api.slist_append(list.get(), line.c_str());
    if (!next) fail("cannot initialise the HTTP client");
    (void)list.release();
    list.reset(next);
  };
  for (const auto& h : request.headers) add(h.name + ": " + h.value);
  // No "Expect: 100-continue" round trip before larger bodies.
  add("Expect:");

  if (parsed) {
    // The parsed address itself, so the request goes where the address was checked to go.
    api.easy_setopt(c, CURLOPT_CURLU, parsed->h_->u.get());
    if (parsed->scheme() == "http") api.easy_setopt(c, CURLOPT_NOPROXY, "*");
  } else {
    api.easy_setopt(c, CURLOPT_URL, url.c_str());
  }
  if (options_.direct) api.easy_setopt(c, CURLOPT_NOPROXY, "*");
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options_.redirects > 0) {
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, options_.redirects);
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.user_agent.empty()) api.easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // A proxy's answer to CONNECT is not the response.
  api.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (options_.compressed) api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (timeouts_.connect.count() > 0)
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  if (total.count() > 0) api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (timeouts_.stall.count() > 0) {
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts_.stall.count()));
  }
  const auto& body = request.body;
  if (request.method == "HEAD") {
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" && body) {
    api.easy_setopt(c, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (!body) {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (body) {
    api.easy_setopt(c, CURLOPT_POSTFIELDS, body->data());  // NOLINT(bugprone-suspicious-stringview-data-usage)
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  CURLcode rc = api.easy_perform(c);
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(rc));
    if (!request.partial || status == 0 || !transfer.status_seen)
      throw Error(request.failure.empty() ? detail : request.failure + ": " + detail);
    transfer.response.status = status;
    transfer.response.body_error = detail;
    return std::move(transfer.response);
  }
  if (!transfer.started) transfer.start();
  transfer.response.status = status;
  return std::move(transfer.response);
}

std::string status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 102:
      phrase = "Processing";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 207:
      phrase = "Multi-Status";
      break;
    case 208:
      phrase = "Already Reported";
      break;
    case 226:
      phrase = "IM Used";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 423:
      phrase = "Locked";
      break;
    case 424:
      phrase = "Failed Dependency";
      break;
    case 425:
      phrase = "Too Early";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      break;
  }
  return phrase ? fmt::format("{} {}", status, phrase) : std::to_string(status);
}

}  // namespace tr_core::http
