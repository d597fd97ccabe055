#pragma once
// Stream halves for frame tests: a receive half that hands out scripted pieces
// (so reads come short) and then finishes or resets, and a send half that keeps
// what was written, write by write.
#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tr_sync/stream.hpp"

namespace tr_test {

using Bytes = std::vector<std::uint8_t>;

class ScriptedRecv : public tr_sync::RecvStream {
 public:
  enum class End { finish, reset };
  ScriptedRecv(std::vector<Bytes> pieces, End end) : pieces_(pieces.begin(), pieces.end()), end_(end) {}

  std::size_t read_some(std::span<std::uint8_t> into) override {
    ++reads;
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) {
      if (end_ == End::reset) throw std::runtime_error("stream reset by peer");
      return 0;
    }
    Bytes& piece = pieces_.front();
    std::size_t n = std::min(into.size(), piece.size());
    std::copy_n(piece.begin(), n, into.begin());
    piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    consumed += n;
    return n;
  }

  std::size_t consumed = 0;  // bytes handed out
  int reads = 0;

 private:
  std::deque<Bytes> pieces_;
  End end_;
};

class RecordingSend : public tr_sync::SendStream {
 public:
  void write_all(std::span<const std::uint8_t> bytes) override {
    if (refuse) throw std::runtime_error("stream stopped by peer");
    writes.emplace_back(bytes.begin(), bytes.end());
  }
  Bytes all() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<Bytes> writes;
  bool refuse = false;
};

inline Bytes header_of(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24U), static_cast<std::uint8_t>(n >> 16U), static_cast<std::uint8_t>(n >> 8U),
          static_cast<std::uint8_t>(n)};
}

inline Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace tr_test
