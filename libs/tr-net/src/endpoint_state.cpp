#include "endpoint_state.hpp"

#include <sodium.h>

#include <cstring>
#include <future>

#include "quic/quic_api.hpp"

namespace tr_net::detail {

ngtcp2_cid random_cid() {
  std::array<std::uint8_t, kCidLen> bytes{};
  ::randombytes_buf(bytes.data(), bytes.size());
  ngtcp2_cid cid{};
  quic::api().ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return cid;
}

void EndpointState::start(const SocketAddr& bind) {
  start_tls();
  bind_udp(bind);
  run();
}

void EndpointState::bind_udp(const SocketAddr& bind) {
  if (bind.v6) throw Error(ErrorKind::invalid, "the bind address must be an IPv4 address");
  const auto ip =
      asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{bind.ip[0], bind.ip[1], bind.ip[2], bind.ip[3]});
  asio::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  if (!ec) sock.bind(asio::ip::udp::endpoint(ip, bind.port), ec);
  if (ec) throw Error(ErrorKind::io, "binding " + bind.to_string() + ": " + ec.message());
  sock.non_blocking(true, ec);
  udp.attach(sock.native_handle());
  const auto local = sock.local_endpoint();
  std::memcpy(&local_udp.storage, local.data(), local.size());
  local_udp.len = static_cast<socklen_t>(local.size());
}

void EndpointState::run() {
  work.emplace(io.get_executor());
  if (sock.is_open()) start_receive();
  thread = std::thread([this] { io.run(); });
}

void EndpointState::close() {
  {
    Lock lk(m);
    if (closed) return;
    closed = true;
    handlers.clear();
  }
  if (thread.joinable()) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([this, done] {
      Lock lk(m);
      const auto& q = quic::api();
      ngtcp2_ccerr ccerr;
      q.ngtcp2_ccerr_default(&ccerr);
      q.ngtcp2_ccerr_set_application_error(&ccerr, 0, nullptr, 0);
      for (const auto& c : std::vector<std::shared_ptr<ConnState>>(conns.begin(), conns.end())) {
        if (!c->reason) c->reason = CloseReason{CloseKind::endpoint, 0, ""};
        close_now(*c, ccerr);
        remove(*c);
      }
      by_cid.clear();
      asio::error_code ec;
      sock.close(ec);
      done->set_value();
    });
    finished.wait_for(std::chrono::seconds(2));
    std::vector<std::shared_ptr<RelayPath>> relays;
    {
      Lock lk(m);
      for (const auto& p : paths)
        if (p.relay) relays.push_back(p.relay);
    }
    // Not under `m`: a relay's thread takes it to report a change.
    for (const auto& r : relays) r->stop();
    work.reset();
    io.stop();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
      // What is still queued finds its connection gone; running it frees what it holds while Asio is there.
      io.restart();
      io.poll();
    }
  }
  {
    Lock lk(m);
    for (const auto& c : conns)
      if (!c->reason) c->reason = CloseReason{CloseKind::endpoint, 0, ""};
    conns.clear();
    by_cid.clear();
    cv.notify_all();
  }
  std::vector<HandlerThread> threads;
  {
    Lock lk(m);
    threads.swap(handler_threads);
  }
  for (auto& h : threads) {
    if (h.thread.get_id() == std::this_thread::get_id())
      h.thread.detach();
    else
      h.thread.join();
  }
  if (relay_thread.joinable()) {
    relay_work.reset();
    relay_io.stop();
    if (relay_thread.get_id() == std::this_thread::get_id())
      relay_thread.detach();
    else
      relay_thread.join();
  }
  if (cred && quic::loaded()) {
    quic::api().gnutls_certificate_free_credentials(cred);
    cred = nullptr;
  }
}

}  // namespace tr_net::detail
