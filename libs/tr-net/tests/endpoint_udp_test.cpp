// The UDP socket's batched sends and reads, over real sockets on 127.0.0.1.
#include "endpoint_udp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace tr_net::detail {
namespace {

// A non-blocking IPv4 UDP socket on loopback. The port in `a` stays zero, so the kernel picks a
// free one and getsockname reads it back into `addr` for the tests to send to. The struct owns
// `fd` and closes it, so a copy would close it twice.
struct Socket {
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    // getsockname takes the room it may fill from this length and writes the real length back, so
    // it must be set first.
    addr.len = sizeof(sockaddr_in);
    EXPECT_EQ(::getsockname(fd, addr.sa(), &addr.len), 0);
  }
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd = -1;
  SockAddr addr;
};

// Each byte depends on its place, so a lost, swapped or repeated packet shows in the comparison.
// `i * 31` alone repeats every 256 bytes, and packets 32000 bytes apart would look alike; `i /
// 977` tells them apart: byte 0 is 0, byte 32000 is 32.
std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
  return out;
}

// Reads until `want` packets came or the socket stays quiet for a second.
std::vector<std::vector<std::uint8_t>> read_packets(UdpIo& io, int fd, std::size_t want, const SockAddr& from) {
  std::vector<std::vector<std::uint8_t>> got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // A quiet second or a failed poll ends the reading with what came so far, so callers must
    // check the count.
    if (::poll(&p, 1, 1000) <= 0) break;
    // `receive` returns true once the socket ran dry, so the loop drains it before the next poll.
    // The result can therefore hold more than `want` packets, which lets callers notice extra
    // ones.
    while (!io.receive([&](const SockAddr& sender, const std::uint8_t* data, std::size_t len) {
      EXPECT_TRUE(same_address(sender, from));
      got.emplace_back(data, data + len);
    })) {
    }
  }
  return got;
}

TEST(EndpointUdp, ARunOfPacketsArrivesAsThePacketsItWasWithAndWithoutSegmentationAndJoining) {
  const struct {
    bool gso;
    bool gro;
    std::size_t seg;
    std::size_t count;
    std::size_t last;
  } cases[] = {
      {true, true, 1200, 10, 300},
      {true, false, 1200, 10, 300},
      {false, true, 1200, 10, 300},
      {false, false, 1200, 10, 300},
      {true, true, 1452, kBatchPackets, 1452},
      {true, true, 700, 1, 700},
      {false, false, 1452, kBatchPackets, 1000},
      {true, false, 1452, 3, 1},
      // Packets as long as loopback's route allows.
      {true, true, 16000, 4, 1000},
      {false, true, 16000, 4, 1000},
      {true, true, kMaxUdpPayload, 1, kMaxUdpPayload},
  };
  for (const auto& c : cases) {
    // New sockets and UdpIo objects for each case, so that no leftover packet or disabled option
    // reaches the next one.
    Socket a;
    Socket b;
    UdpIo out;
    UdpIo in;
    out.attach(a.fd);
    in.attach(b.fd);
    if (!c.gso) out.disable_gso();
    if (!c.gro) in.disable_gro();
    // Only the last packet may be shorter than `seg`: the first case gives 1200 * 9 + 300 = 11100
    // bytes, to arrive as nine packets of 1200 and one of 300.
    const std::size_t len = c.seg * (c.count - 1) + c.last;
    const auto run = bytes(len);
    out.send(b.addr, run.data(), run.size(), c.seg);
    const auto got = read_packets(in, b.fd, c.count, a.addr);
    ASSERT_EQ(got.size(), c.count) << c.gso << c.gro << " " << c.seg;
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size(), i + 1 == got.size() ? c.last : c.seg) << i;
      joined.insert(joined.end(), got[i].begin(), got[i].end());
    }
    EXPECT_EQ(joined, run);
  }
}

TEST(EndpointUdp, ThePayloadLimitOfARouteIsItsMtuLessTheHeadersAndAtMostWhatADatagramHolds) {
  std::ifstream mtu_file("/sys/class/net/lo/mtu");
  std::size_t mtu = 0;
  ASSERT_TRUE(mtu_file >> mtu);
  Socket a;
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header. A loopback MTU of 65536 would leave
  // 65508, one more than an IPv4 UDP datagram can carry, hence the cap.
  EXPECT_EQ(udp_payload_limit(a.addr), std::min<std::size_t>(mtu - 28, kMaxUdpPayload));
  // An address of a virtual path: no route of the kernel's.
  EXPECT_EQ(udp_payload_limit(SockAddr::virtual_addr(1, 1)), 0u);
}

TEST(EndpointUdp, PacketsStillGoOneByOneWhenTheKernelRefusesSegmentation) {
  Socket a;
  Socket b;
  // The kernel refuses segmentation on a socket that sends without checksums.
  const int one = 1;
  ASSERT_EQ(::setsockopt(a.fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  UdpIo out;
  UdpIo in;
  out.attach(a.fd);
  in.attach(b.fd);
  // Five packets of 1200 bytes and one of 100, so six are expected below.
  const auto run = bytes(1200 * 5 + 100);
  out.send(b.addr, run.data(), run.size(), 1200);
  // The refusal shows only at the first send, which turns segmentation off for this UdpIo; the
  // packets read next prove that the refused run was still delivered.
  EXPECT_FALSE(out.gso());
  const auto got = read_packets(in, b.fd, 6, a.addr);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.back().size(), 100u);
  // Later runs go one by one from the start.
  out.send(b.addr, run.data(), run.size(), 1200);
  EXPECT_EQ(read_packets(in, b.fd, 6, a.addr).size(), 6u);
}

TEST(EndpointUdp, AReadSaysTheSocketRanDryOnlyWhenNothingWaited) {
  Socket a;
  Socket b;
  UdpIo out;
  UdpIo in;
  out.attach(a.fd);
  in.attach(b.fd);
  in.disable_gro();
  // More datagrams than one read takes.
  const std::size_t n = UdpIo::kReadDatagrams * 2 + 3;
  const auto one = bytes(100);
  for (std::size_t i = 0; i < n; ++i) out.send(b.addr, one.data(), one.size(), one.size());
  std::size_t got = 0;
  const auto count = [&](const SockAddr&, const std::uint8_t*, std::size_t) { ++got; };
  pollfd p{b.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  // Datagrams were read: not dry, whether more wait or not.
  EXPECT_FALSE(in.receive(count));
  EXPECT_GT(got, 0u);
  EXPECT_LE(got, UdpIo::kReadDatagrams);
  // Polling first makes sure that a datagram waits, so `receive` must return false here. If one
  // got lost, poll times out and the count below fails instead of the loop hanging.
  while (got < n && ::poll(&p, 1, 1000) == 1) {
    const std::size_t before = got;
    EXPECT_FALSE(in.receive(count));
    EXPECT_LE(got - before, UdpIo::kReadDatagrams);
  }
  EXPECT_EQ(got, n);
  // Everything has been taken, so this read finds nothing: it returns true and never calls
  // `count`.
  EXPECT_TRUE(in.receive(count));
  EXPECT_EQ(got, n);
}

}  // namespace
}  // namespace tr_net::detail
