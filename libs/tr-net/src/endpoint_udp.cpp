#include "endpoint_udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tr_net::detail {

namespace {

constexpr std::size_t kDatagramMax = 65536;
// Asked for both ways; the kernel gives at most its limit (net.core.rmem_max, wmem_max).
constexpr int kSocketBuffer = 4 << 20;

bool refused_gso(int err) { return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT; }

// An IPv4 header without options and a UDP header.
constexpr std::size_t kIpUdpHeaders = 28;

}  // namespace

std::size_t udp_payload_limit(const SockAddr& to) {
  if (to.storage.ss_family != AF_INET) return 0;
  // The kernel tells a socket's path MTU only once the socket is connected; connecting sends nothing.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool known = ::connect(fd, to.sa(), to.len) == 0 && ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) == 0;
  ::close(fd);
  if (!known || mtu <= static_cast<int>(kIpUdpHeaders)) return 0;
  return std::min(static_cast<std::size_t>(mtu) - kIpUdpHeaders, kMaxUdpPayload);
}

UdpIo::UdpIo() : buf_(kReadDatagrams * kDatagramMax) {}

void UdpIo::attach(int fd) {
  fd_ = fd;
  const int one = 1;
  gro_ = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  for (const int opt : {SO_RCVBUF, SO_SNDBUF}) (void)::setsockopt(fd_, SOL_SOCKET, opt, &kSocketBuffer, sizeof(int));
}

void UdpIo::disable_gro() {
  const int zero = 0;
  (void)::setsockopt(fd_, SOL_UDP, UDP_GRO, &zero, sizeof zero);
  gro_ = false;
}

void UdpIo::send(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  if (len == 0 || seg == 0) return;
  if (len <= seg) {
    (void)::sendto(fd_, data, len, 0, to.sa(), to.len);
    return;
  }
  if (gso_ && send_gso(to, data, len, seg)) return;
  send_each(to, data, len, seg);
}

bool UdpIo::send_gso(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.sa());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(seg);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  if (::sendmsg(fd_, &msg, 0) >= 0) return true;
  if (!refused_gso(errno)) return true;  // dropped, as one packet would be
  gso_ = false;
  return false;
}

void UdpIo::send_each(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  std::array<iovec, kBatchPackets> iov{};
  std::array<mmsghdr, kBatchPackets> msgs{};
  std::size_t at = 0;
  while (at < len) {
    unsigned n = 0;
    for (; n < kBatchPackets && at < len; ++n, at += seg) {
      iov[n] = {const_cast<std::uint8_t*>(data + at), std::min(seg, len - at)};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to.sa());
      msgs[n].msg_hdr.msg_namelen = to.len;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    // What the kernel did not take is dropped.
    (void)::sendmmsg(fd_, msgs.data(), n, 0);
  }
}

int UdpIo::read(bool& dry) {
  std::array<iovec, kReadDatagrams> iov{};
  std::array<mmsghdr, kReadDatagrams> msgs{};
  std::array<sockaddr_storage, kReadDatagrams> names{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kReadDatagrams> control{};
  for (std::size_t i = 0; i < kReadDatagrams; ++i) {
    iov[i] = {buf_.data() + i * kDatagramMax, kDatagramMax};
    auto& h = msgs[i].msg_hdr;
    h.msg_name = &names[i];
    h.msg_namelen = sizeof names[i];
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i].data();
    h.msg_controllen = control[i].size();
  }
  const int n = ::recvmmsg(fd_, msgs.data(), kReadDatagrams, MSG_DONTWAIT, nullptr);
  // Dry only when nothing waits: after an error (an ICMP one of a packet sent) datagrams may still wait.
  dry = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    const auto& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
    auto& g = got_[static_cast<std::size_t>(i)];
    std::memcpy(&g.from.storage, &names[static_cast<std::size_t>(i)], h.msg_namelen);
    g.from.len = h.msg_namelen;
    g.data = static_cast<const std::uint8_t*>(iov[static_cast<std::size_t>(i)].iov_base);
    g.len = msgs[static_cast<std::size_t>(i)].msg_len;
    g.seg = g.len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) g.seg = static_cast<std::size_t>(size);
      }
    }
  }
  return n;
}

}  // namespace tr_net::detail
