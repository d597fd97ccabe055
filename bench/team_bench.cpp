// The membership replay on logs of 10,000 entries, a chain and a fork, and taking in a
// message of 10,000 entries, each beside checking the same entries' signatures alone (the
// floor of any replay). Each case runs in a child process so that its peak memory is its own.
// A plain program that prints a table.
//
//   team_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tr_core/home.hpp"
#include "tr_net/keys.hpp"
#include "tr_sync/device_key.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace log = tr_team::log;

constexpr std::size_t kEntries = 10'000;

log::Entry entry(const tr_net::SecretKey& key, const std::string& team, std::string id, std::string at,
                 std::vector<std::string> after, log::Op op) {
  log::Entry e{team, std::move(id), std::move(at), log::member_id(key), std::move(after), std::move(op), {}};
  e.sig = log::sign_text(key, e.signed_bytes(log::kEntryDomain));
  return e;
}

std::string at_of(std::size_t i) {
  return fmt::format("2025-03-01T{:02d}:{:02d}:{:02d}Z", (i / 3600) % 24, (i / 60) % 60, i % 60);
}

// The create entry, then renames each after the one before.
log::Log chain(const tr_net::SecretKey& key, const std::string& team) {
  log::Log l{team, {entry(key, team, team, at_of(0), {}, log::op::Create{"Bench", "Admin"})}};
  for (std::size_t i = 1; i < kEntries; ++i)
    l.entries.push_back(
        entry(key, team, log::new_uuid(), at_of(i), {l.entries.back().id}, log::op::Rename{fmt::format("Name {}", i)}));
  return l;
}

// The create entry, then renames that all follow only the create entry.
log::Log fork(const tr_net::SecretKey& key, const std::string& team) {
  log::Log l{team, {entry(key, team, team, at_of(0), {}, log::op::Create{"Bench", "Admin"})}};
  for (std::size_t i = 1; i < kEntries; ++i)
    l.entries.push_back(
        entry(key, team, log::new_uuid(), at_of(i), {team}, log::op::Rename{fmt::format("Name {}", i)}));
  return l;
}

struct Row {
  double ms = 0;
  double peak_mb = 0;
};

// Runs `work` in a child: the child's time for it and the growth of its peak resident size.
Row in_child(const std::function<void()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    work();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const Row row{ms, static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0};
    (void)!::write(pipe_fds[1], &row, sizeof row);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Row row;
  (void)!::read(pipe_fds[0], &row, sizeof row);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return row;
}

void verify_all(const log::Log& l) {
  std::size_t ok = 0;
  for (const auto& e : l.entries) ok += e.verify() ? 1 : 0;
  if (ok != l.entries.size()) std::fprintf(stderr, "a signature failed\n");
}

}  // namespace

int main() {
  tr_test::TempDir home;
  const auto teams = tr_team::Teams::open(tr_core::Home::at(home.path()), home / "ledger.db");
  const auto key = tr_sync::device_key(home.path());
  const std::string team = teams.create("Bench", "Admin").id;
  const log::Log logs[] = {chain(key, team), fork(key, team)};
  const char* names[] = {"chain", "fork"};

  std::printf("%-28s %10s %12s %14s\n", "case (10,000 entries)", "time ms", "peak +MB", "limit");
  for (int i = 0; i < 2; ++i) {
    const auto& l = logs[i];
    const Row floor = in_child([&] { verify_all(l); });
    const Row replay = in_child([&] {
      const auto s = l.state();
      if (s.applied.size() != kEntries) std::fprintf(stderr, "not all applied\n");
    });
    std::printf("%-28s %10.1f %12.1f %14s\n", fmt::format("signatures, one thread, {}", names[i]).c_str(), floor.ms,
                floor.peak_mb, "");
    std::printf("%-28s %10.1f %12.1f %14s\n", fmt::format("replay, {}", names[i]).c_str(), replay.ms, replay.peak_mb,
                "1 s, 100 MB");
  }
  // A message of a chain after the create entry the team file holds.
  std::vector<log::Entry> message;
  std::string parent = team;
  for (std::size_t i = 1; i < kEntries; ++i) {
    message.push_back(entry(key, team, log::new_uuid(), at_of(i), {parent}, log::op::Rename{fmt::format("N{}", i)}));
    parent = message.back().id;
  }
  const Row floor = in_child([&] { verify_all(log::Log{team, message}); });
  const Row absorb = in_child([&] {
    const auto [added, state] = teams.absorb(team, message, {}, std::nullopt);
    if (added != message.size()) std::fprintf(stderr, "not all absorbed\n");
  });
  std::printf("%-28s %10.1f %12.1f %14s\n", "signatures, one thread, msg", floor.ms, floor.peak_mb, "");
  std::printf("%-28s %10.1f %12.1f %14s\n", "absorb, message", absorb.ms, absorb.peak_mb, "2 s");
  return 0;
}
