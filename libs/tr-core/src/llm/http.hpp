#pragma once
// A small blocking HTTP client over libcurl for the model clients: one easy
// handle per request, certificate checks on, per-client time-outs. libcurl is
// loaded when first needed; when it cannot be, each use fails with the reason.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_core::llm::http {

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
};

// An address parsed once by the transport's own URL parser, so that what is
// checked about it is what the transport connects to.
class Url {
 public:
  // Fails with the parser's reason when the text is not an http or https URL.
  static Url parse(std::string_view text);
  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  std::string scheme() const;  // in lower case
  std::string host() const;    // as connected to; an IPv6 address in brackets
  std::string path() const;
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
  explicit Client(Timeouts timeouts);

  // Throws tr_core::Error with the transport's error text when the request
  // cannot be sent or no response status arrives.
  Response post(const std::string& url, const std::vector<Header>& headers, std::string_view body) const;
  Response get(const std::string& url, std::optional<std::chrono::milliseconds> total = std::nullopt) const;
  // To a parsed address; over plain http the request goes straight to the
  // host, never through a proxy named in the environment.
  Response post(const Url& url, const std::vector<Header>& headers, std::string_view body) const;

  const Timeouts& timeouts() const { return timeouts_; }

 private:
  // To `parsed` when given, else to the address text `url`.
  Response perform(const Url* parsed, const std::string& url, const std::vector<Header>& headers,
                   const std::string_view* body, std::chrono::milliseconds total) const;
  Timeouts timeouts_;
};

// "503 Service Unavailable"; the number alone for a status without a standard phrase.
std::string status_text(long status);

}  // namespace tr_core::llm::http
