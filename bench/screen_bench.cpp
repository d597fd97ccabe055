// How fast a terminal tab's screen takes output: coloured lines of about 100 bytes fed
// in 16 KiB chunks, as the reader of a tab's pseudo-terminal hands them over, on a
// screen of the given rows and columns; every line scrolls the screen.
//
//   screen_bench [benchmark options]
//   screen_bench --stream BYTES      writes that stream of coloured lines to stdout
//   screen_bench --feed ROWS COLS    feeds stdin to a screen of that size, 16 KiB at a time,
//                                    and prints the processor time it took in microseconds
//
// The last two are what bench/screen_vs_tmux times beside a tmux server.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tr_session/platform/terminal.hpp"

namespace {

std::string coloured_lines(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  for (int n = 0; out.size() < bytes; ++n) {
    const std::string counter = std::to_string(100000000 + n).substr(1);
    out += "\x1b[" + std::to_string(31 + n % 7) + "m" + counter + "\x1b[0m";
    out += n % 5 == 0 ? " \x1b[1mbold\x1b[22m" : " plain";
    out += " the quick brown fox jumps over the lazy dog 0123456789 abcdefghij\r\n";
  }
  return out;
}

void BM_ScreenFeed(benchmark::State& state) {
  const auto rows = static_cast<std::uint16_t>(state.range(0));
  const auto cols = static_cast<std::uint16_t>(state.range(1));
  const std::string data = coloured_lines(4 << 20);
  constexpr std::size_t kChunk = 16384;
  for (auto _ : state) {
    tr_session::terminal::Screen screen(rows, cols);
    for (std::size_t at = 0; at < data.size(); at += kChunk) screen.feed(std::string_view(data).substr(at, kChunk));
    benchmark::DoNotOptimize(screen.rows());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_ScreenFeed)->Args({24, 80})->Args({38, 117})->Args({60, 240})->Unit(benchmark::kMillisecond);

int feed_stdin(std::uint16_t rows, std::uint16_t cols) {
  tr_session::terminal::Screen screen(rows, cols);
  std::vector<char> buffer(16384);
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      std::perror("screen_bench: reading stdin");
      return 1;
    }
    screen.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // The last screen, so that the work cannot be left out.
  if (screen.contents().empty()) return 1;
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  auto micros = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
  std::printf("%lld\n", micros(used.ru_utime) + micros(used.ru_stime));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--stream" && argc == 3) {
    const std::string data = coloured_lines(std::strtoull(argv[2], nullptr, 10));
    return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() ? 0 : 1;
  }
  if (mode == "--feed" && argc == 4) {
    return feed_stdin(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
