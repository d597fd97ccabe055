#pragma once
// The two halves of a bidirectional byte stream that the peer protocols read
// and write their frames on. The transport's streams implement them; so can a
// socket or a buffer.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tr_sync {

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Reads at least one byte into `into` and returns how many; 0 when the peer finished its side.
  // A reset stream or a lost connection throws.
  virtual std::size_t read_some(std::span<std::uint8_t> into) = 0;
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Hands every byte to the transport or throws its write error.
  virtual void write_all(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace tr_sync
