// The project of a hook's folder when the folder lies 2,000, 5,000 and 10,000 levels below a
// repository: `hook_project` as it is, beside the walk up the parents by `parent_path` that it
// replaced ("parent_path", the baseline).
//
//   deep_folder_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tr_memory/hooks.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;

// The folder `levels` levels of "a" below `top`, made one level at a time.
std::string make_deep(const fs::path& top, int levels) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = top.native();
  for (int k = 0; k < levels && fd >= 0; ++k) {
    ::mkdirat(fd, "a", 0755);
    const int next = ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    path += "/a";
  }
  if (fd >= 0) ::close(fd);
  return path;
}

void remove_deep(const fs::path& top) {
  const fs::path a = top / "a";
  const fs::path b = top / "a" / "a";
  const fs::path t = top / "t";
  while (::rename(b.c_str(), t.c_str()) == 0) {
    ::rmdir(a.c_str());
    ::rename(t.c_str(), a.c_str());
  }
  ::rmdir(a.c_str());
}

// The walk before: every parent made by parent_path and looked at, twice over.
fs::path parent_path_root(const fs::path& folder) {
  for (fs::path dir = folder;; dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / ".git", ec)) && !ec) return dir;
    if (dir.parent_path() == dir || dir.parent_path().empty()) break;
  }
  return folder;
}

void run(benchmark::State& state, bool baseline) {
  tr_test::TempDir dir;
  fs::create_directories(dir / "top" / ".git");
  const std::string deep = make_deep(dir / "top", static_cast<int>(state.range(0)));
  tr_memory::hooks::HookInput input;
  input.cwd = deep;
  for (auto _ : state) {
    if (baseline) {
      benchmark::DoNotOptimize(parent_path_root(parent_path_root(deep)));
    } else {
      benchmark::DoNotOptimize(tr_memory::hooks::hook_project(input, tr_core::Environment{}));
    }
  }
  remove_deep(dir / "top");
}

void BM_ParentPath(benchmark::State& state) { run(state, true); }
void BM_HookProject(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_ParentPath)->Arg(2000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HookProject)->Arg(2000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
