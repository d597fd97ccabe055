#include "tr_sync/stream.hpp"

#include <cstring>

#include "tr_core/base/error.hpp"

namespace tr_sync {

std::size_t TransportStream::read_some(std::span<std::uint8_t> into) {
  tr_net::Timeout timeout;
  if (deadline_) {
    // Rounded up, so a read that runs out of time ends at the deadline, not before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) tr_core::fail("the time ran out");
    timeout = left;
  }
  auto got = stream_.read_some(into.size(), timeout);
  if (!got) return 0;
  std::memcpy(into.data(), got->data(), got->size());
  if (counters_.received != nullptr) *counters_.received += got->size();
  return got->size();
}

void TransportStream::write_all(std::span<const std::uint8_t> bytes) {
  stream_.write(bytes);
  if (counters_.sent != nullptr) *counters_.sent += bytes.size();
}

}  // namespace tr_sync
