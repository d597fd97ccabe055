// Importing files and folders into a session's folder and uploading base64 content, on a
// real disk: the on-conflict names, copies that skip links, strict decoding, and paths
// that must stay inside the folder.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/workspace/workspace.hpp"
#include "tr_test.hpp"

namespace import_test {
namespace {

namespace fs = std::filesystem;
namespace ws = tr_session::workspace;
using Json = nlohmann::json;

// The stream does not create folders, so the parents are made first. Opening it also empties an
// existing file, so a test can overwrite an earlier text.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that can't be opened reads as "", the same as an empty one; tests that must tell the two
// apart also call fs::exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives "" when f returns normally, so comparing with "" asserts success. An exception of another
// type passes through and fails the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.message();
  }
  return "";
}

// Every entry under the folder, relative, links not followed.
std::set<std::string> tree(const fs::path& dir) {
  // Directory iteration has no fixed order, so the names go into a set that can be compared as a
  // whole.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(dir).string());
  return out;
}

// A session folder and, beside it, a folder of things to bring in.
struct Folder {
  // The members below are initialised in this order, each from one above it, so the order must
  // stay.
  tr_test::TempDir dir;
  // Resolved first, so that a link in the temporary folder's own path can't make returned paths
  // differ from the ones the tests build from root.
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "work";
  fs::path away = base / "away";
  Folder() {
    put(root / "a.txt", "alpha");
    put(away / "report.pdf", "new report");
    put(away / "docs" / "guide.md", "guide");
    put(away / "docs" / "deep" / "note.txt", "note");
    put(away / "secret.txt", "secret");
  }
  // The parameter dir is the destination relative to root and hides the member of that name.
  std::vector<ws::Uploaded> import(std::string_view dir, const std::vector<std::string>& sources,
                                   std::string_view policy = "ask") const {
    return ws::import(root, dir, sources, policy);
  }
};

// Runs `f` with writes limited to `bytes` per file, which stops a write even for root.
template <class F>
void with_file_size_limit(rlim_t bytes, F&& f) {
  struct rlimit old {};
  // A failed ASSERT returns from this function at once, so f is then not run at all.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write call fails with an error instead, and that is what the tests want to see.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Just the soft limit is lowered. A process without privileges can't raise a hard limit again,
  // so the old state could not be restored.
  small.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The restoring lines below are plain statements and would be skipped by an exception, so f must
  // not throw. The callers wrap their work in message_of for this reason.
  f();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
}

// Looks for ".tr-" anywhere in the relative path, so an entry inside a folder with such a name is
// reported too.
void expect_no_temporaries(const fs::path& dir) {
  for (const auto& name : tree(dir)) EXPECT_EQ(name.find(".tr-"), std::string::npos) << name;
}

TEST(WorkspaceImportTest, ConflictsAreSettledByThePolicy) {
  struct Case {
    std::vector<std::string> there;  // files already in the folder; a trailing "/" makes a folder
    std::string target;
    std::string policy;
    std::optional<std::string> chosen;  // nothing: a conflict
    std::string error;
  };
  // Any policy other than the exact words "replace" and "keep_both" acts as "ask", "Replace"
  // included. For keep_both the number starts at 2, goes before the last extension and skips names
  // taken by files or folders alike: with "report.pdf" and "report 2.pdf" there, the result is
  // "report 3.pdf". The leading dot of ".env" starts no extension, so its number goes at the end.
  const std::vector<Case> cases = {
      {{}, "report.pdf", "ask", "report.pdf", ""},
      {{"report.pdf"}, "report.pdf", "ask", std::nullopt, ""},
      {{"report.pdf"}, "report.pdf", "anything", std::nullopt, ""},
      {{"report.pdf"}, "report.pdf", "Replace", std::nullopt, ""},
      {{"report.pdf"}, "report.pdf", "replace", "report.pdf", ""},
      {{"report.pdf/"}, "report.pdf", "replace", std::nullopt, "a folder named report.pdf is there"},
      {{"report.pdf", "report 2.pdf"}, "report.pdf", "keep_both", "report 3.pdf", ""},
      {{"archive.tar.gz"}, "archive.tar.gz", "keep_both", "archive.tar 2.gz", ""},
      {{".env"}, ".env", "keep_both", ".env 2", ""},
      {{"notes", "notes 2/"}, "notes", "keep_both", "notes 3", ""},
      {{"docs/"}, "docs", "keep_both", "docs 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.policy);
    // A new folder for each row, so names left by one case can't cause a conflict in the next.
    tr_test::TempDir dir;
    for (const auto& name : c.there) {
      if (name.back() == '/')
        fs::create_directories(dir / name);
      else
        put(dir / name, "old");
    }
    // Stays empty if resolve_conflict throws, so the row with an error also expects no chosen
    // path.
    std::optional<fs::path> chosen;
    EXPECT_EQ(message_of([&] { chosen = ws::resolve_conflict(dir / c.target, c.policy); }), c.error);
    if (c.chosen)
      EXPECT_EQ(chosen, dir / *c.chosen);
    else
      EXPECT_EQ(chosen, std::nullopt);
  }
}

// A check that follows links would find nothing at "report.pdf", since its target doesn't exist.
// The entry itself still occupies the name, so it counts as a conflict and keep_both moves on to
// 2.
TEST(WorkspaceImportTest, ABrokenLinkTakesItsName) {
  tr_test::TempDir dir;
  fs::create_symlink(dir / "missing", dir / "report.pdf");
  EXPECT_EQ(ws::resolve_conflict(dir / "report.pdf", "ask"), std::nullopt);
  EXPECT_EQ(ws::resolve_conflict(dir / "report.pdf", "keep_both"), dir / "report 2.pdf");
}

// The three policies run one after another on the same folder, and the later steps rely on the
// files left by the earlier ones.
TEST(WorkspaceImportTest, ImportingAFileFollowsThePolicy) {
  Folder f;
  put(f.root / "report.pdf", "old report");
  put(f.root / "report 2.pdf", "second");
  const auto source = (f.away / "report.pdf").string();

  // A conflict is a result and not an error: one entry comes back, without a path and with the
  // flag set, and the file there keeps its content.
  auto done = f.import("", {source}, "ask");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].path, std::nullopt);
  EXPECT_TRUE(done[0].conflict);
  EXPECT_EQ(read(f.root / "report.pdf"), "old report");

  // Both "report.pdf" and "report 2.pdf" are taken, so the copy gets 3.
  done = f.import("", {source}, "keep_both");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].path, (f.root / "report 3.pdf").string());
  EXPECT_FALSE(done[0].conflict);
  EXPECT_EQ(read(f.root / "report 3.pdf"), "new report");
  EXPECT_EQ(read(f.root / "report 2.pdf"), "second");

  // A blank destination means the session folder itself, like the empty one above.
  done = f.import(" ", {source}, "replace");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].path, (f.root / "report.pdf").string());
  EXPECT_EQ(read(f.root / "report.pdf"), "new report");

  // Replacing covers files but not folders: even an empty folder of that name is refused and left
  // as it was.
  fs::create_directories(f.root / "sub" / "report.pdf");
  EXPECT_EQ(message_of([&] { f.import("sub", {source}, "replace"); }), "a folder named report.pdf is there");
  EXPECT_TRUE(fs::is_empty(f.root / "sub" / "report.pdf"));
  expect_no_temporaries(f.root);
}

TEST(WorkspaceImportTest, AFolderIsCopiedWithoutItsLinks) {
  Folder f;
  // A mode that a newly created file would not get by default, so the check at the end shows that
  // the mode was copied.
  fs::permissions(f.away / "docs" / "guide.md", fs::perms::owner_all);
  // Three kinds of link: to a file outside the copied folder, to a folder that contains the copied
  // one and would lead round in a circle if followed, and a relative one whose target is itself
  // copied. None of them may appear in the copy, not even as a link.
  fs::create_symlink(f.away / "secret.txt", f.away / "docs" / "to-secret");
  fs::create_directory_symlink(f.away, f.away / "docs" / "deep" / "to-away");
  fs::create_symlink("guide.md", f.away / "docs" / "relative");

  // Neither "new" nor "new/place" exists yet; the import has to make both.
  const auto done = f.import("new/place", {(f.away / "docs").string()});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].path, (f.root / "new" / "place" / "docs").string());
  const auto copy = f.root / "new" / "place" / "docs";
  EXPECT_EQ(tree(copy), (std::set<std::string>{"guide.md", "deep", "deep/note.txt"}));
  EXPECT_EQ(read(copy / "deep" / "note.txt"), "note");
  EXPECT_EQ(fs::status(copy / "guide.md").permissions(), fs::perms::owner_all);
}

// A named pipe has no content to copy: it is passed over inside a folder and refused as a
// source, and neither waits for a writer.
TEST(WorkspaceImportTest, NamedPipesAreNotWaitedOn) {
  Folder f;
  // Opening a pipe for reading normally blocks until a writer opens it, so an import that tried to
  // would hang this test instead of failing an assertion.
  ASSERT_EQ(::mkfifo((f.away / "docs" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(f.import("", {(f.away / "docs").string()}).size(), 1u);
  EXPECT_EQ(tree(f.root / "docs"), (std::set<std::string>{"guide.md", "deep", "deep/note.txt"}));
  // Named directly, the pipe is an error that carries its full path, while inside the folder above
  // it was left out without a word.
  EXPECT_EQ(message_of([&] { f.import("", {(f.away / "docs" / "pipe").string()}); }),
            "can't copy " + (f.away / "docs" / "pipe").string());
  EXPECT_FALSE(fs::exists(f.root / "pipe"));
}

TEST(WorkspaceImportTest, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  Folder f;
  put(f.away / "victim.txt", "untouched");
  // The link points at a file outside the session folder. Opening the target for writing would
  // follow it and overwrite victim.txt, so the import has to put a new entry in place of the link.
  fs::create_symlink(f.away / "victim.txt", f.root / "report.pdf");
  const auto done = f.import("", {(f.away / "report.pdf").string()}, "replace");
  ASSERT_EQ(done.size(), 1u);
  // is_symlink looks at the entry itself, so it tells a new file from a link that still leads to
  // one.
  EXPECT_FALSE(fs::is_symlink(f.root / "report.pdf"));
  EXPECT_EQ(read(f.root / "report.pdf"), "new report");
  EXPECT_EQ(read(f.away / "victim.txt"), "untouched");
}

TEST(WorkspaceImportTest, AFolderCannotBeCopiedIntoItself) {
  Folder f;
  put(f.root / "docs" / "old" / "x.txt", "x");
  // The source is, in turn, the parent of the destination, the destination itself, the session
  // folder, and a folder two levels above the destination. In each case the copy would land within
  // the tree being read and could meet its own output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docs/old", (f.root / "docs").string()},
      {"docs", (f.root / "docs").string()},
      {"", f.root.string()},
      {"docs", f.base.string()},
  };
  for (const auto& [dest, source] : cases) {
    SCOPED_TRACE(std::string(dest).append(" <- ").append(source));
    // With keep_both a name already in use can't be what stops the import, so the error must come
    // from the check on the two paths.
    EXPECT_EQ(message_of([&] { f.import(dest, {source}, "keep_both"); }), "a folder can't be copied into itself");
  }
  // The refusal has to come before any folder is made at the destination.
  EXPECT_EQ(tree(f.root / "docs"), (std::set<std::string>{"old", "old/x.txt"}));
}

TEST(WorkspaceImportTest, AMissingSourceStopsTheImportAfterWhatWasCopied) {
  // The sources are handled in the order given: the first is copied, the missing second one
  // throws, and the third is not reached. What was copied before the error stays.
  Folder f;
  const auto missing = (f.away / "gone.txt").string();
  std::vector<std::string> causes;
  std::string message;
  // Caught here and not through message_of, because the causes are checked as well as the message.
  try {
    f.import("", {(f.away / "report.pdf").string(), missing, (f.away / "secret.txt").string()});
  } catch (const tr_core::Error& e) {
    message = e.message();
    causes = e.causes();
  }
  EXPECT_EQ(message, missing + " isn't there");
  EXPECT_FALSE(causes.empty());
  EXPECT_EQ(read(f.root / "report.pdf"), "new report");
  EXPECT_FALSE(fs::exists(f.root / "secret.txt"));
}

TEST(WorkspaceImportTest, ASourceWithoutANameOfItsOwnIsSkipped) {
  Folder f;
  // Taken over the base and not just root, since a copy made from ".." or "/" could land outside
  // the session folder.
  const auto before = tree(f.base);
  const auto away = f.away.string();
  // The root, "." and ".." name no entry of their own: copying them would put a folder
  // beside or above the destination.
  for (const std::string& source :
       std::vector<std::string>{"/", "//", away + "/docs/..", away + "/..", "..", ".", ""}) {
    SCOPED_TRACE(source);
    // Skipping is silent: no error, and no entry in the result for that source.
    EXPECT_TRUE(f.import("", {source}, "keep_both").empty());
  }
  EXPECT_EQ(tree(f.base), before);

  // Trailing "/" and "." still name the folder.
  auto done = f.import("", {away + "/docs/", away + "/docs/.", away + "/docs/../report.pdf"}, "keep_both");
  // The first two sources name the same folder, so the second finds "docs" taken and becomes "docs
  // 2". The third passes through ".." but ends in a real name, which is the one used.
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].path, (f.root / "docs").string());
  EXPECT_EQ(done[1].path, (f.root / "docs 2").string());
  EXPECT_EQ(done[2].path, (f.root / "report.pdf").string());
  EXPECT_EQ(read(f.root / "docs 2" / "guide.md"), "guide");
}

TEST(WorkspaceImportTest, TheDestinationStaysInsideTheFolder) {
  Folder f;
  // A link inside the session folder that leads out of it. A check on the text of the path alone
  // would accept "out" and "out/new".
  fs::create_directory_symlink(f.away, f.root / "out");
  put(f.root / ".git" / "HEAD", "ref");
  put(f.away / ".git" / "config", "[core]");
  struct Case {
    std::string dir;
    std::string source;
    std::string error;
  };
  // The destination is refused when it climbs out, is an absolute path elsewhere, or passes
  // through the link. In "sub\n/../.." the first ".." only cancels "sub\n" and the second leaves
  // the folder; the line feed must not hide that. The .git rule holds at any depth, and also for a
  // source that is itself named .git.
  const std::vector<Case> cases = {
      {"..", "report.pdf", ".. is outside this session's folder"},
      {"../away", "report.pdf", "../away is outside this session's folder"},
      {f.away.string(), "report.pdf", f.away.string() + " is outside this session's folder"},
      {"/", "report.pdf", "/ is outside this session's folder"},
      {"out", "report.pdf", "out is outside this session's folder"},
      {"out/new", "report.pdf", "out/new is outside this session's folder"},
      {"sub\n/../..", "report.pdf", "sub\n/../.. is outside this session's folder"},
      {".git", "report.pdf", "files inside .git can't be changed here"},
      {"x/.git/hooks", "report.pdf", "files inside .git can't be changed here"},
      {"", ".git", "files inside .git can't be changed here"},
  };
  const auto before = tree(f.away);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " <- " + c.source);
    // The policy is "replace", so an existing name can't be what stops the copy and hide a failed
    // check.
    EXPECT_EQ(message_of([&] { f.import(c.dir, {(f.away / c.source).string()}, "replace"); }), c.error);
  }
  EXPECT_EQ(tree(f.away), before);
  EXPECT_EQ(read(f.root / ".git" / "HEAD"), "ref");

  // Odd but valid names land inside, exactly as named.
  for (const std::string dir : {"line\nbreak", "bad\xff name", "a\n..", "..x"}) {
    SCOPED_TRACE(dir);
    // "a\n.." and "..x" are single names that merely contain two dots, so the check must compare
    // whole components. The byte 0xFF is not UTF-8 but is a valid name on the disk.
    const auto done = f.import(dir, {(f.away / "report.pdf").string()});
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].path, (f.root / dir / "report.pdf").string());
    EXPECT_EQ(read(f.root / dir / "report.pdf"), "new report");
  }
}

TEST(WorkspaceImportTest, AFailedCopyIsNamed) {
  Folder f;
  // Twice the limit set below, so the copy starts and then fails partway.
  put(f.away / "big.bin", std::string(8192, 'b'));
  std::string message;
  with_file_size_limit(4096, [&] { message = message_of([&] { f.import("", {(f.away / "big.bin").string()}); }); });
  EXPECT_EQ(message, "can't copy " + (f.away / "big.bin").string());
  // A half-written copy must be left neither under its final name nor under a temporary one.
  EXPECT_FALSE(fs::exists(f.root / "big.bin"));
  expect_no_temporaries(f.root);

  // A missing session folder is an error even when there is nothing to import.
  EXPECT_EQ(message_of([&] { ws::import(f.base / "nowhere", "", {}, "ask"); }),
            "the session folder " + (f.base / "nowhere").string() + " isn't there");
}

TEST(WorkspaceImportTest, CopyTreeMakesMissingParentsAndOverwritesAFile) {
  Folder f;
  // copy_tree takes the exact path of the copy and not a folder to put it in, and it has no
  // policy: an existing file at that path is overwritten, as the next step shows.
  ws::copy_tree(f.away / "docs", f.base / "copy" / "of" / "docs");
  EXPECT_EQ(read(f.base / "copy" / "of" / "docs" / "deep" / "note.txt"), "note");
  put(f.base / "dest.txt", "old");
  ws::copy_tree(f.away / "secret.txt", f.base / "dest.txt");
  EXPECT_EQ(read(f.base / "dest.txt"), "secret");
  EXPECT_EQ(message_of([&] { ws::copy_tree(f.away / "none.txt", f.base / "x.txt"); }),
            "can't copy " + (f.away / "none.txt").string());
}

// Standard base64 with padding, written here so that the expected uploads don't depend on the code
// under test.
std::string encoded(std::string_view bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap round for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended and spoiling the
    // higher bits.
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One or two bytes remain, and the missing ones count as zero bits. For "hi" n is 0x686900,
  // whose six-bit groups 26, 6 and 36 give "aGk", followed by one "=". A single remaining byte
  // gives two characters and "==".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TEST(WorkspaceImportTest, UploadsDecodeStrictBase64) {
  struct Case {
    std::string data;
    std::optional<std::string> content;  // nothing: "the upload is damaged"
  };
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  const std::string binary("\x00\xff\x10 \n\x80", 6);
  // White space is dropped at both ends but refused in the middle. "aGVsbG9=" differs from the
  // valid "aGVsbG8=" in one character: "8" is 60, whose two low bits are zero, while "9" is 61 and
  // leaves a set bit that belongs to no byte. Padding has to complete the last block exactly, and
  // nothing may follow it. Empty data is valid and gives an empty file.
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8=\n", "hello"},
      {" \t\r\naGVsbG8=\r\n", "hello"},
      {"", ""},
      {encoded(binary), binary},
      {"aGk=", "hi"},
      {"aGVsbG8", std::nullopt},    // padding left out
      {"aGVsbG8==", std::nullopt},  // padding beyond the block
      {"aGVsbG9=", std::nullopt},   // bits left over
      {"aGVs bG8=", std::nullopt},
      {"aGVs\nbG8=", std::nullopt},
      {"aGVsbG8=aGk=", std::nullopt},
      {"a-_b", std::nullopt},  // the URL alphabet
      {"@@@@", std::nullopt},
      {"aGVsbG8=x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Folder f;
    // An old file at the target shows that damaged data is detected before anything there is
    // replaced.
    put(f.root / "up.bin", "before");
    std::vector<std::string> causes;
    std::string message;
    try {
      const auto up = ws::upload(f.root, "up.bin", c.data, "replace");
      EXPECT_EQ(up.path, (f.root / "up.bin").string());
    } catch (const tr_core::Error& e) {
      message = e.message();
      causes = e.causes();
    }
    if (c.content) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(read(f.root / "up.bin"), *c.content);
    } else {
      EXPECT_EQ(message, "the upload is damaged");
      EXPECT_FALSE(causes.empty());
      EXPECT_EQ(read(f.root / "up.bin"), "before");
    }
  }
}

TEST(WorkspaceImportTest, AnUploadTooLongIsRefusedBeforeItIsRead) {
  Folder f;
  // Not base64 at all: refused for its length before it is decoded.
  EXPECT_EQ(message_of([&] { ws::upload(f.root, "big.bin", std::string(ws::kUploadLimit + 1, '@'), "ask"); }),
            "too large to upload (10 MB at most)");
  // One character more than the longest text accepted below.
  EXPECT_EQ(message_of([&] { ws::upload(f.root, "big.bin", std::string(13981017, 'A'), "ask"); }),
            "too large to upload (10 MB at most)");
  EXPECT_FALSE(fs::exists(f.root / "big.bin"));
  // 13981016 characters are 3495254 blocks of four, each giving three bytes, so 10485762 in all.
  // The limit is on the length of the text: this is what 10485760 bytes take with padding, and a
  // text without padding carries two bytes more.
  const auto up = ws::upload(f.root, "big.bin", std::string(13981016, 'A'), "ask");
  EXPECT_EQ(up.path, (f.root / "big.bin").string());
  EXPECT_EQ(fs::file_size(f.root / "big.bin"), 10485762u);
}

TEST(WorkspaceImportTest, UploadsFollowThePolicyAndMakeMissingFolders) {
  Folder f;
  // The execute bit would not be set on a newly written file, so finding it after "replace" shows
  // that the old mode is carried over.
  fs::permissions(f.root / "a.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  const auto hi = encoded("hi");

  auto up = ws::upload(f.root, "a.txt", hi, "ask");
  EXPECT_EQ(up.path, std::nullopt);
  EXPECT_TRUE(up.conflict);
  EXPECT_EQ(read(f.root / "a.txt"), "alpha");

  up = ws::upload(f.root, "a.txt", hi, "keep_both");
  EXPECT_EQ(up.path, (f.root / "a 2.txt").string());
  EXPECT_EQ(read(f.root / "a 2.txt"), "hi");

  // "a.txt" still holds "alpha" here, because "ask" changed nothing and "keep_both" wrote to
  // another name.
  up = ws::upload(f.root, "a.txt", hi, "replace");
  EXPECT_EQ(up.path, (f.root / "a.txt").string());
  EXPECT_FALSE(up.conflict);
  EXPECT_EQ(read(f.root / "a.txt"), "hi");
  EXPECT_EQ(fs::status(f.root / "a.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);

  up = ws::upload(f.root, "new/deeper/file.txt", hi, "ask");
  EXPECT_EQ(up.path, (f.root / "new/deeper/file.txt").string());
  EXPECT_EQ(read(f.root / "new/deeper/file.txt"), "hi");

  fs::create_directories(f.root / "dir");
  EXPECT_EQ(message_of([&] { ws::upload(f.root, "dir", hi, "replace"); }), "a folder named dir is there");
  expect_no_temporaries(f.root);
}

TEST(WorkspaceImportTest, UploadPathsStayInsideTheFolder) {
  Folder f;
  fs::create_directory_symlink(f.away, f.root / "out");
  // A link to a file, while "out" is a link to a folder: the last component of the path is checked
  // as well as the ones before it.
  fs::create_symlink(f.away / "secret.txt", f.root / "secret-link");
  const auto hi = encoded("hi");
  struct Case {
    std::string path;
    std::string policy;
    std::string error;
  };
  // An upload onto "secret-link" is refused even with "replace", whereas an import replaces such a
  // link at its target. Blank paths are rejected before any other check, and the .git rule again
  // holds at any depth.
  const std::vector<Case> cases = {
      {"", "ask", "no path"},
      {" \n", "ask", "no path"},
      {"../x.txt", "ask", "../x.txt is outside this session's folder"},
      {"a/../../x.txt", "ask", "a/../../x.txt is outside this session's folder"},
      {f.away.string() + "/x.txt", "ask", f.away.string() + "/x.txt is outside this session's folder"},
      {"out/secret.txt", "replace", "out/secret.txt is outside this session's folder"},
      {"out/new.txt", "ask", "out/new.txt is outside this session's folder"},
      {"secret-link", "replace", "secret-link is outside this session's folder"},
      {"x\n/../../y", "ask", "x\n/../../y is outside this session's folder"},
      // The folder's own name would be settled in the folder above it.
      {".", "keep_both", ". is outside this session's folder"},
      {f.root.string(), "keep_both", f.root.string() + " is outside this session's folder"},
      {".git/config", "replace", "files inside .git can't be changed here"},
      {"src/.git/x", "ask", "files inside .git can't be changed here"},
  };
  // Covers both the session folder and the one beside it, so a stray folder or file in either is
  // noticed.
  const auto before = tree(f.base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(message_of([&] { ws::upload(f.root, c.path, hi, c.policy); }), c.error);
  }
  EXPECT_EQ(tree(f.base), before);
  // The tree compares names and not contents, so the file behind the links is read separately.
  EXPECT_EQ(read(f.away / "secret.txt"), "secret");

  // In "a\n../b.txt" the first component is a folder whose name ends in two dots, not a step
  // upwards.
  for (const std::string path : {"line\nbreak.txt", "bad\xff.txt", "a\n../b.txt", "..x"}) {
    SCOPED_TRACE(path);
    const auto up = ws::upload(f.root, path, hi, "ask");
    EXPECT_EQ(up.path, (f.root / path).string());
    EXPECT_EQ(read(f.root / path), "hi");
  }
}

// "flip" keeps changing between a folder inside and a link pointing out while uploads and
// imports write into it: each lands inside or fails, and nothing ever reaches the outside.
TEST(WorkspaceImportTest, ALinkSwappedInAfterTheCheckCannotCarryAWriteOut) {
  Folder f;
  fs::create_directories(f.root / "flip");
  // "other" starts as the link and "flip" as the folder. RENAME_EXCHANGE swaps the two names in
  // one step, so "flip" exists at every moment and is either one or the other.
  fs::create_directory_symlink(f.away, f.root / "other");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto flip = (f.root / "flip").string();
    const auto other = (f.root / "other").string();
    while (!stop) ::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  // Which of the two a write meets is up to chance, so many rounds are run and an error counts as
  // a good outcome.
  for (int i = 0; i < 300; ++i) {
    try {
      ws::upload(f.root, "flip/up.txt", encoded("up"), "replace");
    } catch (const tr_core::Error&) {
    }
    try {
      ws::import(f.root, "flip", {(f.away / "docs").string()}, "replace");
    } catch (const tr_core::Error&) {
    }
  }
  // The thread is stopped and joined before the checks, so that the names no longer change while
  // they are read.
  stop = true;
  swapper.join();
  // "docs" was in the outer folder from the start, so a stray import is looked for under
  // "docs/docs" and "docs 2" instead.
  EXPECT_FALSE(fs::exists(f.away / "up.txt"));
  EXPECT_FALSE(fs::exists(f.away / "docs" / "docs"));
  EXPECT_FALSE(fs::exists(f.away / "docs 2"));
  // A write that began outside and then failed could still have left a temporary file there.
  for (const auto& name : tree(f.away)) EXPECT_EQ(name.find(".tr-"), std::string::npos) << name;
}

TEST(WorkspaceImportTest, AFailedUploadLeavesTheOldFileWhole) {
  Folder f;
  put(f.root / "a.txt", std::string(100, 'o'));
  std::string message;
  // The old content fits within the limit and the new 8192 bytes don't, so the write fails
  // partway.
  with_file_size_limit(4096, [&] {
    message = message_of([&] { ws::upload(f.root, "a.txt", encoded(std::string(8192, 'n')), "replace"); });
  });
  EXPECT_EQ(message, "can't write a.txt");
  // The old file is intact to its last byte, so the new content can't have been written over it in
  // place.
  EXPECT_EQ(read(f.root / "a.txt"), std::string(100, 'o'));
  expect_no_temporaries(f.root);

  // A plain file stands where the upload needs a folder. The message names that obstacle by its
  // full path and not the path of the upload.
  put(f.root / "file", "f");
  EXPECT_EQ(message_of([&] { ws::upload(f.root, "file/x.txt", encoded("x"), "ask"); }),
            "can't create " + (f.root / "file").string());
  EXPECT_EQ(read(f.root / "file"), "f");
}

// Both keys are written in either case: without a path the value is null and the key is not left
// out. A byte that is not UTF-8 becomes U+FFFD, since JSON text must be valid Unicode.
TEST(WorkspaceImportTest, TheJsonFormHasItsKeysSorted) {
  EXPECT_EQ(tr_core::json::write(ws::to_json(ws::Uploaded{std::string("/w/a.txt"), false})),
            R"({"conflict":false,"path":"/w/a.txt"})");
  EXPECT_EQ(tr_core::json::write(ws::to_json(ws::Uploaded{std::nullopt, true})), R"({"conflict":true,"path":null})");
  // A name that is not UTF-8 can still be written out.
  EXPECT_EQ(ws::to_json(ws::Uploaded{std::string("/w/bad\xff"), false})["path"], "/w/bad\xef\xbf\xbd");
}

}  // namespace
}  // namespace import_test
