#pragma once
// A phone paired with the running desktop, as the phone web app is: a home of its own, paired by `tr sync join`
// with a code of the desktop, dialling with that home's device key through the transport probe and speaking the
// session protocol's frames.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "probe_dialler.hpp"
#include "session_bridge.hpp"
#include "tr_core/base/json.hpp"
#include "tr_sync/invite.hpp"
#include "tr_test.hpp"

namespace tr_desktop_test {

inline constexpr std::string_view kSessionProtocol = "tallowreach/session/1";

// The value as one frame: its length in 4 bytes, big-endian, then its compact JSON.
inline std::string frame(const Json& value) {
  const std::string body = value.dump();
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24U), static_cast<char>(n >> 16U), static_cast<char>(n >> 8U),
                  static_cast<char>(n)};
  return out + body;
}

// A home paired with the desktop, and its link while it is dialled.
class Phone {
 public:
  Phone(const fs::path& home, Tabs& desktop) : home_(home) {
    tr_test::write_file(home_ / "config.toml", "[sync]\nrelay = false\ndevice_name = \"phone\"\n");
    const Json invite = desktop.invoke("api", Json{{"name", "sync_invite"}, {"args", Json::object()}});
    EXPECT_EQ(invite["ok"], true) << invite.dump();
    const std::string code = invite["value"]["code"];
    addr_ = tr_sync::Invite::decode(code).addr;
    tr_test::RunOptions options;
    options.env["TALLOWREACH_HOME"] = home_.string();
    const auto joined = tr_test::run_tr({"sync", "join", code}, options);
    EXPECT_EQ(joined.status, 0) << joined.err;
    id_ = tr_test::run({(tr_test::bin_dir() / "tr-p2p-probe").string(), "id", "--key", key().string()}).out;
    id_ = id_.substr(0, id_.find('\n'));
  }

  fs::path key() const { return home_ / "sync" / "device.key"; }
  const tr_net::EndpointAddr& desktop() const { return *addr_; }
  // This phone's device id.
  const std::string& id() const { return id_; }

  void dial(std::string_view alpn = kSessionProtocol) {
    link_ = std::make_unique<tr_test::ProbeDialler>(key(), *addr_, alpn);
  }
  void hang_up() { link_.reset(); }

  // Sends the request and gives the reply's bytes; events that come first are kept.
  std::string call(const std::string& name, const Json& args) {
    const int id = next_++;
    EXPECT_TRUE(link_->write(frame(Json{{"args", args}, {"id", id}, {"name", name}})));
    for (;;) {
      std::optional<std::string> got = link_->read_frame();
      if (!got) return "<no reply>";
      const Json value = tr_core::json::try_parse(*got).value_or(Json());
      if (value.contains("event")) {
        events_.push_back(value["event"]);
        continue;
      }
      return *got;
    }
  }
  Json value(const std::string& name, const Json& args) {
    const Json reply = tr_core::json::try_parse(call(name, args)).value_or(Json());
    EXPECT_EQ(reply["ok"], true) << name << " " << reply.dump();
    return reply["value"];
  }
  // Waits for an event the caller wants, reading frames as they come.
  std::optional<Json> event(const std::function<bool(const Json&)>& wanted, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (wanted(*it)) {
          Json found = *it;
          events_.erase(events_.begin(), it + 1);
          return found;
        }
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::optional<std::string> got = link_->read_frame();
      if (!got) return std::nullopt;
      const Json value = tr_core::json::try_parse(*got).value_or(Json());
      if (value.contains("event")) events_.push_back(value["event"]);
    }
  }
  const std::vector<Json>& seen() const { return events_; }
  // The next frame as it came; nothing when the stream ended.
  std::optional<std::string> next_frame() { return link_->read_frame(); }

 private:
  fs::path home_;
  std::optional<tr_net::EndpointAddr> addr_;
  std::string id_;
  std::unique_ptr<tr_test::ProbeDialler> link_;
  std::vector<Json> events_;
  int next_ = 1;
};

// The user's environment, with a configuration that keeps the desktop's traffic on this computer.
inline std::map<std::string, std::string> loopback_only(const UserSetup& u) {
  tr_test::write_file(
      u.home / "config.toml",
      "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n[sync]\nrelay = false\ndevice_name = \"desk\"\n");
  return u.env();
}

// Waits for the desktop's sync node, the node the phone protocols are served on.
inline ::testing::AssertionResult sync_runs(Tabs& t) {
  Json status;
  if (eventually([&] {
        status = t.invoke("api", Json{{"name", "sync_status"}, {"args", Json::object()}});
        return status["ok"] == true;
      }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.dump() << t.app.err();
}

}  // namespace tr_desktop_test
