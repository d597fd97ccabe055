#pragma once
// WebSocket (RFC 6455) over a plain or TLS byte stream, for the relay and its
// client: the HTTP/1.1 upgrade on both sides and the framing (masking,
// fragmentation, control frames, size limits).
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tr_net::relay_ws {

using Bytes = std::vector<std::uint8_t>;

// A TCP connection, with TLS over it when a context was given.
class Stream {
 public:
  explicit Stream(asio::ip::tcp::socket socket);
  Stream(asio::ip::tcp::socket socket, asio::ssl::context& tls);

  bool tls() const { return tls_ != nullptr; }
  asio::ssl::stream<asio::ip::tcp::socket>* tls_stream() { return tls_.get(); }
  asio::ip::tcp::socket& socket();

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer into);
  asio::awaitable<void> read_exact(asio::mutable_buffer into);
  asio::awaitable<void> write(std::span<const std::uint8_t> bytes);
  // Ends the connection at once; pending operations complete with an error.
  void close();

 private:
  asio::awaitable<std::size_t> read_socket(asio::mutable_buffer into);

  std::unique_ptr<asio::ip::tcp::socket> plain_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
  // Read ahead of the frames asked for, so small reads cost no system call each.
  std::vector<std::uint8_t> ahead_;
  std::size_t ahead_pos_ = 0;
};

// A string's bytes, for writing text (an HTTP head) to a stream.
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The queued frames from the front, joined, up to about 64 KiB, for one write.
Bytes take_batch(std::deque<Bytes>& queue);

// A protocol failure: the close code to send and the reason.
class Failure : public std::runtime_error {
 public:
  Failure(std::uint16_t code, const std::string& reason) : std::runtime_error(reason), code(code) {}
  std::uint16_t code;
};

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// One frame as bytes; `mask` is the client's masking key, none for the relay's frames.
Bytes frame(Opcode op, std::span<const std::uint8_t> payload, std::optional<std::array<std::uint8_t, 4>> mask);
// Appends one frame to `out` whose payload is the parts one after another.
void append_frame(Bytes& out, Opcode op, std::initializer_list<std::span<const std::uint8_t>> parts,
                  std::optional<std::array<std::uint8_t, 4>> mask);
Bytes close_frame(std::uint16_t code, const std::string& reason, std::optional<std::array<std::uint8_t, 4>> mask);

// What a read gives: a whole binary message, a ping or pong, or the peer's close.
struct Message {
  enum class Kind { binary, ping, pong, close } kind{};
  Bytes data;                    // binary, ping, pong
  std::uint16_t close_code = 0;  // close: 1005 when the peer gave none
  std::string close_reason;
};

// Reads frames into one message. The relay requires masked frames, the client unmasked ones. Throws Failure on
// a protocol error (1002), a text message (1003) or a message above max_message (1009); any stream error as it is.
class Reader {
 public:
  Reader(bool expect_masked, std::size_t max_message) : expect_masked_(expect_masked), max_message_(max_message) {}
  asio::awaitable<Message> next(Stream& s);

 private:
  bool expect_masked_;
  std::size_t max_message_;
  bool in_message_ = false;
  Bytes partial_;
};

// A head that is too long (431) or not HTTP (400): the status a server answers it with, and the reason.
class BadHead : public std::runtime_error {
 public:
  BadHead(int status, const std::string& reason) : std::runtime_error(reason), status(status) {}
  int status;
};

// The HTTP/1.1 head of a request or a response: the first line and the header fields, names in lower case.
struct Head {
  std::string first_line;
  std::multimap<std::string, std::string> fields;
  std::optional<std::string> field(const std::string& lower_name) const;
  // Whether a comma-separated field holds the token, case-insensitively.
  bool has_token(const std::string& lower_name, const std::string& token) const;
};

// Reads up to the blank line, at most 8 KiB; bytes after it (a WebSocket frame sent at once) stay unread.
// Throws BadHead for a longer head or a header line without a colon.
asio::awaitable<Head> read_head(Stream& s);

// The Sec-WebSocket-Accept value for a key.
std::string accept_key(const std::string& key);
// A random Sec-WebSocket-Key.
std::string new_key();
// A random masking key (drawn from the system's random source a thousand at a time).
std::array<std::uint8_t, 4> new_mask();

// Runs `stop` on the strand and waits for it, at most 5 s; on the strand itself it runs at once. When no
// thread serves the strand's context, nothing else touches the state: it then runs on this thread.
template <typename Strand, typename Stop>
void stop_on(Strand& strand, const Stop& stop) {
  if (strand.running_in_this_thread()) {
    stop();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(strand, [stop, done] {
    stop();
    done->set_value();
  });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) stop();
}

}  // namespace tr_net::relay_ws
