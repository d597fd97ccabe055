// The workspace search over a generated tree of 50,000 files, next to `git grep` on the same
// tree and queries in the same run. The tree is a committed git repository in a temporary
// folder: source-like text files of 200 B to 16 KiB (a few of up to 1.5 MiB, a few of 3 MiB
// that the search skips, some binary) in three levels of folders.
//
//   search_bench [Google Benchmark flags]
//
// Each search gets every file of the tree in `git ls-files` order. `git grep` runs with its
// default threads, -I (no binary files) and -n --column, its output to /dev/null; it does not
// stop at 1000 hits, so for the common literal it also runs with -m 50 (at most 50 a file).
// Counters: hits and files as the search returns them, truncated 1 when it was cut short.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tr_session/workspace/workspace.hpp"
#include "tr_test.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tr_session::workspace::SearchFile;

constexpr int kFiles = 50000;

// Marked lines the queries look for, each in a known share of the files.
constexpr const char* kRare = "ZQX_RARE_TOKEN";             // 20 files
constexpr const char* kCommon = "return";                   // nearly every file
constexpr const char* kMixedCase = "fixme";                 // FIXME, FixMe, fixme in 1 file of 250
constexpr const char* kRegex = "parse_[a-z]+_v[0-9]+\\(";   // 1 file of 500
constexpr const char* kAnchored = "^\\s*return nullptr;$";  // 1 file of 200: line by line

const std::vector<std::string>& words() {
  static const std::vector<std::string> w = [] {
    std::vector<std::string> out;
    const char* parts[] = {"buffer", "socket", "table", "render", "config", "token",  "stream", "index",
                           "parser", "queue",  "cache", "layout", "event",  "shader", "signal", "vector",
                           "handle", "widget", "frame", "codec",  "filter", "bundle", "cursor", "packet"};
    const char* verbs[] = {"read", "write", "open", "close", "flush", "merge", "split", "find", "load", "store"};
    for (const char* p : parts)
      for (const char* v : verbs) out.push_back(fmt::format("{}_{}", v, p));
    return out;
  }();
  return w;
}

// Source-like text of about `size` bytes.
std::string source_text(std::mt19937& rng, std::size_t size, int index) {
  const std::vector<std::string>& w = words();
  std::uniform_int_distribution<std::size_t> pick(0, w.size() - 1);
  std::uniform_int_distribution<int> kind(0, 9);
  std::string out = fmt::format("// {} {}\n#include \"{}/{}.h\"\n\n", w[pick(rng)], index, w[pick(rng)], w[pick(rng)]);
  int depth = 0;
  while (out.size() < size) {
    const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
    switch (kind(rng)) {
      case 0:
        out += fmt::format("{}// {} the {} before {}\n", indent, w[pick(rng)], w[pick(rng)], w[pick(rng)]);
        break;
      case 1:
        if (depth < 4) {
          out += fmt::format("{}if ({}.size() > {}) {{\n", indent, w[pick(rng)], rng() % 1000);
          ++depth;
        }
        break;
      case 2:
        if (depth > 0) {
          --depth;
          out += std::string(static_cast<std::size_t>(depth) * 4, ' ') + "}\n";
        }
        break;
      case 3:
        out += fmt::format("{}return {}({});\n", indent, w[pick(rng)], w[pick(rng)]);
        break;
      case 4:
        out += "\n";
        break;
      default:
        out += fmt::format("{}auto {} = {}({}, {});\n", indent, w[pick(rng)], w[pick(rng)], w[pick(rng)], rng() % 97);
    }
  }
  if (index % 2500 == 7) out += fmt::format("  const char* id = \"{}\";\n", kRare);
  if (index % 250 == 3) out += (index % 3 == 0 ? "// FIXME: later\n" : index % 3 == 1 ? "// FixMe\n" : "// fixme\n");
  if (index % 500 == 11) out += "  parse_header_v2(buf, len);\n";
  if (index % 200 == 5) out += "    return nullptr;\n";
  while (depth-- > 0) out += std::string(static_cast<std::size_t>(depth) * 4, ' ') + "}\n";
  return out;
}

void run_git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string(), "-c", "user.name=bench", "-c",
                             "user.email=bench@example.com", "-c", "gc.auto=0"});
  tr_test::RunOptions opts;
  opts.env = {{"HOME", repo.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  opts.timeout_secs = 600;
  const tr_test::RunResult r = tr_test::run(args, opts);
  if (r.status != 0) throw std::runtime_error(fmt::format("git {} failed: {}", args[9], r.err));
}

// The generated repository, made once for the run.
struct Tree {
  tr_test::TempDir dir;
  fs::path repo = dir / "repo";
  std::vector<SearchFile> files;
  std::size_t bytes = 0;

  Tree() {
    std::mt19937 rng(20261219);
    std::uniform_real_distribution<double> log_size(std::log(200.0), std::log(16384.0));
    const std::vector<std::string>& w = words();
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = fmt::format("{}/{}/{}/{}_{}.cpp", w[(i / 5000) % w.size()], w[(i / 500 + 17) % w.size()],
                                          w[(i / 50 + 31) % w.size()], w[(i * 7) % w.size()], i);
      std::string content;
      if (i % 200 == 199) {  // binary: a header with NUL bytes, then noise
        content = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
        for (int k = 0; k < 4000; ++k) content.push_back(static_cast<char>(rng()));
      } else if (i % 10000 == 4321) {  // too large to search
        content = source_text(rng, 3 * 1024 * 1024, i);
      } else if (i % 2500 == 1234) {  // large but searched
        content = source_text(rng, 512 * 1024 + (rng() % (1024 * 1024)), i);
      } else {
        content = source_text(rng, static_cast<std::size_t>(std::exp(log_size(rng))), i);
      }
      bytes += content.size();
      tr_test::write_file(repo / rel, content);
    }
    run_git(repo, {"init", "-q"});
    run_git(repo, {"add", "-A"});
    run_git(repo, {"commit", "-q", "-m", "tree"});
    tr_test::RunOptions opts;
    opts.env = {{"HOME", repo.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    const tr_test::RunResult listed = tr_test::run({"/usr/bin/git", "-C", repo.string(), "ls-files"}, opts);
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) files.emplace_back((repo / line).string(), line);
    if (files.size() != static_cast<std::size_t>(kFiles)) throw std::runtime_error("git ls-files lists too few files");
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void search(benchmark::State& state, const char* query, bool contents, bool match_case, bool regex) {
  const Tree& t = tree();
  tr_session::workspace::SearchResults r;
  for (auto _ : state) {
    r = tr_session::workspace::search_in(t.files, query, contents, match_case, regex);
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(r.hits.size());
  state.counters["files"] = static_cast<double>(r.files);
  state.counters["truncated"] = r.truncated ? 1 : 0;
}

// Runs `git grep` on the tree with its output to /dev/null.
void git_grep(benchmark::State& state, std::vector<std::string> flags) {
  const Tree& t = tree();
  std::vector<std::string> args = {"git", "-C", t.repo.string(), "grep", "-I", "-n", "--column"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/bin/git", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("git did not start");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
      state.SkipWithError("git grep failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void configure(benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMillisecond); }

}  // namespace

BENCHMARK_CAPTURE(search, rare_literal, kRare, true, true, false)->Apply(configure);
BENCHMARK_CAPTURE(git_grep, rare_literal, {"-F", kRare})->Apply(configure);
BENCHMARK_CAPTURE(search, common_literal, kCommon, true, true, false)->Apply(configure);
BENCHMARK_CAPTURE(git_grep, common_literal, {"-F", kCommon})->Apply(configure);
BENCHMARK_CAPTURE(git_grep, common_literal_m50, {"-F", "-m", "50", kCommon})->Apply(configure);
BENCHMARK_CAPTURE(search, ignore_case, kMixedCase, true, false, false)->Apply(configure);
BENCHMARK_CAPTURE(git_grep, ignore_case, {"-F", "-i", kMixedCase})->Apply(configure);
BENCHMARK_CAPTURE(search, regex, kRegex, true, true, true)->Apply(configure);
BENCHMARK_CAPTURE(git_grep, regex, {"-E", kRegex})->Apply(configure);
BENCHMARK_CAPTURE(search, anchored_regex, kAnchored, true, true, true)->Apply(configure);
BENCHMARK_CAPTURE(git_grep, anchored_regex, {"-E", "^[[:space:]]*return nullptr;$"})->Apply(configure);
BENCHMARK_CAPTURE(search, names, "read socket", false, false, false)->Apply(configure);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    std::fprintf(stderr, "search_bench: generating %d files\n", kFiles);
    std::fprintf(stderr, "search_bench: %.0f MiB in %s\n", static_cast<double>(tree().bytes) / 1048576.0,
                 tree().repo.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "search_bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
