// The whole round trip of a `tr memory hook prompt` (or `session-start`) process: fork
// and exec of the built executable, the hook's JSON on standard input, its reply read
// from standard output, and the wait for its exit. The memory home's ledger holds 10,000 learnings
// of 24 projects and every kind, indexed by a first, untimed hook run, so that the
// timed runs find nothing left to index.
//
// Cases: "lexical" has no model files (the built-in lexical embedder, no reranker);
// "model_rerank" has the generated model in the shipped shapes with its reranker.
// "service" lets the first hook start the memory service and times the hooks it
// answers; "alone" keeps any service from running (a file holds its folder's name),
// so that every hook does the work itself. Session starts are resumed sessions, which
// start no background worker.
// TR_BENCH_MODELS_DIR, when set, names a model folder with real weights to use for
// the second case instead (see the README on installing them). TR_BENCH_BASELINE,
// when set, names another build's `tr` (or the folder holding it): every case then
// also runs it on a copy of the same home, the two in turn with the same input.
//
// Counters: p50_ms, p95_ms and max_ms over the timed runs (each one iteration); with a
// baseline, its base_p50_ms and base_p95_ms, and `differing`, the runs whose replies
// were not the same bytes; `load`, the machine's one-minute load average at the end.
//
//   hook_bench [Google Benchmark flags]
//   hook_bench --generate <folder>   writes such a home there, not yet indexed: "memory" (the
//                                    memory home), "tr-home", "home" and the project "shopfront"
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "learnings.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_test.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLearnings = 10000;
constexpr int kSessions = 8;
constexpr int kRuns = 200;  // TR_BENCH_RUNS, when set, for a shorter run
const char* const kPrompts[] = {
    "The cmake build fails with a missing symbol after I changed the linker flags, can you fix it?",
    "Why does ctest hang until the timeout when the fixtures folder is shared between jobs?",
    "Add a migration for the new orders table and make sure the seed script still runs.",
    "The docker base image is out of date, update it and check that the proxy settings still work.",
    "Refactor the cart total computation, the Monday totals look wrong in the test data.",
    "Set up the CI matrix so that pytest runs with and without the feature flag.",
    "Clean up the build folder handling so that incremental builds stop breaking.",
    "Make the nginx certificate reload without restarting the whole server.",
    "Write tests for the pool size setting of the psql client and document the timeout.",
    "Our npm lockfile keeps changing on every install; find out why and stop it.",
    "Speed up the ninja build with ccache and tell me how much faster it got.",
    "Investigate why git hooks run twice when committing from the editor.",
    "Port the gradle build script to the new plugin syntax and keep the cache folder.",
    "Check the helm chart values for the staging env file and fix the wrong ports.",
    "Find what leaves stale files behind after the redis integration tests.",
    "Make clang-tidy pass on the whole tree without turning checks off.",
};

// A memory home with the learnings, and the environment the hook runs with.
struct Home {
  tr_test::TempDir dir;
  fs::path project;
  std::vector<std::string> env;

  fs::path memory() const { return dir / "memory"; }
};

std::vector<std::string> environment(const Home& home, const fs::path& models) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : {"EG_MEMORY_HOME", "TR_MEMORY_ENV", "EG_MEMORY_ENV", "TR_MEMORY_HOOKS_OFF",
                           "CLAUDE_PROJECT_DIR", "USER_PROMPT", "TR_EXE", "TR_MEMORY_RECALL_BUDGET_MS"}) {
    vars.erase(name);
  }
  for (auto it = vars.begin(); it != vars.end();) it = it->first.starts_with("TR_AGENT_") ? vars.erase(it) : ++it;
  vars["TALLOWREACH_HOME"] = (home.dir / "tr-home").string();
  vars["TR_MEMORY_HOME"] = home.memory().string();
  vars["TR_MODELS_DIR"] = models.string();
  vars["HOME"] = (home.dir / "home").string();
  vars["DBUS_SESSION_BUS_ADDRESS"] = tr_test::kNoSessionBus;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(std::string(k).append("=").append(v));
  return out;
}

struct Run {
  int status = -1;
  std::string out;
};

// One hook process: fork, exec, write the input, read the reply, wait.
Run run_hook(const std::string& exe, const std::vector<std::string>& env, const fs::path& cwd, const std::string& event,
             const std::string& input) {
  std::vector<std::string> argv_text{exe, "memory", "hook", event};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The input is far below the pipe's buffer: it is written whole before the reply is read.
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  Run r;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string hook_input(const Home& home, const std::string& event, int i) {
  if (event == "session-start") {
    nlohmann::json j{{"session_id", fmt::format("bench-{}", i % kSessions)},
                     {"cwd", home.project.string()},
                     {"hook_event_name", "SessionStart"},
                     {"source", "resume"}};
    return tr_core::json::write(j);
  }
  nlohmann::json j{{"session_id", fmt::format("bench-{}", i % kSessions)},
                   {"cwd", home.project.string()},
                   {"hook_event_name", "UserPromptSubmit"},
                   {"prompt", kPrompts[i % 16]}};
  return tr_core::json::write(j);
}

// Waits until the home's service listens; false after 60 s.
bool service_listening(const fs::path& memory) {
  const std::string path = (memory / "service" / "memory.sock").string();
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ends the home's service: the socket file removed, it stops within its poll interval.
void stop_service(const fs::path& memory) {
  std::error_code ec;
  fs::remove(memory / "service" / "memory.sock", ec);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::llround(p * static_cast<double>(v.size() - 1)));
  return v[std::min(at, v.size() - 1)];
}

// The folders of a home in `dir` and its learnings.
void fill_home(const fs::path& dir) {
  fs::create_directories(dir / "shopfront");
  fs::create_directories(dir / "tr-home");
  fs::create_directories(dir / "home");
  bench_learnings::fill_ledger(dir / "memory", kLearnings);
}

// One executable's side of a case: its copy of the home and the hook times it gave.
struct Side {
  std::string exe;
  Home home;
  std::vector<double> ms;
  std::string last;  // the reply to the latest run
};

// A side's first runs: the learnings indexed with the embedder the hook loads, and the
// service started and holding the stored vectors. Empty, or what went wrong.
std::string warm_up(Side& side, const fs::path& models, const std::string& event, bool service) {
  if (!service) tr_test::write_file(side.home.memory() / "service", "");
  side.home.env = environment(side.home, models);
  const std::string reply_event = event == "prompt" ? "UserPromptSubmit" : "SessionStart";
  const Run first = run_hook(side.exe, side.home.env, side.home.project, event, hook_input(side.home, event, 0));
  if (first.status != 0 || first.out.find(reply_event) == std::string::npos)
    return fmt::format("the hook failed: status {}, output {}", first.status, first.out);
  if (service) {
    // Indexing may outlast the idle time of the service the first run started: this
    // run starts another then.
    run_hook(side.exe, side.home.env, side.home.project, event, hook_input(side.home, event, 0));
    if (!service_listening(side.home.memory())) return "the memory service did not start";
    // The service reads the stored vectors once.
    run_hook(side.exe, side.home.env, side.home.project, event, hook_input(side.home, event, 0));
  }
  return {};
}

double load_average() {
  double one = -1.0;
  if (::getloadavg(&one, 1) != 1) one = -1.0;
  return one;
}

// This build's hook, and the baseline's when one is given, on copies of one home: the two
// run in turn with the same input each time, so that both see the machine alike, and
// their replies are compared.
void run_case(benchmark::State& state, const std::vector<std::string>& exes, const fs::path& models,
              const std::string& event, bool service) {
  std::vector<std::unique_ptr<Side>> sides;
  for (const auto& exe : exes) {
    sides.push_back(std::make_unique<Side>());
    sides.back()->exe = exe;
    sides.back()->home.project = sides.back()->home.dir / "shopfront";
  }
  fill_home(sides.front()->home.dir.path());
  for (std::size_t k = 1; k < sides.size(); ++k)
    fs::copy(sides.front()->home.dir.path(), sides[k]->home.dir.path(), fs::copy_options::recursive);
  for (auto& side : sides) {
    if (const std::string failed = warm_up(*side, models, event, service); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      for (auto& s : sides) stop_service(s->home.memory());
      return;
    }
  }
  int i = 1;
  int differing = 0;
  for (auto _ : state) {
    const int at = i++;
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = *sides[k];
      const std::string input = hook_input(side.home, event, at);
      const auto start = Clock::now();
      Run r = run_hook(side.exe, side.home.env, side.home.project, event, input);
      const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (k == 0) state.SetIterationTime(elapsed);
      if (r.status != 0) {
        state.SkipWithError(fmt::format("{} ended the hook with status {}", side.exe, r.status).c_str());
        for (auto& s : sides) stop_service(s->home.memory());
        return;
      }
      side.ms.push_back(elapsed * 1000.0);
      side.last = std::move(r.out);
    }
    if (sides.size() > 1 && sides[1]->last != sides[0]->last) ++differing;
  }
  for (auto& side : sides) stop_service(side->home.memory());
  state.counters["p50_ms"] = percentile(sides[0]->ms, 0.50);
  state.counters["p95_ms"] = percentile(sides[0]->ms, 0.95);
  state.counters["max_ms"] = percentile(sides[0]->ms, 1.0);
  if (sides.size() > 1) {
    state.counters["base_p50_ms"] = percentile(sides[1]->ms, 0.50);
    state.counters["base_p95_ms"] = percentile(sides[1]->ms, 0.95);
    state.counters["differing"] = differing;
  }
  state.counters["load"] = load_average();
}

void lexical_case(benchmark::State& state, const std::vector<std::string>& exes, const std::string& event,
                  bool service) {
  const tr_test::TempDir models;  // no model files: the lexical embedder, no reranker
  run_case(state, exes, models.path(), event, service);
}

void model_case(benchmark::State& state, const std::vector<std::string>& exes, const std::string& event, bool service) {
  if (const char* real = std::getenv("TR_BENCH_MODELS_DIR"); real != nullptr && *real != '\0') {
    run_case(state, exes, fs::path(real), event, service);
    return;
  }
  const tr_test::TempDir models;
  tr_test::write_test_model(models.path(), 6, true);
  run_case(state, exes, models.path(), event, service);
}

// This build's `tr`, and the baseline's when one is given.
std::vector<std::string> executables() {
  std::vector<std::string> out{(tr_test::bin_dir() / "tr").string()};
  if (const char* other = std::getenv("TR_BENCH_BASELINE"); other != nullptr && *other != '\0') {
    std::error_code ec;
    const fs::path given = fs::absolute(other, ec);
    out.push_back((fs::is_directory(given, ec) ? given / "tr" : given).string());
  }
  return out;
}

int runs() {
  const char* given = std::getenv("TR_BENCH_RUNS");
  if (given == nullptr) return kRuns;
  char* end = nullptr;
  const long n = std::strtol(given, &end, 10);
  return end != given && *end == '\0' && n > 0 && n <= 100000 ? static_cast<int>(n) : kRuns;
}

void register_cases() {
  const std::vector<std::string> exes = executables();
  for (const std::string event : {"prompt", "session-start"}) {
    const std::string name = event == "prompt" ? "PromptHook" : "SessionStartHook";
    for (const std::string kind : {"lexical", "model_rerank"}) {
      for (const bool service : {true, false}) {
        const std::string where = service ? "service" : "alone";
        benchmark::RegisterBenchmark(fmt::format("{}/{}/{}", name, kind, where).c_str(),
                                     [=](benchmark::State& s) {
                                       if (kind == "lexical")
                                         lexical_case(s, exes, event, service);
                                       else
                                         model_case(s, exes, event, service);
                                     })
            ->UseManualTime()
            ->Iterations(runs())
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--generate") {
    if (argc != 3) {
      std::fprintf(stderr, "usage: hook_bench --generate <folder>\n");
      return 2;
    }
    try {
      fill_home(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hook_bench: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  register_cases();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
