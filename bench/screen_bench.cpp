// How fast a terminal tab's screen takes output: coloured lines of about 100 bytes fed
// in 16 KiB chunks, as the reader of a tab's pseudo-terminal hands them over, on a
// screen of the given rows and columns; every line scrolls the screen.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tr_session/terminal.hpp"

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

}  // namespace

BENCHMARK_MAIN();
