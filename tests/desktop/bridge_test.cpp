// The test bridge of the running desktop: token and Host checks, host
// commands through /invoke, and the events stream.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "background.hpp"
#include "desktop_process.hpp"
#include "fake_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/version.hpp"
#include "tr_test.hpp"

namespace {
namespace bridge_test {

using tr_desktop_test::Desktop;
using tr_desktop_test::eventually;
using Json = tr_core::json::Value;
namespace fs = std::filesystem;

// At 23 characters the token passes the minimum of 16 that the desktop's own message names in
// ShortTokenLeavesTheBridgeOff. The refusal test sends it with its last character cut off and with
// one more added.
constexpr const char* kToken = "bridge-token-0123456789";

// A desktop with its bridge on a free port.
struct RawReply {
  // Zero until get_page has read a number from the status line.
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // Lookup is by exact spelling: get_page stores names as the server wrote them, so "content-type"
  // would not find "Content-Type". A missing header gives an empty string, the same as an empty
  // one.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Because emplace leaves an existing key alone, a test that passes its own TR_TEST_BRIDGE or token
// keeps it, and these values fill in what it left out.
std::map<std::string, std::string> with_bridge_env(std::map<std::string, std::string> env) {
  env.emplace("TR_TEST_BRIDGE", "0");
  env.emplace("TR_TEST_BRIDGE_TOKEN", kToken);
  return env;
}

// The desktop starts in the initializer list and the constructor then blocks until its bridge port
// is known, so a test can send commands from its next line on. Members that send requests read
// `port` at the time of the call, which lets the restart test point the same object at a new port.
struct WithBridge {
  explicit WithBridge(const fs::path& home, std::map<std::string, std::string> env = {})
      : app(home, {"--background"}, with_bridge_env(std::move(env))) {
    port = tr_desktop_test::wait_bridge_port(app);
    // A fatal assertion returns from its function, which a constructor does not allow, so a bridge
    // that did not come up is reported here with the desktop's error output and the test goes on
    // with port 0.
    EXPECT_NE(port, 0) << app.err();
  }
  // Each call builds its own client, so invoke can run on several threads at once without sharing
  // a connection. The 20 second read limit also covers commands that wait: in the store test, the
  // plan's answer must come within it even though the model is held.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c;
  }
  // The index page read over a plain socket: its security policy names a hash for every
  // script of the page, a header longer than the HTTP client here reads.
  std::optional<RawReply> get_page() const {
    // The close-on-exec flag keeps programs started meanwhile from inheriting the socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string in;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // "Connection: close" asks the server to end the connection after its reply. The loop below
      // depends on that, since it reads until the end of the stream and does not look at
      // Content-Length.
      const std::string request =
          fmt::format("GET /page/index.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
      // MSG_NOSIGNAL turns a connection closed by the other side into an error return; without it,
      // SIGPIPE would end the whole test program. A partial send counts as a failure: nothing is
      // read, `in` stays empty and the caller gets nullopt.
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    const size_t end = in.find("\r\n\r\n");
    // The nine characters checked here are what make offset 9 the start of the status number
    // below. An empty or cut-off reply has no blank line and ends here too.
    if (end == std::string::npos || in.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
    RawReply out;
    // Parsing stops at the first character that is not a digit: from "HTTP/1.1 200 OK" it takes
    // 200 and leaves the rest.
    if (std::from_chars(in.data() + 9, in.data() + in.size(), out.status).ec != std::errc()) return std::nullopt;
    out.body = in.substr(end + 4);
    // The walk starts after the status line. The last header's line break is the first half of the
    // blank-line mark, so its `eol` equals `end`, `at` becomes end + 2 and the loop stops before
    // it can take body text for headers.
    for (size_t at = in.find("\r\n") + 2; at < end;) {
      const size_t eol = in.find("\r\n", at);
      const std::string line = in.substr(at, eol - at);
      const size_t colon = line.find(':');
      // In "Content-Type: text/html" the colon is at 12 and the value starts at 14, past the
      // space. A line without a colon is skipped, and of two headers with the same name the later
      // one stays.
      if (colon != std::string::npos)
        out.headers[line.substr(0, colon)] = line.substr(line.find_first_not_of(' ', colon + 1));
      at = eol + 2;
    }
    return out;
  }
  // The command goes into the path as given, so callers write "|" as %7C themselves, and the body
  // is sent untouched, which lets tests post text that is not JSON. When no reply comes, the
  // result is the plain string "no answer"; it equals none of the expected objects, so a
  // comparison fails and prints it.
  Json invoke(const std::string& command, const std::string& body) const {
    auto res = client().Post("/invoke/" + command, {{"x-tr-token", kToken}}, body, "application/json");
    if (!res) return "no answer";
    // A command that fails still answers 200; its failure is told by "ok" and "error" in the body.
    // Other status codes belong to the token, Host and path checks, which the refusal test reads
    // through the client directly.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return tr_core::json::parse(res->body);
  }
  Desktop app;
  int port = 0;
};

// The bridge and `tr serve` both write a failed command in this form, so one expected value can be
// compared with either.
Json failure(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

TEST(BridgeTest, RefusesMissingOrWrongTokenAndForeignHost) {
  tr_test::TempDir dir;
  WithBridge b(dir / "home");
  auto c = b.client();
  struct Case {
    httplib::Headers headers;
    std::string path;
    int status;
  };
  // The tokens one character short and one too long would pass a comparison that looks at a common
  // prefix. Likewise "127.0.0.1.example.com:80" would pass a Host check that reads just the
  // beginning. The page row sends no token and still gets 403 for its Host, while "localhost:9" is
  // accepted although the bridge does not listen on that port.
  const Case cases[] = {
      {{}, "/invoke/plugin:app%7Cversion", 401},
      {{{"x-tr-token", "bridge-token-012345678"}}, "/invoke/plugin:app%7Cversion", 401},
      {{{"x-tr-token", std::string(kToken) + "x"}}, "/invoke/plugin:app%7Cversion", 401},
      {{{"x-tr-token", kToken}, {"Host", "example.com"}}, "/invoke/plugin:app%7Cversion", 403},
      {{{"x-tr-token", kToken}, {"Host", "127.0.0.1.example.com:80"}}, "/invoke/plugin:app%7Cversion", 403},
      {{{"Host", "evil.test"}}, "/page/index.html", 403},
      {{{"x-tr-token", kToken}, {"Host", "localhost:9"}}, "/invoke/plugin:app%7Cversion", 200},
  };
  for (const auto& tc : cases) {
    auto res = c.Post(tc.path, tc.headers, "{}", "application/json");
    ASSERT_TRUE(res) << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.path;
    // A refusal carries no body, so the caller is not told which check failed beyond the status
    // code.
    if (tc.status != 200) {
      EXPECT_EQ(res->body, "");
    }
  }
  // The page's own files need no token, and the window shows the same page.
  auto page = b.get_page();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html");
  EXPECT_NE(page->body.find(R"(<div id="root"></div>)"), std::string::npos);
  // Its main script resolves under /page/; a file the build has not got does not.
  const std::string ref = "src=\"./assets/";
  size_t at = page->body.find(ref);
  ASSERT_NE(at, std::string::npos);
  // The name runs from just after "./assets/" to the closing quote: src="./assets/x.js" gives
  // "x.js". It is read from the page because the test does not know the script's file name
  // beforehand.
  size_t start = at + ref.size();
  std::string script = page->body.substr(start, page->body.find('"', start) - start);
  auto js = c.Get("/page/assets/" + script);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript");
  // The policy belongs to the page's reply; PageFilesCarryTheSecurityPolicyWithTheTelemetryOrigin
  // checks its text there.
  EXPECT_FALSE(js->has_header("Content-Security-Policy"));
  auto missing = c.Get("/page/assets/missing-00000000.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(BridgeTest, HostCommandsAnswerAsThePageWouldSee) {
  tr_test::TempDir dir;
  // Sync cannot start with these settings, so its commands find no node.
  tr_test::write_file(
      dir / "home" / "config.toml",
      "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n[sync]\nrelay = false\nrelay_urls = [\"nope\"]\n");
  WithBridge b(dir / "home");
  struct Case {
    std::string command;
    std::string body;
    Json expected;
  };
  // Several rows fix the order of checks. A body that is not JSON is taken as bytes and fails on
  // `name`, the first argument. "sync_" is no real command, yet it gets "sync is not running",
  // because a missing node is noticed before the name is looked up; with a node running, the same
  // name is an unknown command in the front-door test. The "extra" key of the last row is ignored.
  const Case cases[] = {
      {"plugin:app%7Cversion", "{}", Json{{"ok", true}, {"value", tr_core::kVersion}}},
      {"plugin:app%7Cname", "{}", Json{{"ok", true}, {"value", "Tallowreach"}}},
      {"plugin:path%7Cjoin", R"({"paths":["a","..","b"]})", Json{{"ok", true}, {"value", "b"}}},
      // The bridge is the main window's own page: shell commands are checked as for it.
      {"plugin:process%7Cexit", "{}", failure("plugin:process|exit not allowed on window \"main\"")},
      {"plugin:notification%7Crequest_permission", "{}",
       failure("plugin:notification|request_permission not allowed on window \"main\"")},
      {"plugin:window%7Cclose", "{}", failure("plugin:window|close not allowed on window \"main\"")},
      {"plugin:opener%7Copen_url", R"({"url":"file:///etc/passwd"})",
       failure("not allowed to open the url file:///etc/passwd")},
      {"nope", "{}", failure("Command nope not found")},
      {"Api", "{}", failure("Command Api not found")},
      {"api", "{\"name\":\"today\"}",
       failure("invalid args `args` for command `api`: command api missing required key args")},
      {"api", "{\"args\":{}}", failure("invalid args `name` for command `api`: command api missing required key name")},
      {"api", "{\"name\":7,\"args\":{}}",
       failure("invalid args `name` for command `api`: invalid type: a number, expected a string")},
      {"api", "not json",
       failure("invalid args `name` for command `api`: command api expected a value for key name but the IPC call "
               "used a bytes payload")},
      {"api", "{\"name\":\"teams_sync\",\"args\":{}}", failure("still connecting; try again in a moment")},
      {"api", "{\"name\":\"sync_\",\"args\":null}", failure("sync is not running")},
      {"api", "{\"name\":\"sync_status\",\"args\":{}}", failure("sync is not running")},
      {"api", "{\"name\":\"TEAMS_LIST\",\"args\":{}}", failure("unknown command \"TEAMS_LIST\"")},
      {"telemetry_panel", "{\"panel\":\"memory\",\"extra\":1}", Json{{"ok", true}, {"value", nullptr}}},
  };
  for (const auto& tc : cases) EXPECT_EQ(b.invoke(tc.command, tc.body), tc.expected) << tc.command << " " << tc.body;

  // `api` reaches the action API on the desktop's store.
  Json added = b.invoke("api", R"({"name":"add_goal","args":{"text":"Ship the host"}})");
  // Fatal here because the listing below can show the goal only if it was added.
  ASSERT_EQ(added["ok"], true) << added.dump();
  Json goals = b.invoke("api", R"({"name":"goals","args":{}})");
  ASSERT_EQ(goals["ok"], true) << goals.dump();
  EXPECT_NE(goals["value"].dump().find("Ship the host"), std::string::npos) << goals.dump();
  // The panel view was counted in the home folder's outbox.
  EXPECT_NE(tr_test::read_file(dir / "home" / "telemetry" / "outbox.jsonl").find("panel_viewed"), std::string::npos);
}

// `tr` of a desktop's home, or of another home on this machine.
tr_test::RunOptions tr_of(const fs::path& home) {
  // Both the settings home and the memory home are set, so two homes used by one test keep their
  // learnings apart, and a command given the desktop's home reads the desktop's own data.
  tr_test::RunOptions o;
  o.env["TALLOWREACH_HOME"] = home.string();
  o.env["TR_MEMORY_HOME"] = (home / "memory").string();
  o.env["TR_MEMORY_ENV"] = std::nullopt;
  o.env["USER"] = "tester";
  // Seconds for one `tr` command, with room for joins that go over the network.
  o.timeout_secs = 120;
  return o;
}

TEST(BridgeTest, TheTeamCommandsRunOnTheDesktopsTeamStore) {
  tr_test::TempDir dir;
  // Sync cannot start with these settings, so the team commands never get the endpoint.
  tr_test::write_file(
      dir / "home" / "config.toml",
      "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n[sync]\nrelay = false\nrelay_urls = [\"nope\"]\n");
  WithBridge b(dir / "home");
  const Json created = b.invoke("api", R"({"name":"teams_create","args":{"name":"Web","member_name":"Ann"}})");
  ASSERT_EQ(created["ok"], true) << created.dump();
  // The id comes from the create answer and is used twice: in the command line's expected output
  // and in the invite request, which needs a team that exists to get as far as the connection.
  const std::string web = created["value"]["team"]["id"];
  const Json listed = b.invoke("api", R"({"name":"teams_list","args":null})");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  // Must hold before the next line takes element 0.
  ASSERT_EQ(listed["value"]["teams"].size(), 1U);
  EXPECT_EQ(listed["value"]["teams"][0]["name"], "Web");
  // The command line of the same home sees the same team.
  const auto r = tr_test::run_tr({"team", "list"}, tr_of(dir / "home"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, testing::StartsWith("Web (admin)  " + web + "\n"));

  struct Case {
    std::string body;
    Json expected;
  };
  // The first row has a real team and a valid role, so it gets as far as the endpoint, which these
  // settings withhold. The second names a team that does not exist and an unknown role, and the
  // role is what it reports. A number for `team` is treated as if the argument were missing.
  const Case cases[] = {
      {fmt::format(R"({{"name":"teams_invite","args":{{"team":"{}"}}}})", web),
       failure("still connecting; try again in a moment")},
      {R"({"name":"teams_invite","args":{"team":"x","role":"owner"}})",
       failure("unknown role `owner` (use admin or member)")},
      {R"({"name":"teams_leave","args":{"team":42}})", failure("missing argument \"team\"")},
      // Only lower-case "teams_" names are team actions; the rest go to the action API.
      {R"({"name":"teams_List","args":{}})", failure("unknown command \"teams_List\"")},
      {R"({"name":"Teams_list","args":{}})", failure("unknown command \"Teams_list\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(b.invoke("api", c.body), c.expected) << c.body;
  // The store itself opened, so the "still connecting" answer above comes from the missing
  // endpoint and not from teams being off as in the next test.
  EXPECT_THAT(b.app.err(), testing::Not(testing::HasSubstr("teams are off")));
}

// A plain file where the team store wants its folder makes opening fail. The desktop must then
// start all the same, give one fixed answer to team commands and keep the remaining commands
// working.
TEST(BridgeTest, WithoutItsTeamStoreTheDesktopAnswersThatTeamsAreNotAvailable) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "home" / "config.toml", "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n");
  // The team store's folder cannot be made.
  tr_test::write_file(dir / "home" / "teams", "not a folder");
  WithBridge b(dir / "home");
  // The error output is read once, without waiting, so this relies on the team store having been
  // tried before the bridge's port is known.
  EXPECT_THAT(b.app.err(), testing::HasSubstr("teams are off: "));
  EXPECT_EQ(b.invoke("api", R"({"name":"teams_list","args":{}})"), failure("teams are not available"));
  // "teams_" is not a real command, but without a store the name is not examined. With a store the
  // same request is an unknown command, as the front-door test shows.
  EXPECT_EQ(b.invoke("api", R"({"name":"teams_","args":{}})"), failure("teams are not available"));
  // A name with capitals is the action API's, teams or not.
  EXPECT_EQ(b.invoke("api", R"({"name":"TEAMS_LIST","args":{}})"), failure("unknown command \"TEAMS_LIST\""));
  // The rest of the desktop works.
  EXPECT_EQ(b.invoke("api", R"({"name":"add_goal","args":{"text":"Still here"}})")["ok"], true);
}

// Needs real connections between two homes on this machine: the relay is off in both settings
// files. The desktop makes the invite, the command line joins from a second home, and a learning
// recorded there has to reach the desktop without anyone asking it to sync.
TEST(BridgeTest, TheDesktopsInviteIsJoinedAndItsOwnSyncPullsTheTeammatesLearning) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "home" / "config.toml",
                      "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n[sync]\nrelay = false\n");
  WithBridge b(dir / "home");
  ASSERT_EQ(b.invoke("api", R"({"name":"teams_create","args":{"name":"Web","member_name":"Ann"}})")["ok"], true);
  const std::string web = b.invoke("api", R"({"name":"teams_list","args":{}})")["value"]["teams"][0]["id"];
  Json invite;
  // Making an invite needs the sync endpoint, which comes up after the bridge does, so early calls
  // may fail and are repeated for up to a minute. `invite` lives outside the lambda so that the
  // last answer can be printed and the successful one used below.
  ASSERT_TRUE(eventually(
      [&] {
        invite = b.invoke("api", fmt::format(R"({{"name":"teams_invite","args":{{"team":"{}"}}}})", web));
        return invite["ok"] == true;
      },
      std::chrono::seconds(60)))
      << invite.dump();
  // The request named no role, so this is the default.
  EXPECT_EQ(invite["value"]["role"], "member");
  EXPECT_TRUE(invite["value"]["svg"].get<std::string>().starts_with("<svg")) << invite.dump();

  const fs::path laptop = dir / "laptop";
  tr_test::write_file(laptop / "config.toml", "[sync]\nrelay = false\n");
  auto r = tr_test::run_tr({"team", "join", invite["value"]["link"].get<std::string>(), "--as", "Bob"}, tr_of(laptop));
  EXPECT_EQ(r.status, 0) << r.err;
  // The team has just been created and nothing was recorded for it yet, hence the count of 0. The
  // escape is the check mark the command prints.
  EXPECT_EQ(r.out, "\u2713 Joined Web: 0 learnings received.\n");
  const Json listed = b.invoke("api", R"({"name":"teams_list","args":{}})");
  // Ann on the desktop and Bob on the laptop; the desktop learned of the join without a restart.
  EXPECT_EQ(listed["value"]["teams"][0]["members"].size(), 2U) << listed.dump();

  // The laptop records a team learning and stays on line; the desktop's own sync, every 60 seconds, pulls it.
  r = tr_test::run_tr({"memory", "record", "cache the npm folder", "--space", "team", "--project", "shop"},
                      tr_of(laptop));
  ASSERT_EQ(r.status, 0) << r.err;
  // The listener has to stay up for the whole wait below, because the desktop fetches the learning
  // from the laptop itself and a finished `tr` command could not answer it.
  tr_test::Background listener(
      {(tr_test::bin_dir() / "tr").string(), "team", "listen"},
      {{"TALLOWREACH_HOME", laptop.string()}, {"TR_MEMORY_HOME", (laptop / "memory").string()}});
  // With a pass every 60 seconds, the learning may just have missed one, so 75 seconds covers a
  // full interval and leaves 15 for the transfer. Polling goes through `tr` on the desktop's home,
  // which shows that the learning was stored there. The result is kept so that the listener is
  // stopped first, whichever way it went.
  const bool pulled = eventually(
      [&] {
        const auto episodes = tr_test::run_tr({"memory", "episodes", "--space", "team"}, tr_of(dir / "home"));
        return episodes.out.find("cache the npm folder") != std::string::npos;
      },
      std::chrono::seconds(75));
  listener.stop(SIGINT);
  EXPECT_TRUE(pulled);
}

// Pairing is followed from both ends: the desktop makes the code, the command line of a second
// home uses it, and then a goal has to travel from one to the other.
TEST(BridgeTest, TheDevicesCommandsPairASecondHome) {
  tr_test::TempDir dir;
  tr_test::write_file(
      dir / "home" / "config.toml",
      "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n[sync]\nrelay = false\ndevice_name = \"desk\"\n");
  WithBridge b(dir / "home");
  Json status;
  ASSERT_TRUE(eventually([&] {
    status = b.invoke("api", R"({"name":"sync_status","args":{}})");
    return status["ok"] == true;
  })) << status.dump();
  EXPECT_EQ(status["value"]["name"], "desk");
  ASSERT_EQ(status["value"]["devices"].size(), 1U);

  // The second home joins with the code the Devices view shows.
  const Json invite = b.invoke("api", R"({"name":"sync_invite","args":{}})");
  ASSERT_EQ(invite["ok"], true) << invite.dump();
  EXPECT_TRUE(invite["value"]["svg"].get<std::string>().starts_with("<?xml")) << invite.dump();
  // No phone web address is set yet, so the answer has a code and its picture but no link.
  EXPECT_FALSE(invite["value"].contains("link")) << invite.dump();
  // With the phone web app's address in the settings, a code's QR links there.
  Json settings = b.invoke("session", R"({"name":"list","args":{}})")["value"]["settings"];
  // The whole settings object is read, changed in one place and sent back, so the other settings
  // keep their values.
  settings["phone_web_url"] = "https://phone.example/app/";
  const Json saved = b.invoke("session", Json{{"name", "set_settings"}, {"args", {{"settings", settings}}}}.dump());
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const Json linked = b.invoke("api", R"({"name":"sync_invite","args":{}})");
  // The link is compared with the code of the same answer, not with the code from the first
  // invite.
  EXPECT_EQ(linked["value"]["link"], "https://phone.example/app/#pair=" + linked["value"]["code"].get<std::string>())
      << linked.dump();
  const fs::path laptop = dir / "laptop";
  tr_test::write_file(laptop / "config.toml", "[sync]\nrelay = false\ndevice_name = \"laptop\"\n");
  tr_test::RunOptions options;
  options.env["TALLOWREACH_HOME"] = laptop.string();
  // Joining uses the code of the first invite although another was made since, so a newer invite
  // must not cancel an earlier one.
  const auto joined = tr_test::run_tr({"sync", "join", invite["value"]["code"].get<std::string>()}, options);
  EXPECT_EQ(joined.status, 0) << joined.err;
  status = b.invoke("api", R"({"name":"sync_status","args":{}})");
  ASSERT_EQ(status["value"]["devices"].size(), 2U) << status.dump();
  EXPECT_NE(status["value"].dump().find("\"name\":\"laptop\""), std::string::npos) << status.dump();

  // A goal added on the desktop reaches the laptop with its next sync.
  ASSERT_EQ(b.invoke("api", R"({"name":"add_goal","args":{"text":"Water the plants"}})")["ok"], true);
  // The laptop prints one line per device it synced with, here the desktop under the name from its
  // settings.
  const auto now = tr_test::run_tr({"sync", "now"}, options);
  EXPECT_EQ(now.out, "\u2713 desk\n") << now.err;
  EXPECT_NE(tr_test::run_tr({"list"}, options).out.find("Water the plants"), std::string::npos);
}

// `tr serve` of a home; killed when it goes.
class ServeProcess {
 public:
  explicit ServeProcess(const fs::path& home)
      : serve_({(tr_test::bin_dir() / "tr").string(), "serve", "--port", "0"},
               {{"TALLOWREACH_HOME", home.string()},
                {"TR_MEMORY_HOME", (home / "memory").string()},
                {"DBUS_SESSION_BUS_ADDRESS", tr_test::kNoSessionBus}}) {}

  // The port of its "Serving on" line; 0 when the line does not come within a minute.
  int port() {
    const std::string line = serve_.line(std::chrono::seconds(60));
    if (!line.starts_with("Serving on http://127.0.0.1:")) return 0;
    return std::stoi(line.substr(line.rfind(':') + 1));
  }

 private:
  tr_test::Background serve_;
};

// The error of a `tr` report as the action APIs write it, its one cause after ": ".
std::string chain_of_report(std::string report) {
  if (!report.starts_with("Error: ") || !report.ends_with("\n")) return report;
  // Seven characters go from the front and one newline from the end, eight in all. "Error: not a
  // pairing code\n" is 26 long and leaves the 18 of the message.
  report = report.substr(7, report.size() - 8);
  const std::string caused = "\n\nCaused by:\n    ";
  if (const auto at = report.find(caused); at != std::string::npos) report.replace(at, caused.size(), ": ");
  return report;
}

// The desktop's `api`, `tr serve`'s action API and `tr sync`, `tr team` and `tr library` on one home give the same
// answers to the device-sync, team and library commands, errors included.
TEST(BridgeTest, TheSyncCommandsAnswerAlikeThroughEveryFrontDoor) {
  tr_test::TempDir dir;
  const fs::path home = dir / "home";
  tr_test::write_file(
      home / "config.toml",
      "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n[sync]\nrelay = false\ndevice_name = \"desk\"\n");
  WithBridge b(home);
  // Building the body with dump() escapes quotes and backslashes in the arguments, which pasting
  // them into a text would not.
  const auto desktop = [&](const std::string& name, const Json& args) {
    return b.invoke("api", Json{{"name", name}, {"args", args}}.dump());
  };
  Json status;
  // sync_status fails until the node runs. Going on earlier would compare a desktop that is still
  // starting with programs that are not.
  ASSERT_TRUE(eventually([&] {
    status = desktop("sync_status", Json::object());
    return status["ok"] == true;
  })) << status.dump();
  const std::string id = status["value"]["id"].get<std::string>();

  // Started while the desktop is still running, so both work on the same home at the same time.
  ServeProcess serve(home);
  const int port = serve.port();
  ASSERT_NE(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  const auto page = client.Get("/");
  ASSERT_TRUE(page && page->status == 200);
  // `tr serve` puts its token into the page it serves. The test takes the 32 characters after this
  // text, as the page's own script would have to, and sends them with each API request.
  const std::string open = "<meta name=\"tr-token\" content=\"";
  const auto at = page->body.find(open);
  ASSERT_NE(at, std::string::npos);
  const std::string token = page->body.substr(at + open.size(), 32);
  // The return type is spelled out because one branch returns a string literal and the other a
  // Json, which a lambda cannot deduce as one type.
  const auto served = [&](const std::string& name, const Json& args) -> Json {
    const auto res = client.Post("/api/" + name, {{"x-tr-token", token}}, args.dump(), "application/json");
    if (!res) return "no answer";
    return tr_core::json::parse(res->body);
  };
  tr_test::RunOptions options;
  options.env["TALLOWREACH_HOME"] = home.string();
  options.env["TR_MEMORY_HOME"] = (home / "memory").string();

  // The row that refuses this device's own code needs a genuine one; an invented code would
  // already fail as not a pairing code or as damaged.
  const std::string own_code = desktop("sync_invite", Json::object())["value"]["code"].get<std::string>();
  // The extra braces around the device make "devices" a list holding one object. The id appears
  // twice because the device answering is also the single entry of its own list.
  const Json only_this_device = Json{{"id", id},
                                     {"name", "desk"},
                                     {"devices",
                                      {{{"id", id},
                                        {"name", "desk"},
                                        {"this_device", true},
                                        {"added_at", ""},
                                        {"revoked_at", nullptr},
                                        {"last_sync_at", nullptr},
                                        {"last_error", nullptr}}}}};
  const auto ok = [](Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; };
  struct Row {
    std::string name;
    Json args;
    Json answer;
    std::vector<std::string> cli;  // the `tr` command of the same request, if it has one
    std::string cli_out;           // what it prints when the answer is a value
  };
  // The rows read or fail and leave the home as it was, which matters because a request is
  // repeated through up to three doors: one that added something would change the next door's
  // answer. The three bad codes fail at successive stages: "hello" is no code at all, "tr1.+A" has
  // the right start but a bad symbol, at offset 0 counted after "tr1.", and the desktop's own code
  // is readable but refused.
  const std::vector<Row> rows = {
      {"sync_status",
       Json::object(),
       ok(only_this_device),
       {"sync", "devices"},
       fmt::format("{:<20} {:<24} {}\n", "desk", "this device", id)},
      {"sync_now",
       Json::object(),
       ok(Json{{"results", Json::array()}}),
       {"sync", "now"},
       "No paired devices. Pair one with `tr sync pair`.\n"},
      {"sync_join", Json{{"code", "hello"}}, failure("not a pairing code"), {"sync", "join", "hello"}, ""},
      {"sync_join",
       Json{{"code", "tr1.+A"}},
       failure("pairing code is damaged: invalid symbol \"+\" at offset 0"),
       {"sync", "join", "tr1.+A"},
       ""},
      {"sync_join",
       Json{{"code", own_code}},
       failure("that pairing code is from this device"),
       {"sync", "join", own_code},
       ""},
      {"sync_revoke",
       Json{{"id", id}},
       failure("can't revoke this device from itself; revoke it from another device"),
       {"sync", "revoke", id},
       ""},
      {"sync_join", Json::object(), failure("missing argument \"code\""), {}, ""},
      {"sync_revoke", Json{{"id", 7}}, failure("missing argument \"id\""), {}, ""},
      {"sync_", Json::object(), failure("unknown command \"sync_\""), {}, ""},
      {"teams_list",
       Json::object(),
       ok(Json{{"id", id}, {"teams", Json::array()}}),
       {"team", "list"},
       "You're not in a team. Create one with `tr team create <name>`, or join with a link.\n"},
      {"teams_sync",
       Json::object(),
       ok(Json{{"results", Json::array()}}),
       {"team", "sync"},
       "No teammates to sync with yet.\n"},
      {"teams_join",
       Json{{"link", "hello"}},
       failure("not a Tallowreach team invite (it starts with tr://team/)"),
       {"team", "join", "hello", "--as", "Ann"},
       ""},
      {"teams_leave", Json::object(), failure("missing argument \"team\""), {}, ""},
      {"teams_", Json::object(), failure("unknown command \"teams_\""), {}, ""},
      {"library_list",
       Json::object(),
       ok(Json{{"chunks", 0}, {"collections", Json::array()}, {"home", (home / "library").string()}}),
       {"library", "list"},
       "0 chunk(s) searchable\n"},
      {"library_read", Json::object(), failure("`collection` is required"), {}, ""},
      {"library_", Json::object(), failure("unknown team command `library_`"), {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args.dump());
    EXPECT_EQ(desktop(row.name, row.args), row.answer);
    EXPECT_EQ(served(row.name, row.args), row.answer);
    // Rows with an empty `cli`, such as those with a missing argument, are compared between the
    // desktop and `tr serve` alone.
    if (row.cli.empty()) continue;
    const auto run = tr_test::run_tr(row.cli, options);
    // The command line prints text, not JSON: a value is compared with the row's `cli_out`, an
    // error with exit status 1 and the report reduced to the form the APIs use.
    if (row.answer["ok"] == true) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, row.cli_out);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(chain_of_report(run.err), row.answer["error"].get<std::string>());
    }
  }
}

// The autostart entry should appear once a second device is paired and go when that device is
// revoked. The waits are polls of the file, since no command reports the change.
TEST(BridgeTest, LaunchAtLoginFollowsThePairedDevices) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "home" / "config.toml", "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n");
  const fs::path entry = dir / "home" / "xdg-config" / "autostart" / "com.tallowreach.desktop.desktop";
  WithBridge b(dir / "home", {{"TR_TEST_INTERVALS", "paired_devices=200"}});
  Json status;
  ASSERT_TRUE(eventually([&] {
    status = b.invoke("api", R"({"name":"sync_status","args":{}})");
    return status["ok"] == true;
  })) << status.dump();

  const Json invite = b.invoke("api", R"({"name":"sync_invite","args":{}})");
  ASSERT_EQ(invite["ok"], true) << invite.dump();
  const fs::path laptop = dir / "laptop";
  tr_test::write_file(laptop / "config.toml", "[sync]\nrelay = false\n");
  tr_test::RunOptions options;
  options.env["TALLOWREACH_HOME"] = laptop.string();
  const auto joined = tr_test::run_tr({"sync", "join", invite["value"]["code"].get<std::string>()}, options);
  ASSERT_EQ(joined.status, 0) << joined.err;

  // Within a pass of the watcher the entry starts this desktop in the background.
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, std::chrono::seconds(15)));
  const std::string text = tr_test::read_file(entry);
  // Links in the path are resolved so that it can match the entry, which is expected to hold the
  // program's resolved path. The leading newline in the search below makes sure that Exec starts
  // its own line.
  const std::string exe = fs::canonical(tr_test::bin_dir() / "tallowreach").string();
  EXPECT_NE(text.find("\nExec=\"" + exe + "\" --background\n"), std::string::npos) << text;

  // Revoking the only other device takes it away again.
  status = b.invoke("api", R"({"name":"sync_status","args":{}})");
  // Two devices are paired, so the one that is not this device is the laptop. The name stays empty
  // if none is found, and the check after the loop stops the test before it revokes an empty id.
  std::string other;
  for (const auto& d : status["value"]["devices"])
    if (d["this_device"] == false) other = d["id"].get<std::string>();
  ASSERT_FALSE(other.empty()) << status.dump();
  const Json revoked = b.invoke("api", Json{{"name", "sync_revoke"}, {"args", {{"id", other}}}}.dump());
  ASSERT_EQ(revoked["ok"], true) << revoked.dump();
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }, std::chrono::seconds(15)));
}

// Events written to the live socket must come out of the HTTP stream. A thread reads the stream
// while the test writes, and the text it gathered is checked after the thread has ended.
TEST(BridgeTest, EventsReachReadersInOrder) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  WithBridge b(home);
  ASSERT_TRUE(eventually([&] { return tr_desktop_test::socket_answers(home / "live.sock"); }));

  std::string received;
  // Atomic because the reader thread sets it while the main thread polls it. `received` needs no
  // lock: the reader alone touches it until the join.
  std::atomic<bool> subscribed{false};
  std::thread reader([&] {
    auto c = b.client();
    c.Get("/events?token=" + std::string(kToken), [&](const char* data, size_t len) {
      subscribed = true;
      // One event may arrive in several pieces, so the end mark is searched for in all the text so
      // far and not just in the newest piece.
      received.append(data, len);
      // Returning false makes the client drop the connection. The stream has no end of its own to
      // wait for here, so the arrival of r5 is what lets the thread finish.
      return received.find("\"run_id\":\"r5\"") == std::string::npos;
    });
  });
  // The stream is open once the first event arrives; send until it does.
  std::string lines;
  for (int i = 1; i <= 5; ++i) lines += fmt::format("{{\"type\":\"step\",\"run_id\":\"r{}\"}}\n", i);
  ASSERT_TRUE(eventually([&] {
    tr_desktop_test::socket_send(home / "live.sock", "{\"type\":\"run_start\",\"run_id\":\"r0\",\"steps\":[]}\n");
    return subscribed.load();
  }));
  ASSERT_TRUE(tr_desktop_test::socket_send(home / "live.sock", lines));
  // From here on the text is complete and the main thread may read it.
  reader.join();
  EXPECT_NE(
      received.find(
          "event: microbrowser\ndata: {\"popped\":false,\"run_id\":\"r0\",\"steps\":[],\"type\":\"run_start\"}\n\n"),
      std::string::npos)
      << received;
  // `at` moves up to each match, so the next event is searched for from there: if r2 had come
  // before r1, the search for r2 would start past it and fail.
  size_t at = 0;
  for (int i = 1; i <= 5; ++i) {
    auto next =
        received.find(fmt::format("event: microbrowser\ndata: {{\"run_id\":\"r{}\",\"type\":\"step\"}}\n\n", i), at);
    ASSERT_NE(next, std::string::npos) << i << received;
    at = next;
  }
}

TEST(BridgeTest, ShortTokenLeavesTheBridgeOff) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  // Started directly and not through WithBridge, whose constructor expects a port that this
  // desktop does not offer.
  Desktop app(home, {"--background"}, {{"TR_TEST_BRIDGE", "0"}, {"TR_TEST_BRIDGE_TOKEN", "short"}});
  ASSERT_TRUE(eventually([&] { return tr_desktop_test::socket_answers(home / "live.sock"); })) << app.err();
  // The bridge starts after the live socket: wait for its line, not for the socket.
  EXPECT_TRUE(eventually([&] {
    return app.err().find(
               "Tallowreach: the test bridge is off: TR_TEST_BRIDGE_TOKEN must be set to 16 or more "
               "characters") != std::string::npos;
  })) << app.err();
  // Meaningful because the "off" line has already been seen: the bridge has made its decision, so
  // the missing "on" line is not just late.
  EXPECT_EQ(app.err().find("test bridge on"), std::string::npos);
  EXPECT_TRUE(app.running());
}

// Three requests overlap: a plan that holds the store while its model is stuck, a goal listing
// that needs the same store, and a team listing that does not. The order in which they note their
// answers shows who waited for whom.
TEST(BridgeTest, ApiCallsTakeTurnsOnTheStoreAndTeamsCallsDoNotWait) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  // A model service that holds every request until the test lets it go, then refuses it.
  tr_test::FakeModelService model;
  model.script({{503, ""}});
  model.reply("/api/tags", {503, ""});
  // Holding starts before the desktop does, so no model request can be answered before the test
  // releases it.
  model.hold();
  fs::create_directories(home);
  tr_test::write_file(home / "config.toml",
                      fmt::format("[llm]\nmode = \"local\"\nollama_host = \"{}\"\n", model.base_url()));

  WithBridge b(home);
  Json added = b.invoke("api", R"({"name":"add_goal","args":{"text":"Plan me"}})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  std::string goal_id = added["value"]["goal"]["id"];

  // The list is written from three threads, the plan, the listing and the test itself.
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(order_mutex);
    order.push_back(what);
  };
  Json plan_answer;
  std::thread plan([&] {
    plan_answer = b.invoke("api", fmt::format(R"({{"name":"plan_goal","args":{{"goal_id":"{}"}}}})", goal_id));
    note("plan");
  });
  ASSERT_TRUE(eventually([&] { return model.requests() > 0; }));  // the plan holds the store, waiting for the model
  std::thread list([&] {
    Json goals = b.invoke("api", R"({"name":"goals","args":{}})");
    EXPECT_EQ(goals["ok"], true) << goals.dump();
    note("goals");
  });
  // A team call is answered while both store actions are still pending: the
  // listing waits for the plan's hold on the store.
  const Json teams = b.invoke("api", R"({"name":"teams_list","args":{}})");
  EXPECT_EQ(teams["ok"], true) << teams.dump();
  EXPECT_EQ(teams["value"]["teams"], Json::array());
  note("teams");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrongly unlocked listing to finish
  {
    // Locked, since either thread could still add its note. The team call must stand alone here:
    // "goals" beside it would mean the listing did not wait for the plan.
    std::lock_guard<std::mutex> g(order_mutex);
    EXPECT_EQ(order, std::vector<std::string>{"teams"});
  }
  // The held request now gets its 503, so the plan fails and gives up the store, and the listing
  // can go on.
  model.release();
  plan.join();
  list.join();
  EXPECT_EQ(plan_answer["ok"], false) << plan_answer.dump();
  // Both threads have ended, so no lock is needed. Which of the two finished first is left open,
  // because their notes are written after the answers arrive and may swap.
  EXPECT_EQ(order.size(), 3u);
}

TEST(BridgeTest, EveryHostCommandIsRoutedAndReadsItsArguments) {
  tr_test::TempDir dir;
  WithBridge b(dir / "home");
  auto bad = [](const std::string& key, const std::string& command, const std::string& reason) {
    return failure("invalid args `" + key + "` for command `" + command + "`: " + reason);
  };
  // missing("panel", "telemetry_panel") gives "invalid args `panel` for command `telemetry_panel`:
  // command telemetry_panel missing required key panel".
  auto missing = [&](const std::string& key, const std::string& command) {
    return bad(key, command, "command " + command + " missing required key " + key);
  };
  // Has no braces of its own, so that a row can add fields before closing the object.
  const std::string schedule = R"("prompt":"p","cwd":"/tmp","repeat":"daily")";
  const Json defaults = {{"default_folder", ""}, {"default_idle_minutes", 15}, {"enabled", true},
                         {"max_running", 2},     {"window_from", nullptr},     {"window_to", nullptr}};
  struct Case {
    std::string command;
    std::string body;
    Json expected;
  };
  // Rows run in order on one desktop: the list form changes the saved schedule settings, so the
  // rows that expect `defaults` come before it. Its seven-value variant is one more than the six
  // settings. For idle_minutes the type comes first: -1 and 4294967296, one past the largest u32,
  // are refused as values, 0 passes and fails the 1 to 720 rule, and 4294967295 passes so that the
  // bad start_at is what gets reported.
  const std::vector<Case> cases = {
      {"session", R"({"name":"List","args":{}})", failure("unknown session command `List`")},
      {"session", R"({"name":"close","args":{"id":7}})",
       failure("bad `id`: invalid type: a number, expected a string")},
      {"session", R"({"name":"close","args":{"id":"tab-1"}})", failure("no session tab-1")},
      {"session", R"({"name":"list"})", missing("args", "session")},
      {"team", R"({"name":"library_lists","args":null})", failure("unknown team command `library_lists`")},
      {"team", R"({"name":"library_search","args":{}})", failure("`query` is required")},
      {"team", R"({"args":{}})", missing("name", "team")},
      {"memory_set", R"({"name":"x","value":"y"})", failure("unknown memory setting `x`")},
      {"memory_set", R"({"name":"x","value":1})",
       bad("value", "memory_set", "invalid type: a number, expected a string")},
      {"agent_set_feature", R"({"name":"nope","on":true})",
       failure("unknown agent feature `nope` (one of: recall, prompt_recall, writeback, memory_graph, memory_tools, "
               "library, goals, web_tests, save_tokens, auto_share)")},
      {"agent_set_feature", R"({"name":"recall","on":"yes"})",
       bad("on", "agent_set_feature", "invalid type: a string, expected a boolean")},
      {"schedule_list", "{}", Json{{"ok", true}, {"value", Json::array()}}},
      {"schedule_add", "{" + schedule + R"(,"idle_minutes":5})", failure("pick the time of day")},
      {"schedule_add", "{" + schedule + R"(,"idle_minutes":0,"start_at":null,"time_of_day":null})",
       failure("close after between 1 and 720 idle minutes")},
      {"schedule_add", "{" + schedule + "}", missing("idle_minutes", "schedule_add")},
      {"schedule_add", "{" + schedule + R"(,"idle_minutes":-1})",
       bad("idle_minutes", "schedule_add", "invalid value: integer `-1`, expected u32")},
      {"schedule_add", "{" + schedule + R"(,"idle_minutes":4294967296})",
       bad("idle_minutes", "schedule_add", "invalid value: integer `4294967296`, expected u32")},
      {"schedule_add", "{" + schedule + R"(,"idle_minutes":4294967295,"start_at":3})",
       bad("start_at", "schedule_add", "invalid type: a number, expected a string")},
      {"schedule_add", R"({"prompt":"p","cwd":"/tmp","repeat":"hourly","idle_minutes":1})",
       bad("repeat", "schedule_add", "unknown variant `hourly`, expected one of `once`, `daily`, `weekdays`")},
      {"schedule_cancel", R"({"id":"s1"})", failure("no schedule s1")},
      {"schedule_settings", "{}", Json{{"ok", true}, {"value", defaults}}},
      {"schedule_settings_save", R"({"settings":{}})", Json{{"ok", true}, {"value", defaults}}},
      {"schedule_settings_save", R"({"settings":null})",
       bad("settings", "schedule_settings_save", "invalid type: unit value, expected struct Settings")},
      // The short list form: the values in their declared order, the defaults for the rest.
      {"schedule_settings_save", R"({"settings":[false,5]})",
       Json{{"ok", true},
            {"value",
             {{"default_folder", ""},
              {"default_idle_minutes", 5},
              {"enabled", false},
              {"max_running", 2},
              {"window_from", nullptr},
              {"window_to", nullptr}}}}},
      {"schedule_settings_save", R"({"settings":[true,15,"",2,1,2,3]})",
       bad("settings", "schedule_settings_save", "invalid length 7, expected fewer elements in array")},
      {"setup_status", R"({"claudePath":5})",
       bad("claudePath", "setup_status", "invalid type: a number, expected a string")},
      {"telemetry_panel", "{}", missing("panel", "telemetry_panel")},
      {"microbrowser_browse", R"({"args":null})", Json{{"ok", true}, {"value", {{"open", false}}}}},
      {"microbrowser_browse", "{}", missing("args", "microbrowser_browse")},
      {"microbrowser_replay", "{}", Json{{"ok", true}, {"value", {{"events", Json::array()}}}}},
      {"microbrowser_popout", "{}", Json{{"ok", true}, {"value", nullptr}}},
      {"microbrowser_dock", "{}", Json{{"ok", true}, {"value", nullptr}}},
      {"microbrowser_dock", "raw bytes", Json{{"ok", true}, {"value", nullptr}}},
      {"schedule_cancel", "raw bytes",
       bad("id", "schedule_cancel",
           "command schedule_cancel expected a value for key id but the IPC call used a bytes payload")},
  };
  for (const auto& tc : cases) EXPECT_EQ(b.invoke(tc.command, tc.body), tc.expected) << tc.command << " " << tc.body;
  // Commands without arguments take any body; knowledge of the new memory home answers.
  Json knowledge = b.invoke("knowledge", "raw bytes");
  EXPECT_EQ(knowledge["ok"], true) << knowledge.dump();
  // The memory home is new, so the count is 0; the raw body did not matter.
  EXPECT_EQ(knowledge["value"]["totals"]["learnings"], 0) << knowledge.dump();
}

TEST(BridgeTest, MemorySettingsRoundTripThroughTheMemorySettingsFile) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  WithBridge b(home);
  Json saved = b.invoke("memory_set", R"({"name":"summary_model","value":"sonnet"})");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["value"]["summary_model"]["values"], Json({"haiku", "sonnet", "opus"}));
  // Reads the file and not the answer, which shows that the setting was written out. The newline
  // in the search rules out a longer value that merely begins with "sonnet".
  EXPECT_NE(tr_test::read_file(home / "memory" / ".env").find("TR_SUMMARY_MODEL=sonnet\n"), std::string::npos);
  // A change made by another process shows on the next call.
  tr_test::write_file(home / "memory" / ".env", "TR_RESEARCH_REUSE=off\n");
  Json now = b.invoke("memory_settings", "{}");
  EXPECT_EQ(now["value"]["research_reuse"]["value"], "off") << now.dump();
  // The name is accepted with capitals and a hyphen and comes back as "prompt_recall".
  Json switched = b.invoke("agent_set_feature", R"({"name":"Prompt-Recall","on":false})");
  ASSERT_EQ(switched["ok"], true) << switched.dump();
  // Element 1 is the second feature, the place it also has in the list that an unknown feature's
  // error prints.
  EXPECT_EQ(switched["value"]["features"][1]["name"], "prompt_recall");
  EXPECT_EQ(switched["value"]["features"][1]["on"], false);
  // A fresh read has to give the same value as the answer to the switch.
  EXPECT_EQ(b.invoke("agent_features", "{}")["value"], switched["value"]);
}

TEST(BridgeTest, PageFilesCarryTheSecurityPolicyWithTheTelemetryOrigin) {
  // The configured policy, with the bridge's own origin added to connect-src
  // and the page's scripts to script-src.
  const std::string policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
      "http://ipc.localhost";
  // The first pass has no telemetry service and the second has one. A new home for each keeps an
  // outbox written in one pass from being seen in the other.
  for (std::optional<std::string> endpoint :
       {std::optional<std::string>(), std::optional<std::string>("https://collect.test:9")}) {
    tr_test::TempDir dir;
    fs::path home = dir / "home";
    // Settings without the section name no service, and the policy none.
    tr_test::write_file(home / "config.toml",
                        endpoint ? "[telemetry]\nendpoint = \"" + *endpoint + "\"\n" : std::string("[llm]\n"));
    // The uploader's https requests go through a proxy on a closed loopback port, so
    // no request (nor a name lookup) leaves this computer.
    WithBridge b(home, {{"https_proxy", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}});
    auto page = b.get_page();
    ASSERT_TRUE(page);
    std::string csp = page->header("Content-Security-Policy");
    std::string head = policy + (endpoint ? " " + *endpoint : std::string()) + " 'self'; script-src 'self' 'sha256-";
    EXPECT_EQ(csp.substr(0, head.size()), head);
    // The start is counted only where a service is set.
    EXPECT_EQ(fs::exists(home / "telemetry" / "outbox.jsonl"), endpoint.has_value());
  }
}

// The restart is recognised from outside: a second "bridge on" line in the same error output, a
// second start counted in the outbox, and a live socket that answers again.
TEST(BridgeTest, RestartStartsTheProgramAgainInPlace) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  WithBridge b(home);
  // Counts the "app_opened" texts in the outbox, moving one character past each match to find the
  // next. The file is read anew at each call, so it can be used before and after the restart.
  auto opened = [&] {
    std::string outbox = tr_test::read_file(home / "telemetry" / "outbox.jsonl");
    size_t n = 0;
    for (size_t at = outbox.find("app_opened"); at != std::string::npos; at = outbox.find("app_opened", at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(opened(), 1u);
  // The answer may not get out before the bridge closes; the restart is what counts.
  b.client().Post("/invoke/plugin:process%7Crestart", {{"x-tr-token", kToken}}, "{}", "application/json");
  const std::string prefix = "Tallowreach: test bridge on http://127.0.0.1:";
  int port = 0;
  ASSERT_TRUE(eventually([&] {
    std::string err = b.app.err();
    // The search for the second line starts one character after the first. If there is no first
    // line yet, npos + 1 wraps to 0, the whole text is searched again and the result is still
    // npos.
    auto second = err.find(prefix, err.find(prefix) + 1);
    // Waiting for the newline makes sure the whole port number has been written; otherwise its
    // first digits could be taken for all of it.
    if (second == std::string::npos || err.find('\n', second) == std::string::npos) return false;
    port = std::stoi(err.substr(second + prefix.size()));
    return true;
  })) << b.app.err();
  // The new run picks its own free port, so the old number may no longer lead to it. invoke and
  // client use the new one from here on.
  b.port = port;
  EXPECT_EQ(b.invoke("plugin:app%7Cversion", "{}"), Json({{"ok", true}, {"value", tr_core::kVersion}}));
  // The same process, started afresh: it took the lock and the live socket again.
  EXPECT_TRUE(b.app.running());
  EXPECT_EQ(opened(), 2u);
  EXPECT_TRUE(tr_desktop_test::socket_answers(home / "live.sock"));
  // The error output covers both runs, so a lock still held by the first one would show here.
  EXPECT_EQ(b.app.err().find("couldn't take the app lock"), std::string::npos) << b.app.err();
}

}  // namespace bridge_test
}  // namespace
