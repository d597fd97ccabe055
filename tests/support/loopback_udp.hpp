#pragma once
// A UDP socket on 127.0.0.1 that a test or benchmark reads and writes itself,
// and the client Initials of real dials caught with one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tr_net/endpoint.hpp"

namespace tr_test {

class LoopbackUdp {
 public:
  LoopbackUdp() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "opening a UDP socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      const int e = errno;
      ::close(fd_);
      throw std::system_error(e, std::generic_category(), "binding a UDP socket on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackUdp() { ::close(fd_); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether the whole datagram went out to 127.0.0.1:port.
  bool send(const std::vector<std::uint8_t>& d, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }
  // The next datagram; nothing when none came within the time.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds within) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The first Initials of `n` real dials of `id` offering `alpn`, each under a connection ID of its own: a socket
// that never answers catches them, as someone who captured a client's first packets would have them. The dials go
// `at_once` at a time, each group from an endpoint and to a socket of its own, each given 30 s; fewer than `n`
// come back only when a group caught nothing.
inline std::vector<std::vector<std::uint8_t>> caught_initials(const tr_net::EndpointId& id, std::size_t n,
                                                              std::string_view alpn, std::size_t at_once) {
  using namespace std::chrono_literals;
  std::vector<std::vector<std::uint8_t>> out;
  std::set<std::vector<std::uint8_t>> ids;
  while (out.size() < n) {
    LoopbackUdp catcher;
    auto dialler = tr_net::Endpoint::bind({tr_net::SecretKey::generate(), tr_net::SocketAddr::parse("127.0.0.1:0")});
    const tr_net::EndpointAddr to{id, {tr_net::SocketAddr::parse("127.0.0.1:" + std::to_string(catcher.port()))}};
    const std::size_t want = std::min(at_once, n - out.size());
    std::vector<std::thread> dials;
    for (std::size_t i = 0; i < want; ++i) {
      dials.emplace_back([&] {
        try {
          (void)dialler->dial(to, alpn);
        } catch (const std::exception&) {
        }
      });
    }
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (got < want && std::chrono::steady_clock::now() < until) {
      auto d = catcher.receive(100ms);
      // A long header Initial; its destination connection ID follows the version.
      if (!d || d->size() < 7 || ((*d)[0] & 0xf0) != 0xc0 || d->size() < 6u + (*d)[5]) continue;
      if (ids.insert(std::vector<std::uint8_t>(d->begin() + 6, d->begin() + 6 + (*d)[5])).second) {
        out.push_back(*d);
        ++got;
      }
    }
    dialler->close();
    for (auto& t : dials) t.join();
    if (got == 0) break;
  }
  return out;
}

}  // namespace tr_test
