// Two hosts and a relay, each in a network namespace of the test's own, joined
// by veth pairs on a bridge in a fourth: tr-p2p-probe listens on one host and
// dials from the other, with nftables rules on the dialling host for drops, loss
// and datagrams longer than an Ethernet frame.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test_process.hpp"
#include "tr_test.hpp"

namespace {

using namespace std::chrono_literals;
using tr_net_test::Process;
using tr_net_test::relay_program;

const char* const kIp = "/bin/ip";
const char* const kNft = "/usr/sbin/nft";
// The package that installs each program the lab runs.
const std::map<std::string, std::string> kPackageOf = {{kIp, "iproute2"}, {kNft, "nftables"}};
const std::string kHost1 = "10.77.0.1";
const std::string kHost2 = "10.77.0.2";
const std::string kRelayHost = "10.77.0.3";
// The IP packet of a 1452-byte QUIC packet: the longest that fits an Ethernet frame.
constexpr int kEthernetPacketIp = 1452 + 28;

// Named network namespaces are mounts under /run/netns. The lab makes them in a mount namespace of this process's
// own, so the mount table that other programs see never changes under them (bubblewrap's bind of / fails when a
// mount goes while it binds), and they go with the process however it ends. Threads started later share it.
bool own_mount_namespace() {
  static const bool made =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return made;
}

class Lab {
 public:
  // `tools` are the programs the test runs besides ip. With an `mtu`, the links take it, and each host's link cuts
  // the runs of datagrams the kernel joins (UDP GSO) into single datagrams before they leave, as a wire would.
  explicit Lab(std::initializer_list<const char*> tools = {}, std::optional<int> mtu = std::nullopt)
      : prefix_("trp2p" + std::to_string(::getpid()) + "-") {
    if (::geteuid() != 0) {
      why_ = "not root: cannot make network namespaces";
      return;
    }
    if (!own_mount_namespace()) {
      why_ = "cannot make a mount namespace for the network namespaces";
      return;
    }
    missing_ = missing_text(kIp);
    for (const char* tool : tools) missing_ += missing_text(tool);
    if (!missing_.empty()) return;
    if (!run({kIp, "netns", "add", ns("lan")})) {
      why_ = "ip netns add failed: cannot make network namespaces";
      return;
    }
    made_.push_back(ns("lan"));
    bool ok = run({kIp, "-n", ns("lan"), "link", "add", "br0", "type", "bridge"}) &&
              run({kIp, "-n", ns("lan"), "link", "set", "br0", "up"});
    const std::vector<std::pair<std::string, std::string>> hosts = {
        {"h1", kHost1}, {"h2", kHost2}, {"relay", kRelayHost}};
    int port = 1;
    for (const auto& [name, ip] : hosts) {
      const std::string side = "p" + std::to_string(port++);
      ok = ok && run({kIp, "netns", "add", ns(name)});
      if (ok) made_.push_back(ns(name));
      ok =
          ok &&
          run({kIp, "-n", ns(name), "link", "add", "eth0", "type", "veth", "peer", "name", side, "netns", ns("lan")}) &&
          run({kIp, "-n", ns(name), "addr", "add", ip + "/24", "dev", "eth0"}) &&
          run({kIp, "-n", ns(name), "link", "set", "eth0", "up"}) &&
          run({kIp, "-n", ns(name), "link", "set", "lo", "up"}) &&
          run({kIp, "-n", ns("lan"), "link", "set", side, "master", "br0"}) &&
          run({kIp, "-n", ns("lan"), "link", "set", side, "up"});
      if (mtu)
        ok = ok &&
             run({kIp, "-n", ns(name), "link", "set", "eth0", "mtu", std::to_string(*mtu), "gso_max_segs", "1"}) &&
             run({kIp, "-n", ns("lan"), "link", "set", side, "mtu", std::to_string(*mtu)});
    }
    if (!ok) {
      why_ = "cannot wire the namespaces: " + last_error_;
      return;
    }
    ok_ = true;
  }
  ~Lab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)run({kIp, "netns", "del", *it});
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // What is missing of the programs the test runs, in words; empty when all are there.
  const std::string& missing() const { return missing_; }
  std::string ns(const std::string& name) const { return prefix_ + name; }

  // A program run inside a namespace, without a shell.
  std::vector<std::string> in(const std::string& name, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", ns(name)});
    return argv;
  }

  // Rules on the first host for UDP to and from the second: every packet dropped, or `percent` of them.
  bool drop_udp(int percent = 100) {
    lift();
    dropping_ = run(in("h1", {kNft, "add", "table", "inet", "trp2p"}));
    for (const auto& [chain, hook, dir] : {std::tuple{"out", "output", "daddr"}, std::tuple{"in", "input", "saddr"}}) {
      std::vector<std::string> rule{kNft, "add", "rule", "inet", "trp2p",   chain,
                                    "ip", dir,   kHost2, "meta", "l4proto", "udp"};
      if (percent < 100) rule.insert(rule.end(), {"numgen", "random", "mod", "100", "<", std::to_string(percent)});
      rule.insert(rule.end(), {"counter", "drop"});
      dropping_ = dropping_ &&
                  run(in("h1", {kNft, "add", "chain", "inet", "trp2p", chain, "{", "type", "filter", "hook", hook,
                                "priority", "0", ";", "}"})) &&
                  run(in("h1", rule));
    }
    return dropping_;
  }
  // Rules on both hosts, in a table `table` of each, that count the UDP datagrams that come from the other whose IP
  // packet's length matches `length` ({">", "1500"}, {"1480"}), and drop them when `drop`; rules that only count
  // come after the drops. In a lab with an MTU of its own, where each datagram comes alone.
  bool count_udp(const std::string& table, const std::vector<std::string>& length, bool drop) {
    bool ok = true;
    for (const auto& [host, from] : {std::pair{"h1", kHost2}, std::pair{"h2", kHost1}}) {
      std::vector<std::string> rule{kNft,    "add", "rule", "inet",    table, "in",   "ip",
                                    "saddr", from,  "meta", "l4proto", "udp", "meta", "length"};
      rule.insert(rule.end(), length.begin(), length.end());
      rule.emplace_back("counter");
      if (drop) rule.emplace_back("drop");
      ok = ok && run(in(host, {kNft, "add", "table", "inet", table})) &&
           run(in(host, {kNft, "add", "chain", "inet", table, "in", "{", "type", "filter", "hook", "input", "priority",
                         drop ? "0" : "10", ";", "}"})) &&
           run(in(host, rule));
    }
    return ok;
  }
  // Packets the rules dropped so far, both ways.
  long dropped() const { return counted("h1", "trp2p"); }
  // Datagrams the rules of count_udp's `table` saw so far, on both hosts.
  long seen(const std::string& table) const { return counted("h1", table) + counted("h2", table); }
  void lift() {
    if (dropping_) (void)run(in("h1", {kNft, "delete", "table", "inet", "trp2p"}));
    dropping_ = false;
  }

 private:
  long counted(const std::string& host, const std::string& table) const {
    const auto r = tr_test::run(in(host, {kNft, "list", "table", "inet", table}));
    long total = 0;
    static const std::regex counter("counter packets ([0-9]+)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), counter), end; it != end; ++it)
      total += std::stol((*it)[1]);
    return total;
  }
  static std::string missing_text(const char* tool) {
    if (::access(tool, X_OK) == 0) return {};
    return std::string(tool) + " is missing: install the " + kPackageOf.at(tool) +
           " package (scripts/bootstrap --test installs it)\n";
  }
  bool run(const std::vector<std::string>& argv) {
    tr_test::RunOptions opts;
    opts.timeout_secs = 20;
    const auto r = tr_test::run(argv, opts);
    if (r.status != 0) last_error_ = argv[1] + " " + argv[2] + ": " + r.err;
    return r.status == 0;
  }

  std::string prefix_;
  std::vector<std::string> made_;
  bool ok_ = false;
  bool dropping_ = false;
  std::string why_;
  std::string missing_;
  std::string last_error_;
};

std::string probe() { return (tr_test::bin_dir() / "tr-p2p-probe").string(); }
// The relay on its host, the echoing listener on the second host, and dials from the first.
class Peers {
 public:
  explicit Peers(Lab& lab)
      : lab_(lab),
        relay_(lab.in("relay", {relay_program(), "--listen", kRelayHost + ":3340"})),
        url_("http://" + kRelayHost + ":3340") {
    relay_line_ = relay_.line();
    listener_ = std::make_unique<Process>(lab.in("h2", {probe(), "listen", "--key", (dir_ / "h2.key").string(),
                                                        "--alpn", "echo/1", "--bind", kHost2 + ":0", "--relay", url_}));
    addr_ = listener_->line();
  }
  const std::string& relay_line() const { return relay_line_; }
  const std::string& addr() const { return addr_; }

  struct Dial {
    std::size_t bytes = 0;
    int streams = 1;
    bool hold_until_direct = false;  // each stream's second half waits for the direct path
    bool direct_only = false;        // the listener's address without its relay
  };

  // One dial with the probe; its JSON line.
  nlohmann::json dial(std::size_t bytes, int streams = 1) { return dial(Dial{bytes, streams}); }
  nlohmann::json dial(const Dial& d) {
    tr_test::RunOptions opts;
    opts.timeout_secs = 90;
    std::string to = addr_;
    if (d.direct_only) {
      auto addr = nlohmann::json::parse(addr_);
      nlohmann::json direct = nlohmann::json::array();
      for (const auto& a : addr["addrs"])
        if (!a.contains("Relay")) direct.push_back(a);
      addr["addrs"] = direct;
      to = addr.dump();
    }
    std::vector<std::string> argv{probe(),     "dial",
                                  "--key",     (dir_ / "h1.key").string(),
                                  "--alpn",    "echo/1",
                                  "--to",      to,
                                  "--relay",   url_,
                                  "--bytes",   std::to_string(d.bytes),
                                  "--streams", std::to_string(d.streams),
                                  "--timeout", "60"};
    if (d.hold_until_direct) argv.emplace_back("--hold-until-direct");
    const auto r = tr_test::run(lab_.in("h1", argv), opts);
    try {
      return nlohmann::json::parse(r.out);
    } catch (const nlohmann::json::exception&) {
      return {{"ok", false}, {"error", "status " + std::to_string(r.status) + ": " + r.out + r.err}};
    }
  }

 private:
  Lab& lab_;
  tr_test::TempDir dir_;
  Process relay_;
  std::string url_;
  std::string relay_line_;
  std::unique_ptr<Process> listener_;
  std::string addr_;
};

// A missing program fails the test, which CI runs as root and must not skip; a machine that cannot make the
// namespaces skips it.
#define NEED_LAB(lab)                                      \
  if (!(lab).missing().empty()) FAIL() << (lab).missing(); \
  if (!(lab).ok()) GTEST_SKIP() << (lab).why()

TEST(TransportNetns, RelayCarriesTheConnectionWhileUdpBetweenTheHostsIsDropped) {
  Lab lab({kNft});
  NEED_LAB(lab);
  Peers peers(lab);
  ASSERT_EQ(peers.relay_line(), "relay listening on http://" + kRelayHost + ":3340");
  const auto addr = nlohmann::json::parse(peers.addr());
  ASSERT_EQ(addr["addrs"][0], (nlohmann::json{{"Relay", "http://" + kRelayHost + ":3340/"}})) << peers.addr();
  ASSERT_EQ(addr["addrs"][1], (nlohmann::json{{"Ip", addr["addrs"][1]["Ip"]}}));
  ASSERT_TRUE(lab.drop_udp());
  const auto out = peers.dial(1 << 20, 2);
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["path"], "relay");
  EXPECT_EQ(out["bytes"], 2 << 20);
  EXPECT_EQ(out["peer"], addr["id"]);
  EXPECT_GT(lab.dropped(), 0) << "the direct attempts were never made";
}

TEST(TransportNetns, DirectPathIsTakenWhenTheHostsReachEachOther) {
  Lab lab;
  NEED_LAB(lab);
  Peers peers(lab);
  const auto out = peers.dial(1 << 20);
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["path"], "direct");
}

TEST(TransportNetns, ConnectionMovesFromTheRelayToDirectWhenTheDropIsLiftedMidTransfer) {
  Lab lab({kNft});
  NEED_LAB(lab);
  Peers peers(lab);
  ASSERT_TRUE(lab.drop_udp());
  // The first half of the bytes goes over the relay; the second waits for the direct path, however
  // fast the relay carries the first.
  auto dial = std::async(std::launch::async,
                         [&] { return peers.dial({.bytes = std::size_t{96} << 20, .hold_until_direct = true}); });
  // Lifted once the direct attempts were seen dropped, while the bytes go over the relay.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (lab.dropped() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_GT(lab.dropped(), 0);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(dial.wait_for(0s), std::future_status::timeout) << "the transfer ended before the drop was lifted";
  lab.lift();
  const auto out = dial.get();
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["path"], "direct");
  EXPECT_EQ(out["bytes"], std::size_t{96} << 20);
}

TEST(TransportNetns, EchoArrivesWholeUnderTenPercentUdpLossEachWay) {
  Lab lab({kNft});
  NEED_LAB(lab);
  Peers peers(lab);
  ASSERT_TRUE(lab.drop_udp(10));
  // Direct only: over the relay the loss rules would see none of the bytes.
  const auto out = peers.dial({.bytes = std::size_t{4} << 20, .streams = 2, .direct_only = true});
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["bytes"], std::size_t{8} << 20);
  EXPECT_GT(lab.dropped(), 20) << "the loss rules dropped next to nothing";
}

TEST(TransportNetns, DatagramsAreAsLongAsThePathsMtuAllows) {
  const struct {
    int mtu;
    bool longer_than_ethernet;
  } cases[] = {{1500, false}, {9000, true}};
  for (const auto& t : cases) {
    SCOPED_TRACE("mtu " + std::to_string(t.mtu));
    Lab lab({kNft}, t.mtu);
    NEED_LAB(lab);
    Peers peers(lab);
    ASSERT_TRUE(lab.count_udp("trp2plong", {">", "1500"}, false));
    const auto out = peers.dial({.bytes = std::size_t{4} << 20, .direct_only = true});
    ASSERT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(out["bytes"], std::size_t{4} << 20);
    EXPECT_EQ(lab.seen("trp2plong") > 0, t.longer_than_ethernet)
        << lab.seen("trp2plong") << " datagrams over 1500 bytes";
  }
}

TEST(TransportNetns, EchoArrivesWholeOverALinkOfJumboFramesWhosePathDropsLongDatagramsWithoutAWord) {
  // As a router of a smaller MTU would that sends no word back, while the hosts' links say 9000: an Ethernet one,
  // and a tunnel's, below even 1452-byte packets.
  // Where 1452-byte packets pass, they carry most of the echo (thousands of them; 1200 bytes would be the next size).
  const struct {
    int path_mtu;
    bool full_ethernet_packets;
  } cases[] = {{1500, true}, {1400, false}};
  for (const auto& t : cases) {
    SCOPED_TRACE("path mtu " + std::to_string(t.path_mtu));
    Lab lab({kNft}, 9000);
    NEED_LAB(lab);
    Peers peers(lab);
    ASSERT_TRUE(lab.count_udp("trp2plong", {">", std::to_string(t.path_mtu)}, true));
    ASSERT_TRUE(lab.count_udp("trp2pfull", {std::to_string(kEthernetPacketIp)}, false));
    const auto out = peers.dial({.bytes = std::size_t{4} << 20, .streams = 2, .direct_only = true});
    ASSERT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(out["bytes"], std::size_t{8} << 20);
    EXPECT_GT(lab.seen("trp2plong"), 0) << "no long datagram was tried";
    EXPECT_EQ(lab.seen("trp2pfull") > 1000, t.full_ethernet_packets) << lab.seen("trp2pfull") << " of 1480 bytes";
  }
}

}  // namespace
