// `tr relay`: the local relay in a network namespace of the test's own (its port is fixed), and the own-relay
// settings with the real executable on a temporary home and `tallowreach-relay` on loopback. `tr browser-link
// install` on a temporary home with browser folders.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "background.hpp"
#include "netns.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRelayLine =
    "Relay for Browser Link (\"This computer\") on http://127.0.0.1:3340, this computer only. Ctrl-C stops it.";
constexpr const char* kHint =
    "Quit and reopen Tallowreach to use it. Pair phones and browsers again, or set the same relay in the extension "
    "(Relay \u2192 Host your own).";

std::vector<std::string> tr_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(tr_test::bin_dir() / "tr").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A program in the namespace that holds 127.0.0.1:3340, listening or only bound, and says so.
std::vector<std::string> holder(const tr_test::Netns& ns, bool listen) {
  const std::string script = std::string("import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',3340))\n") +
                             (listen ? "s.listen()\n" : "") + "print('held',flush=True)\ntime.sleep(120)\n";
  return ns.in("r", {"/usr/bin/python3", "-c", script});
}

TEST(RelayCli, RunsTheLocalRelayUntilCtrlCAndFindsAnyListenerThere) {
  tr_test::Netns ns("trrelay", {"r"});
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  tr_test::TempDir home;
  const std::map<std::string, std::optional<std::string>> env{{"TALLOWREACH_HOME", home.path().string()}};
  tr_test::RunOptions options;
  options.env = env;

  tr_test::Background relay(ns.in("r", tr_argv({"relay"})), env);
  ASSERT_EQ(relay.line(), kRelayLine);
  // A second one finds the first by its port and leaves it alone.
  const auto second = tr_test::run(ns.in("r", tr_argv({"relay"})), options);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "A relay already runs on 127.0.0.1:3340.\n");
  EXPECT_EQ(relay.stop(SIGINT), 0);

  // Any program that listens there counts; one that only holds the port makes the start fail.
  for (const bool listen : {true, false}) {
    tr_test::Background held(holder(ns, listen));
    ASSERT_EQ(held.line(), "held");
    const auto r = tr_test::run(ns.in("r", tr_argv({"relay"})), options);
    if (listen) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "A relay already runs on 127.0.0.1:3340.\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("Error: couldn't start the local relay on 127.0.0.1:3340\n\nCaused by:\n    "))
          << r.err;
    }
  }
  // Once the first relay stopped, the port is free for the next.
  tr_test::Background again(ns.in("r", tr_argv({"relay"})), env);
  EXPECT_EQ(again.line(), kRelayLine);
  EXPECT_EQ(again.stop(SIGINT), 0);
}

class RelaySettings : public ::testing::Test {
 protected:
  tr_test::RunResult tr(const std::vector<std::string>& args) const {
    tr_test::RunOptions o;
    o.env["TALLOWREACH_HOME"] = home.path().string();
    o.env["TALLOWREACH_RELAY_TOKEN"] = std::nullopt;
    o.cwd = home.path();
    auto r = tr_test::run_tr(args, o);
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
    return r;
  }
  fs::path config() const { return home / "config.toml"; }
  static constexpr const char* kToken = "s3cret-relay-token";
  tr_test::TempDir home;
};

TEST_F(RelaySettings, WithoutAnOwnRelayOnlyTheCommandsThatShowTheRelaySayHowDevicesAreReached) {
  const auto shown = tr({"relay", "show"});
  EXPECT_EQ(shown.out, "No own relay: devices are reached at their direct addresses (the default).\n");
  const auto devices = tr({"sync", "devices"});
  EXPECT_EQ(devices.status, 0) << devices.err;
  EXPECT_TRUE(
      devices.out.ends_with("No own relay is set ([sync] relay_urls in config.toml): devices are reached by "
                            "their direct addresses only.\n"))
      << devices.out;
  EXPECT_EQ(devices.err, "");
  for (const auto& args : {std::vector<std::string>{"sync", "now"}, std::vector<std::string>{"team", "sync"}}) {
    const auto r = tr(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(RelaySettings, SetShowCheckAndDefaultKeepTheTokenOutOfEveryLine) {
  tr_test::Background relay(
      {(tr_test::bin_dir() / "tallowreach-relay").string(), "--listen", "127.0.0.1:0", "--access-token", kToken});
  const std::string listening = relay.line_starting("relay listening on ");
  ASSERT_FALSE(listening.empty());
  const std::string url = listening.substr(std::string_view("relay listening on ").size());
  tr_test::write_file(config(), "[test]\nremote_timeout_secs = 7\n");

  EXPECT_EQ(tr({"relay", "show"}).out, "No own relay: devices are reached at their direct addresses (the default).\n");

  // A wrong token is refused by the relay, so nothing is saved.
  const auto refused = tr({"relay", "set", url, "--token", "wrong-token"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Connecting to " + url +
                                      "\u2026\nError: not saved (add --no-check to save it anyway)\n\nCaused by:\n    "
                                      "couldn't connect to " +
                                      url + " in 15 s: "))
      << refused.err;
  EXPECT_EQ(tr_test::read_file(config()), "[test]\nremote_timeout_secs = 7\n");

  const auto set = tr({"relay", "set", url, "--token", kToken});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "Connecting to " + url + "\u2026\n");
  EXPECT_EQ(set.out,
            "This computer now uses your relay " + url + " (saved in " + config().string() + "). " + kHint + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const std::string saved = tr_test::read_file(config());
  EXPECT_NE(saved.find("remote_timeout_secs = 7"), std::string::npos) << saved;
  EXPECT_NE(saved.find(kToken), std::string::npos) << saved;
  EXPECT_EQ(tr({"relay", "show"}).out, "Your own relay: " + url + "\nToken: set\n");
  const auto check = tr({"relay", "check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "ok: connected to " + url + "/\n");

  // A CA file is made absolute and read only when checking; this one does not exist.
  ASSERT_EQ(tr({"relay", "set", url, "--token", kToken, "--ca-file", "ca.pem", "--no-check"}).status, 0);
  EXPECT_EQ(tr({"relay", "show"}).out,
            "Your own relay: " + url + "\nToken: set\nExtra CA: " + (home / "ca.pem").string() + "\n");
  const auto no_ca = tr({"relay", "check"});
  EXPECT_EQ(no_ca.status, 1);
  EXPECT_TRUE(no_ca.err.starts_with("Error: sync.relay_ca_file: reading " + (home / "ca.pem").string())) << no_ca.err;

  const auto back = tr({"relay", "default"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "This computer no longer uses an own relay: devices are reached directly (saved in " +
                          config().string() + "). " + kHint + "\n");
  const std::string cleared = tr_test::read_file(config());
  EXPECT_EQ(cleared.find(kToken), std::string::npos) << cleared;
  EXPECT_NE(cleared.find("remote_timeout_secs = 7"), std::string::npos) << cleared;
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(tr({"relay", "show"}).out, "No own relay: devices are reached at their direct addresses (the default).\n");
  const auto none = tr({"relay", "check"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "Error: no own relay is set in sync.relay_urls: devices are reached by their direct addresses only\n");
}

TEST_F(RelaySettings, RefusesBadRelaysBeforeSavingAndSaysWhenRelaysAreOff) {
  tr_test::write_file(config(), "[sync]\nrelay = false\n");
  EXPECT_EQ(tr({"relay", "show"}).out, "Relays are off: devices only connect over direct addresses.\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : {
           Case{{"relay", "set", "http://relay.example.com", "--token", kToken},
                "Error: sync.relay_urls: http://relay.example.com must use https:// (plain http only for a relay on "
                "this computer)\n"},
           Case{{"relay", "set", "not a url", "--no-check"},
                "Error: sync.relay_urls: \"not a url\" is not a URL\n\nCaused by:\n    "},
           Case{{"relay", "set", "https://relay.example.com", "--ca-file", "", "--no-check"},
                "Error: --ca-file: the path is empty\n"},
       }) {
    const auto r = tr(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(tr_test::read_file(config()), "[sync]\nrelay = false\n");
  }
}

// `tr browser-link install` through a link named "tr" in a folder reached through another link: the manifest
// names the link in its canonical folder, so Chrome starts the command-line tool.
class BrowserLinkCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "real/bin");
    fs::create_symlink(tr_test::bin_dir() / "tallowreach", dir / "real/bin/tr");
    fs::create_symlink(dir / "real", dir / "via");
    fs::create_directories(home / ".config/google-chrome");
    fs::create_directories(home / ".config/chromium");
  }
  tr_test::RunResult install(std::map<std::string, std::optional<std::string>> env = {}) const {
    tr_test::RunOptions o;
    o.env = std::move(env);
    o.env.emplace("HOME", home.path().string());
    o.env.emplace("TALLOWREACH_CHROME_NMH_DIR", std::nullopt);
    o.env.emplace("TALLOWREACH_HOME", (home / ".tallowreach").string());
    return tr_test::run({(dir / "via/bin/tr").string(), "browser-link", "install"}, o);
  }
  std::string manifest(const fs::path& program) const {
    return "{\n  \"allowed_origins\": [\n    \"chrome-extension://mepefmgjjlcgnemjajmgglmkhnpfdeeg/\"\n  ],\n"
           "  \"description\": \"Tallowreach Browser Link: opens the SSH tunnel for \\\"Over SSH\\\"\",\n"
           "  \"name\": \"com.tallowreach.browser_link\",\n  \"path\": \"" +
           program.string() + "\",\n  \"type\": \"stdio\"\n}\n";
  }
  // What the command says it did, for the program the manifests name.
  static std::string lines(const std::vector<fs::path>& files) {
    std::string out;
    for (const auto& f : files) out += "Registered with Chrome: " + f.string() + "\n";
    const std::string program =
        files.empty() ? "" : tr_core::json::parse(tr_test::read_file(files[0]))["path"].get<std::string>();
    return out + "Chrome may now start " + program +
           " for the Browser Link extension, to open the SSH tunnel of \"Over SSH\". The extension is not part of "
           "this build: once you have it, reload it in chrome://extensions, then use Over SSH \u2192 Connect.\n";
  }
  tr_test::TempDir dir;
  tr_test::TempDir home;
  const std::string name = "com.tallowreach.browser_link.json";
};

TEST_F(BrowserLinkCli, RegistersTheLinkWithEveryBrowserOnce) {
  const fs::path program = fs::canonical(dir / "real/bin") / "tr";
  const std::vector<fs::path> files{home / ".config/google-chrome/NativeMessagingHosts" / name,
                                    home / ".config/chromium/NativeMessagingHosts" / name};
  const auto first = install();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, lines(files));
  for (const auto& f : files) EXPECT_EQ(tr_test::read_file(f), manifest(program));
  struct stat before {};
  ASSERT_EQ(::stat(files[0].c_str(), &before), 0);

  // Found on the search path by its bare name: the same files, left as they were.
  tr_test::RunOptions o;
  o.env = {{"HOME", home.path().string()},
           {"PATH", (dir / "via/bin").string() + ":/usr/bin:/bin"},
           {"TALLOWREACH_CHROME_NMH_DIR", ""},
           {"TALLOWREACH_HOME", (home / ".tallowreach").string()}};
  const auto again = tr_test::run({"/bin/sh", "-c", "tr browser-link install"}, o);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, lines(files));
  struct stat after {};
  ASSERT_EQ(::stat(files[0].c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // What Chrome runs is the command-line tool, serving as the host.
  const auto path = tr_core::json::parse(tr_test::read_file(files[1]))["path"].get<std::string>();
  tr_test::RunOptions chrome;
  chrome.stdin_data = std::string("\x0f\0\0\0{\"type\":\"stop\"}", 19);
  const auto served = tr_test::run({path, "chrome-extension://mepefmgjjlcgnemjajmgglmkhnpfdeeg/"}, chrome);
  EXPECT_EQ(served.status, 0) << served.err;
  const std::string off = R"({"host":"","state":"off","type":"status"})";
  const std::string prefix{static_cast<char>(off.size()), 0, 0, 0};
  EXPECT_EQ(served.out, prefix + off);
}

TEST_F(BrowserLinkCli, AnotherProgramOfTheNameOnTheSearchPathIsNeverRegistered) {
  // Started as "tr" while the search finds coreutils' tr first: the running executable's own path is written.
  ASSERT_TRUE(fs::exists("/usr/bin/tr"));
  tr_test::RunOptions o;
  o.env = {{"HOME", home.path().string()},
           {"PATH", "/usr/bin:" + (dir / "via/bin").string()},
           {"TALLOWREACH_CHROME_NMH_DIR", std::nullopt},
           {"TALLOWREACH_HOME", (home / ".tallowreach").string()}};
  const auto r =
      tr_test::run({"/usr/bin/python3", "-c", "import os,sys\nos.execv(sys.argv[1], ['tr', 'browser-link', 'install'])",
                    (dir / "via/bin/tr").string()},
                   o);
  EXPECT_EQ(r.status, 0) << r.err;
  const fs::path file = home / ".config/chromium/NativeMessagingHosts" / name;
  EXPECT_EQ(tr_test::read_file(file), manifest(fs::canonical(tr_test::bin_dir() / "tallowreach")));
}

TEST_F(BrowserLinkCli, TheFolderVariableReplacesTheBrowsers) {
  const fs::path custom = dir / "custom/nmh";
  const auto r = install({{"TALLOWREACH_CHROME_NMH_DIR", custom.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, lines({custom / name}));
  EXPECT_EQ(tr_test::read_file(custom / name), manifest(fs::canonical(dir / "real/bin") / "tr"));
  EXPECT_FALSE(fs::exists(home / ".config/chromium/NativeMessagingHosts"));
}

TEST_F(BrowserLinkCli, WithoutABrowserNothingIsWrittenAndTheErrorSaysWhereItLooked) {
  fs::remove_all(home / ".config");
  const auto r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string looked = fmt::format(
      "{0}/.config/google-chrome, {0}/.config/google-chrome-beta, "
      "{0}/.config/google-chrome-unstable, {0}/.config/chromium",
      home.path().string());
  EXPECT_EQ(r.err, "Error: no Chrome profile folder found for this user\n\nCaused by:\n    looked for " + looked +
                       "; set TALLOWREACH_CHROME_NMH_DIR to the folder Chrome reads native-messaging hosts from\n");
  EXPECT_FALSE(fs::exists(home / ".config"));
}

}  // namespace
