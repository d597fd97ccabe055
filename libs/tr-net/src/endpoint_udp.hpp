#pragma once
// The UDP socket's system calls in batches. A run of packets to one address, all
// of one size but the last, goes in one call: one datagram the kernel cuts into
// the packets (UDP GSO), or, once the kernel refused that, one sendmmsg. Reads
// take many datagrams a call (recvmmsg) and cut those the kernel joined (UDP GRO)
// back into the packets they were.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "endpoint_addr.hpp"

namespace tr_net::detail {

// Packets in one send: the kernel takes at most 64 segments of at most 64 KiB in all, so 44 of 1452 bytes.
constexpr std::size_t kBatchPackets = 44;
// The most UDP payload one IPv4 datagram holds, and so one send of packets in all.
constexpr std::size_t kMaxUdpPayload = 65507;

// The largest UDP payload the kernel's route to `to` carries whole: its path MTU (the link's, or less where the
// kernel learned less) without the IPv4 and UDP headers. 0 when the kernel does not say.
std::size_t udp_payload_limit(const SockAddr& to);

class UdpIo {
 public:
  UdpIo();
  // Takes up the bound, non-blocking socket `fd` (not owned): joined reads where the kernel offers them, and
  // socket buffers that hold a few round trips of fast loopback traffic.
  void attach(int fd);
  // Sends the packets of `seg` bytes each (the last may be shorter) that lie one after another in data[0, len).
  // A full socket buffer or a refused address drops them, as the network may.
  void send(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg);
  // Reads what waits, at most kReadDatagrams datagrams of the kernel's, and hands each packet to
  // `on(from, data, len)`; whether the socket ran dry (nothing waited).
  template <typename F>
  bool receive(F&& on) {
    bool dry = false;
    const int n = read(dry);
    for (int i = 0; i < n; ++i) {
      const auto& [from, data, len, seg] = got_[static_cast<std::size_t>(i)];
      for (std::size_t at = 0; at < len; at += seg) on(from, data + at, std::min(seg, len - at));
    }
    return dry;
  }

  bool gso() const { return gso_; }
  bool gro() const { return gro_; }
  // As when the kernel refused the one or the other.
  void disable_gso() { gso_ = false; }
  void disable_gro();

  static constexpr std::size_t kReadDatagrams = 8;

 private:
  struct Got {
    SockAddr from;
    const std::uint8_t* data;
    std::size_t len;
    std::size_t seg;
  };
  // Fills got_ and says whether nothing waited; the number of datagrams read.
  int read(bool& dry);
  bool send_gso(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg);
  void send_each(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg);

  int fd_ = -1;
  bool gso_ = true;
  bool gro_ = false;
  std::vector<std::uint8_t> buf_;
  std::array<Got, kReadDatagrams> got_{};
};

}  // namespace tr_net::detail
