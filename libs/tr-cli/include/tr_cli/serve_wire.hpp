#pragma once
// The HTTP/1.1 request framing of `tr serve` and of the desktop's test bridge:
// the head taken apart, and the length or chunked body read as it arrives. No I/O here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tr_cli::serve {

// Request headers as received; names are compared without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace tr_cli::serve

namespace tr_cli::serve::wire {

// The largest request head (request line and header lines) that is read.
inline constexpr std::size_t kMaxHead = 64 * 1024;

struct Head {
  std::string method;
  std::string target;  // as sent
  int minor = 1;       // HTTP/1.minor
  Headers headers;     // in arrival order
  bool chunked = false;
  std::uint64_t length = 0;  // of a body that is not chunked
  bool keep_alive = true;
  bool expects_continue = false;
};

// A request refused while its head is read; the connection is closed after the reply.
struct Refusal {
  int status;
};

// The head up to, not including, the empty line that ends it.
std::variant<Head, Refusal> parse_head(std::string_view head);

// Where the head ends in the bytes received so far: the offset just past its
// empty line, or nullopt while it is incomplete.
std::optional<std::size_t> head_end(std::string_view received);

// A chunked body read piece by piece. Bytes past `limit` are read and dropped.
class Chunked {
 public:
  explicit Chunked(std::size_t limit) : limit_(limit) {}
  enum class Step { more, done, bad };
  // Takes what it can from the front of `in` (removing it) into `body`.
  Step feed(std::string& in, std::string& body);
  bool too_large() const { return too_large_; }

 private:
  enum class State { size, data, data_end, trailer };
  State state_ = State::size;
  std::uint64_t left_ = 0;
  std::size_t limit_;
  bool too_large_ = false;
};

// "HTTP/1.1 {status} {reason}"' reason phrase, "" for one without a standard one.
std::string_view reason(int status);

}  // namespace tr_cli::serve::wire
