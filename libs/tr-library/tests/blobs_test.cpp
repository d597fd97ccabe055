/*
 * Checks how files of a collection are read by lines, pulled into a folder and fetched from the
 * team service, and how index files are packed and unpacked. Most tests build a collection from
 * small source files, which also fills the local blob cache, and then call the function under test
 * on the same library. Others put a manifest straight into the store, so that they can use paths a
 * real folder would not give or blobs the cache does not have. Failures are compared by their
 * exact message, with what must not be left on disk checked next to them.
 */
#include "blobs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build.hpp"
#include "chunk.hpp"
#include "fake_team_service.hpp"
#include "fixture.hpp"
#include "manifest.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using tr_library::FileEntry;
using tr_library::Manifest;
using tr_library_test::lexical;
using tr_library_test::LibraryDir;
using tr_library_test::put;
using tr_test::message_of;

// Line i holds "l" and its own number, so numbered(2) is "l1\nl2\n" and the text of a window shows
// which lines it covers.
std::string numbered(int n, std::string_view end = "\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + std::string(end);
  return s;
}

// A collection made from files, with their blobs cached.
void collection(LibraryDir& d, const std::string& id, const std::map<std::string, std::string>& files) {
  // Each id gets its own source folder, so several collections can live in one library folder
  // without mixing their files.
  fs::path src = d / ("src-" + id);
  for (const auto& [p, text] : files) put(src / p, text);
  tr_library::build::add(d.lib, src.string(), {.id = id, .embedder = &lexical()});
}

// Sorted because a directory iterator promises no order. Everything but folders is listed, so a
// leftover temporary file would show up in the result.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReadTest, WindowsOfLines) {
  LibraryDir d;
  collection(d, "c",
             {{"empty.md", ""}, {"five.md", numbered(5)}, {"long.md", numbered(3000)}, {"crlf.md", "a\r\nb\r\nc"}});
  struct Case {
    std::string path;
    std::optional<std::uint64_t> start, end;
    std::uint64_t want_start, want_end, total;
    std::string first, last;
  };
  for (const auto& c : std::vector<Case>{{"empty.md", {}, {}, 1, 1, 0, "", ""},
                                         {"five.md", 10, {}, 10, 5, 5, "", ""},
                                         {"five.md", 0, 2, 1, 2, 5, "l1", "l2"},
                                         {"five.md", 3, 2, 3, 2, 5, "", ""},
                                         {"long.md", {}, {}, 1, 2000, 3000, "l1", "l2000"},
                                         {"long.md", 2500, {}, 2500, 3000, 3000, "l2500", "l3000"},
                                         {"long.md", 10, 5000, 10, 2009, 3000, "l10", "l2009"},
                                         {"crlf.md", {}, {}, 1, 3, 3, "a", "c"}}) {
    auto r = tr_library::blobs::read(d.lib, "c", c.path, c.start, c.end);
    EXPECT_EQ(r.start_line, c.want_start) << c.path;
    EXPECT_EQ(r.end_line, c.want_end) << c.path;
    EXPECT_EQ(r.total_lines, c.total) << c.path;
    EXPECT_EQ(r.text.substr(0, r.text.find('\n')), c.first) << c.path;
    // Takes what follows the last newline, or the whole text if there is none. This works because
    // a window's text has no newline after its last line.
    EXPECT_EQ(r.text.substr(r.text.rfind('\n') == std::string::npos ? 0 : r.text.rfind('\n') + 1), c.last) << c.path;
    EXPECT_EQ(r.text.find('\r'), std::string::npos);
  }
  // Two lines before the start is an error, where one line before was still an empty window in the
  // table above.
  EXPECT_EQ(message_of([&] { tr_library::blobs::read(d.lib, "c", "five.md", 4, 2); }),
            "`end_line` is before `start_line`");
  EXPECT_EQ(message_of([&] { tr_library::blobs::read(d.lib, "c", "nope.md", {}, {}); }), "no file nope.md in c");
}

TEST(ReadTest, BinaryFilesAreRefused) {
  LibraryDir d;
  // The zero byte goes to index 8191 in one file and 8192 in the other, the two sides of the
  // boundary. Only the first 8192 bytes are searched for one, so the first file is binary and the
  // second is text.
  std::string at_8191(8191, 'a'), at_8192(8192, 'a');
  at_8191 += '\0';
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end.
  at_8192 += std::string("\0x", 2);
  collection(d, "c", {{"a.bin", at_8191}, {"b.txt", at_8192}, {"c.txt", "caf\xe9"}});
  EXPECT_EQ(message_of([&] { tr_library::blobs::read(d.lib, "c", "a.bin", {}, {}); }),
            "a.bin is binary (8192 bytes); use pull to save it");
  EXPECT_EQ(tr_library::blobs::read(d.lib, "c", "b.txt", {}, {}).total_lines, 1u);
  // This file has no zero byte; its last byte alone is not valid UTF-8, which is enough to make it
  // binary.
  EXPECT_EQ(message_of([&] { tr_library::blobs::read(d.lib, "c", "c.txt", {}, {}); }),
            "c.txt is binary (4 bytes); use pull to save it");
}

TEST(PullTest, WritesChangedFilesOnlyAndKeepsToTheFilter) {
  LibraryDir d;
  collection(d, "c", {{"a/b/x.md", "1"}, {"a/b/y/z.md", "2"}, {"a/bc.md", "3"}, {"top.md", "4"}});
  fs::path out = d / "out";
  // The filter names a folder and not a prefix of the text: "a/b" takes "a/b/x.md" but not
  // "a/bc.md". Slashes at its end make no difference.
  for (std::string filter : {"a/b", "a/b/", "a/b//"}) {
    // Starts from nothing each time; otherwise the second filter would find its files unchanged
    // and write none.
    fs::remove_all(out);
    auto r = tr_library::blobs::pull(d.lib, "c", out.string(), filter);
    EXPECT_EQ(r.written, 2u) << filter;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"a/b/x.md", "a/b/y/z.md"})) << filter;
  }
  // The two files of the last filter are still there, so the full pull writes the other two only.
  // The bytes downloaded are 0 because the contents come from the local cache.
  auto all = tr_library::blobs::pull(d.lib, "c", out.string(), std::nullopt);
  EXPECT_EQ(all.written, 2u);
  EXPECT_EQ(all.unchanged, 2u);
  EXPECT_EQ(all.bytes_downloaded, 0u);
  EXPECT_EQ(all.dest, out.string());
  auto again = tr_library::blobs::pull(d.lib, "c", out.string(), std::nullopt);
  EXPECT_EQ(again.written, 0u);
  EXPECT_EQ(again.unchanged, 4u);
  // Changes one target, so that the next pull has to notice the different content and rewrite this
  // file alone.
  tr_test::write_file(out / "top.md", "changed");
  auto fixed = tr_library::blobs::pull(d.lib, "c", out.string(), std::nullopt);
  EXPECT_EQ(fixed.written, 1u);
  EXPECT_EQ(fixed.bytes_downloaded, 0u);
  EXPECT_EQ(tr_test::read_file(out / "top.md"), "4");
  EXPECT_EQ(names_in(out).size(), 4u);  // no temporary file is left
  tr_library::build::remove(d.lib, "c");
  EXPECT_EQ(message_of([&] { tr_library::blobs::pull(d.lib, "c", out.string(), std::nullopt); }), "no collection c");
}

TEST(PullTest, RefusesLinksAndUnsafeManifests) {
  LibraryDir d;
  collection(d, "c", {{"a/x.md", "1"}, {"b.md", "2"}});
  fs::path out = d / "out";
  fs::path outside = d / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  // A folder of the collection is a link in the target. The pull must stop there, and the folder
  // that the link names must stay empty.
  fs::create_symlink(outside, out / "a");
  EXPECT_EQ(message_of([&] { tr_library::blobs::pull(d.lib, "c", out.string(), std::nullopt); }), "unsafe path a/x.md");
  EXPECT_TRUE(fs::is_empty(outside));
  // With the folder link gone, the next pull gets past "a/x.md" and meets the link at "b.md".
  fs::remove(out / "a");
  // The link names a file that does not exist yet, so a write that followed it would create the
  // file, and the check below would see that.
  fs::create_symlink(outside / "b.md", out / "b.md");
  EXPECT_EQ(message_of([&] { tr_library::blobs::pull(d.lib, "c", out.string(), std::nullopt); }), "unsafe path b.md");
  EXPECT_FALSE(fs::exists(outside / "b.md"));

  // Manifests from elsewhere can name anything: none of these is written.
  std::string sha = tr_library::sha256_hex("1");
  // A step to the parent, a ".git" folder at the top, one deeper down in other letter case, and a
  // control character.
  for (std::string bad : {"../escape.md", ".git/hooks/post-checkout", "x/.GIT/config", "ctl\x01.md"}) {
    Manifest m{.collection = "evil",
               .title = "e",
               .author = "x",
               .created_at = "t",
               .model = "m",
               .files = {FileEntry{bad, sha, 1, false}}};
    // The store takes the manifest as it is; the refusal asserted below comes from the pull.
    d.lib.store.put_collection(m, std::nullopt, false, std::nullopt);
    fs::path dest = d / "evil-out";
    EXPECT_EQ(message_of([&] { tr_library::blobs::pull(d.lib, "evil", dest.string(), std::nullopt); }),
              "unsafe path " + bad);
    // The path is refused before the destination folder is made.
    EXPECT_FALSE(fs::exists(dest));
  }
  Manifest twice{.collection = "twice",
                 .title = "e",
                 .author = "x",
                 .created_at = "t",
                 .model = "m",
                 .files = {FileEntry{"a.md", sha, 1, false}, FileEntry{"a.md", sha, 1, false}}};
  // Two entries with one path would write the same target twice, so the manifest does not validate
  // even though their contents agree.
  EXPECT_EQ(message_of([&] { twice.validate(); }), "duplicate path a.md");
}

TEST(PullTest, AFolderSwappedForALinkMeanwhileSendsNothingOutside) {
  LibraryDir d;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 64; ++i) files[fmt::format("d/f{}.md", i)] = fmt::format("file {}", i);
  collection(d, "c", files);
  const fs::path out = d / "out";
  const fs::path outside = d / "outside";
  fs::create_directories(out / "d");
  fs::create_directories(outside);
  // The link that trades places with the real folder "d" while the pulls run. Whatever is written
  // through it lands in `outside`.
  fs::create_symlink(outside, out / "swap");
  // The folder itself stays reachable whatever name it has at the moment.
  const tr_core::UniqueFd real(::open((out / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(real.get(), 0);
  std::atomic<bool> stop{false};
  // The exchange swaps both names in one step, so "d" exists at every moment, either as the folder
  // or as the link. A pull can therefore meet the link between any two of its own steps.
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, (out / "d").c_str(), AT_FDCWD, (out / "swap").c_str(), RENAME_EXCHANGE);
  });
  std::size_t written = 0;  // pulled copies found in the folder, so that the pulls did write
  for (int round = 0; round < 200; ++round) {
    // Stale copies, so that each pull writes every file again.
    for (const auto& [path, text] : files) {
      const std::string name = fs::path(path).filename().string();
      // Opened relative to the descriptor, so the emptied copy lands in the real folder whichever
      // name it has now. The truncated file differs from its blob, which forces the pull to write.
      const int fd = ::openat(real.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    // Both outcomes are right: the pull may finish, or it may notice the link and refuse. Any
    // other message fails the test.
    try {
      tr_library::blobs::pull(d.lib, "c", out.string(), std::nullopt);
    } catch (const tr_core::Error& e) {
      // The compared prefix "unsafe path d/" is 14 characters long; which file was reached first
      // depends on timing.
      EXPECT_EQ(e.message().substr(0, 14), "unsafe path d/");
    }
    for (const auto& [path, text] : files) {
      // The entry under /proc/self/fd leads to the open folder itself, so the copy is read from
      // there and not through the changing name.
      const fs::path copy = fs::path("/proc/self/fd") / std::to_string(real.get()) / fs::path(path).filename();
      if (tr_test::read_file(copy) == text) ++written;
    }
  }
  stop = true;
  // The thread has to end before the folders are inspected, and before the variables it refers to
  // go out of scope.
  swapper.join();
  EXPECT_EQ(names_in(outside), std::vector<std::string>{});
  // Without this the test would also pass if every pull had been refused and none had written
  // anything.
  EXPECT_GT(written, 0U);
}

TEST(PullTest, ANameAsLongAsTheSystemAllowsIsPulled) {
  LibraryDir d;
  // The name is 250 + 3 = 253 bytes, and Linux allows 255 in one component. A temporary name made
  // by adding more than two bytes to it would be too long to create.
  const std::string name = std::string(250, 'n') + ".md";
  collection(d, "c", {{name, "long"}, {"sub/" + name, "longer"}});
  const fs::path out = d / "out";
  EXPECT_EQ(tr_library::blobs::pull(d.lib, "c", out.string(), std::nullopt).written, 2U);
  EXPECT_EQ(tr_test::read_file(out / name), "long");
  EXPECT_EQ(tr_test::read_file(out / "sub" / name), "longer");
  // Only the two targets are there, so no temporary file stayed behind under another name.
  EXPECT_EQ(names_in(out).size(), 2U);
}

TEST(PullTest, APipeInPlaceOfATargetIsReplacedUnread) {
  LibraryDir d;
  collection(d, "c", {{"pipe.md", "1"}, {"same.md", "3"}});
  const fs::path out = d / "out";
  fs::create_directories(out);
  // Opening a pipe for reading waits for a writer, and there is none here. A pull that opened the
  // target to compare its content would hang.
  ASSERT_EQ(::mkfifo((out / "pipe.md").c_str(), 0600), 0);
  // An ordinary file with the right content beside the pipe, to show that regular targets are
  // still compared and left alone.
  tr_test::write_file(out / "same.md", "3");
  const auto r = tr_library::blobs::pull(d.lib, "c", out.string(), std::nullopt);
  EXPECT_EQ(r.written, 1U);
  EXPECT_EQ(r.unchanged, 1U);
  // Looks at the entry itself, so the pipe must really have been replaced by a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "pipe.md")));
  EXPECT_EQ(tr_test::read_file(out / "pipe.md"), "1");
}

struct ServiceTest : ::testing::Test {
  // Declared before the library folder, whose settings need the address of the running service.
  tr_test::FakeTeamService service{{{"tok-alice", {"blue", "alice"}}}};
  LibraryDir d{{{"TR_TEAM_ID", "blue"}, {"TR_MEMORY_WORKER_URL", service.url()}, {"TR_MEMORY_TOKEN", "tok-alice"}}};
  std::string key(const std::string& sha) { return "team/blue/library/blobs/" + sha; }
};

TEST_F(ServiceTest, BlobsComeFromTheServiceVerified) {
  std::string good = "downloaded bytes";
  std::string sha = tr_library::sha256_hex(good);
  service.put(key(sha), good);
  EXPECT_EQ(tr_library::blobs::blob(d.lib, sha, good.size()), good);
  // A verified download is kept in the cache, so the next request can be answered locally.
  EXPECT_EQ(d.lib.cached_blob(sha), good);
  // Still 64 characters, but with capital letters in front. The hash is refused for its form,
  // before any content could be compared.
  EXPECT_EQ(message_of([&] { tr_library::blobs::blob(d.lib, "ABC" + sha.substr(3)); }), "bad hash");

  std::string other = "other bytes";
  std::string other_sha = tr_library::sha256_hex(other);
  // As long as the real content, 11 bytes, so only the hash can tell them apart.
  service.put(key(other_sha), "tampered!!!");
  EXPECT_EQ(message_of([&] { tr_library::blobs::blob(d.lib, other_sha); }),
            "downloaded file does not match its hash; not using it");
  service.put(key(other_sha), std::string(5000, 'x'));
  // With the expected size given, the message is about the 5000 bytes against 11 and not about the
  // hash.
  EXPECT_EQ(message_of([&] { tr_library::blobs::blob(d.lib, other_sha, other.size()); }),
            "downloaded file is 5000 bytes, not the 11 its collection names; not using it");
  // Neither of the two refused downloads may end up in the cache.
  EXPECT_FALSE(d.lib.cached_blob(other_sha));
}

TEST_F(ServiceTest, PullCountsDownloadedBytes) {
  std::string text = "from the team";
  std::string sha = tr_library::sha256_hex(text);
  service.put(key(sha), text);
  Manifest m{.collection = "c",
             .title = "c",
             .author = "bob",
             .created_at = "t",
             .model = "m",
             .files = {FileEntry{"docs/a.md", sha, text.size(), false}}};
  // Only the manifest is put in the store, so the blob is not cached and the pull has to download
  // it. That is why the byte count equals the length of the text, where pulls of local collections
  // count 0.
  d.lib.store.put_collection(m, std::nullopt, false, std::nullopt);
  auto r = tr_library::blobs::pull(d.lib, "c", (d / "out").string(), std::nullopt);
  EXPECT_EQ(r.written, 1u);
  EXPECT_EQ(r.bytes_downloaded, text.size());
  EXPECT_EQ(tr_test::read_file(d / "out" / "docs" / "a.md"), text);
}

TEST(BlobTest, NoServiceWithoutTeam) {
  LibraryDir d;
  // The hash has a valid form but no cached blob, so the call goes on to the service and fails on
  // the first missing setting.
  EXPECT_EQ(message_of([&] { tr_library::blobs::blob(d.lib, std::string(64, 'a')); }), "TR_TEAM_ID is not set");
}

TEST(CacheTest, CacheBlobVerifiesAndRepairs) {
  LibraryDir d;
  std::string sha = tr_library::sha256_hex("abc");
  // The content is hashed before anything is written, so not even the blob's folder exists after
  // the refusal.
  EXPECT_EQ(message_of([&] { d.lib.cache_blob(sha, "abd"); }), "content does not match its hash");
  EXPECT_FALSE(fs::exists(d.lib.blob_path(sha).parent_path()));
  // Blobs are spread over folders named after the first two characters of their hash, here "ba".
  EXPECT_EQ(d.lib.blob_path(sha), d / "lib" / "blobs" / "ba" / sha);
  d.lib.cache_blob(sha, "abc");
  EXPECT_EQ(d.lib.cached_blob(sha), "abc");
  // Damages the cached file. The cache then reports no blob instead of the wrong bytes, and
  // caching the content again replaces the damaged file.
  tr_test::write_file(d.lib.blob_path(sha), "ab");
  EXPECT_FALSE(d.lib.cached_blob(sha));
  d.lib.cache_blob(sha, "abc");
  EXPECT_EQ(d.lib.cached_blob(sha), "abc");
  EXPECT_EQ(names_in(d / "lib" / "blobs"), std::vector<std::string>{"ba/" + sha});
}

TEST(CacheTest, LibraryHomeIsTheOneTheEntryResolvedWhateverTheEnvironmentSays) {
  tr_test::TempDir dir;
  // Both variables point to other folders, and neither may change the result: the library is in
  // the given home, or where `library_dir` says.
  tr_test::EnvGuard a("TR_LIBRARY_HOME", (dir / "new").string()), b("EG_LIBRARY_HOME", (dir / "old").string());
  auto home = tr_core::Home::at(dir.path());
  EXPECT_EQ(tr_library::library_home(home), dir / "library");
  home.library_dir = dir / "given";
  EXPECT_EQ(tr_library::library_home(home), dir / "given");
  EXPECT_EQ(tr_library::Library::open(home).home, dir / "given");
}

}  // namespace

namespace {

std::string gzip_of(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the whole result, so one call with Z_FINISH must reach the end of
  // the stream. What was not used is cut off afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Builds one JSON line of an index. The doubled braces print as single ones, and `s` goes in
// without quotes so that it is a number.
std::string index_line(std::string_view q, std::string_view s = "0.5") {
  return fmt::format(R"({{"n":0,"start":1,"end":2,"text":"hi","q":"{}","s":{}}})", q, s);
}

TEST(IndexFile, ChunksRoundTripBehindAFixedHeader) {
  using tr_library::store::Embedded;
  // The length is given because the literal contains zero bytes. With a fixed header, the same
  // chunks can give the same file each time.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const std::string empty = tr_library::blobs::encode_index({});
  EXPECT_EQ(empty.substr(0, 10), header);
  EXPECT_TRUE(tr_library::blobs::decode_index(empty).empty());

  std::vector<float> v(384, 0.0F);
  // The vector (3, -4) has length 5 and comes back with length 1, as 0.6 and -0.8. The tolerance
  // allows for the rounding to one byte per element.
  v[0] = 3.0F;
  v[1] = -4.0F;
  const std::vector<Embedded> chunks = {{{0, 1, 40, "first"}, v},
                                        {{1, 35, 50, "second"}, std::vector<float>(384, 0.0F)}};
  const std::string file = tr_library::blobs::encode_index(chunks);
  EXPECT_EQ(file.substr(0, 10), header);
  const auto back = tr_library::blobs::decode_index(file);
  ASSERT_EQ(back.size(), 2U);
  EXPECT_EQ(back[0].chunk, chunks[0].chunk);
  EXPECT_EQ(back[1].chunk, chunks[1].chunk);
  EXPECT_NEAR(back[0].embedding[0], 0.6F, 0.01F);
  EXPECT_NEAR(back[0].embedding[1], -0.8F, 0.01F);
  // A vector of zeros has no length to divide by and must come back as zeros.
  EXPECT_EQ(back[1].embedding, std::vector<float>(384, 0.0F));
}

TEST(IndexFile, AFileThatDoesNotReadFailsWhole) {
  // Base64 turns 4 characters into 3 bytes: 512 characters are 384 bytes, one for each dimension.
  // The next string has 508 for 381 bytes, and its last group adds 2, which makes 383.
  const std::string q384 = std::string(512, 'A');
  const std::string q383 = std::string(508, 'A') + "AAA=";
  const std::string good = index_line(q384);
  std::string damaged_checksum = gzip_of(good);
  // A gzip file ends with a 4-byte checksum and a 4-byte length, so the eighth byte from the end
  // is in the checksum. One flipped bit there leaves the compressed data intact.
  damaged_checksum[damaged_checksum.size() - 8] = static_cast<char>(damaged_checksum[damaged_checksum.size() - 8] ^ 1);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Each case breaks a different step, from the gzip header to the number of dimensions. Cutting
  // at 20 bytes leaves the 10-byte header whole and stops inside the data. In the "bad q" case a
  // good line comes first, and the file still fails as a whole. There 511 characters are not a
  // multiple of four.
  const std::vector<Case> cases = {
      {"not gzip", "plain text", "invalid gzip header"},
      {"a wrong checksum", damaged_checksum, "corrupt gzip stream does not have a matching checksum"},
      {"cut short", gzip_of(good + "\n").substr(0, 20), "incomplete deflate stream"},
      {"not UTF-8", gzip_of("\xff\n"), "stream did not contain valid UTF-8"},
      {"a bad q", gzip_of(good + "\n" + index_line(std::string(511, 'A')) + "\n"), "bad embedding"},
      {"383 dimensions", gzip_of(index_line(q383)), "index has 383-dim embeddings, expected 384"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(message_of([&] { tr_library::blobs::decode_index(k.bytes); }), k.error);
  }
  // The parser adds its own words around this, so only the part about the field is compared. The
  // missing field is reported although `q` is not valid either.
  EXPECT_THAT(
      message_of([&] { tr_library::blobs::decode_index(gzip_of(R"({"n":0,"start":1,"end":2,"text":"","q":"A"})")); }),
      testing::HasSubstr("missing field `s`"));
  // CR LF endings, blank lines and white space around a line are accepted.
  EXPECT_EQ(tr_library::blobs::decode_index(gzip_of("\r\n  " + good + "  \r\n\n \n" + good)).size(), 2U);
}

TEST(IndexFile, AFileReadAndWrittenAgainIsTheSameBytes) {
  using tr_library::store::Embedded;
  // Texts of every kind come back byte for byte; an embedding that reads back exactly (one
  // element of magnitude 1) gives the same file again.
  std::vector<float> one(384, 0.0F);
  // A single element of magnitude 1 already has length 1 and falls on the end of the byte range,
  // so neither scaling nor rounding changes it.
  one[7] = -1.0F;
  // Covers what JSON has to escape, such as quotes, a backslash and control characters, along with
  // UTF-8 sequences of two and four bytes.
  const std::string text = "caf\u00e9 \"quoted\" \\ back\n\ttab \x01 \xf0\x9f\x90\x8d";
  const std::string file =
      tr_library::blobs::encode_index({{{0, 1, 40, text}, one}, {{1, 35, 74, ""}, std::vector<float>(384, 0.0F)}});
  const auto back = tr_library::blobs::decode_index(file);
  ASSERT_EQ(back.size(), 2U);
  EXPECT_EQ(back[0].chunk.text, text);
  EXPECT_EQ(back[0].embedding, one);
  EXPECT_EQ(tr_library::blobs::encode_index(back), file);

  // 1.0, -0.5 and 0.25 at the scale 1/127: 127, -64 (a half away from zero) and 32; any other
  // embedding keeps its quantised bytes when read and written again.
  std::vector<float> v(384, 0.0F);
  v[0] = 1.0F;
  v[1] = -0.5F;
  v[2] = 0.25F;
  const auto [q, s] = tr_library::chunk::quantize(v);
  EXPECT_EQ(s, 1.0F / 127.0F);
  // Four base64 characters hold three bytes, so this prefix covers exactly the three elements set
  // above.
  EXPECT_EQ(q.substr(0, 4), "f8Ag");
  // This vector is longer than 1, so its values come back smaller. Only the bytes are compared,
  // since they depend on the ratio to the largest element and not on the scale.
  const auto again = tr_library::blobs::decode_index(tr_library::blobs::encode_index({{{0, 1, 1, "v"}, v}}));
  EXPECT_EQ(tr_library::chunk::quantize(again.at(0).embedding).first, q);
  EXPECT_EQ(tr_library::blobs::index_key("team/T/library/", std::string(64, 'a')),
            "team/T/library/index/" + std::string(64, 'a') + ".minilm-l6.idx.gz");
}

TEST(IndexFile, TextIsReadUpTo32MiBAndAChunkUpTo2000Bytes) {
  // Lines of exactly 1024 bytes: 32768 of them fill the limit, and the broken one after is never read.
  std::string line =
      fmt::format(R"({{"n":0,"start":1,"end":2,"text":"{}","q":"{}","s":0.5}})", "", std::string(512, 'A'));
  // Pads the text field, just before its closing quote, until the line has 1023 bytes. The newline
  // makes it 1024, and 32768 such lines are exactly 32 MiB.
  line.insert(line.find(R"(","q")"), std::string(1023 - line.size(), 'x'));
  ASSERT_EQ(line.size(), 1023U);
  std::string text;
  for (int i = 0; i < 32768; ++i) text += line + "\n";
  EXPECT_EQ(tr_library::blobs::decode_index(gzip_of(text + "not json\n")).size(), 32768U);
  // A line that the limit cuts fails the file.
  EXPECT_THAT(
      message_of([&] { tr_library::blobs::decode_index(gzip_of(text.substr(0, text.size() - 100) + line + "\n")); }),
      testing::HasSubstr("at line 1 column"));
  // One byte more than a chunk may have, in an otherwise valid line, so the size is the only
  // reason to fail.
  const std::string long_text = fmt::format(R"({{"n":0,"start":1,"end":2,"text":"{}","q":"{}","s":0.5}})",
                                            std::string(2001, 'y'), std::string(512, 'A'));
  EXPECT_EQ(message_of([&] { tr_library::blobs::decode_index(gzip_of(long_text)); }),
            "index has a chunk of 2001 bytes, more than 2000");
}

}  // namespace
