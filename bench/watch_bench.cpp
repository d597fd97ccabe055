// What the terminal watcher costs while 20 terminal tabs sit idle. Each run opens a
// session manager on a folder of its own with 20 tabs, waits until every tab shows its
// idle screen, then measures a 6 s window in which nothing but the watchers has work:
//   busiest_thread_pct  run time of the busiest thread of the process (the terminal
//                       watcher: every other thread is blocked), from the kernel's
//                       scheduler statistics, over the window's wall time, in percent
//                       of one core;
//   process_pct         CPU time of the whole process over the window, same unit;
//   children_pct        CPU time of the child processes reaped in the window, same unit.
// "agent_tabs" run a program that draws Claude Code's recorded idle screen and sleeps;
// "shell_tabs" run a shell, so every fifth round lists their foreground processes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr_session/manager/manager.hpp"
#include "tr_session/platform/spawn.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kTabs = 20;
constexpr auto kWindow = 6s;

void write_script(const fs::path& p, const std::string& body) {
  tr_test::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Nanoseconds each thread of the process has run on a processor.
std::map<std::string, std::uint64_t> thread_run_ns() {
  std::map<std::string, std::uint64_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) out[task.path().filename()] = ns;
  }
  return out;
}

std::chrono::microseconds cpu(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// HOME, SHELL, PATH and Claude's folder of the run's own, as the session tests set them.
struct Folder {
  tr_test::TempDir dir;
  tr_test::EnvGuard home{"HOME", (dir / "home").string()};
  tr_test::EnvGuard shell{"SHELL", (dir / "bin" / "fake-shell").string()};
  tr_test::EnvGuard path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  tr_test::EnvGuard claude{"CLAUDE_CONFIG_DIR", (dir / "home" / ".claude").string()};

  Folder() {
    fs::create_directories(dir / "home" / "work");
    fs::create_directories(dir / "bin");
    write_script(dir / "bin" / "fake-shell",
                 "while [ $# -gt 0 ]; do case \"$1\" in -c) exec /bin/sh -c \"$2\" ;; *) shift ;; esac; done\n"
                 "set -m\n"
                 "while printf '$ ' && IFS= read -r line; do eval \"$line\"; done\n");
    write_script(dir / "bin" / "idle-agent", "cat '" TR_SESSION_SCREENS_DIR "/idle.bin'\nexec sleep 100000\n");
  }
};

void measure(benchmark::State& state, bool agents) {
  for (auto _ : state) {
    Folder folder;
    const tr_core::Home home = tr_test::home_at(folder.dir / "data");
    tr_session::Manager m = tr_session::Manager::open(
        home, std::make_shared<const tr_session::spawn::Login>(home.environment(), home.user.home),
        [](const tr_session::SessionEvent&) {});
    tr_session::Settings settings = m.settings();
    settings.claude_path = (folder.dir / "bin" / "idle-agent").string();
    m.set_settings(settings);
    std::vector<std::string> ids;
    for (int i = 0; i < kTabs; ++i) {
      const std::optional<std::string> cwd = std::string("~/work");
      ids.push_back(agents ? m.create_agent(cwd).id : m.create_shell(cwd).id);
    }
    const std::string idle = agents ? "for shortcuts" : "$";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (const auto& id : ids)
      while (m.pty_screen(id).text.find(idle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1s);

    const auto threads_before = thread_run_ns();
    const auto self_before = cpu(RUSAGE_SELF);
    const auto children_before = cpu(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto self = std::chrono::duration<double>(cpu(RUSAGE_SELF) - self_before).count();
    const auto children = std::chrono::duration<double>(cpu(RUSAGE_CHILDREN) - children_before).count();
    std::uint64_t busiest = 0;
    for (const auto& [tid, ns] : thread_run_ns()) {
      const auto before = threads_before.find(tid);
      busiest = std::max(busiest, ns - (before == threads_before.end() ? 0 : before->second));
    }
    state.counters["busiest_thread_pct"] = 100.0 * static_cast<double>(busiest) * 1e-9 / wall;
    state.counters["process_pct"] = 100.0 * self / wall;
    state.counters["children_pct"] = 100.0 * children / wall;
    m.shutdown();
  }
}

void BM_IdleAgentTabs(benchmark::State& state) { measure(state, true); }
void BM_IdleShellTabs(benchmark::State& state) { measure(state, false); }

BENCHMARK(BM_IdleAgentTabs)->Name("watcher/agent_tabs")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleShellTabs)->Name("watcher/shell_tabs")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
