#pragma once
// One stream's two sides: the bytes received and not yet read with the credit
// their reading earns, and the bytes written and not yet acknowledged, held in
// chunks that never move, as ngtcp2 keeps pointers into them until then.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tr_net::detail {

// Stream IDs: the low bit tells the server's from the client's, the next one unidirectional from bidirectional.
inline bool remote_initiated(bool server, std::int64_t id) { return ((id & 1) == 1) != server; }
inline bool is_bidi(std::int64_t id) { return (id & 2) == 0; }

struct StreamState {
  explicit StreamState(std::int64_t i) : id(i) {}
  std::int64_t id;
  // Receiving side.
  std::string recv;
  std::size_t recv_pos = 0;
  std::uint64_t credit = 0;  // bytes read and not yet given back to the peer
  bool fin = false;
  std::optional<std::uint64_t> reset;
  bool read_stopped = false;
  // Sending side.
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Chunk> send;
  std::uint64_t end = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool local_reset = false;
  std::optional<std::uint64_t> stopped;
  bool closed = false;

  std::uint64_t write_end() const { return end; }
  std::size_t available() const { return recv.size() - recv_pos; }
  // Written bytes the peer has not acknowledged yet.
  std::uint64_t unacked() const;
  bool send_pending() const {
    return !stopped && !local_reset && !closed && (sent < write_end() || (fin_requested && !fin_sent));
  }
  // Written bytes acknowledged; with a finish, the finish acknowledged too, which
  // ngtcp2 shows only by closing the stream once the peer's side ended as well.
  bool delivered() const { return stopped || local_reset || closed || (!fin_requested && acked >= write_end()); }

  // Received bytes, in stream order, with the finish when it came with them.
  void receive(std::span<const std::uint8_t> data, bool with_fin);
  // Moves up to `max` received bytes to the end of `out` and counts them as credit; how many it moved.
  std::size_t take(std::vector<std::uint8_t>& out, std::size_t max);
  // How many bytes more keep the unacknowledged bytes within `window`.
  std::uint64_t room(std::uint64_t window) const;
  // Queues as much of `bytes` as keeps the unacknowledged bytes below `window`; how many it queued.
  std::size_t queue(std::span<const std::uint8_t> bytes, std::uint64_t window);
  // Queues bytes the caller copied, having seen room for them.
  void queue_copied(std::vector<std::uint8_t> bytes);
  // The peer acknowledged the stream's bytes up to offset + len; chunks wholly acknowledged go.
  void on_acked(std::uint64_t offset, std::uint64_t len);

  // The written bytes not yet sent, as at most vecs.size() pieces, and whether the finish may go with them.
  struct Pending {
    std::size_t nvecs = 0;
    bool fin = false;
  };
  Pending pending(std::span<ngtcp2_vec> vecs) const;
  // ngtcp2 took `len` of the pending bytes, with the finish when `with_fin`.
  void on_written(std::uint64_t len, bool with_fin);
};

}  // namespace tr_net::detail
