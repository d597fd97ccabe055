/*
 * Records JPEG frames into a QuickTime file as they arrive, and can pass the result to an external
 * converter to get an MP4. A writer starts with a 28-byte head, then each frame's bytes go through
 * a small buffer to the file while its size and time are kept in memory. Finishing turns those two
 * lists into the index, appends it after the frames and patches the data length left at zero in
 * the head. Without that last step the file has no index. The conversion is optional in effect:
 * when it fails, the caller gets the QuickTime file back.
 */
#include "tr_browser/movie.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"

namespace fs = std::filesystem;

namespace tr_browser::movie {

namespace {

constexpr std::size_t kBufferBytes = 8192;
// Ticks per second, so millisecond times go into the index unconverted.
constexpr std::uint32_t kTimeScale = 1000;
constexpr std::uint32_t kShortestLastFrame = 100;

// One atom built in memory: its size is patched in by close().
class Atom {
 public:
  explicit Atom(std::string_view type) {
    u32(0);
    out_.append(type);
  }
  Atom& u8(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  // Integers go out high byte first, as QuickTime requires; u32 builds on this.
  Atom& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Atom& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  Atom& zeros(std::size_t n) {
    out_.append(n, '\0');
    return *this;
  }
  Atom& text(std::string_view s) {
    out_.append(s);
    return *this;
  }
  Atom& child(const std::string& atom) { return text(atom); }
  // The size counts its own four bytes and the type: a vmhd with 12 bytes of content stores 20.
  // The string is moved out, so an Atom is spent after this call.
  std::string close() {
    const auto size = static_cast<std::uint32_t>(out_.size());
    for (int i = 0; i < 4; ++i) out_[static_cast<std::size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
    return std::move(out_);
  }

 private:
  std::string out_;
};

// The identity matrix: entries are 16.16 fixed point, where 0x00010000 is 1.0, except the last
// column, which is 2.30 and has 0x40000000 for 1.0.
Atom& matrix(Atom& a) {
  return a.u32(0x00010000).u32(0).u32(0).u32(0).u32(0x00010000).u32(0).u32(0).u32(0).u32(0x40000000);
}

std::string handler(std::string_view component, std::string_view subtype) {
  return Atom("hdlr").u32(0).text(component).text(subtype).u32(0).u32(0).u32(0).u8(0).close();
}

struct Index {
  std::vector<std::uint32_t> durations;
  std::uint32_t total = 0;
};

// Needs at least one time, in non-decreasing order, or back() and the unsigned subtraction go
// wrong; frame() and finish() see to both. Times 0, 40, 40 with end 90 give 40, 1 and 100, total
// 141: equal times still get one tick, and the last frame's 50 is raised to the minimum.
Index durations(const std::vector<std::uint32_t>& times, std::uint32_t end_ms) {
  Index ix;
  ix.durations.reserve(times.size());
  for (std::size_t i = 0; i + 1 < times.size(); ++i) ix.durations.push_back(std::max(times[i + 1] - times[i], 1U));
  const std::uint32_t last = end_ms > times.back() ? end_ms - times.back() : 0;
  ix.durations.push_back(last <= kShortestLastFrame ? kShortestLastFrame : last);
  for (const auto d : ix.durations) ix.total += d;  // wraps, as the header field does
  return ix;
}

// Atoms are closed from the inside out, because a parent's size is known only once its children
// are complete. Movie and media share one time scale, so ix.total fits all three headers.
std::string moov(const std::vector<std::uint32_t>& sizes, const Index& ix, std::uint16_t width, std::uint16_t height) {
  Atom mvhd("mvhd");
  mvhd.u32(0).u32(0).u32(0).u32(kTimeScale).u32(ix.total).u32(0x00010000).u16(0x0100).zeros(10);
  matrix(mvhd).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(2);

  Atom tkhd("tkhd");
  tkhd.u8(0).u8(0).u16(0x0003).u32(0).u32(0).u32(1).u32(0).u32(ix.total).zeros(8).u16(0).u16(0).u16(0).u16(0);
  // Track dimensions are 16.16 fixed point: a width of 640 is stored as 0x02800000.
  matrix(tkhd).u32(static_cast<std::uint32_t>(width) << 16).u32(static_cast<std::uint32_t>(height) << 16);

  std::string mdhd = Atom("mdhd").u32(0).u32(0).u32(0).u32(kTimeScale).u32(ix.total).u16(0).u16(0).close();
  std::string vmhd = Atom("vmhd").u8(0).u8(0).u16(0x0001).u16(0x0040).u16(0x8000).u16(0x8000).u16(0x8000).close();
  // Flag 1 says the media data is in this same file, so the alias entry carries no path and is
  // just 12 bytes long.
  std::string dref = Atom("dref").u32(0).u32(1).u32(12).text("alis").u8(0).u8(0).u16(0x0001).close();
  std::string dinf = Atom("dinf").child(dref).close();

  Atom stsd("stsd");
  // The 86 is the whole entry's length, counted from that field to the final 0xFFFF. Adding or
  // dropping a field here means changing it by hand.
  stsd.u32(0).u32(1).u32(86).text("jpeg").zeros(6).u16(1).u16(0).u16(0).u32(0).u32(0).u32(512);
  stsd.u16(width).u16(height).u32(0x00480000).u32(0x00480000).u32(0).u16(1);
  // The compressor name fills a fixed 32 bytes: one length byte, 12 characters and 19 zeros.
  stsd.u8(12).text("Photo - JPEG").zeros(19).u16(24).u16(0xFFFF);

  // Equal neighbouring durations are merged: 40, 40, 40, 100 becomes (3, 40) and (1, 100).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // (count, duration)
  for (const auto d : ix.durations) {
    if (!runs.empty() && runs.back().second == d) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, d);
    }
  }
  Atom stts("stts");
  stts.u32(0).u32(static_cast<std::uint32_t>(runs.size()));
  for (const auto& [count, d] : runs) stts.u32(count).u32(d);

  // Each chunk holds one sample, which is why stco below lists one offset per frame.
  std::string stsc = Atom("stsc").u32(0).u32(1).u32(1).u32(1).u32(1).close();
  Atom stsz("stsz");
  // The zero in the common-size field says that sizes differ and a table follows.
  stsz.u32(0).u32(0).u32(static_cast<std::uint32_t>(sizes.size()));
  for (const auto s : sizes) stsz.u32(s);
  Atom stco("stco");
  stco.u32(0).u32(static_cast<std::uint32_t>(sizes.size()));
  // 28 is the length of the head written by create(): 20 bytes of ftyp and 8 of mdat header. The
  // two must change together.
  for (const auto at : frame_offsets(sizes, 28)) stco.u32(at);

  std::string stbl =
      Atom("stbl").child(stsd.close()).child(stts.close()).child(stsc).child(stsz.close()).child(stco.close()).close();
  std::string minf = Atom("minf").child(vmhd).child(handler("dhlr", "alis")).child(dinf).child(stbl).close();
  std::string mdia = Atom("mdia").child(mdhd).child(handler("mhlr", "vide")).child(minf).close();
  std::string trak = Atom("trak").child(tkhd.close()).child(mdia).close();
  return Atom("moov").child(mvhd.close()).child(trak).close();
}

void write_all(int fd, std::string_view bytes) {
  if (const int err = tr_core::platform::write_all(fd, bytes)) throw tr_core::Error(tr_core::os_error(err));
}

}  // namespace

// Each offset is the start plus all earlier sizes: sizes 10, 20, 5 from 28 give 28, 38, 58.
std::vector<std::uint32_t> frame_offsets(const std::vector<std::uint32_t>& sizes, std::uint32_t start) {
  std::vector<std::uint32_t> out;
  out.reserve(sizes.size());
  std::uint32_t at = start;
  for (const auto s : sizes) {
    out.push_back(at);
    at += s;
  }
  return out;
}

MovieWriter::MovieWriter(tr_core::UniqueFd fd, fs::path path, std::uint16_t width, std::uint16_t height)
    : fd_(std::move(fd)), path_(std::move(path)), width_(width), height_(height) {
  buffer_.reserve(kBufferBytes);
}

MovieWriter MovieWriter::create(const fs::path& path, std::uint16_t width, std::uint16_t height) {
  tr_core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw tr_core::Error(tr_core::os_error(errno));
  MovieWriter w(std::move(fd), path, width, height);
  std::string head = Atom("ftyp").text("qt  ").u32(0x00000200).text("qt  ").close();
  // The explicit length is needed because the literal begins with zero bytes. They hold the place
  // of the mdat size at file offset 20, which finish() fills in.
  head.append(std::string_view("\0\0\0\0mdat", 8));
  w.buffer_ = std::move(head);
  return w;
}

MovieWriter::~MovieWriter() {
  if (fd_.get() < 0) return;
  try {
    flush();
  } catch (const tr_core::Error&) {  // NOLINT(bugprone-empty-catch): a dropped writer keeps what reached the disk
  }
}

void MovieWriter::flush() {
  write_all(fd_.get(), buffer_);
  buffer_.clear();
}

// Buffered bytes must reach the file before a large block is written directly, or the frames would
// no longer lie at their computed offsets. With 28 bytes waiting, a 50000-byte frame causes two
// writes and leaves the buffer empty.
void MovieWriter::put(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= kBufferBytes) {
    buffer_.append(bytes);
    return;
  }
  flush();
  if (bytes.size() >= kBufferBytes) {
    write_all(fd_.get(), bytes);
  } else {
    buffer_.append(bytes);
  }
}

void MovieWriter::frame(std::string_view jpeg, std::uint32_t at_ms) {
  // Checked before anything changes, so a refused frame leaves the writer as it was and the
  // recording can still be finished.
  if (offset_ + jpeg.size() > kMaxMovieBytes) throw tr_core::Error("the recording is too large");
  put(jpeg);
  sizes_.push_back(static_cast<std::uint32_t>(jpeg.size()));
  // A time earlier than the previous one is raised to it: 100 then 90 is stored as 100, 100, so
  // durations() never subtracts below zero.
  times_.push_back(!times_.empty() && times_.back() > at_ms ? times_.back() : at_ms);
  offset_ += jpeg.size();
}

fs::path MovieWriter::finish(std::uint32_t end_ms) && {
  // Taking the writer into a local closes the file on every way out, exceptions included.
  MovieWriter self = std::move(*this);
  if (self.sizes_.empty()) throw tr_core::Error("nothing was recorded");
  const Index ix = durations(self.times_, end_ms);
  self.put(moov(self.sizes_, ix, self.width_, self.height_));
  // In a short recording the head may still be in the buffer; patching before this flush would let
  // its zero size overwrite the patch.
  self.flush();
  // Leaving out the 20 bytes of ftyp gives the atom's length with its own header: an offset_ of
  // 1028 gives 1008.
  const auto mdat = static_cast<std::uint32_t>(self.offset_ - 20);
  const char size[4] = {static_cast<char>(mdat >> 24), static_cast<char>(mdat >> 16), static_cast<char>(mdat >> 8),
                        static_cast<char>(mdat)};
  if (::pwrite(self.fd_.get(), size, 4, 20) != 4) throw tr_core::Error(tr_core::os_error(errno));
  // Closed explicitly because some write errors are reported only here, and a destructor couldn't
  // pass them on.
  if (self.fd_.close() != 0) throw tr_core::Error(tr_core::os_error(errno));
  return self.path_;
}

}  // namespace tr_browser::movie

namespace tr_browser::browse {

namespace {

// Runs the converter in its own process group; false when it could not start,
// failed or ran out of time (then the whole group is stopped).
bool run_converter(const Converter& c, const fs::path& mov, const fs::path& mp4) {
  const std::string in = mov.string();
  const std::string out = mp4.string();
  const std::string program = c.program.string();
  // The array points into the three strings above, so they must outlive the spawn. The scale
  // filter rounds both sides down to even numbers, 641x481 to 640x480, since yuv420p halves each
  // dimension for colour.
  const char* argv[] = {program.c_str(), "-y",         "-nostdin",
                        "-loglevel",     "error",      "-i",
                        in.c_str(),      "-vf",        "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                        "-c:v",          "libx264",    "-pix_fmt",
                        "yuv420p",       "-fps_mode",  "passthrough",
                        "-movflags",     "+faststart", out.c_str(),
                        nullptr};
  int err = 0;
  const auto child = tr_core::platform::spawn_in_own_group(program.c_str(), const_cast<char* const*>(argv),
                                                           tr_core::env_block(), false, err);  // NOLINT
  if (!child) return false;
  const pid_t pid = *child;
  const auto deadline = std::chrono::steady_clock::now() + c.limit;
  int status = 0;
  for (;;) {
    // Polling without blocking lets the loop notice the deadline, at most about one sleep late.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return false;
    // The negative pid signals the whole group, so the converter's own children stop too; the
    // blocking wait then reaps the child so that no zombie stays behind.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The recording is removed only once a non-empty MP4 exists; until then each failure returns the
// original path. A failed removal is ignored.
fs::path to_mp4(const fs::path& mov, const Converter& converter) {
  fs::path mp4 = mov;
  mp4.replace_extension("mp4");
  if (!run_converter(converter, mov, mp4)) return mov;
  std::error_code ec;
  const auto size = fs::file_size(mp4, ec);
  if (ec || size == 0) return mov;
  fs::remove(mov, ec);
  return mp4;
}

// Walks the segments from just after the two-byte start marker to the first frame header and
// returns width, then height, although the file stores height first.
std::optional<std::pair<std::uint16_t, std::uint16_t>> jpeg_size(std::string_view jpeg) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg[i]); };
  const auto be16 = [&](std::size_t i) { return static_cast<std::uint16_t>((byte(i) << 8) | byte(i + 1)); };
  if (jpeg.size() < 12) return std::nullopt;
  std::size_t pos = 2;
  for (;;) {
    if (byte(pos) != 0xFF) return std::nullopt;
    const std::uint8_t marker = byte(pos + 1);
    // C0 to CF are frame headers except C4, C8 and CC, which mark Huffman tables, a reserved code
    // and arithmetic coding settings.
    if ((marker & 0xF0) == 0xC0 && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return std::pair{be16(pos + 7), be16(pos + 5)};
    }
    // A segment's length counts its own two bytes but not the marker: from 2, a length of 16 leads
    // to 20. The check that follows keeps the reads up to pos + 8 inside the data.
    pos += 2 + be16(pos + 2);
    if (pos + 9 >= jpeg.size()) return std::nullopt;
  }
}

}  // namespace tr_browser::browse
