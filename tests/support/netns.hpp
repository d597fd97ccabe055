#pragma once
// Network namespaces of a test's own, with their loopback up, optionally joined in pairs by a veth link; all
// deleted at the end. Making them needs root: without it `why()` says so and tests skip.
#include <unistd.h>

#include <string>
#include <vector>

#include "tr_test.hpp"

namespace tr_test {

class Netns {
 public:
  // Namespaces named `prefix` + the process id + "-" + each name.
  Netns(const std::string& prefix, const std::vector<std::string>& names)
      : prefix_(prefix + std::to_string(::getpid()) + "-") {
    if (::geteuid() != 0) {
      why_ = "not root: cannot make network namespaces";
      return;
    }
    for (const auto& name : names) {
      if (!ip({"netns", "add", ns(name)})) {
        why_ = "ip netns add failed: cannot make network namespaces";
        return;
      }
      made_.push_back(ns(name));
      if (!ip({"-n", ns(name), "link", "set", "lo", "up"})) {
        why_ = "cannot bring lo up in " + ns(name);
        return;
      }
    }
  }
  ~Netns() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)ip({"netns", "del", *it});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // Empty when the namespaces are there.
  const std::string& why() const { return why_; }
  std::string ns(const std::string& name) const { return prefix_ + name; }

  // A veth link "eth0" in each of the two namespaces, with the addresses (CIDR) given; false when it fails.
  bool link(const std::string& a, const std::string& a_cidr, const std::string& b, const std::string& b_cidr) {
    const bool ok = ip({"-n", ns(a), "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", ns(b)}) &&
                    ip({"-n", ns(a), "addr", "add", a_cidr, "dev", "eth0"}) &&
                    ip({"-n", ns(b), "addr", "add", b_cidr, "dev", "eth0"}) &&
                    ip({"-n", ns(a), "link", "set", "eth0", "up"}) && ip({"-n", ns(b), "link", "set", "eth0", "up"});
    if (!ok) why_ = "cannot link " + ns(a) + " and " + ns(b);
    return ok;
  }

  // A program run inside a namespace, without a shell.
  std::vector<std::string> in(const std::string& name, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", ns(name)});
    return argv;
  }

 private:
  static constexpr const char* kIp = "/bin/ip";
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), kIp);
    return tr_test::run(args).status == 0;
  }
  std::string prefix_;
  std::string why_;
  std::vector<std::string> made_;
};

}  // namespace tr_test
