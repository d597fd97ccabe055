/*
 * Checks recorded movies byte by byte, then the helpers that name and store captures. The movie
 * tests feed frames and times to a MovieWriter, finish it and read the file back through a small
 * atom parser, whose map of paths to bytes feeds the table readers. Two further tests hand a
 * finished movie to a converter: one with the real ffmpeg, skipped when that is missing, and one
 * with programs that fail. The rest compare texts, sizes, paths and file permissions with tables
 * of expected results. Files go into temporary folders, so the tests share no state.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_browser/browse.hpp"
#include "tr_browser/captures.hpp"
#include "tr_browser/movie.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::Pair;
using tr_browser::movie::MovieWriter;

namespace {

// Reads four bytes with the highest first, so 00 00 04 00 gives 1024. The cast to an unsigned byte
// stops a byte from 0x80 up from being sign-extended over the bits already collected. The caller
// must make sure that four bytes are there.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// The atoms of a movie by their path ("moov/trak/mdia/minf/stbl/stts"), each its whole bytes.
std::map<std::string, std::string> atoms_of(std::string_view bytes, const std::string& prefix = "") {
  // The atoms whose body is itself a row of atoms. All others are kept as plain bytes and not
  // entered.
  static const std::vector<std::string> containers = {"moov", "trak", "mdia", "minf", "dinf", "stbl"};
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  // An atom starts with a size of four bytes and a type of four, so fewer than 8 bytes left can't
  // hold another.
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = be32(bytes, at);
    const std::string type(bytes.substr(at + 4, 4));
    // In this format a size of 0 means that the atom runs to the end of the file.
    if (size == 0 && type == "mdat") size = static_cast<std::uint32_t>(bytes.size() - at);
    EXPECT_GE(size, 8U) << prefix + type;
    // The size counts its own header. Anything under 8 would never move past the atom, and a size
    // beyond the end would read outside the data, so both stop the walk.
    if (size < 8 || at + size > bytes.size()) break;
    const std::string path = prefix + type;
    const std::string_view whole = bytes.substr(at, size);
    // The first atom with a given path is kept, and a later one with the same path is dropped. The
    // tests write one track, so their paths do not clash.
    out.emplace(path, whole);
    if (std::find(containers.begin(), containers.end(), type) != containers.end()) {
      out.merge(atoms_of(whole.substr(8), path + "/"));
    }
    at += size;
  }
  return out;
}

// (count, duration) entries of the time-to-sample table.
std::vector<std::pair<std::uint32_t, std::uint32_t>> stts_of(const std::string& stts) {
  // The table has its size, type, and version with flags before the count at byte 12, and the
  // pairs of 8 bytes each follow from byte 16.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < be32(stts, 12); ++i) out.emplace_back(be32(stts, 16 + 8 * i), be32(stts, 20 + 8 * i));
  return out;
}

// Reads a count and then that many numbers of four bytes right after it. The count is at byte 12
// in stco but at byte 16 in stsz, which has a common sample size before it.
std::vector<std::uint32_t> table_of(const std::string& atom, std::size_t count_at) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < be32(atom, count_at); ++i) out.push_back(be32(atom, count_at + 4 + 4 * i));
  return out;
}

const char* const kStbl = "moov/trak/mdia/minf/stbl/";

// One case: the times passed with the frames, the time passed to finish, the runs expected in the
// time table, and the total, which is the sum of count times duration over those runs.
struct Timing {
  std::vector<std::uint32_t> at;
  std::uint32_t end;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
  std::uint32_t duration;
};

class Movie : public testing::Test {
 protected:
  tr_test::TempDir dir;
};

// A frame lasts until the next one's time, so the last duration is known only at the end. For
// times 0, 300, 200 and end 1000, the 200 is raised to 300; the durations are then 300, 1 instead
// of 0, and 1000 - 300 = 700, which makes 1001 in all. The total may thus exceed the end time.
TEST_F(Movie, SampleDurationsAndTheTimeTable) {
  const std::vector<Timing> cases = {
      {{0}, 40, {{1, 100}}, 100},                                 // the last frame lasts at least 100 ms
      {{0, 100, 200, 300}, 450, {{3, 100}, {1, 150}}, 450},       // runs of one duration share an entry
      {{0, 0, 5}, 200, {{1, 1}, {1, 5}, {1, 195}}, 201},          // equal times never give 0
      {{0, 300, 200}, 1000, {{1, 300}, {1, 1}, {1, 700}}, 1001},  // a time going back counts as the last one
      {{0, 500}, 100, {{1, 500}, {1, 100}}, 600},                 // an end before the last frame
  };
  for (const auto& c : cases) {
    auto w = MovieWriter::create(dir / "m.mov", 1280, 800);
    for (const auto t : c.at) w.frame(std::string(10, 'x'), t);
    const auto path = std::move(w).finish(c.end);
    const auto atoms = atoms_of(tr_test::read_file(path));
    EXPECT_THAT(stts_of(atoms.at(std::string(kStbl) + "stts")), testing::ContainerEq(c.stts)) << c.end;
    // The total is stored in three headers, and a player may go by any of them, so they must
    // agree. It sits four bytes later in tkhd, because a track number and a reserved field come
    // before it there.
    EXPECT_EQ(be32(atoms.at("moov/mvhd"), 24), c.duration);
    EXPECT_EQ(be32(atoms.at("moov/trak/tkhd"), 28), c.duration);
    EXPECT_EQ(be32(atoms.at("moov/trak/mdia/mdhd"), 24), c.duration);
  }
}

TEST_F(Movie, FramesAreStoredUnchangedWithTheirSizesAndPlaces) {
  auto w = MovieWriter::create(dir / "m.mov", 1280, 800);
  const std::string a(1000, 'a');
  const std::string b(9000, 'b');  // more than the write buffer holds
  const std::string c(3, 'c');
  w.frame(a, 0);
  w.frame(b, 100);
  w.frame(c, 200);
  const auto path = std::move(w).finish(300);
  const std::string bytes = tr_test::read_file(path);
  // The length is given because the text contains zero bytes. The literal is split after \x14
  // because the f of ftyp would otherwise be read as one more hex digit.
  EXPECT_EQ(bytes.substr(0, 20), std::string("\0\0\0\x14"
                                             "ftypqt  \0\0\x02\0qt  ",
                                             20));
  EXPECT_EQ(bytes.substr(24, 4), "mdat");
  // The mdat size includes its own 8-byte header. It starts at byte 20, after the 20 bytes of
  // ftyp, so the first frame lies at byte 28.
  EXPECT_EQ(be32(bytes, 20), 8U + 1000 + 9000 + 3);
  EXPECT_EQ(bytes.substr(28, 10003), a + b + c);
  // The index follows the frames directly: 28 + 10003 is where moov starts, and its type comes
  // four bytes later.
  EXPECT_EQ(bytes.substr(28 + 10003 + 4, 4), "moov");

  const auto atoms = atoms_of(bytes);
  EXPECT_THAT(table_of(atoms.at(std::string(kStbl) + "stsz"), 16), ElementsAre(1000, 9000, 3));
  // Each place is counted from the start of the file: 28, then 28 + 1000, then 1028 + 9000.
  EXPECT_THAT(table_of(atoms.at(std::string(kStbl) + "stco"), 12), ElementsAre(28, 1028, 10028));
  // Sizes of atoms whose length doesn't depend on the number of frames. A field added or left out
  // shows here even when the values read elsewhere still happen to be right.
  const std::map<std::string, std::size_t> sizes = {{"moov/mvhd", 108},
                                                    {"moov/trak/tkhd", 92},
                                                    {"moov/trak/mdia/mdhd", 32},
                                                    {"moov/trak/mdia/hdlr", 33},
                                                    {"moov/trak/mdia/minf/vmhd", 20},
                                                    {"moov/trak/mdia/minf/hdlr", 33},
                                                    {"moov/trak/mdia/minf/dinf", 36},
                                                    {"moov/trak/mdia/minf/dinf/dref", 28},
                                                    {std::string(kStbl) + "stsd", 102},
                                                    {std::string(kStbl) + "stsc", 28}};
  for (const auto& [name, size] : sizes) EXPECT_EQ(atoms.at(name).size(), size) << name;
  EXPECT_EQ(atoms.at("moov/trak/mdia/hdlr").substr(12, 8), "mhlrvide");
  EXPECT_EQ(atoms.at("moov/trak/mdia/minf/hdlr").substr(12, 8), "dhlralis");
  const std::string& tkhd = atoms.at("moov/trak/tkhd");
  // Width and height are fixed-point numbers with 16 bits after the point: 0x0500 is 1280 and
  // 0x0320 is 800, each moved up by 16 bits.
  EXPECT_EQ(be32(tkhd, 84), 0x05000000U);
  EXPECT_EQ(be32(tkhd, 88), 0x03200000U);
  const std::string& stsd = atoms.at(std::string(kStbl) + "stsd");
  EXPECT_EQ(stsd.substr(20, 4), "jpeg");
  // Here the two sizes are plain 16-bit numbers side by side, so one read of 32 bits covers both.
  EXPECT_EQ(be32(stsd, 48), (1280U << 16) | 800U);
  // The name is stored with its length in front, and 0x0c is the 12 characters of "Photo - JPEG".
  EXPECT_EQ(stsd.substr(66, 13), "\x0cPhoto - JPEG");
}

// An error must not spoil what was written before it. A frame that is too large is refused without
// being counted, and the writer can still be finished with the one good frame.
TEST_F(Movie, RefusalsLeaveAPlayableMovieOfWhatCameBefore) {
  auto w = MovieWriter::create(dir / "m.mov", 64, 48);
  w.frame("one", 0);
  const std::string small(16, 'z');
  // Never read: the size alone is refused.
  const std::string_view huge(small.data(), tr_browser::movie::kMaxMovieBytes - 28 - 3 + 1);
  EXPECT_EQ(tr_test::message_of([&] { w.frame(huge, 10); }), "the recording is too large");
  EXPECT_EQ(w.frames(), 1U);
  const auto atoms = atoms_of(tr_test::read_file(std::move(w).finish(50)));
  EXPECT_THAT(table_of(atoms.at(std::string(kStbl) + "stsz"), 16), ElementsAre(3));

  auto empty = MovieWriter::create(dir / "e.mov", 64, 48);
  EXPECT_EQ(tr_test::message_of([&] { std::move(empty).finish(10); }), "nothing was recorded");
  // Finishing without a frame throws and leaves just the 20 bytes of ftyp and the 8 of the mdat
  // header.
  EXPECT_EQ(fs::file_size(dir / "e.mov"), 28U);

  EXPECT_THAT(tr_test::message_of([&] { MovieWriter::create(dir / "missing" / "m.mov", 1, 1); }),
              testing::HasSubstr("No such file or directory"));
}

TEST(FrameOffsets, EachFrameFollowsTheOneBefore) {
  using tr_browser::movie::frame_offsets;
  EXPECT_THAT(frame_offsets({}, 28), ElementsAre());
  EXPECT_THAT(frame_offsets({4000000000U}, 28), ElementsAre(28));  // the last size takes no part
  // Each place is the one before plus the size before: 28, 28 + 10, 38 + 0, 38 + 5. The last size,
  // 7, would only matter for a further frame, and a size of 0 lets two frames share a place.
  EXPECT_THAT(frame_offsets({10, 0, 5, 7}, 28), ElementsAre(28, 38, 38, 43));
}

// Builds a JPEG segment. The length counts its own two bytes but not the marker, so a body of 14
// bytes is written with length 16.
std::string segment(std::uint8_t marker, std::string_view body) {
  std::string s = {'\xff', static_cast<char>(marker)};
  const auto len = static_cast<std::uint16_t>(body.size() + 2);
  s.push_back(static_cast<char>(len >> 8));
  s.push_back(static_cast<char>(len));
  return s + std::string(body);
}

// The body of a frame header has the sample precision first, then the height and only then the
// width, each with its high byte first. Swapping the two is the easy mistake that the unequal
// sizes in the test would show.
std::string frame_header(std::uint8_t marker, std::uint16_t width, std::uint16_t height) {
  const std::string body = {'\x08',
                            static_cast<char>(height >> 8),
                            static_cast<char>(height),
                            static_cast<char>(width >> 8),
                            static_cast<char>(width),
                            '\x03',
                            '\x01',
                            '\x22',
                            '\x00'};
  return segment(marker, body);
}

TEST(JpegSize, ReadsTheFrameHeaderAndNothingElse) {
  using tr_browser::browse::jpeg_size;
  // The reader must step over other segments by their length until it meets a frame header.
  const std::string soi = "\xff\xd8";
  const std::string app0 = segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  const std::string dqt = segment(0xDB, std::string(65, '\x01'));
  const std::string dht = segment(0xC4, std::string(20, '\x02'));
  using Size = std::pair<std::uint16_t, std::uint16_t>;
  EXPECT_EQ(jpeg_size(soi + app0 + dqt + frame_header(0xC0, 1280, 757)), Size(1280, 757));
  // The marker 0xC4 is a Huffman table although its number lies among those of the frame headers.
  // A reader that took the whole range for frames would get a size from the table's bytes. 0xC2, a
  // progressive frame, does count.
  EXPECT_EQ(jpeg_size(soi + dht + frame_header(0xC2, 33, 44)), Size(33, 44));
  EXPECT_EQ(jpeg_size(soi + std::string("\x00\x01", 2) + frame_header(0xC0, 1, 1)),
            std::nullopt);  // no 0xFF at position 2
  // The first 11 bytes do contain the height and width, at bytes 7 to 10, but the header segment
  // is cut short, and that gives no size.
  EXPECT_EQ(jpeg_size((soi + frame_header(0xC0, 8, 8)).substr(0, 11)), std::nullopt);
  EXPECT_EQ(jpeg_size(soi + app0 + segment(0xDB, "")), std::nullopt);  // ends before any frame header
}

// A real encoder reads what the writer made, and the converter turns it into H.264.
TEST_F(Movie, FfprobeReadsTheMovieAndItsMp4) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // The odd width and height are chosen on purpose, because the conversion to H.264 has to deal
  // with them below.
  const auto made =
      tr_test::run({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=1281x757:rate=10",
                    "-frames:v", "30", "-q:v", "5", (dir / "f%02d.jpg").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string first = tr_test::read_file(dir / "f01.jpg");
  const auto size = tr_browser::browse::jpeg_size(first);
  ASSERT_EQ(size, (std::pair<std::uint16_t, std::uint16_t>(1281, 757)));
  // The name has spaces and several dots, as real recordings do. Only the last extension may
  // change when it is converted.
  auto w = MovieWriter::create(dir / "Recording 2026-01-02 at 03.04.05.mov", size->first, size->second);
  // The frames come 100 ms apart, from 0 to 2900. Finishing at 3033 makes the last one last 133
  // ms, so the movie is 3.033 seconds long.
  for (int i = 1; i <= 30; ++i) {
    w.frame(tr_test::read_file(dir / fmt::format("f{:02}.jpg", i)), static_cast<std::uint32_t>((i - 1) * 100));
  }
  const auto mov = std::move(w).finish(3033);
  const auto probe = [](const fs::path& file) {
    // Counting the frames makes ffprobe decode each one, so a wrong offset or size in the tables
    // would show as an error or a lower count.
    const auto r =
        tr_test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                      "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "json", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return tr_core::json::parse(r.out);
  };
  const auto m = probe(mov);
  EXPECT_EQ(m["streams"][0]["codec_name"], "mjpeg");
  EXPECT_EQ(m["streams"][0]["nb_read_frames"], "30");
  EXPECT_NEAR(std::stod(m["format"]["duration"].get<std::string>()), 3.033, 0.001);

  const auto mp4 = tr_browser::browse::to_mp4(mov);
  EXPECT_EQ(mp4, dir / "Recording 2026-01-02 at 03.04.05.mp4");
  // A successful conversion removes the original movie.
  EXPECT_FALSE(fs::exists(mov));
  const auto p = probe(mp4);
  EXPECT_EQ(p["streams"][0]["codec_name"], "h264");
  // The picture shrinks from 1281x757 to 1280x756, as the usual H.264 colour format, with colour
  // at half resolution, needs even sizes.
  EXPECT_EQ(p["streams"][0]["width"], 1280);
  EXPECT_EQ(p["streams"][0]["height"], 756);
  EXPECT_EQ(p["streams"][0]["nb_read_frames"], "30");
}

// Whatever goes wrong with the converter, the result is the path of the original movie and the
// file stays, so a recording is never lost.
TEST_F(Movie, AFailedConversionKeepsTheMovie) {
  auto w = MovieWriter::create(dir / "m.mov", 8, 8);
  w.frame("not a picture", 0);
  const auto mov = std::move(w).finish(100);
  const fs::path sleeper = dir / "sleeper";
  tr_test::write_file(sleeper, "#!/bin/sh\nsleep 30\n");
  fs::permissions(sleeper, fs::perms::owner_all);
  const fs::path empty = dir / "empty";
  // The loop leaves the last argument in "out", which is where the output path is expected, and
  // the script empties that file and exits with 0. An exit status of 0 is therefore not enough for
  // success.
  tr_test::write_file(empty, "#!/bin/sh\nfor a; do out=$a; done\n: > \"$out\"\n");
  fs::permissions(empty, fs::perms::owner_all);
  using tr_browser::browse::Converter;
  // In order: a program that can't be started, one that exits with a failure, one that writes
  // nothing, and one that sleeps 30 seconds against a limit of one second.
  const std::vector<Converter> converters = {
      {dir / "no-such-program", std::chrono::seconds(5)},
      {"/bin/false", std::chrono::seconds(5)},
      {empty, std::chrono::seconds(5)},  // exits 0 with an empty .mp4
      {sleeper, std::chrono::seconds(1)},
  };
  for (const auto& c : converters) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tr_browser::browse::to_mp4(mov, c), mov) << c.program;
    // For the sleeper this shows that the limit is enforced; without it the call would take the
    // full 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.program;
    EXPECT_TRUE(fs::exists(mov));
  }
}

TEST(CaptureNames, SlugOriginAndNormalize) {
  using namespace tr_browser::browse;
  // Letters become lower case, each run of anything but ASCII letters and digits becomes one
  // hyphen, and hyphens at the ends go. The UTF-8 bytes of an accented letter count as such a run,
  // which gives "n-code". A text with no usable character gives an empty slug, which callers must
  // expect.
  const std::vector<std::pair<std::string, std::string>> slugs = {{"  --Hello   World--  ", "hello-world"},
                                                                  {"ABC123", "abc123"},
                                                                  {"a_b.c", "a-b-c"},
                                                                  {"Login flow: step 2!", "login-flow-step-2"},
                                                                  {"\xc3\x9c"
                                                                   "n"
                                                                   "\xc3\xaf"
                                                                   "code",
                                                                   "n-code"},
                                                                  {"?!*", ""}};
  for (const auto& [in, out] : slugs) EXPECT_EQ(slug(in), out) << in;
  // The origin ends at the first slash, question mark or hash after "://", and keeps the port and
  // any user part. An address without "://" has no origin and gives an empty text.
  const std::vector<std::pair<std::string, std::string>> origins = {
      {"https://shop.example/cart?id=3#top", "https://shop.example"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"about:blank", ""},
      {"https://a.example", "https://a.example"},
      {"https://a.example?x", "https://a.example"},
      {"ftp://files.example/x", "ftp://files.example"},
      {"http://u:p@h.example:81/p", "http://u:p@h.example:81"}};
  for (const auto& [in, out] : origins) EXPECT_EQ(origin(in), out) << in;
  // Spaces around the text are cut, including the wide Unicode space U+2003. An address that has a
  // scheme stays as it is, local hosts get http and the rest https. "localhost:3000/app" must not
  // be taken for an address with the scheme "localhost", and an empty text still gets its prefix.
  const std::vector<std::pair<std::string, std::string>> typed = {{" http://x.example ", "http://x.example"},
                                                                  {"data:text/html,hi", "data:text/html,hi"},
                                                                  {"localhost", "http://localhost"},
                                                                  {"127.0.0.1", "http://127.0.0.1"},
                                                                  {"intranet/page", "https://intranet/page"},
                                                                  {"shop.example", "https://shop.example"},
                                                                  {"localhost:3000/app", "http://localhost:3000/app"},
                                                                  {"", "https://"},
                                                                  {"\xe2\x80\x83"
                                                                   "about:blank"
                                                                   "\xe2\x80\x83",
                                                                   "about:blank"}};
  for (const auto& [in, out] : typed) EXPECT_EQ(normalize(in), out) << in;
}

// Nothing is converted: a number in quotes, null and true are all refused with the message for a
// missing key, and so is a value that isn't an object.
TEST(CaptureNames, NumReadsOnlyNumbers) {
  using tr_browser::browse::num;
  EXPECT_EQ(num(tr_core::json::parse(R"({"width":1024})"), "width"), 1024.0);
  EXPECT_EQ(num(tr_core::json::parse(R"({"width":-3.5})"), "width"), -3.5);
  for (const char* args : {R"({"width":"1024"})", R"({"width":null})", R"({"height":1})", R"({"width":true})", "[1]"}) {
    EXPECT_EQ(tr_test::message_of([&] { num(tr_core::json::parse(args), "width"); }), "missing `width`") << args;
  }
}

TEST(CaptureFiles, FoldersAndPrivateFilesAreOwnerOnly) {
  tr_test::TempDir home;
  const auto captures = tr_browser::browse::captures_dir(home.path());
  EXPECT_EQ(captures, home / "captures");
  // The folder is opened up to show that a second call narrows the permissions of an existing
  // folder too, not just those of a new one.
  fs::permissions(captures, fs::perms::all);
  EXPECT_EQ(tr_browser::browse::captures_dir(home.path()), captures);
  EXPECT_EQ(fs::status(captures).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(tr_browser::browse::recordings_dir(home.path())).permissions(), fs::perms::owner_all);
  EXPECT_EQ(tr_browser::browse::recording_path(home.path()), home / "browser-recording.side");
  // Asking for the recording's path only names it and doesn't create the file.
  EXPECT_FALSE(fs::exists(home / "browser-recording.side"));

  const fs::path file = home / "browser.json";
  // The old text is longer than the new one, so a write that didn't cut the file first would leave
  // its tail behind. The wide permissions must be narrowed as well, although the file already
  // exists.
  tr_test::write_file(file, "an older and longer text");
  fs::permissions(file, fs::perms::all);
  tr_browser::browse::write_private(file, "{}");
  EXPECT_EQ(tr_test::read_file(file), "{}");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A plain file stands where the parent folder would be, so the folder can't be made, and the
  // error has to say what was being attempted.
  tr_test::write_file(home / "blocker", "");
  EXPECT_THAT(tr_test::message_of([&] { tr_browser::browse::captures_dir(home / "blocker"); }),
              testing::HasSubstr("creating"));
}

// Only the command "open", in lower case, is shortened, and only when the base is matched exactly,
// case included. The base must also be followed by the end of the text, a slash, a question mark
// or a hash; otherwise "shop.example.evil" would lose its host. A bare base becomes "/", while
// "?q=1" and "#top" get no slash added.
TEST(HandRecording, OpensOfTheBaseOriginKeepOnlyTheirPath) {
  using tr_browser::browse::Step;
  const std::vector<Step> steps = {
      {"open", "https://shop.example", ""},       {"open", "https://shop.example/cart?id=3#top", ""},
      {"open", "https://shop.example?q=1", ""},   {"open", "https://shop.example#top", ""},
      {"open", "https://other.example/cart", ""}, {"open", "HTTPS://shop.example/x", ""},
      {"open", "https://SHOP.example/x", ""},     {"Open", "https://shop.example/x", ""},
      {"click", "https://shop.example/x", "v"},   {"open", "https://shop.example.evil/x", ""},
  };
  std::vector<std::string> targets;
  for (const auto& c : tr_browser::browse::side_commands(steps, "https://shop.example")) {
    EXPECT_EQ(c.id, "");
    EXPECT_EQ(c.comment, "");
    EXPECT_TRUE(c.targets.empty());
    targets.push_back(c.target);
  }
  EXPECT_THAT(targets, ElementsAre("/", "/cart?id=3#top", "?q=1", "#top", "https://other.example/cart",
                                   "HTTPS://shop.example/x", "https://SHOP.example/x", "https://shop.example/x",
                                   "https://shop.example/x", "https://shop.example.evil/x"));
  // An empty base shortens nothing, so recordings without a known origin keep their full
  // addresses.
  const auto unchanged = tr_browser::browse::side_commands(steps, "");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(unchanged[i].target, steps[i].target);
    EXPECT_EQ(unchanged[i].value, steps[i].value);
  }
}

TEST(CaptureNames, StampIsLocalTimeInTheFileNameForm) {
  const std::string s = tr_browser::browse::stamp();
  // The pattern must match the whole text. The time has dots in place of colons, so the stamp can
  // serve in a file name.
  EXPECT_THAT(s, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} at [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}"));
}

}  // namespace
