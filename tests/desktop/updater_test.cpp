// The updater end to end: the running desktop checks a local update server,
// downloads and installs a signed update over its own files with progress
// events, and refuses one that does not verify.
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "serving.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/version.hpp"
#include "tr_test.hpp"
#include "update_signing.hpp"

namespace {
namespace updater_test {

using tr_desktop_test::Desktop;
using tr_desktop_test::eventually;
using Json = tr_core::json::Value;
namespace fs = std::filesystem;

constexpr const char* kToken = "updater-token-0123456789";

// The executable and its window shell in a folder of the test's own, so that an
// update replaces these and not the build's.
fs::path install_copy(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* name : {"tallowreach", "tallowreach-desktop.so", "vec0.so"}) {
    std::error_code ec;
    fs::create_hard_link(tr_test::bin_dir() / name, folder / name, ec);
    if (ec) fs::copy_file(tr_test::bin_dir() / name, folder / name);
  }
  return folder / "tallowreach";
}

std::string platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#else
  return "linux-aarch64";
#endif
}

TEST(UpdaterTest, InstallsASignedUpdateWithProgressAndRefusesAForgedOne) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  fs::path app = dir / "app";
  fs::path exe = install_copy(app);
  const std::string installed_module = tr_test::read_file(app / "tallowreach-desktop.so");

  tr_test::SigningKey key;
  // The new program notes how it was started; the rest of it makes the download take several chunks.
  const std::string program =
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TALLOWREACH_HOME/restarted\"\nexit 0\n#" + std::string(200000, 'P') + "\n";
  const std::string artifact = tr_test::tar({{"tallowreach", program}, {"tallowreach-desktop.so", "new module"}});
  std::string signature = key.sign(artifact + "tampered");

  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  server.Get("/updates/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    Json manifest{{"version", "9.0.0"},
                  {"notes", "New things"},
                  {"pub_date", "2026-12-17T00:00:00Z"},
                  {"platforms",
                   {{platform(),
                     {{"url", fmt::format("http://127.0.0.1:{}/update.tar", port)},
                      {"signature", tr_test::base64(signature)}}}}}};
    res.set_content(manifest.dump(), "application/json");
  });
  server.Get("/update.tar",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(artifact, "application/x-tar"); });
  const tr_test::Serving serving(server);

  fs::create_directories(home);
  tr_test::write_file(
      home / "config.toml",
      fmt::format("[updater]\nendpoint = \"http://127.0.0.1:{}/updates/latest.json\"\npubkey = \"{}\"\n", port,
                  key.public_setting()));
  Desktop desktop(home, {"--background"}, {{"TR_TEST_BRIDGE", "0"}, {"TR_TEST_BRIDGE_TOKEN", kToken}}, exe);
  int bridge_port = tr_desktop_test::wait_bridge_port(desktop);
  ASSERT_NE(bridge_port, 0) << desktop.err();
  auto client = [&] {
    httplib::Client c("127.0.0.1", bridge_port);
    c.set_read_timeout(60, 0);
    return c;
  };
  auto invoke = [&](const std::string& command, const Json& args) {
    auto res = client().Post("/invoke/" + command, {{"x-tr-token", kToken}}, args.dump(), "application/json");
    return res ? tr_core::json::parse(res->body) : Json("no answer");
  };

  // Every event the desktop emits, until the second download has finished.
  std::string received;
  std::atomic<bool> subscribed{false};
  std::thread reader([&] {
    client().Get("/events?token=" + std::string(kToken), [&](const char* data, size_t len) {
      subscribed = true;
      received.append(data, len);
      return received.find("{\"event\":\"Finished\",\"id\":2}") == std::string::npos;
    });
  });
  // A failed assertion returns early: the desktop ends first, which ends the stream and with it the reader.
  class EndReader {
   public:
    EndReader(std::thread& reader, Desktop& desktop) : reader_(reader), desktop_(desktop) {}
    EndReader(const EndReader&) = delete;
    EndReader& operator=(const EndReader&) = delete;
    EndReader(EndReader&&) = delete;
    EndReader& operator=(EndReader&&) = delete;
    ~EndReader() {
      if (!reader_.joinable()) return;
      desktop_.kill(SIGKILL);
      reader_.join();
    }

   private:
    std::thread& reader_;
    Desktop& desktop_;
  } end_reader(reader, desktop);
  ASSERT_TRUE(eventually([&] {
    tr_desktop_test::socket_send(home / "live.sock", "{\"type\":\"step\",\"run_id\":\"hello\"}\n");
    return subscribed.load();
  }));

  Json offer = invoke("plugin:updater%7Ccheck", Json::object());
  ASSERT_EQ(offer["ok"], true) << offer.dump();
  EXPECT_EQ(offer["value"]["version"], "9.0.0");
  EXPECT_EQ(offer["value"]["currentVersion"], tr_core::kVersion);
  EXPECT_EQ(offer["value"]["body"], "New things");

  // Signed over other bytes: refused, and the installed files stay.
  Json refused = invoke("plugin:updater%7Cdownload_and_install", Json{{"rid", offer["value"]["rid"]}, {"onEvent", 1}});
  EXPECT_EQ(refused,
            (Json{{"ok", false}, {"error", "the update's signature does not verify against the updater's key"}}));
  EXPECT_EQ(tr_test::read_file(app / "tallowreach-desktop.so"), installed_module);

  signature = key.sign(artifact);
  offer = invoke("plugin:updater%7Ccheck", Json::object());
  ASSERT_EQ(offer["ok"], true) << offer.dump();
  Json installed =
      invoke("plugin:updater%7Cdownload_and_install", Json{{"rid", offer["value"]["rid"]}, {"onEvent", 2}});
  EXPECT_EQ(installed, (Json{{"ok", true}, {"value", nullptr}}));
  reader.join();

  EXPECT_EQ(tr_test::read_file(app / "tallowreach"), program);
  EXPECT_EQ(tr_test::read_file(app / "tallowreach-desktop.so"), "new module");
  EXPECT_EQ(fs::status(app / "tallowreach").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // The second download's events, in order: started with the length, its chunks, finished.
  std::vector<Json> events;
  for (size_t at = 0; (at = received.find("event: updater-download\ndata: ", at)) != std::string::npos;) {
    at += std::string("event: updater-download\ndata: ").size();
    Json e = tr_core::json::parse(received.substr(at, received.find('\n', at) - at));
    if (e["id"] == 2) events.push_back(e);
  }
  ASSERT_GE(events.size(), 3u) << received.substr(0, 2000);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", artifact.size()}}}, {"id", 2}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}, {"id", 2}}));
  std::uint64_t total = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress") << events[i].dump();
    total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, artifact.size());
  ASSERT_TRUE(desktop.running());

  // Restarting runs the installed program, no longer the one that started.
  client().Post("/invoke/plugin:process%7Crestart", {{"x-tr-token", kToken}}, "{}", "application/json");
  EXPECT_EQ(desktop.wait(), 0) << desktop.err();
  EXPECT_EQ(tr_test::read_file(home / "restarted"), "--background\n");
}

}  // namespace updater_test
}  // namespace
