// The workspace's path rules, version tokens and folder listings, on real folders.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "git_repo.hpp"
#include "tr_core/base/error.hpp"
#include "tr_session/workspace/workspace.hpp"
#include "tr_test.hpp"

namespace tr_session::workspace {
namespace {

namespace fs = std::filesystem;

// The error's message, or "ok" when the call did not fail.
template <typename F>
std::string message_of(F&& f) {
  // Only tr_core::Error is turned into text; any other exception leaves the helper and fails the
  // test by itself.
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.message();
  }
  // No expected message in these tests is "ok", so a call that wrongly succeeds shows up as a
  // plain mismatch.
  return "ok";
}

// A session folder with a file, a folder, and links pointing in, out, nowhere and in a loop.
struct Folder {
  tr_test::TempDir tmp;
  fs::path root;
  fs::path outside;
  Folder() {
    // Creating session/src also creates session, which the later writes and links need.
    fs::create_directories(tmp / "session/src");
    fs::create_directories(tmp / "elsewhere");
    tr_test::write_file(tmp / "session/notes.txt", "n");
    tr_test::write_file(tmp / "elsewhere/secret.txt", "s");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "session/out");
    // A relative target is read from the folder that holds the link, so this one leads to
    // session/src, while out has an absolute target that leaves the session folder.
    fs::create_directory_symlink("src", tmp / "session/in");
    fs::create_symlink(tmp / "session/missing", tmp / "session/dangling");
    // Making a link doesn't check its target, so loop_a can point at loop_b before that exists;
    // together they form a cycle that no lookup can finish.
    fs::create_symlink("loop_b", tmp / "session/loop_a");
    fs::create_symlink("loop_a", tmp / "session/loop_b");
    // Both paths are stored with links resolved, so comparisons hold even if the temporary folder
    // is itself reached through a link.
    root = root_of(tmp / "session");
    outside = fs::canonical(tmp / "elsewhere");
  }
};

TEST(WorkspacePaths, RequestsResolveInsideTheFolderOrAreRefused) {
  Folder f;
  const fs::path r = f.root;
  struct Case {
    std::string request;
    std::optional<fs::path> resolved;  // none: refused with `message`
    std::string message;
  };
  // Accepted requests show that the target needn't exist, that "~" and outer spaces are ordinary
  // characters, and that a link inside the root is followed: "in/x.txt" becomes src/x.txt. Dots
  // are folded first, so "out/.." is the root although out leads elsewhere. An outside refusal
  // quotes the request as typed, a dead link is named by its full path, as with "dangling/x",
  // where the link and not x is named. The NUL case passes the length 4 because a plain C string
  // would end after the two dots.
  const std::vector<Case> cases = {
      {"notes.txt", r / "notes.txt", ""},
      {"./src/../notes.txt", r / "notes.txt", ""},
      {"newdir/new.txt", r / "newdir/new.txt", ""},
      {"notes.txt/inner", r / "notes.txt/inner", ""},
      {(r / "src").string(), r / "src", ""},
      {"in/x.txt", r / "src/x.txt", ""},
      {"out/..", r, ""},  // folded by text: never the link's parent
      {"in/../notes.txt", r / "notes.txt", ""},
      {"~", r / "~", ""},
      {"line\nbreak", r / "line\nbreak", ""},
      {"bad\xFF.txt", r / "bad\xFF.txt", ""},
      {" padded ", r / " padded ", ""},
      {"", std::nullopt, "no path"},
      {" \t\n", std::nullopt, "no path"},
      {"\xE3\x80\x80", std::nullopt, "no path"},  // ideographic space
      {"../x", std::nullopt, "../x is outside this session's folder"},
      {"src/../../x", std::nullopt, "src/../../x is outside this session's folder"},
      {"/etc", std::nullopt, "/etc is outside this session's folder"},
      {"out/secret.txt", std::nullopt, "out/secret.txt is outside this session's folder"},
      {"out", std::nullopt, "out is outside this session's folder"},
      {"out/new/deeper", std::nullopt, "out/new/deeper is outside this session's folder"},
      // The system reads a path up to a NUL byte: "..\0x" is the folder above.
      {std::string("..\0x", 4), std::nullopt, std::string("..\0x", 4) + " is outside this session's folder"},
      {"dangling", std::nullopt, (r / "dangling").string() + " is a link to something that isn't there"},
      {"dangling/x", std::nullopt, (r / "dangling").string() + " is a link to something that isn't there"},
      {"loop_a", std::nullopt, (r / "loop_a").string() + " is a link to something that isn't there"},
  };
  for (const Case& c : cases) {
    if (c.resolved) {
      EXPECT_EQ(resolve(r, c.request), *c.resolved) << c.request;
    } else {
      // A request that resolves by mistake gives "ok" here, and the request printed after the
      // check tells which row failed.
      EXPECT_EQ(message_of([&] { resolve(r, c.request); }), c.message) << c.request;
    }
  }
}

TEST(WorkspacePaths, TheRootIsCanonicalAndAMissingFolderIsNamedAsGiven) {
  Folder f;
  EXPECT_EQ(f.root, fs::canonical(f.tmp / "session"));
  // A session folder given as a link is replaced by its target, so in becomes src.
  EXPECT_EQ(root_of(f.tmp / "session/in"), f.root / "src");
  EXPECT_EQ(message_of([&] { root_of(f.tmp / "gone"); }),
            "the session folder " + (f.tmp / "gone").string() + " isn't there");
}

TEST(WorkspacePaths, DisplayIsRelativeToTheRoot) {
  // The test creates nothing under this path; the expected results depend on the text of the paths
  // alone.
  const fs::path r = "/w/proj";
  EXPECT_EQ(display(r, r), ".");
  // The trailing slash gives the path an extra empty last component, so it isn't equal to the root
  // as a path, yet it must still show as ".".
  EXPECT_EQ(display(r, "/w/proj/"), ".");
  EXPECT_EQ(display(r, "/w/proj/src/a.txt"), "src/a.txt");
  // The byte FF can't occur in UTF-8 and is shown as U+FFFD, whose encoding is the three bytes EF
  // BF BD.
  EXPECT_EQ(display(r, "/w/proj/bad\xFF"), "bad\xEF\xBF\xBD");
}

TEST(WorkspacePaths, GitsOwnFolderIsAnyComponentNamedDotGit) {
  const fs::path r = "/w/proj";
  struct Case {
    fs::path path;
    bool inside;
  };
  // The match is on the whole component and its exact case, so .gitignore and .GIT don't count.
  // For a path under the root, just the part below the root would matter.
  const std::vector<Case> cases = {
      {"/w/proj/.git", true}, {"/w/proj/x/.git/objects", true}, {"/w/proj/.gitignore", false}, {"/w/proj/.GIT", false},
      {"/w/proj", false},     {"/other/.git/x", true},          {"/w/.git/x", true},  // not under the root: the whole
                                                                                      // path counts
  };
  for (const Case& c : cases) EXPECT_EQ(in_git_dir(r, c.path), c.inside) << c.path;
}

// The modification time in nanoseconds, as the system keeps it.
std::string mtime_ns(const fs::path& p, bool own = false) {
  // Zeroed first, because a failed EXPECT lets the function go on and the fields are read below.
  struct stat st {};
  // With own set, a link is measured itself; otherwise the call follows it and fails for a
  // dangling one.
  EXPECT_EQ(own ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st), 0);
  // Seconds and nanoseconds are joined as one number: 1700000000 s and 5 ns give
  // 1700000000000000005. The widening comes before the multiplication, so the product is computed
  // in 64 bits.
  return std::to_string(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
}

TEST(VersionToken, SmallFilesByTheirFnvHashLargeOnesByTimeAndSize) {
  tr_test::TempDir tmp;
  tr_test::write_file(tmp / "empty", "");
  tr_test::write_file(tmp / "a", "a");
  tr_test::write_file(tmp / "foobar", "foobar");
  // 524288 bytes is the largest size still hashed; one byte more switches to the time and size
  // form, so these two files pin the boundary from both sides.
  tr_test::write_file(tmp / "limit", std::string(524288, 'x'));
  tr_test::write_file(tmp / "over", std::string(524289, 'x'));
  tr_test::write_file(tmp / "large", std::string(600000, 'x'));
  fs::create_symlink("a", tmp / "to_a");
  fs::create_symlink("nothing", tmp / "to_nothing");
  fs::create_directory(tmp / "folder");
  // The published FNV-1a 64 vectors.
  EXPECT_EQ(version_of(tmp / "empty"), "hcbf29ce484222325");
  EXPECT_EQ(version_of(tmp / "a"), "haf63dc4c8601ec8c");
  EXPECT_EQ(version_of(tmp / "foobar"), "h85944171f73967e8");
  // The link gives the same token as its target, so the content behind the link is what counts.
  EXPECT_EQ(version_of(tmp / "to_a"), "haf63dc4c8601ec8c");
  const std::optional<std::string> limit = version_of(tmp / "limit");
  ASSERT_TRUE(limit.has_value());
  // The letter h and 16 hex digits for a 64-bit hash make 17 characters.
  EXPECT_EQ(limit->size(), 17u);
  EXPECT_EQ(limit->front(), 'h');
  // The token is m, the modification time in nanoseconds, a dash and the size in bytes, so a
  // rewrite that keeps the size still changes it when the time differs.
  EXPECT_EQ(version_of(tmp / "over"), "m" + mtime_ns(tmp / "over") + "-524289");
  EXPECT_EQ(version_of(tmp / "large"), "m" + mtime_ns(tmp / "large") + "-600000");
  // A folder, a missing file and a dangling link give no token instead of an error.
  EXPECT_EQ(version_of(tmp / "folder"), std::nullopt);
  EXPECT_EQ(version_of(tmp / "missing"), std::nullopt);
  EXPECT_EQ(version_of(tmp / "to_nothing"), std::nullopt);
  // The device exists and can be opened, but it isn't a regular file, so it has no token either.
  EXPECT_EQ(version_of("/dev/null"), std::nullopt);
}

void git(const fs::path& repo, std::vector<std::string> args) {
  // The options must stand before the subcommand: {"add", "."} becomes env git -C <repo> -c ...
  // add . and env looks git up on PATH. The name and email are passed here because a commit needs
  // an identity.
  args.insert(args.begin(),
              {"/usr/bin/env", "git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
  tr_test::RunOptions options;
  // An empty global configuration keeps the settings of whoever runs the tests from changing the
  // results.
  options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}};
  const tr_test::RunResult r = tr_test::run(args, options);
  // A failed ASSERT leaves just this helper; the calling test or SetUp carries on with its next
  // step.
  ASSERT_EQ(r.status, 0) << r.err;
}

// The pointer leads into the listing's own entries, so it is valid only as long as that listing
// lives; null means there is no such name.
const Entry* find(const Listing& l, const std::string& name) {
  for (const Entry& e : l.entries)
    if (e.name == name) return &e;
  return nullptr;
}

// Keeps the order of the listing, so a comparison checks sorting as well as content.
std::vector<std::string> names(const Listing& l) {
  std::vector<std::string> out;
  for (const Entry& e : l.entries) out.push_back(e.name);
  return out;
}

// A repository with a file in every git state, folders changed, clean and ignored, links.
class RepoListing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    // Ignores the folder build and files ending in .log; the file itself is committed below and so
    // counts as unchanged.
    tr_test::write_file(repo_ / ".gitignore", "build/\n*.log\n");
    tr_test::write_file(repo_ / "tracked.txt", "1\n");
    // The odd name is a trap for the rename below. In git's NUL-separated status output the old
    // path follows as a field of its own, and "ab c.txt" misread as a record would give c.txt the
    // state "ab".
    tr_test::write_file(repo_ / "ab c.txt", "moved\n");
    tr_test::write_file(repo_ / "c.txt", "c\n");
    tr_test::write_file(repo_ / "clean/kept.txt", "k\n");
    git(repo_, {"add", "."});
    git(repo_, {"commit", "-q", "-m", "first"});
    // Changed after the commit and not added, which git reports as " M": the first column is the
    // index, the second the working tree.
    tr_test::write_file(repo_ / "tracked.txt", "2\n");
    tr_test::write_file(repo_ / "staged.txt", "s\n");
    git(repo_, {"add", "staged.txt"});
    git(repo_, {"mv", "ab c.txt", "moved.txt"});
    tr_test::write_file(repo_ / "new.txt", "n\n");
    // Nothing in sub is tracked, so the folder must be marked as changed because of a file two
    // levels down.
    tr_test::write_file(repo_ / "sub/deeper/inner.txt", "i\n");
    tr_test::write_file(repo_ / "build/out.o", "o");
    tr_test::write_file(repo_ / "debug.log", "d");
    tr_test::write_file(repo_ / ".DS_Store", "");
    fs::create_directory_symlink("clean", repo_ / "lnk");
    fs::create_symlink("nowhere/at/all", repo_ / "dangling");
    // The cache isn't tied to one fixture, so it is emptied after the last change to the
    // repository and before the first listing.
    clear_status_cache();
  }
  // Must stay above repo_, whose initializer calls tmp_.path(); members are built in the order of
  // declaration.
  tr_test::TempDir tmp_;
  fs::path repo_ = fs::canonical(tmp_.path()) / "repo";
};

TEST_F(RepoListing, TheRootShowsEachEntrysGitStateInOrder) {
  // A blank request lists the root here, whereas resolve refuses the same text with "no path".
  const Listing l = list(git_test::login_path(), repo_, "  ");
  EXPECT_EQ(l.path, repo_.string());
  EXPECT_EQ(l.display, ".");
  EXPECT_EQ(l.more, 0u);
  // Folders come first, with the link to a folder among them, then files; the dangling link sorts
  // as a file. Neither .git nor .DS_Store appears.
  EXPECT_EQ(names(l), (std::vector<std::string>{"build", "clean", "lnk", "sub", ".gitignore", "c.txt", "dangling",
                                                "debug.log", "moved.txt", "new.txt", "staged.txt", "tracked.txt"}));
  struct Case {
    std::string name;
    std::optional<std::string> git;
    bool changed;
    bool ignored;
  };
  // Files carry git's two-letter code, and folders carry just the changed and ignored flags. The
  // spaces in "R ", "A " and " M" matter, since they tell a staged change from an unstaged one.
  const std::vector<Case> cases = {
      {"build", std::nullopt, false, true},     {"clean", std::nullopt, false, false},
      {"lnk", std::nullopt, true, false},  // an untracked link to a folder
      {"sub", std::nullopt, true, false},       {".gitignore", std::nullopt, false, false},
      {"c.txt", std::nullopt, false, false},  // not a rename's old path
      {"debug.log", std::nullopt, false, true}, {"moved.txt", "R ", false, false},
      {"new.txt", "??", false, false},          {"staged.txt", "A ", false, false},
      {"tracked.txt", " M", false, false},
  };
  for (const Case& c : cases) {
    const Entry* e = find(l, c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->git, c.git) << c.name;
    EXPECT_EQ(e->changed, c.changed) << c.name;
    EXPECT_EQ(e->ignored, c.ignored) << c.name;
    // The path is the root plus the entry's name, so lnk keeps its own path and isn't replaced by
    // clean.
    EXPECT_EQ(e->path, (repo_ / c.name).string());
  }
}

TEST_F(RepoListing, LinksAndSizes) {
  const Listing l = list(git_test::login_path(), repo_, "");
  const Entry* lnk = find(l, "lnk");
  const Entry* dangling = find(l, "dangling");
  const Entry* tracked = find(l, "tracked.txt");
  // Stops the test before a missing entry is dereferenced.
  ASSERT_TRUE(lnk && dangling && tracked);
  EXPECT_TRUE(lnk->dir);
  EXPECT_TRUE(lnk->link);
  EXPECT_EQ(lnk->size, 0u);
  EXPECT_FALSE(dangling->dir);
  EXPECT_TRUE(dangling->link);
  // A dangling link has no target to measure, so its size is the length of the stored target text,
  // here 14.
  EXPECT_EQ(dangling->size, std::string("nowhere/at/all").size());
  // The first 13 of the 19 digits are the time in milliseconds. The link's own time is read, as
  // following it would fail.
  EXPECT_EQ(std::to_string(dangling->modified), mtime_ns(repo_ / "dangling", true).substr(0, 13));
  EXPECT_FALSE(tracked->link);
  EXPECT_EQ(tracked->size, 2u);
  EXPECT_EQ(std::to_string(tracked->modified), mtime_ns(repo_ / "tracked.txt").substr(0, 13));
}

TEST_F(RepoListing, InsideFoldersTheStatesFollowThePath) {
  const Listing sub = list(git_test::login_path(), repo_, "sub");
  EXPECT_EQ(sub.display, "sub");
  ASSERT_EQ(sub.entries.size(), 1u);
  // The entry is deeper, a folder, so the untracked file below it shows as a changed flag and not
  // as a code.
  EXPECT_TRUE(sub.entries[0].changed);
  const Listing deeper = list(git_test::login_path(), repo_, "sub/deeper");
  ASSERT_EQ(deeper.entries.size(), 1u);
  EXPECT_EQ(deeper.entries[0].git, "??");
  const Listing build = list(git_test::login_path(), repo_, "build");
  ASSERT_EQ(build.entries.size(), 1u);
  // The ignore rule names the folder, yet the file within it must be marked as ignored too.
  EXPECT_TRUE(build.entries[0].ignored);
  EXPECT_EQ(build.entries[0].git, std::nullopt);
  const Listing clean = list(git_test::login_path(), repo_, "lnk");  // through the link: the states of clean/
  ASSERT_EQ(clean.entries.size(), 1u);
  EXPECT_EQ(clean.path, (repo_ / "clean").string());
  EXPECT_EQ(clean.entries[0].git, std::nullopt);
  EXPECT_FALSE(clean.entries[0].ignored);
}

TEST_F(RepoListing, AChangeIsSeenOnceTheCacheIsCleared) {
  EXPECT_EQ(find(list(git_test::login_path(), repo_, ""), "c.txt")->git, std::nullopt);
  tr_test::write_file(repo_ / "c.txt", "changed\n");
  // The earlier listing may have left the old status in the cache, so the write alone isn't enough
  // for the next listing to show it.
  clear_status_cache();
  EXPECT_EQ(find(list(git_test::login_path(), repo_, ""), "c.txt")->git, " M");
}

TEST_F(RepoListing, RefusedTargets) {
  // sub/.git doesn't exist and still gets the message about git's folder, so that check comes
  // before the one for a real folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".git", "git's own folder isn't shown here"},
      {".git/objects", "git's own folder isn't shown here"},
      {"sub/.git", "git's own folder isn't shown here"},
      {"tracked.txt", "tracked.txt isn't a folder"},
      {"missing", "missing isn't a folder"},
      {"../", "../ is outside this session's folder"},
      {"dangling", (repo_ / "dangling").string() + " is a link to something that isn't there"},
  };
  for (const auto& [request, message] : cases)
    EXPECT_EQ(message_of([&] { list(git_test::login_path(), repo_, request); }), message) << request;
  EXPECT_EQ(message_of([&] { list(git_test::login_path(), repo_ / "gone", ""); }),
            "the session folder " + (repo_ / "gone").string() + " isn't there");
}

TEST(Listing, OutsideARepositoryNoStatesAndAtMost5000Entries) {
  tr_test::TempDir tmp;
  for (int i = 0; i < 5003; ++i) tr_test::write_file(tmp / ("f" + std::to_string(i)), "");
  // This name merely starts with .git, so the folder is listed and counts toward the total.
  fs::create_directory(tmp / ".git-not");
  tr_test::write_file(tmp / ".DS_Store", "");
  const Listing l = list(git_test::login_path(), tmp.path(), "");
  ASSERT_EQ(l.entries.size(), 5000u);
  // 5003 files and one folder make 5004 entries, of which 5000 are kept and 4 counted here;
  // .DS_Store isn't counted.
  EXPECT_EQ(l.more, 4u);
  for (const Entry& e : l.entries) {
    EXPECT_EQ(e.git, std::nullopt);
    EXPECT_FALSE(e.changed || e.ignored);
  }
  for (std::size_t i = 1; i < l.entries.size(); ++i) {
    // Strictly below zero for neighbours: the order has no ties between different names, and the
    // entries kept are sorted.
    EXPECT_TRUE(entry_order(l.entries[i - 1], l.entries[i]) < 0) << l.entries[i].name;
  }
}

}  // namespace
}  // namespace tr_session::workspace
