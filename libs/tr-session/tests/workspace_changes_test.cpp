// Saving, creating, deleting and renaming in a session's folder, on a real disk; and the
// file commands of the session command interface with the files they record.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/manager/api.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/workspace/workspace.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = tr_session::workspace;
using Json = nlohmann::json;

// Missing parent folders are made and an existing file is overwritten, so a test can call this
// again to stand in for another program's edit. The stream is a temporary that closes within the
// statement, so the text is on disk when the call returns.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string, the same as an empty file. Checks that
// need to tell the two apart use fs::exists as well.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The message of the error `f` throws; empty when it throws nothing.
std::string message_or_empty(const std::function<void()>& f) {
  // An exception of another type, such as a std::filesystem error, passes through and fails the
  // test instead of being taken for a refusal.
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.message();
  }
  return "";
}

// A session folder with a file, a folder, and a link and a file outside it.
struct Folder {
  // Must stay the first member, because `root` and `away` are initialised from its path.
  tr_test::TempDir dir;
  // Canonical, so that a link in the temporary directory's own path can't make the paths and
  // messages that the operations return differ from the ones built here.
  fs::path root = fs::canonical(dir.path()) / "work";
  fs::path away = fs::canonical(dir.path()) / "away";
  tr_core::UserFolders user;  // no Trash of the user's own unless a test names one
  Folder() {
    put(root / "a.txt", "alpha");
    put(root / "docs" / "b.md", "bravo");
    put(away / "secret.txt", "keep");
    // Gives the tests a path that looks inside by its text, "out/secret.txt", yet leads outside
    // once the link is followed.
    fs::create_symlink(away, root / "out");
  }
  // Everything outside the folder is as the fixture made it.
  void expect_outside_untouched() const {
    EXPECT_EQ(read(away / "secret.txt"), "keep");
    // The count catches an entry added beside secret.txt, which the content check above would
    // miss. A test that puts more files in `away` has to compare with tree_of instead.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(away)) ++n;
    EXPECT_EQ(n, 1u);
  }
};

// Every operation keeps to the session folder; odd names that are still inside it work.
TEST(WorkspaceChangesTest, EveryOperationKeepsInsideTheFolder) {
  struct Case {
    std::string request;
    std::string error;  // empty: the operation works
  };
  // The refused paths leave by "..", by an absolute path and by a link. "out/new.txt" doesn't
  // exist, so its refusal has to come from the parent folder. Messages quote the request as it was
  // given, not its resolved form.
  const std::vector<Case> cases = {
      {"../away/secret.txt", "../away/secret.txt is outside this session's folder"},
      {"docs/../../away/x", "docs/../../away/x is outside this session's folder"},
      {"/etc/hostname", "/etc/hostname is outside this session's folder"},
      {"out/secret.txt", "out/secret.txt is outside this session's folder"},
      {"out/new.txt", "out/new.txt is outside this session's folder"},
      {"  ", "no path"},
      {"docs/.git/config", "files inside .git can't be changed here"},
      {"line\nbreak.txt", ""},
      {std::string("bad\xff\xfe.txt"), ""},
  };
  struct Op {
    std::string name;
    bool on_existing;  // the request names an entry made before the operation
    std::function<void(const fs::path&, const std::string&)> run;
  };
  // The save is forced and the delete is permanent, so neither a version conflict nor the Trash
  // can decide the outcome in place of the path check.
  const std::vector<Op> ops = {
      {"save", false, [](const fs::path& f, const std::string& r) { ws::save(f, r, "new", std::nullopt, true); }},
      {"create", false, [](const fs::path& f, const std::string& r) { ws::create(f, r, false); }},
      {"delete", true,
       [](const fs::path& f, const std::string& r) { ws::remove(tr_core::UserFolders{}, f, {r}, true); }},
      {"rename from", true, [](const fs::path& f, const std::string& r) { ws::rename(f, r, "moved.txt"); }},
      {"rename to", false, [](const fs::path& f, const std::string& r) { ws::rename(f, "a.txt", r); }},
  };
  for (const auto& op : ops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(op.name + " " + c.request);
      // A new folder for each pair, since an operation that works changes the tree the next case
      // would start from.
      Folder f;
      // The .git case is refused although it lies inside the folder, so it still gets an entry
      // made beforehand and its state checked afterwards. For the outside paths, making the entry
      // would itself change `away`.
      const bool inside = c.error.empty() || c.error.find(".git") != std::string::npos;
      if (op.on_existing && inside) put(f.root / c.request, "x");
      EXPECT_EQ(message_or_empty([&] { op.run(f.root, c.request); }), c.error);
      f.expect_outside_untouched();
      // What an operation refused is as it was; what it did is done.
      if (inside) {
        // The entry should exist when exactly one of "accepted" and "on existing" holds. An
        // accepted save gives true != false, so the file is there; an accepted delete gives true
        // != true, so it is gone; a refused delete gives false != true, so it stays; a refused
        // create gives false != false, so nothing was made.
        EXPECT_EQ(fs::exists(f.root / c.request), c.error.empty() != op.on_existing);
      }
    }
  }
}

// A folder of the session swapped with a link out between every step: no save, create,
// rename or delete ever reaches what the link points at.
TEST(WorkspaceChangesTest, ALinkSwappedInAfterTheCheckCannotCarryAChangeOut) {
  Folder f;
  put(f.root / "flip" / "keep.txt", "in");
  fs::create_directory_symlink(f.away, f.root / "other");
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one atomic step, so "flip" exists at every moment, as
  // either the real folder or the link. The strings are built before the loop to keep the swaps as
  // frequent as possible.
  std::thread swapper([&] {
    const auto flip = (f.root / "flip").string();
    const auto other = (f.root / "other").string();
    while (!stop) ::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  // Whether a step is refused depends on where the swap stands at that moment, so both outcomes
  // are accepted here. The checks after the loop decide the test.
  auto attempt = [](const std::function<void()>& step) {
    try {
      step();
    } catch (const tr_core::Error&) {
    }
  };
  for (int i = 0; i < 300; ++i) {
    // Forced, because saved.txt may be left from an earlier round and would otherwise count as a
    // conflict.
    attempt([&] { ws::save(f.root, "flip/saved.txt", "s", std::nullopt, true); });
    attempt([&] { ws::create(f.root, "flip/made-" + std::to_string(i), i % 2 == 0); });
    // Made anew each round, since a rename that worked has taken the last one away.
    put(f.root / "moving.txt", "m");
    attempt([&] { ws::rename(f.root, "moving.txt", "flip/moved-" + std::to_string(i)); });
    // The real folder has no secret.txt, so a delete that followed the link would show up as the
    // loss of the file outside.
    attempt([&] { ws::remove(f.user, f.root, {"flip/secret.txt"}, true); });
  }
  // The swapping has to end before the checks, or the names would still be changing while they are
  // read.
  stop = true;
  swapper.join();
  f.expect_outside_untouched();
  // The changes that went ahead landed in the session's own folder, under either name.
  const fs::path real = fs::is_symlink(f.root / "flip") ? f.root / "other" : f.root / "flip";
  EXPECT_EQ(read(real / "keep.txt"), "in");
  std::size_t landed = 0;
  for (const auto& e : fs::directory_iterator(real)) landed += e.path().filename() != "keep.txt";
  // Without this the test would also pass if every change had been refused.
  EXPECT_GT(landed, 0u);
}

// Every entry under the folder, not following links: a folder as "/", a file as its text.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  // Comparing two of these maps finds entries added, removed or renamed and files whose text
  // changed.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = e.path().lexically_relative(dir).string();
    // The link test comes first because is_directory follows links and would report a link to a
    // folder as a folder.
    out[rel] = e.is_symlink() ? "->" : e.is_directory() ? "/" : read(e.path());
  }
  return out;
}

// `sub` swapped between a folder of the session and a link to a folder outside while
// threads use the commands on paths under it: nothing outside is removed, made or trashed.
TEST(WorkspaceChangesTest, CommandsRacingALinkSwappedInLeaveTheOutsideAsItWas) {
  Folder f;
  const auto base = fs::canonical(f.dir.path());
  fs::create_directories(base / "home");
  // The Trash then lies in "data", beside both the session folder and `away`, so a file moved
  // there changes neither of them by its arrival.
  f.user = tr_test::user_folders({"XDG_DATA_HOME=" + (base / "data").string(), "HOME=" + (base / "home").string()});
  constexpr int kThreads = 4;
  // The same names are written inside the real folder with the text "inside", so the content of a
  // trashed file tells which side it came from.
  for (int t = 0; t < kThreads; ++t) put(f.away / fmt::format("victim-{}.txt", t), "outside");
  const auto before = tree_of(f.away);
  fs::create_directory(f.root / "sub");
  // The real folder, whichever name it has at the moment.
  const int real = ::open((f.root / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real, 0);
  fs::create_directory_symlink(f.away, f.root / "subx");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto a = (f.root / "sub").string();
    const auto b = (f.root / "subx").string();
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  // Atomic because all the workers count in it.
  std::atomic<int> done{0};
  auto attempt = [&](const std::function<void()>& step) {
    try {
      step();
      ++done;
    } catch (const tr_core::Error&) {
    }
  };
  // At most 150 rounds a thread, and 3 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Each thread has a victim of its own, so no other worker can trash the file between its
      // creation and the write of its text.
      const auto victim = fmt::format("victim-{}.txt", t);
      for (int i = 0; i < 150 && std::chrono::steady_clock::now() < deadline; ++i) {
        // Written again each round, because the delete in the round before may have moved it to
        // the Trash. Going through `real` puts it in the session's folder even while the name
        // "sub" is the link.
        const int fd = ::openat(real, victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
          EXPECT_EQ(::write(fd, "inside", 6), 6);
          ::close(fd);
        }
        const auto n = fmt::format("{}-{}", t, i);
        attempt([&] { ws::remove(f.user, f.root, {"sub/" + victim}, false); });
        // The folders above the new file don't exist yet, so several levels have to be made while
        // "sub" is being swapped. The create, upload and rename below do the same.
        attempt([&] { ws::save(f.root, "sub/saved-" + n + "/a/s.txt", "s", std::nullopt, true); });
        attempt([&] { ws::create(f.root, "sub/made-" + n + "/b/c", i % 2 == 0); });
        attempt([&] { ws::upload(f.root, "sub/up-" + n + "/d/u.txt", "aGk=", "replace"); });
        // The source lies directly in the root, which isn't swapped, so the race is on the
        // destination alone.
        put(f.root / ("moving-" + n), "m");
        attempt([&] { ws::rename(f.root, "moving-" + n, "sub/moved-" + n + "/e/m.txt"); });
      }
    });
  }
  // The workers are joined before `stop` is set, so the swapping goes on through their last step.
  for (auto& w : workers) w.join();
  stop = true;
  swapper.join();
  ::close(real);

  EXPECT_EQ(tree_of(f.away), before);
  EXPECT_GT(done.load(), 0);
  // What reached the Trash came from the session's folder, and is recorded so.
  const auto trash = base / "data" / "Trash";
  std::size_t trashed = 0;
  if (fs::exists(trash / "files")) {
    for (const auto& e : fs::directory_iterator(trash / "files")) {
      ++trashed;
      EXPECT_EQ(read(e.path()), "inside") << e.path();
      const auto info = read(trash / "info" / (e.path().filename().string() + ".trashinfo"));
      // The leading newline ties the match to the start of a line. The text is a prefix, so it
      // accepts a place recorded under "sub" as well as "subx".
      EXPECT_NE(info.find("\nPath=" + f.root.string() + "/sub"), std::string::npos) << info;
    }
  }
  // The loop above checks nothing when the Trash is empty, so at least one file must have arrived
  // there.
  EXPECT_GT(trashed, 0u);
}

TEST(WorkspaceChangesTest, DeleteAndRenameRefuseTheFolderItself) {
  Folder f;
  EXPECT_EQ(message_or_empty([&] { ws::remove(f.user, f.root, {"."}, true); }), ". is outside this session's folder");
  EXPECT_EQ(message_or_empty([&] { ws::remove(f.user, f.root, {"a.txt", ""}, true); }), "no path");
  EXPECT_TRUE(fs::exists(f.root / "a.txt"));  // nothing goes before every path is checked
  // The path goes through a subfolder but resolves to the session folder, so the check has to work
  // on the resolved path and not on the text ".".
  EXPECT_EQ(message_or_empty([&] { ws::rename(f.root, "docs/..", "x"); }), "docs/.. is outside this session's folder");
}

TEST(WorkspaceChangesTest, SaveDecidesConflictsByTheEditorsVersion) {
  Folder f;
  const auto file = f.root / "a.txt";
  const auto loaded = ws::version_of(file);
  ASSERT_TRUE(loaded);

  // The base equals the version on disk, so the save goes ahead without force. The version it
  // returns describes the new content and serves as the base of the next save.
  auto saved = ws::save(f.root, "a.txt", "one", loaded, false);
  EXPECT_TRUE(saved.saved);
  EXPECT_FALSE(saved.conflict);
  EXPECT_EQ(saved.version, ws::version_of(file));
  EXPECT_EQ(read(file), "one");

  put(file, "someone else");
  auto conflict = ws::save(f.root, "a.txt", "two", saved.version, false);
  EXPECT_FALSE(conflict.saved);
  EXPECT_EQ(conflict.conflict, "changed");
  // A conflict reports the version now on disk, not the base that was sent.
  EXPECT_EQ(conflict.version, ws::version_of(file));
  EXPECT_EQ(read(file), "someone else");

  struct Case {
    std::string path;
    std::optional<std::string> base;
    std::optional<std::string> conflict;
    std::string after;  // the content after the save without force
  };
  // No base means the editor knows of no earlier file: a free name is written, a taken one gives
  // "exists". A base for a file that is gone gives "deleted"; the expected text there is empty
  // because `read` returns that for a missing file.
  const std::vector<Case> cases = {
      {"new/deep/c.txt", std::nullopt, std::nullopt, "text"},
      {"docs/b.md", std::nullopt, "exists", "bravo"},
      {"gone.txt", "h0000000000000000", "deleted", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ws::save(f.root, c.path, "text", c.base, false);
    EXPECT_EQ(r.saved, !c.conflict);
    EXPECT_EQ(r.conflict, c.conflict);
    EXPECT_EQ(read(f.root / c.path), c.after);
    // The same outdated base goes through with force, for a taken name as well as for a deleted
    // file.
    auto forced = ws::save(f.root, c.path, "forced", c.base, true);
    EXPECT_TRUE(forced.saved);
    EXPECT_EQ(read(f.root / c.path), "forced");
  }
  // With no file on disk there is no version to report, so the conflict comes back without one.
  EXPECT_EQ(ws::save(f.root, "gone2.txt", "x", "h0000000000000000", false).version, std::nullopt);
}

TEST(WorkspaceChangesTest, SaveRefusesFoldersReadOnlyFilesAndTooMuch) {
  Folder f;
  // Force settles version conflicts only: a folder and a read-only file are still refused.
  EXPECT_EQ(message_or_empty([&] { ws::save(f.root, "docs", "x", std::nullopt, true); }), "docs is a folder");
  fs::permissions(f.root / "a.txt", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(message_or_empty([&] { ws::save(f.root, "a.txt", "x", std::nullopt, true); }), "a.txt is read-only");
  EXPECT_EQ(read(f.root / "a.txt"), "alpha");

  // Tests both sides of the limit: exactly kSaveLimit bytes are accepted, one byte more is refused
  // and leaves no file.
  const std::string most(ws::kSaveLimit, 'x');
  EXPECT_EQ(message_or_empty([&] { ws::save(f.root, "big.txt", most + "x", std::nullopt, true); }),
            "too large to save from here (10 MB at most)");
  EXPECT_FALSE(fs::exists(f.root / "big.txt"));
  EXPECT_TRUE(ws::save(f.root, "big.txt", most, std::nullopt, true).saved);
  EXPECT_EQ(fs::file_size(f.root / "big.txt"), ws::kSaveLimit);
}

TEST(WorkspaceChangesTest, SaveKeepsTheModeAndHardLinksAndTheTokenFollowsTheContent) {
  Folder f;
  const auto file = f.root / "run.sh";
  put(file, "#!/bin/sh\n");
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read);
  const auto before = ws::version_of(file);
  // Writing the same text gives back the same token, so a save that changes nothing doesn't make
  // other editors' versions outdated.
  EXPECT_EQ(ws::save(f.root, "run.sh", "#!/bin/sh\n", before, false).version, before);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_all | fs::perms::group_read);

  // Putting a new file in place of a.txt would part the two names and leave "alpha" in twin.txt.
  // Both must show the new text and still share one file.
  fs::create_hard_link(f.root / "a.txt", f.root / "twin.txt");
  ASSERT_TRUE(ws::save(f.root, "a.txt", "both", ws::version_of(f.root / "a.txt"), false).saved);
  EXPECT_EQ(read(f.root / "twin.txt"), "both");
  EXPECT_EQ(fs::hard_link_count(f.root / "a.txt"), 2u);
}

// A write that fails part way leaves the old file whole and no temporary file behind.
TEST(WorkspaceChangesTest, AFailedSaveLeavesTheOldFileWhole) {
  Folder f;
  put(f.root / "a.txt", std::string(100, 'o'));
  // A file size limit stops the write even for root.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The signal's default action ends the process. Ignored, it lets the write return an error that
  // the save can report.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The first 4096 of the 8192 bytes fit, so the write fails part way and not at its start. Only
  // the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The message is kept and checked later, because the limit holds for the whole process and would
  // also apply to test output written to a file.
  const auto message = message_or_empty([&] { ws::save(f.root, "a.txt", std::string(8192, 'n'), std::nullopt, true); });
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(message, "can't write a.txt");
  EXPECT_EQ(read(f.root / "a.txt"), std::string(100, 'o'));
  for (const auto& e : fs::directory_iterator(f.root))
    EXPECT_EQ(e.path().filename().string().find(".tr-"), std::string::npos) << e.path();

  // The rename over a folder fails after the temporary file was written.
  put(f.root / "full" / "inside.txt", "i");
  // Called directly, because `save` turns a folder down before it writes anything.
  EXPECT_EQ(message_or_empty([&] { ws::write_atomic(f.root / "full", "x"); }), "can't write full");
  EXPECT_EQ(read(f.root / "full" / "inside.txt"), "i");
  for (const auto& e : fs::directory_iterator(f.root))
    EXPECT_EQ(e.path().filename().string().find(".tr-"), std::string::npos) << e.path();
}

TEST(WorkspaceChangesTest, CreateMakesFilesAndFoldersWithTheirAncestors) {
  Folder f;
  EXPECT_EQ(ws::create(f.root, "x/y/c.txt", false), (f.root / "x/y/c.txt").string());
  EXPECT_TRUE(fs::is_regular_file(f.root / "x/y/c.txt"));
  EXPECT_EQ(fs::file_size(f.root / "x/y/c.txt"), 0u);
  EXPECT_EQ(ws::create(f.root, "p/q", true), (f.root / "p/q").string());
  EXPECT_TRUE(fs::is_directory(f.root / "p/q"));
  EXPECT_EQ(message_or_empty([&] { ws::create(f.root, "a.txt", true); }), "a.txt already exists");
  // The target would lie inside the folder, so it is refused for being absent. Creating through
  // the link would make "nowhere" instead of a file called "dangling".
  fs::create_symlink(f.root / "nowhere", f.root / "dangling");
  EXPECT_EQ(message_or_empty([&] { ws::create(f.root, "dangling", false); }),
            (f.root / "dangling").string() + " is a link to something that isn't there");
  EXPECT_FALSE(fs::exists(f.root / "nowhere"));
  EXPECT_EQ(read(f.root / "a.txt"), "alpha");
}

TEST(WorkspaceChangesTest, PermanentDeleteTakesLinksThemselvesAndFoldersOnce) {
  Folder f;
  fs::create_symlink(f.root / "docs", f.root / "docs-link");
  // A path that isn't there is passed over without an error, and the other entries still go.
  ws::remove(f.user, f.root, {"out", "docs-link", "missing.txt"}, true);
  // symlink_status looks at the link itself. A plain fs::exists follows it and would also say
  // false for a link left behind after its target was deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root / "out")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root / "docs-link")));
  f.expect_outside_untouched();
  EXPECT_TRUE(fs::exists(f.root / "docs" / "b.md"));

  // One folder named three ways: by a file in it, by its relative path and by its absolute path.
  // The later names must not fail because an earlier one has already removed it.
  ws::remove(f.user, f.root, {"docs/b.md", "docs", (f.root / "docs").string()}, true);
  EXPECT_FALSE(fs::exists(f.root / "docs"));
  EXPECT_TRUE(fs::exists(f.root / "a.txt"));
}

TEST(WorkspaceChangesTest, OnlyTheOutermostPathsOfADeleteStay) {
  using Paths = std::vector<fs::path>;
  struct Case {
    Paths request;
    Paths kept;
  };
  // The order of the request doesn't matter, as a folder named after its contents still drops
  // them, and the paths that stay keep their order.
  const std::vector<Case> cases = {
      {{"/w/a", "/w/a/b", "/w/a/b/c"}, {"/w/a"}},
      {{"/w/a/b/c", "/w/a/b", "/w/a"}, {"/w/a"}},
      {{"/w/a", "/w/b", "/w/a"}, {"/w/a", "/w/b", "/w/a"}},  // twins stay for the caller to fold
      {{"/w/a/bc", "/w/a/b"}, {"/w/a/bc", "/w/a/b"}},        // by components, not by text
      {{"/w/a/", "/w/a/b", "/w/a"}, {"/w/a/", "/w/a"}},      // a trailing "/" names the same folder
      {{}, {}},
  };
  for (const Case& c : cases) {
    Paths paths = c.request;
    // The list is edited in place, while the second argument keeps the request as it was made.
    ws::outermost_paths(paths, c.request);
    EXPECT_EQ(paths, c.kept) << ::testing::PrintToString(c.request);
  }
  // A path named twice, apart, is deleted once.
  Folder f;
  ws::remove(f.user, f.root, {"a.txt", "docs", "a.txt", "docs/b.md"}, true);
  EXPECT_FALSE(fs::exists(f.root / "a.txt"));
  EXPECT_FALSE(fs::exists(f.root / "docs"));
  f.expect_outside_untouched();
}

TEST(WorkspaceChangesTest, DeleteMovesEntriesToTheUsersTrash) {
  Folder f;
  const auto data = fs::canonical(f.dir.path()) / "data";
  fs::create_directories(data);
  f.user = tr_test::user_folders({"XDG_DATA_HOME=" + data.string()});
  ws::remove(f.user, f.root, {"a.txt", "docs"}, false);
  EXPECT_FALSE(fs::exists(f.root / "a.txt"));
  EXPECT_FALSE(fs::exists(f.root / "docs"));
  const auto trash = data / "Trash";
  EXPECT_EQ(read(trash / "files" / "a.txt"), "alpha");
  EXPECT_EQ(read(trash / "files" / "docs" / "b.md"), "bravo");
  const auto info = read(trash / "info" / "a.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  EXPECT_NE(info.find("Path=" + (f.root / "a.txt").string()), std::string::npos) << info;
  EXPECT_TRUE(fs::exists(trash / "info" / "docs.trashinfo"));
  // A name the Trash holds already gets a number; the recorded place is a URI path.
  put(f.root / "a.txt", "again");
  put(f.root / "two words.txt", "w");
  ws::remove(f.user, f.root, {"a.txt", "two words.txt"}, false);
  EXPECT_EQ(read(trash / "files" / "a.txt"), "alpha");
  // The number goes at the end of the whole name, and the matching info file takes it too:
  // "a.txt.2" has "a.txt.2.trashinfo". The recorded path keeps the old name, a.txt.
  EXPECT_EQ(read(trash / "files" / "a.txt.2"), "again");
  EXPECT_NE(read(trash / "info" / "a.txt.2.trashinfo").find("\nPath=" + (f.root / "a.txt").string() + "\n"),
            std::string::npos);
  EXPECT_NE(read(trash / "info" / "two words.txt.trashinfo").find("\nPath=" + f.root.string() + "/two%20words.txt\n"),
            std::string::npos);
}

TEST(WorkspaceChangesTest, RenameMovesInsideTheFolder) {
  Folder f;
  EXPECT_EQ(ws::rename(f.root, "a.txt", "moved/into/c.txt"), (f.root / "moved/into/c.txt").string());
  EXPECT_EQ(read(f.root / "moved/into/c.txt"), "alpha");
  EXPECT_FALSE(fs::exists(f.root / "a.txt"));

  put(f.root / "Readme.md", "r");
  // A name that differs only in letter case must not count as already taken.
  EXPECT_EQ(ws::rename(f.root, "Readme.md", "README.md"), (f.root / "README.md").string());
  EXPECT_EQ(read(f.root / "README.md"), "r");

  // The link moves, not what it points at.
  EXPECT_EQ(ws::rename(f.root, "out", "out2"), (f.root / "out2").string());
  EXPECT_TRUE(fs::is_symlink(f.root / "out2"));
  f.expect_outside_untouched();

  struct Case {
    std::string from, to, error;
  };
  // These build on the README.md made above. Renaming a folder to its own name is accepted and
  // does nothing, while a place below itself is refused.
  const std::vector<Case> cases = {
      {"README.md", "docs/b.md", "docs/b.md already exists"},
      {"docs", "docs/old", "a folder can't be moved into itself"},
      {"nothing.txt", "x.txt", "nothing.txt isn't there any more"},
      {"docs", "docs", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(message_or_empty([&] { ws::rename(f.root, c.from, c.to); }), c.error);
  }
  EXPECT_EQ(read(f.root / "docs/b.md"), "bravo");
  EXPECT_EQ(read(f.root / "README.md"), "r");
}

// A shell tab in a folder of the test's own home.
struct Session {
  tr_test::TempDir dir;
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path work = home / "work";
  fs::path data = fs::canonical(dir.path()) / "data";
  tr_test::EnvGuard home_env{"HOME", home.string()};
  tr_test::EnvGuard shell_env{"SHELL", "/bin/sh"};
  // Declared before `manager`, which holds a callback that refers to this vector. Members are
  // destroyed in reverse order, so the vector outlives the manager. The environment guards come
  // earlier for the same reason and are in force when the manager opens.
  std::vector<std::string> files_events;
  tr_session::Manager manager;
  std::string id;

  Session() : manager(open(data, work, files_events)) {
    // `id` is still empty here, so `api` sends this one call without a session id.
    id = api("create_shell", Json{{"cwd", work.string()}})["session"]["id"];
  }
  ~Session() { manager.shutdown(); }
  // Static because it runs while the members are still being initialised: `manager` and `id` don't
  // exist yet, so it works only with what it is given.
  static tr_session::Manager open(const fs::path& data, const fs::path& work, std::vector<std::string>& events) {
    fs::create_directories(data);
    fs::create_directories(work);
    return session_test::open_manager(data, [&events](const tr_session::SessionEvent& e) {
      if (const auto* f = std::get_if<tr_session::event::Files>(&e)) events.push_back(f->id);
    });
  }
  Json api(std::string_view name, Json args) {
    // Overwrites an "id" in the arguments, so a test that wants another session has to call
    // dispatch itself.
    if (args.is_object() && !id.empty()) args["id"] = id;
    return tr_session::api::dispatch(manager, name, args);
  }
  // The session's list in "files-made.json".
  Json made() const {
    const auto all = tr_core::json::try_parse(read(data / "files-made.json"));
    // A list that can't be parsed, or that has no entry for this session, counts as empty.
    return all && all->contains(id) ? (*all)[id] : Json::array();
  }
};

TEST(WorkspaceChangesTest, FileCommandsRecordTheFilesTheyMake) {
  Session s;
  const auto w = s.work.string();

  EXPECT_EQ(s.api("file_create", Json{{"path", "notes.txt"}}), (Json{{"path", w + "/notes.txt"}}));
  auto saved = s.api("file_save", Json{{"path", "src/main.c"}, {"text", "int main;"}});
  EXPECT_EQ(saved["saved"], true);
  EXPECT_EQ(saved["conflict"], nullptr);
  EXPECT_EQ(saved["version"], ws::version_of(s.work / "src/main.c").value());
  // The newest file comes first: main.c was saved after notes.txt was created.
  EXPECT_EQ(s.made(), (Json{w + "/src/main.c", w + "/notes.txt"}));

  // A conflict writes nothing and records nothing.
  auto conflict = s.api("file_save", Json{{"path", "notes.txt"}, {"text", "x"}});
  EXPECT_EQ(conflict["conflict"], "exists");
  // One event for the create and one for the save.
  EXPECT_EQ(s.files_events.size(), 2u);

  EXPECT_EQ(s.api("file_rename", Json{{"from", "src"}, {"to", "lib"}}), (Json{{"path", w + "/lib"}}));
  // Renaming a folder rewrites the recorded paths below it and keeps their places in the list.
  EXPECT_EQ(s.made(), (Json{w + "/lib/main.c", w + "/notes.txt"}));

  s.api("file_create", Json{{"path", "empty"}, {"dir", true}});
  EXPECT_EQ(s.api("file_delete", Json{{"paths", {w + "/lib", w + "/notes.txt"}}, {"permanent", true}}), Json::object());
  EXPECT_FALSE(fs::exists(s.work / "lib"));
  // The new folder "empty" holds no files, so nothing is listed for it, and the deleted files have
  // left the list.
  EXPECT_EQ(s.made(), Json::array());
  // Five changes, five events: create, save, rename, create folder and delete. The conflict added
  // none.
  EXPECT_EQ(s.files_events, std::vector<std::string>(5, s.id));
}

TEST(WorkspaceChangesTest, FileCommandsFailWithTheWorkspacesWords) {
  Session s;
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file_save", Json{{"path", "../x"}, {"text", "t"}}, "../x is outside this session's folder"},
      {"file_save", Json{{"path", "a"}}, "bad `text`"},
      {"file_create", Json{{"path", ".git/x"}}, "files inside .git can't be changed here"},
      {"file_rename", Json{{"from", "a"}, {"to", "b"}}, "a isn't there any more"},
      {"file_delete", Json{{"paths", "a"}}, "bad `paths`"},
      {"file_delete", Json{{"paths", {"/"}}}, "/ is outside this session's folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(message_or_empty([&] { s.api(c.name, c.args); }), c.error);
  }
  EXPECT_TRUE(s.files_events.empty());
  EXPECT_EQ(message_or_empty([&] {
              // Sent past the fixture's `api`, which would put in the real id. The path and text
              // are left out too, so the error shows that the session is looked up before they are
              // checked.
              tr_session::api::dispatch(s.manager, "file_save", Json{{"id", "nope"}});
            }),
            "no session nope");
}

// A path below the session folder whose absolute form is `size` bytes long: folders named d and a
// file name that takes up the rest.
std::string request_of_size(const fs::path& work, std::size_t size) {
  // The 1 is the slash between the folder and the request. `size` must be larger than the folder's
  // path plus that slash, or the unsigned subtraction wraps.
  const std::size_t rel = size - work.string().size() - 1;
  std::string out;
  while (out.size() + 2 + 5 <= rel) out += "d/";
  // The loop leaves 5 or 6 bytes for the name once it has added a folder. With rel = 20 it stops
  // at 14 bytes, "d/" seven times, and six f's make up 20. Such short parts stay far below the
  // limit on a single name, so only the total length is tested.
  return out + std::string(rel - out.size(), 'f');
}

TEST(WorkspaceChangesTest, PathsLongerThanTheSystemTakesAreRefusedAtOnce) {
  Session s;
  // PATH_MAX counts the terminating null byte, so a path of PATH_MAX bytes is the shortest one
  // that is too long. The request itself is shorter; it is the absolute form that has this length.
  const std::string long_path = request_of_size(s.work, PATH_MAX);
  const std::string too_long =
      fmt::format("the path is too long ({} bytes; this computer allows {} at most)", PATH_MAX, PATH_MAX - 1);
  const std::vector<std::pair<std::string, Json>> cases = {
      {"file_view", Json{{"path", long_path}}},
      {"file_version", Json{{"path", long_path}}},
      {"dir_list", Json{{"path", long_path}}},
      {"file_upload", Json{{"path", long_path}, {"data", "YQ=="}}},
      {"file_create", Json{{"path", long_path}}},
      {"file_create", Json{{"path", long_path}, {"dir", true}}},
      {"file_save", Json{{"path", long_path}, {"text", "t"}}},
      {"file_rename", Json{{"from", long_path}, {"to", "b"}}},
      {"file_rename", Json{{"from", "a"}, {"to", long_path}}},
      {"file_delete", Json{{"paths", {long_path}}, {"permanent", true}}},
  };
  // The rename to the long path needs a source that exists, so that its length is the sole reason
  // to refuse it.
  tr_test::write_file(s.work / "a", "a");
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name + " " + args.dump().substr(0, 80));
    EXPECT_EQ(message_or_empty([&] { s.api(name, args); }), too_long);
  }
  EXPECT_EQ(tr_test::read_file(s.work / "a"), "a");
  // The long path begins with "d/", so a leftover "d" would show that folders were made before the
  // length was checked.
  EXPECT_FALSE(fs::exists(s.work / "d"));
  EXPECT_FALSE(fs::exists(s.work / "b"));
  EXPECT_TRUE(s.files_events.empty());

  // One byte shorter is a path like any other.
  const std::string longest = request_of_size(s.work, PATH_MAX - 1);
  // It passes the length check and fails for the ordinary reason, that no such file exists.
  EXPECT_EQ(message_or_empty([&] { s.api("file_view", Json{{"path", longest}}); }), longest + " isn't there");
}

}  // namespace

namespace {

void git_init(const fs::path& dir) {
  // A failed assertion in here returns from this helper only; the calling test is marked as failed
  // but runs on.
  const auto r = tr_test::run({"/usr/bin/env", "git", "-C", dir.string(), "init", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(WorkspaceChangesTest, AMadeFolderStandsForItsFirstFilesWithoutIgnoredOnes) {
  Session s;
  const auto many = s.work / "many";
  // Odd numbers go to "sub" and even ones to the folder itself, 125 each. The names start with a
  // dot, so hidden files have to count as well.
  for (int i = 0; i < 250; ++i) put(many / (i % 2 ? "sub" : "") / (".f" + std::to_string(i)), "x");
  s.manager.note_made(s.id, {many.string()});
  const auto made = s.made();
  // 200 of the 250 files are listed, and the check below makes sure that they are files and not
  // the folders holding them.
  EXPECT_EQ(made.size(), 200u);
  for (const auto& p : made) EXPECT_TRUE(fs::is_regular_file(p.get<std::string>())) << p;

  const auto repo = s.work / "repo";
  put(repo / ".gitignore", "*.log\n");
  put(repo / "kept.txt", "k");
  put(repo / "dir" / "noise.log", "n");
  git_init(repo);
  // The second path is relative and names nothing on disk, and it is recorded just as given.
  s.manager.note_made(s.id, {repo.string(), "plain/path.txt"});
  const auto now = s.made();
  std::vector<std::string> front;
  // The latest call's entries stand ahead of the 200 from before. They are sorted because the
  // order among the three isn't part of what is tested.
  for (std::size_t i = 0; i < 3; ++i) front.push_back(now[i]);
  std::sort(front.begin(), front.end());
  EXPECT_EQ(front,
            (std::vector<std::string>{(repo / ".gitignore").string(), (repo / "kept.txt").string(), "plain/path.txt"}));
  // Looks through the whole list, since an ignored file could also stand behind the first three
  // entries.
  for (const auto& p : now) EXPECT_EQ(p.get<std::string>().find("noise.log"), std::string::npos);
}

}  // namespace
