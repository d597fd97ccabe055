// `tr sync`: pairing with the user's other devices and syncing with them.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <ctime>
#include <future>
#include <map>
#include <thread>

#include "commands.hpp"
#include "commands/bodies.hpp"
#include "tr_cli/sync.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/store.hpp"
#include "tr_sync/invite.hpp"
#include "tr_sync/node.hpp"

namespace tr_cli {

namespace {

using tr_sync::DeviceView;

// A stored time in local time to the minute; a text that does not read is shown as stored.
std::string short_time(const std::string& text) {
  try {
    const auto t = tr_core::time::parse_record(text);
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
    std::tm local{};
    ::localtime_r(&secs, &local);
    std::array<char, 32> buf{};
    std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M", &local);
    return buf.data();
  } catch (const std::exception&) {
    return text;
  }
}

std::string label_of(const std::vector<DeviceView>& devices, const std::string& id) {
  for (const auto& d : devices) {
    if (d.device.id == id) return d.device.name;
  }
  return id;
}

void sync_pair(tr_sync::Node& node) {
  std::vector<std::string> relays;
  for (const auto& r : node.relays()) relays.push_back(r.url);
  // The code waits for an own relay, whose address lets a device on another network pair: that is said first.
  if (!relays.empty()) {
    out(fmt::format("Reaching {} {}\u2026\n", relays.size() == 1 ? "the relay" : "the relays",
                    fmt::join(relays, ", ")));
  }
  const auto invite = node.invite();
  if (!relays.empty() && invite.addr.relays().empty()) {
    out(
        fmt::format("No relay answered within {} s, so this code holds this device's direct addresses only: the other "
                    "device must reach this one on its network.\n",
                    tr_sync::Node::kInviteRelayWait.count()));
  }
  out(invite.qr_text() + "\n");
  out("Scan this in the Tallowreach app on your other device, or run there:\n\n");
  out(fmt::format("  tr sync join {}\n\n", invite.encode()));
  out("Waiting for it to join (the code works once, for 10 minutes)\u2026\n");
  // The device that used the code is done once it has synced here; a device
  // paired before (even revoked) counts when it syncs anew.
  std::map<std::string, std::optional<std::string>> before;
  for (const auto& d : node.devices()) before[d.device.id] = d.last_sync_at;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto who = node.inner()->claimant(invite.token);
    if (who) {
      for (const auto& d : node.devices()) {
        if (d.this_device || d.device.id != *who || !d.last_sync_at) continue;
        const auto was = before.find(d.device.id);
        if (was != before.end() && was->second == d.last_sync_at) continue;
        out(fmt::format("\u2713 Paired with {} and synced.\n", d.device.name));
        return;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) tr_core::fail("the pairing code expired");
  }
}

void sync_devices(tr_sync::Node& node) {
  for (const auto& d : node.devices()) {
    std::string status;
    if (d.device.revoked_at) {
      status = "revoked " + short_time(*d.device.revoked_at);
    } else if (d.this_device) {
      status = "this device";
    } else if (d.last_sync_at) {
      status = "synced " + short_time(*d.last_sync_at);
    } else {
      status = "never synced";
    }
    out(fmt::format("{:<20} {:<24} {}\n", d.device.name, status, d.device.id));
    if (!d.device.revoked_at && d.last_error) out(fmt::format("{:21}last error: {}\n", "", *d.last_error));
  }
}

// The devices that did not sync, by name; each outcome is printed on its own line.
std::vector<std::string> sync_now(tr_sync::Node& node) {
  const auto results = node.sync_all();
  if (results.empty()) {
    out("No paired devices. Pair one with `tr sync pair`.\n");
    return {};
  }
  const auto devices = node.devices();
  std::vector<std::string> failed;
  for (const auto& [id, outcome] : results) {
    if (std::holds_alternative<tr_sync::SyncReport>(outcome)) {
      out(fmt::format("\u2713 {}\n", label_of(devices, id)));
    } else {
      failed.push_back(label_of(devices, id));
      out(fmt::format("\u2717 {}: {}\n", failed.back(), std::get<std::string>(outcome)));
    }
  }
  return failed;
}

void sync_listen(const std::shared_ptr<tr_sync::Node>& node, std::int64_t every) {
  asio::io_context io;
  asio::signal_set interrupt(io, SIGINT, SIGTERM);
  out(fmt::format("Listening as {} ({}). Ctrl-C to stop.\n", node->inner()->name, node->inner()->id));
  auto task = tr_sync::Node::spawn_auto_sync(node, std::chrono::seconds(std::max<std::int64_t>(every, 10)));
  interrupt.async_wait([](const asio::error_code&, int) {});
  io.run();
  task->stop();
}

}  // namespace

void cmd_sync(const Command::Sync& s) {
  using A = sync::SyncAction;
  auto shared = std::make_shared<tr_sync::SharedStore>(open_store());
  auto node = start_sync_node(home(), shared);
  std::vector<std::string> failed;
  std::visit(
      [&](const auto& action) {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, A::Pair>) {
          sync_pair(*node);
        } else if constexpr (std::is_same_v<T, A::Join>) {
          const auto report = node->join(tr_sync::Invite::decode(action.code));
          out(fmt::format("\u2713 Paired and synced ({} updated, {} removed).\n", counted(report.stats.upserted, "row"),
                          report.stats.deleted));
        } else if constexpr (std::is_same_v<T, A::Now>) {
          failed = sync_now(*node);
        } else if constexpr (std::is_same_v<T, A::Devices>) {
          sync_devices(*node);
        } else if constexpr (std::is_same_v<T, A::Revoke>) {
          node->revoke(action.id);
          out("Revoked. Your other devices will learn of it when they next sync.\n");
        } else {
          sync_listen(node, action.every);
        }
      },
      s.action.value);
  node->shutdown();
  if (!failed.empty()) tr_core::fail("could not sync with {}", fmt::join(failed, ", "));
}

}  // namespace tr_cli
