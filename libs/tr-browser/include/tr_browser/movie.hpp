#pragma once
// Screen recordings: a QuickTime movie with one Motion-JPEG track, written as
// the pictures arrive (each JPEG stored unchanged as one sample, 8 bytes of
// bookkeeping per frame in memory), its index appended at the end; then the
// conversion to MP4 and the JPEG size reader the recorders size movies with.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/base/unique_fd.hpp"

namespace tr_browser::movie {

// Positions in the movie are 32-bit, so the file stops short of 4 GiB.
inline constexpr std::uint64_t kMaxMovieBytes = 3'500'000'000;

// Where each frame lies: the first at `start`, each next one after the one
// before (32-bit arithmetic; the size limit keeps every position in range).
std::vector<std::uint32_t> frame_offsets(const std::vector<std::uint32_t>& sizes, std::uint32_t start);

class MovieWriter {
 public:
  // Creates or truncates the file and buffers the file-type atom and the media
  // data header. Throws tr_core::Error with the system's text.
  static MovieWriter create(const std::filesystem::path& path, std::uint16_t width, std::uint16_t height);

  MovieWriter(MovieWriter&&) noexcept = default;
  MovieWriter& operator=(MovieWriter&&) noexcept = default;
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;
  // Flushes what is buffered; a movie never finished has no index.
  ~MovieWriter();

  // Appends one picture taken `at_ms` after the start; a time before the last
  // frame's counts as the last frame's. "the recording is too large" past the
  // size limit, with nothing written.
  void frame(std::string_view jpeg, std::uint32_t at_ms);

  // Writes the index and the media size and closes the file; the writer is spent
  // whatever happens. "nothing was recorded" without frames.
  std::filesystem::path finish(std::uint32_t end_ms) &&;

  std::size_t frames() const { return sizes_.size(); }

 private:
  MovieWriter(tr_core::UniqueFd fd, std::filesystem::path path, std::uint16_t width, std::uint16_t height);
  void put(std::string_view bytes);
  void flush();

  tr_core::UniqueFd fd_;
  std::filesystem::path path_;
  std::string buffer_;
  std::vector<std::uint32_t> sizes_;
  std::vector<std::uint32_t> times_;
  std::uint64_t offset_ = 28;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
};

}  // namespace tr_browser::movie

namespace tr_browser::browse {

// How a finished movie becomes an MP4 file.
struct Converter {
  std::filesystem::path program = "/usr/bin/ffmpeg";
  std::chrono::seconds limit{600};  // the encoder is stopped after this long
};

// Converts X.mov to X.mp4 beside it and removes the .mov; when the converter
// cannot start, fails, runs out of time or leaves no or an empty .mp4, the .mov
// stays and is the answer. Blocks while it runs; never fails.
std::filesystem::path to_mp4(const std::filesystem::path& mov, const Converter& converter = {});

// The width and height of a JPEG's frame header, or nothing.
std::optional<std::pair<std::uint16_t, std::uint16_t>> jpeg_size(std::string_view jpeg);

}  // namespace tr_browser::browse
