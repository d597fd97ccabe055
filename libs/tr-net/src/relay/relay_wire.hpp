#pragma once
// The relay's own messages, each one binary WebSocket message: a version byte,
// a type byte, then the body of that type (libs/tr-net/RELAY.md has the table).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tr_net::relay_wire {

using Id = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMaxDatagram = 65535;
inline constexpr std::size_t kMaxToken = 1024;
inline constexpr std::size_t kMaxPing = 8;
// The largest relay message: a datagram with its header and id.
inline constexpr std::size_t kMaxMessage = 2 + 32 + kMaxDatagram;

enum class Type : std::uint8_t {
  challenge = 0x01,  // relay → client: nonce
  hello = 0x02,      // client → relay: public key, signature of the challenge, access token
  welcome = 0x03,    // relay → client: the id is admitted
  send = 0x10,       // client → relay: destination id, datagram
  recv = 0x11,       // relay → client: source id, datagram
  peer_gone = 0x12,  // relay → client: the id has no connection at this relay
  ping = 0x20,       // either way: up to 8 opaque bytes
  pong = 0x21,       // the answer to ping, with its bytes
};

// WebSocket close codes the relay uses for its own refusals.
namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol = 1002;
inline constexpr std::uint16_t unsupported = 1003;
inline constexpr std::uint16_t too_big = 1009;
inline constexpr std::uint16_t bad_version = 4000;
inline constexpr std::uint16_t bad_token = 4001;
inline constexpr std::uint16_t bad_message = 4002;
inline constexpr std::uint16_t bad_signature = 4003;
inline constexpr std::uint16_t replaced = 4009;
}  // namespace close_code

struct Message {
  Type type = Type::challenge;
  Id id{};            // hello: public key; send: destination; recv: source; peer_gone: the id
  Bytes nonce;        // challenge
  Bytes signature;    // hello
  std::string token;  // hello
  Bytes data;         // send, recv: datagram; ping, pong: opaque bytes
};

Bytes challenge(std::span<const std::uint8_t> nonce);
Bytes hello(const Id& key, std::span<const std::uint8_t> signature, std::string_view token);
Bytes welcome();
// A send message is this head, then the datagram: version, type and the destination id.
std::array<std::uint8_t, 2 + 32> send_head(const Id& to);
Bytes recv(const Id& from, std::span<const std::uint8_t> datagram);
Bytes peer_gone(const Id& id);
Bytes ping(std::span<const std::uint8_t> data);
Bytes pong(std::span<const std::uint8_t> data);

// Reads one message. None when its layout is wrong; a version other than kVersion is `bad_version`.
struct Decoded {
  std::optional<Message> message;
  bool bad_version = false;
};
Decoded decode(std::span<const std::uint8_t> bytes);

// What the client signs: a fixed context, then the relay's nonce.
Bytes signed_text(std::span<const std::uint8_t> nonce);

}  // namespace tr_net::relay_wire
