// The team library's exchange through the real `tr`: push and sync of a generated library
// through the team memory service on 127.0.0.1 (requests, seconds, bytes), then a pull of 500
// files this device lacks from an online teammate and from the service, beside `cp -r` of the
// same folder. A plain program that prints one table.
//
//   library_exchange_bench [files (5000)] [bytes per file (2048)] [files pulled (500)]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "background.hpp"
#include "fake_team_service.hpp"
#include "test_model.hpp"
#include "tr_test.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// `files` text files of about `size` bytes; the first `part` of them under "part/".
void generate(const fs::path& dir, std::size_t files, std::size_t size, std::size_t part) {
  std::mt19937_64 rng(7);
  static const char* kWords[] = {"harbour", "crane",  "ledger", "deploy", "rollback", "queue", "lantern", "copper",
                                 "orbit",   "meadow", "cinder", "vector", "signal",   "ferry", "quartz",  "thistle"};
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path p = i < part ? dir / "part" / fmt::format("f{}.md", i)
                                : dir / fmt::format("d{:02}", i % 50) / fmt::format("f{}.md", i);
    fs::create_directories(p.parent_path());
    std::string text = fmt::format("# File {}\n", i);
    while (text.size() < size) {
      for (int k = 0; k < 8; ++k) text += std::string(kWords[rng() % 16]) + (k == 7 ? "\n" : " ");
    }
    tr_test::write_file(p, text);
  }
}

struct Device {
  tr_test::TempDir dir;
  std::string user;
  fs::path models;
  std::optional<std::string> service;  // the service's address, with the token "tok-" + user
  explicit Device(std::string u, bool model) : user(std::move(u)) {
    fs::create_directories(dir / "home");
    tr_test::write_file(dir / "config.toml", "[sync]\nrelay = false\n");
    models = dir / "models";
    if (model) tr_test::write_test_model(models, 1, false);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e;
    e["TALLOWREACH_HOME"] = dir.path().string();
    e["HOME"] = (dir / "home").string();
    e["USER"] = "bench";
    e["TR_USER_ID"] = user;
    e["TR_MODELS_DIR"] = models.string();
    for (const char* v : {"TR_MEMORY_HOME", "EG_MEMORY_HOME", "TR_MEMORY_ENV", "TR_LIBRARY_HOME", "EG_LIBRARY_HOME",
                          "TR_TEAM_ID", "TR_MEMORY_WORKER_URL", "TR_MEMORY_TOKEN"})
      e[v] = std::nullopt;
    if (service) {
      e["TR_TEAM_ID"] = "blue";
      e["TR_MEMORY_WORKER_URL"] = *service;
      e["TR_MEMORY_TOKEN"] = "tok-" + user;
    }
    return e;
  }
  tr_test::RunResult tr(std::vector<std::string> args) const {
    tr_test::RunOptions o;
    o.env = env();
    o.cwd = dir / "home";
    o.timeout_secs = 3600;
    auto r = tr_test::run_tr(args, o);
    if (r.status != 0) {
      std::fprintf(stderr, "tr %s failed: %s\n", args.empty() ? "" : args[0].c_str(), r.err.c_str());
      std::exit(1);
    }
    return r;
  }
};

// Requests the service and its store were sent since `from`, and the bytes of bodies that went
// up and of objects that came down.
struct Traffic {
  std::size_t requests = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};
Traffic traffic(const tr_test::FakeTeamService& service, std::size_t from) {
  Traffic t;
  const auto seen = service.seen();
  const auto objects = service.objects();
  for (std::size_t i = from; i < seen.size(); ++i) {
    ++t.requests;
    if (seen[i].method == "PUT") t.up += seen[i].body.size();
    if (seen[i].method == "GET" && seen[i].path.starts_with("/store/object")) {
      const auto at = seen[i].path.find("what=") + 5;
      const std::string hex = seen[i].path.substr(at, seen[i].path.find('&', at) - at);
      std::string key;
      for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
        key += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
      if (const auto it = objects.find(key); it != objects.end()) t.down += it->second.bytes.size();
    }
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 5000;
  const std::size_t size = argc > 2 ? std::stoul(argv[2]) : 2048;
  const std::size_t part = argc > 3 ? std::stoul(argv[3]) : 500;
  tr_test::TempDir work;
  const fs::path folder = work / "lib";
  generate(folder, files, size, part);

  tr_test::FakeTeamService service{{{"tok-ann", {"blue", "ann"}}, {"tok-bob", {"blue", "bob"}}}};
  std::printf("| step | seconds | requests | bytes up | bytes down | files/s |\n|---|---|---|---|---|---|\n");
  const auto row = [](const std::string& step, double s, const Traffic& t, std::optional<double> rate) {
    std::printf("| %s | %.2f | %zu | %llu | %llu | %s |\n", step.c_str(), s, t.requests,
                static_cast<unsigned long long>(t.up), static_cast<unsigned long long>(t.down),
                rate ? fmt::format("{:.0f}", *rate).c_str() : "");
  };

  // Through the service: A adds (indexing with the test model), then pushes; B syncs, then pulls.
  Device a("ann", true), b("bob", false);
  auto t0 = Clock::now();
  a.tr({"library", "add", folder.string(), "--id", "lib"});
  row(fmt::format("add {} files (index, not timed below)", files), secs_since(t0), {}, std::nullopt);
  a.service = service.url();
  b.service = service.url();
  std::size_t mark = service.seen().size();
  t0 = Clock::now();
  a.tr({"library", "sync"});
  row(fmt::format("push {} files", files), secs_since(t0), traffic(service, mark), std::nullopt);
  mark = service.seen().size();
  t0 = Clock::now();
  b.tr({"library", "sync"});
  row("sync (manifest and index files)", secs_since(t0), traffic(service, mark), std::nullopt);
  mark = service.seen().size();
  t0 = Clock::now();
  b.tr({"library", "sync"});
  row("sync, nothing new", secs_since(t0), traffic(service, mark), std::nullopt);
  mark = service.seen().size();
  t0 = Clock::now();
  b.tr({"library", "pull", "lib", (b.dir / "out").string(), "--subdir", "part"});
  double s = secs_since(t0);
  row(fmt::format("pull {} missing files from the service", part), s, traffic(service, mark),
      static_cast<double>(part) / s);

  // From a teammate: C and D in one team, C listening; D syncs peer to peer and pulls.
  Device c("cy", false), d("dee", false);
  c.tr({"team", "create", "Bench", "--as", "Cy"});
  {
    tr_test::Background invite({(tr_test::bin_dir() / "tr").string(), "team", "invite"}, c.env());
    const std::string line = invite.line_starting("  tr://team/");
    d.tr({"team", "join", line.substr(2), "--as", "Dee"});
    invite.wait(60s);
  }
  c.tr({"library", "add", folder.string(), "--id", "lib"});
  tr_test::Background listening({(tr_test::bin_dir() / "tr").string(), "team", "listen"}, c.env());
  listening.line_starting("Listening");
  t0 = Clock::now();
  d.tr({"library", "sync"});
  row("sync with the teammate", secs_since(t0), {}, std::nullopt);
  t0 = Clock::now();
  d.tr({"library", "pull", "lib", (d.dir / "out").string(), "--subdir", "part"});
  s = secs_since(t0);
  row(fmt::format("pull {} missing files from the teammate", part), s, {}, static_cast<double>(part) / s);
  listening.stop(SIGINT, 30s);

  t0 = Clock::now();
  tr_test::run({"/bin/cp", "-r", (folder / "part").string(), (work / "copy").string()});
  s = secs_since(t0);
  row(fmt::format("cp -r of the same {} files", part), s, {}, static_cast<double>(part) / s);
  return 0;
}
