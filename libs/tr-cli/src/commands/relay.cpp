// `tr relay` without an action: the local relay for Browser Link, until Ctrl-C.
#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <future>
#include <optional>

#include "commands.hpp"
#include "commands/bodies.hpp"
#include "tr_browser/local_relay.hpp"
#include "tr_core/base/runtime.hpp"

namespace tr_cli {

namespace local_relay = tr_core::webtest::local_relay;

void cmd_relay() {
  // The fixed URL always reads as a local address.
  const auto address = local_relay::addr(local_relay::kUrl).value();
  std::optional<tr_core::runtime::Runtime> own;
  auto* runtime = tr_core::runtime::Runtime::current();
  if (runtime == nullptr) runtime = &own.emplace();
  asio::io_context& io = runtime->io();
  asio::signal_set interrupt(io, SIGINT);
  auto relay = local_relay::start(io, address);
  if (!relay) {
    out(fmt::format("A relay already runs on {}.\n", address.text()));
    return;
  }
  std::promise<void> stopped;
  interrupt.async_wait([&](const asio::error_code&, int) { stopped.set_value(); });
  out(fmt::format("Relay for Browser Link (\"This computer\") on {}, this computer only. Ctrl-C stops it.\n",
                  local_relay::kUrl));
  stopped.get_future().wait();
  relay.reset();
}

}  // namespace tr_cli
