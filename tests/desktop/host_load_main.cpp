// Drives a desktop of its own with host calls through the test bridge until it dies or
// the run is over, and says how far it got.
//
//   host_load rounds <n>         the tab round n times
//   host_load minutes <m>        the tab round for m minutes
//   host_load fuzz <n> [seed]    n session commands with random and hostile arguments
//
// It starts itself again on a virtual display with a private session bus. The exit
// status is 0 when the desktop lived through the run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "host_load.hpp"

using tr_desktop_test::load::HostLoad;

namespace {

int usage() {
  std::cerr << "usage: host_load rounds <n> | minutes <m> | fuzz <n> [seed]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
  if (n == 0 || (mode != "rounds" && mode != "minutes" && mode != "fuzz")) return usage();
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::random_device{}();

  HostLoad load;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::uint64_t done = 0;
  bool ok = true;
  if (mode == "fuzz") {
    std::mt19937_64 random(seed);
    std::cout << fmt::format("fuzz: {} calls, seed {}", n, seed) << std::endl;
    for (; done < n && (ok = load.fuzz_call(random)); ++done)
      if ((done + 1) % 1000 == 0)
        std::cout << fmt::format("{} calls, {} failed as calls, {:.0f} s", done + 1, load.failed_calls(), elapsed())
                  << std::endl;
  } else {
    const auto until = start + std::chrono::minutes(mode == "minutes" ? n : 0);
    auto more = [&] { return mode == "rounds" ? done < n : std::chrono::steady_clock::now() < until; };
    for (; more() && (ok = load.round()); ++done)
      if ((done + 1) % 100 == 0)
        std::cout << fmt::format("{} rounds, {} calls, {} events, {:.0f} s", done + 1, load.calls(), load.events(),
                                 elapsed())
                  << std::endl;
  }
  ok = ok && load.alive();
  std::cout << fmt::format("{}: {} {}, {} calls ({} failed as calls), {} events, {:.0f} s, desktop {}",
                           ok ? "done" : "STOPPED", done, mode == "fuzz" ? "calls" : "rounds", load.calls(),
                           load.failed_calls(), load.events(), elapsed(), load.alive() ? "running" : "dead")
            << std::endl;
  if (!ok) std::cout << load.why() << std::endl;
  return ok ? 0 : 1;
}
