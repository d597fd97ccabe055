#pragma once
// The two halves of a bidirectional byte stream that the peer protocols read
// and write their frames on. The transport's streams implement them; so can a
// socket or a buffer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tr_net/endpoint.hpp"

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

// Where a transport stream adds the bytes it carried; either may be absent.
struct ByteCounters {
  std::atomic<std::uint64_t>* sent = nullptr;
  std::atomic<std::uint64_t>* received = nullptr;
};

// A transport stream as both halves. With a deadline, every read ends by it and one begun after it throws
// "the time ran out".
class TransportStream final : public RecvStream, public SendStream {
 public:
  using Clock = std::chrono::steady_clock;

  TransportStream(tr_net::Stream& stream, std::optional<Clock::time_point> deadline, ByteCounters counters = {})
      : stream_(stream), deadline_(deadline), counters_(counters) {}

  std::size_t read_some(std::span<std::uint8_t> into) override;
  void write_all(std::span<const std::uint8_t> bytes) override;

 private:
  tr_net::Stream& stream_;
  std::optional<Clock::time_point> deadline_;
  ByteCounters counters_;
};

}  // namespace tr_sync
