// `tr sync`: pairing with the user's other devices and syncing with them. The
// commands go through the device-sync command set and print its answers.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <ctime>
#include <future>
#include <optional>

#include "commands.hpp"
#include "commands/bodies.hpp"
#include "tr_cli/sync.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/config.hpp"
#include "tr_core/store.hpp"
#include "tr_sync/api.hpp"
#include "tr_sync/invite.hpp"
#include "tr_sync/node.hpp"

namespace tr_cli {

namespace {

using Json = nlohmann::json;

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

// The name of the device in sync_status's list, else its id.
std::string label_of(const Json& devices, const std::string& id) {
  for (const auto& d : devices) {
    if (d["id"] == id) return d["name"].get<std::string>();
  }
  return id;
}

std::optional<std::string> text_of(const Json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

void sync_pair(tr_sync::Node& node) {
  std::vector<std::string> relays;
  for (const auto& r : node.relays()) relays.push_back(r.url);
  // The code waits for an own relay, whose address lets a device on another network pair: that is said first.
  if (!relays.empty()) {
    out(fmt::format("Reaching {} {}\u2026\n", relays.size() == 1 ? "the relay" : "the relays",
                    fmt::join(relays, ", ")));
  }
  const std::string code = tr_sync::api::handle(node, "sync_invite", Json::object())["code"].get<std::string>();
  const auto invite = tr_sync::Invite::decode(code);
  if (!relays.empty() && invite.addr.relays().empty()) {
    out(
        fmt::format("No relay answered within {} s, so this code holds this device's direct addresses only: the other "
                    "device must reach this one on its network.\n",
                    tr_sync::Node::kInviteRelayWait.count()));
  }
  out(tr_sync::qr_text_of(code) + "\n");
  out("Scan this in the Tallowreach app on your other device, or run there:\n\n");
  out(fmt::format("  tr sync join {}\n\n", code));
  out("Waiting for it to join (the code works once, for 10 minutes)\u2026\n");
  // The device that used the code is done once it has synced here.
  const auto joined = node.wait_joined(invite, std::chrono::steady_clock::now() + std::chrono::seconds(600));
  if (!joined) tr_core::fail("the pairing code expired");
  out(fmt::format("\u2713 Paired with {} and synced.\n", joined->name));
}

void sync_join(tr_sync::Node& node, const std::string& code) {
  const Json stats = tr_sync::api::handle(node, "sync_join", Json{{"code", code}})["report"]["stats"];
  out(fmt::format("\u2713 Paired and synced ({} updated, {} removed).\n",
                  counted(stats["upserted"].get<std::uint64_t>(), "row"), stats["deleted"].get<std::uint64_t>()));
}

void sync_devices(tr_sync::Node& node) {
  const Json status = tr_sync::api::handle(node, "sync_status", Json::object());
  for (const auto& d : status["devices"]) {
    const auto revoked_at = text_of(d["revoked_at"]);
    const auto last_sync_at = text_of(d["last_sync_at"]);
    const auto last_error = text_of(d["last_error"]);
    std::string state;
    if (revoked_at) {
      state = "revoked " + short_time(*revoked_at);
    } else if (d["this_device"].get<bool>()) {
      state = "this device";
    } else if (last_sync_at) {
      state = "synced " + short_time(*last_sync_at);
    } else {
      state = "never synced";
    }
    out(fmt::format("{:<20} {:<24} {}\n", d["name"].get<std::string>(), state, d["id"].get<std::string>()));
    if (!revoked_at && last_error) out(fmt::format("{:21}last error: {}\n", "", *last_error));
  }
  const auto sync = tr_core::config::Config::load(home()).sync;
  if (sync.relay && sync.relay_urls.empty())
    out("No own relay is set ([sync] relay_urls in config.toml): devices are reached by their direct addresses "
        "only.\n");
}

// The devices that did not sync, by name; each outcome is printed on its own line.
std::vector<std::string> sync_now(tr_sync::Node& node) {
  const Json results = tr_sync::api::handle(node, "sync_now", Json::object())["results"];
  if (results.empty()) {
    out("No paired devices. Pair one with `tr sync pair`.\n");
    return {};
  }
  const Json devices = tr_sync::api::handle(node, "sync_status", Json::object())["devices"];
  std::vector<std::string> failed;
  for (const auto& r : results) {
    const std::string label = label_of(devices, r["peer"].get<std::string>());
    if (r["ok"].get<bool>()) {
      out(fmt::format("\u2713 {}\n", label));
    } else {
      failed.push_back(label);
      out(fmt::format("\u2717 {}: {}\n", label, r["error"].get<std::string>()));
    }
  }
  return failed;
}

void sync_revoke(tr_sync::Node& node, const std::string& id) {
  (void)tr_sync::api::handle(node, "sync_revoke", Json{{"id", id}});
  out("Revoked. Your other devices will learn of it when they next sync.\n");
}

void sync_listen(const std::shared_ptr<tr_sync::Node>& node, std::int64_t every) {
  asio::io_context io;
  asio::signal_set interrupt(io, SIGINT, SIGTERM);
  out(fmt::format("Listening as {} ({}). Ctrl-C to stop.\n", node->name(), node->id()));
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
          sync_join(*node, action.code);
        } else if constexpr (std::is_same_v<T, A::Now>) {
          failed = sync_now(*node);
        } else if constexpr (std::is_same_v<T, A::Devices>) {
          sync_devices(*node);
        } else if constexpr (std::is_same_v<T, A::Revoke>) {
          sync_revoke(*node, action.id);
        } else {
          sync_listen(node, action.every);
        }
      },
      s.action.value);
  node->shutdown();
  if (!failed.empty()) tr_core::fail("could not sync with {}", fmt::join(failed, ", "));
}

}  // namespace tr_cli
