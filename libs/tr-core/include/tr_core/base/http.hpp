#pragma once
// The blocking HTTP client of every outgoing request (the model clients, the
// memory's services, the updater): one libcurl easy handle per request,
// certificate checks on, per-client settings. libcurl is loaded when first
// needed; when it cannot be, each use fails with the reason.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_core::http {

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<Header> headers;  // of the final response, in arrival order
  // Set when the status line arrived but the body could not be read whole.
  std::optional<std::string> body_error;

  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct Timeouts {
  std::chrono::milliseconds connect{0};  // 0: the library's default
  std::chrono::milliseconds total{0};    // 0: none
  std::chrono::seconds stall{0};         // a transfer that moves no byte for this long ends; 0: never
};

// What a client does on every request beside its time-outs.
struct Options {
  std::string user_agent;  // none sent when empty
  bool compressed = true;  // asks for compressed bodies and unpacks them
  long redirects = 0;      // how many redirects are followed, each only to https; 0: none
  bool direct = false;     // never through a proxy named in the environment, over https too
};

// The body of the final response as it arrives. A callback that throws ends
// the transfer, and the request throws what it threw.
struct Receiver {
  // Once, when the final response's head is in (before its first chunk): the
  // status and the length the response declares.
  std::function<void(long status, std::optional<std::uint64_t> length)> on_start;
  std::function<void(std::string_view chunk)> on_chunk;
};

struct Request {
  std::string method = "GET";  // "HEAD" reads no body
  std::vector<Header> headers;
  std::optional<std::string_view> body;            // sent as is
  std::optional<std::chrono::milliseconds> total;  // instead of the client's
  // Put before the transport's error text, with ": ", when the request fails.
  std::string failure;
  // Whether a response whose body broke off is answered (with body_error set)
  // instead of failing.
  bool partial = false;
  const Receiver* receiver = nullptr;
};

// An address parsed once by the transport's own URL parser, so that what is
// checked about it is what the transport connects to.
class Url {
 public:
  // Fails with the parser's reason when the text is not an http or https URL.
  static Url parse(std::string_view text);
  // Any scheme the parser knows; nullopt when it rejects the text.
  static std::optional<Url> try_parse(std::string_view text);
  // Any scheme the parser knows; fails with the parser's reason when it rejects the text.
  static Url parse_any(std::string_view text);
  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  std::string scheme() const;  // in lower case
  std::string host() const;    // as connected to; an IPv6 address in brackets
  std::string path() const;
  // "scheme://host" in lower case, with ":port" when the address names one other than its scheme's default.
  std::string origin() const;
  // Whether the address carries a user name, a password or login options.
  bool has_userinfo() const;
  bool has_zone() const;
  bool has_query() const;
  bool has_fragment() const;

  // The same address with another path.
  Url with_path(std::string_view path) const;
  // The whole address, as the transport writes it.
  std::string text() const;

 private:
  struct Handle;
  explicit Url(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
  friend class Client;
};

class Client {
 public:
  // Fails with the library's error when it cannot be loaded or initialised.
  explicit Client(Timeouts timeouts, Options options = Options());

  // Throws tr_core::Error with the transport's error text when the request
  // cannot be sent or its response not read (see Request::partial).
  Response send(const std::string& url, const Request& request) const;
  // To a parsed address; over plain http the request goes straight to the
  // host, never through a proxy named in the environment.
  Response send(const Url& url, const Request& request) const;

  // A POST or GET that answers a response whose body broke off.
  Response post(const std::string& url, const std::vector<Header>& headers, std::string_view body) const;
  Response get(const std::string& url, std::optional<std::chrono::milliseconds> total = std::nullopt) const;
  Response post(const Url& url, const std::vector<Header>& headers, std::string_view body) const;

  const Timeouts& timeouts() const { return timeouts_; }

 private:
  // To `parsed` when given, else to the address text `url`.
  Response perform(const Url* parsed, const std::string& url, const Request& request) const;
  Timeouts timeouts_;
  Options options_;
};

// "503 Service Unavailable"; the number alone for a status without a standard phrase.
std::string status_text(long status);

}  // namespace tr_core::http
