// WebSocket framing and the HTTP/1.1 upgrade.
#include "relay/relay_websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tr_net::relay_ws {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxHead = 8192;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x08U) != 0; }

// XORs the bytes with the repeated mask, eight at a time.
void apply_mask(std::span<std::uint8_t> bytes, const std::array<std::uint8_t, 4>& mask) {
  std::array<std::uint8_t, 8> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = mask[i % 4];
  std::uint64_t wide = 0;
  std::memcpy(&wide, pattern.data(), 8);
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, 8);
    w ^= wide;
    std::memcpy(bytes.data() + i, &w, 8);
  }
  for (; i < bytes.size(); ++i) bytes[i] ^= mask[i % 4];
}

}  // namespace

Stream::Stream(asio::ip::tcp::socket socket) : plain_(std::make_unique<asio::ip::tcp::socket>(std::move(socket))) {}

Stream::Stream(asio::ip::tcp::socket socket, asio::ssl::context& tls)
    : tls_(std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), tls)) {}

asio::ip::tcp::socket& Stream::socket() { return tls_ ? tls_->next_layer() : *plain_; }

asio::awaitable<std::size_t> Stream::read_socket(asio::mutable_buffer into) {
  if (tls_) co_return co_await tls_->async_read_some(into, asio::use_awaitable);
  co_return co_await plain_->async_read_some(into, asio::use_awaitable);
}

asio::awaitable<std::size_t> Stream::read_some(asio::mutable_buffer into) {
  if (ahead_pos_ < ahead_.size()) {
    const std::size_t n = std::min(into.size(), ahead_.size() - ahead_pos_);
    std::memcpy(into.data(), ahead_.data() + ahead_pos_, n);
    ahead_pos_ += n;
    co_return n;
  }
  co_return co_await read_socket(into);
}

asio::awaitable<void> Stream::read_exact(asio::mutable_buffer into) {
  constexpr std::size_t kAhead = 64 * 1024;
  auto* out = static_cast<std::uint8_t*>(into.data());
  std::size_t need = into.size();
  while (need > 0) {
    if (ahead_pos_ == ahead_.size()) {
      if (need >= kAhead) {
        // A large payload goes straight where it belongs.
        const std::size_t n = co_await read_socket(asio::buffer(out, need));
        out += n;
        need -= n;
        continue;
      }
      ahead_.resize(kAhead);
      ahead_pos_ = 0;
      try {
        ahead_.resize(co_await read_socket(asio::buffer(ahead_)));
      } catch (...) {
        ahead_.clear();
        throw;
      }
    }
    const std::size_t n = std::min(need, ahead_.size() - ahead_pos_);
    std::memcpy(out, ahead_.data() + ahead_pos_, n);
    ahead_pos_ += n;
    out += n;
    need -= n;
  }
}

asio::awaitable<void> Stream::write(std::span<const std::uint8_t> bytes) {
  if (tls_) {
    co_await asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  } else {
    co_await asio::async_write(*plain_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  }
}

void Stream::close() {
  asio::error_code ignored;
  socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

Bytes frame(Opcode op, std::span<const std::uint8_t> payload, std::optional<std::array<std::uint8_t, 4>> mask) {
  Bytes out;
  out.reserve(payload.size() + 14);
  append_frame(out, op, {payload}, mask);
  return out;
}

void append_frame(Bytes& out, Opcode op, std::initializer_list<std::span<const std::uint8_t>> parts,
                  std::optional<std::array<std::uint8_t, 4>> mask) {
  std::size_t n = 0;
  for (const auto& part : parts) n += part.size();
  out.push_back(static_cast<std::uint8_t>(0x80U | static_cast<std::uint8_t>(op)));
  const std::uint8_t mask_bit = mask ? 0x80U : 0U;
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | n));
  } else if (n <= 0xffff) {
    out.push_back(mask_bit | 126U);
    out.push_back(static_cast<std::uint8_t>(n >> 8U));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(mask_bit | 127U);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(n >> static_cast<unsigned>(shift)));
  }
  if (mask) out.insert(out.end(), mask->begin(), mask->end());
  const std::size_t at = out.size();
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  if (mask) apply_mask(std::span(out).subspan(at), *mask);
}

Bytes take_batch(std::deque<Bytes>& queue) {
  constexpr std::size_t kBatch = 64 * 1024;
  Bytes out = std::move(queue.front());
  queue.pop_front();
  while (!queue.empty() && out.size() + queue.front().size() <= kBatch) {
    out.insert(out.end(), queue.front().begin(), queue.front().end());
    queue.pop_front();
  }
  return out;
}

Bytes close_frame(std::uint16_t code, const std::string& reason, std::optional<std::array<std::uint8_t, 4>> mask) {
  Bytes body{static_cast<std::uint8_t>(code >> 8U), static_cast<std::uint8_t>(code)};
  body.insert(body.end(), reason.begin(),
              reason.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(reason.size(), 123)));
  return frame(Opcode::close, body, mask);
}

asio::awaitable<Message> Reader::next(Stream& s) {
  for (;;) {
    std::array<std::uint8_t, 2> head{};
    co_await s.read_exact(asio::buffer(head));
    const bool fin = (head[0] & 0x80U) != 0;
    if ((head[0] & 0x70U) != 0) throw Failure(1002, "reserved bits set");
    const auto op = static_cast<Opcode>(head[0] & 0x0fU);
    const bool masked = (head[1] & 0x80U) != 0;
    if (masked != expect_masked_) throw Failure(1002, expect_masked_ ? "unmasked frame" : "masked frame");
    std::uint64_t length = head[1] & 0x7fU;
    if (length == 126) {
      std::array<std::uint8_t, 2> ext{};
      co_await s.read_exact(asio::buffer(ext));
      length = (std::uint64_t{ext[0]} << 8U) | ext[1];
    } else if (length == 127) {
      std::array<std::uint8_t, 8> ext{};
      co_await s.read_exact(asio::buffer(ext));
      length = 0;
      for (auto b : ext) length = (length << 8U) | b;
      if ((length >> 63U) != 0) throw Failure(1002, "bad frame length");
    }
    switch (op) {
      case Opcode::continuation:
      case Opcode::text:
      case Opcode::binary:
      case Opcode::close:
      case Opcode::ping:
      case Opcode::pong:
        break;
      default:
        throw Failure(1002, "unknown opcode");
    }
    if (is_control(op) && (!fin || length > 125)) throw Failure(1002, "bad control frame");
    if (!is_control(op)) {
      if (op == Opcode::continuation && !in_message_) throw Failure(1002, "continuation without a message");
      if (op != Opcode::continuation && in_message_) throw Failure(1002, "new message inside a fragmented one");
      if (op == Opcode::text) throw Failure(1003, "only binary messages");
      if (length > max_message_ - std::min(max_message_, partial_.size())) throw Failure(1009, "message too big");
    }
    std::array<std::uint8_t, 4> key{};
    if (masked) co_await s.read_exact(asio::buffer(key));
    Bytes payload(static_cast<std::size_t>(length));
    if (length > 0) co_await s.read_exact(asio::buffer(payload));
    if (masked) apply_mask(payload, key);
    if (is_control(op)) {
      Message m;
      if (op == Opcode::ping) {
        m.kind = Message::Kind::ping;
        m.data = std::move(payload);
      } else if (op == Opcode::pong) {
        m.kind = Message::Kind::pong;
        m.data = std::move(payload);
      } else {
        m.kind = Message::Kind::close;
        if (payload.size() == 1) throw Failure(1002, "bad close frame");
        m.close_code = payload.empty() ? 1005 : static_cast<std::uint16_t>((payload[0] << 8U) | payload[1]);
        if (payload.size() > 2) m.close_reason.assign(payload.begin() + 2, payload.end());
      }
      co_return m;
    }
    partial_.insert(partial_.end(), payload.begin(), payload.end());
    in_message_ = !fin;
    if (fin) {
      Message m;
      m.kind = Message::Kind::binary;
      m.data = std::move(partial_);
      partial_.clear();
      co_return m;
    }
  }
}

std::optional<std::string> Head::field(const std::string& lower_name) const {
  auto it = fields.find(lower_name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

bool Head::has_token(const std::string& lower_name, const std::string& token) const {
  auto [from, to] = fields.equal_range(lower_name);
  for (auto it = from; it != to; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string part = lower(trim(rest.substr(0, comma)));
      if (part == lower(token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

asio::awaitable<Head> read_head(Stream& s) {
  std::string text;
  while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) {
    if (text.size() >= kMaxHead) throw BadHead(431, "HTTP head too long");
    char c = 0;
    co_await s.read_exact(asio::buffer(&c, 1));
    text.push_back(c);
  }
  Head head;
  std::string_view rest(text);
  rest.remove_suffix(4);
  auto line_end = rest.find("\r\n");
  head.first_line = std::string(rest.substr(0, line_end));
  rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) throw BadHead(400, "bad HTTP header line");
    head.fields.emplace(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  co_return head;
}

std::string accept_key(const std::string& key) {
  std::string text = key + std::string(kGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return base64(digest.data(), digest.size());
}

std::string new_key() {
  std::array<unsigned char, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  return base64(raw.data(), raw.size());
}

std::array<std::uint8_t, 4> new_mask() {
  // One system call for a thousand keys, not one for each frame.
  thread_local std::array<std::uint8_t, 4096> pool{};
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    randombytes_buf(pool.data(), pool.size());
    used = 0;
  }
  std::array<std::uint8_t, 4> mask{};
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), mask.size(), mask.begin());
  used += mask.size();
  return mask;
}

}  // namespace tr_net::relay_ws
