// tallowreach-relay: a relay server of the peer-to-peer transport, for those
// who run their own. Serves until SIGTERM or SIGINT.
#include <sys/resource.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr_net/relay_server.hpp"

namespace {

// Descriptors the process keeps besides its clients: standard streams, the listening socket, the reactor's.
constexpr rlim_t kReserved = 32;

// As many clients as the descriptor limit leaves room for.
std::size_t connections_allowed() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return limit.rlim_cur > kReserved + 1 ? static_cast<std::size_t>(limit.rlim_cur - kReserved) : 1;
}

// Serves until the context stops; a handler's error is reported and serving goes on.
void serve(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::cerr << "relay: " << e.what() << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("A relay server of the Tallowreach peer-to-peer transport", "tallowreach-relay");
  tr_net::RelayServerOptions options;
  std::string cert;
  std::string key;
  std::string token;
  app.add_option("--listen", options.listen, "The address and port to listen on, IP:PORT")->required();
  app.add_option("--tls-cert", cert, "PEM certificate chain: serve https (with --tls-key)");
  app.add_option("--tls-key", key, "PEM private key of the certificate");
  app.add_option("--access-token", token, "Admit only clients that present this token");
  CLI11_PARSE(app, argc, argv);
  options.max_connections = connections_allowed();
  if (!cert.empty()) options.tls_cert = cert;
  if (!key.empty()) options.tls_key = key;
  if (!token.empty()) options.access_token = token;
  try {
    asio::io_context io;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    tr_net::RelayServer server(io, options);
    signals.async_wait([&](const asio::error_code&, int) {
      server.stop();
      io.stop();
    });
    std::cout << "relay listening on " << server.url() << std::endl;
    unsigned count = std::max(2U, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < count; ++i) workers.emplace_back([&] { serve(io); });
    serve(io);
    for (auto& w : workers) w.join();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
