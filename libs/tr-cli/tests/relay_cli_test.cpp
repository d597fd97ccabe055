// `tr relay`: the local relay in a network namespace of the test's own (its port is fixed), and the own-relay
// settings with the real executable on a temporary home and `tallowreach-relay` on loopback.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "background.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIp = "/bin/ip";
constexpr const char* kRelayLine =
    "Relay for Browser Link (\"This computer\") on http://127.0.0.1:3340, this computer only. Ctrl-C stops it.";
constexpr const char* kHint =
    "Quit and reopen Tallowreach to use it. Pair phones and browsers again, or set the same relay in the extension "
    "(Relay \u2192 Host your own).";

// A network namespace with its loopback up, deleted at the end.
class Namespace {
 public:
  Namespace() : name_("trrelay" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why_ = "not root: cannot make network namespaces";
      return;
    }
    if (tr_test::run({kIp, "netns", "add", name_}).status != 0) {
      why_ = "ip netns add failed";
      return;
    }
    made_ = true;
    if (tr_test::run({kIp, "-n", name_, "link", "set", "lo", "up"}).status != 0) why_ = "cannot bring lo up";
  }
  ~Namespace() {
    if (made_) (void)tr_test::run({kIp, "netns", "del", name_});
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  const std::string& why() const { return why_; }
  std::vector<std::string> in(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", name_});
    return argv;
  }

 private:
  std::string name_;
  std::string why_;
  bool made_ = false;
};

std::vector<std::string> tr_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(tr_test::bin_dir() / "tr").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A program in the namespace that holds 127.0.0.1:3340, listening or only bound, and says so.
std::vector<std::string> holder(const Namespace& ns, bool listen) {
  const std::string script = std::string("import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',3340))\n") +
                             (listen ? "s.listen()\n" : "") + "print('held',flush=True)\ntime.sleep(120)\n";
  return ns.in({"/usr/bin/python3", "-c", script});
}

TEST(RelayCli, RunsTheLocalRelayUntilCtrlCAndFindsAnyListenerThere) {
  Namespace ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  tr_test::TempDir home;
  const std::map<std::string, std::optional<std::string>> env{{"TALLOWREACH_HOME", home.path().string()}};
  tr_test::RunOptions options;
  options.env = env;

  tr_test::Background relay(ns.in(tr_argv({"relay"})), env);
  ASSERT_EQ(relay.line(), kRelayLine);
  // A second one finds the first by its port and leaves it alone.
  const auto second = tr_test::run(ns.in(tr_argv({"relay"})), options);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "A relay already runs on 127.0.0.1:3340.\n");
  EXPECT_EQ(relay.stop(SIGINT), 0);

  // Any program that listens there counts; one that only holds the port makes the start fail.
  for (const bool listen : {true, false}) {
    tr_test::Background held(holder(ns, listen));
    ASSERT_EQ(held.line(), "held");
    const auto r = tr_test::run(ns.in(tr_argv({"relay"})), options);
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
  tr_test::Background again(ns.in(tr_argv({"relay"})), env);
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

}  // namespace
