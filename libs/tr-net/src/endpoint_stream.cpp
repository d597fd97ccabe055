#include "endpoint_stream.hpp"

#include <algorithm>

namespace tr_net::detail {

std::uint64_t StreamState::unacked() const { return write_end() - std::min(acked, write_end()); }

void StreamState::receive(std::span<const std::uint8_t> data, bool with_fin) {
  if (recv_pos > 65536 && recv_pos * 2 > recv.size()) {
    recv.erase(0, recv_pos);
    recv_pos = 0;
  }
  recv.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (with_fin) fin = true;
}

std::size_t StreamState::take(std::vector<std::uint8_t>& out, std::size_t max) {
  const std::size_t n = std::min(max, available());
  if (n == 0) return 0;
  // One copy of the bytes: neither one conversion from char per byte nor zeroes written first.
  const auto* from = reinterpret_cast<const std::uint8_t*>(recv.data()) + recv_pos;
  out.insert(out.end(), from, from + n);
  recv_pos += n;
  if (recv_pos == recv.size()) {
    recv.clear();
    recv_pos = 0;
  }
  credit += n;
  return n;
}

std::uint64_t StreamState::room(std::uint64_t window) const {
  const std::uint64_t held = unacked();
  return held >= window ? 0 : window - held;
}

std::size_t StreamState::queue(std::span<const std::uint8_t> bytes, std::uint64_t window) {
  const std::size_t n = std::min<std::uint64_t>(bytes.size(), room(window));
  if (n == 0) return 0;
  queue_copied(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
  return n;
}

void StreamState::queue_copied(std::vector<std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  if (n == 0) return;
  send.push_back({end, std::move(bytes)});
  end += n;
}

void StreamState::on_acked(std::uint64_t offset, std::uint64_t len) {
  // ngtcp2 reports the acknowledged prefix of the stream as it grows.
  acked = std::max(acked, offset + len);
  while (!send.empty() && send.front().offset + send.front().bytes.size() <= acked) send.pop_front();
}

StreamState::Pending StreamState::pending(std::span<ngtcp2_vec> vecs) const {
  Pending out;
  for (const auto& chunk : send) {
    const std::uint64_t chunk_end = chunk.offset + chunk.bytes.size();
    if (chunk_end <= sent) continue;
    const std::uint64_t from = sent > chunk.offset ? sent - chunk.offset : 0;
    vecs[out.nvecs++] = {const_cast<std::uint8_t*>(chunk.bytes.data()) + from, chunk.bytes.size() - from};
    if (out.nvecs == vecs.size()) break;
  }
  // The finish goes with the last bytes, never ahead of bytes left out of this call.
  out.fin = fin_requested &&
            (send.empty() || out.nvecs == 0 ||
             vecs[out.nvecs - 1].base + vecs[out.nvecs - 1].len == send.back().bytes.data() + send.back().bytes.size());
  return out;
}

void StreamState::on_written(std::uint64_t len, bool with_fin) {
  sent += len;
  if (with_fin && sent == write_end()) fin_sent = true;
}

}  // namespace tr_net::detail
