// The ignore rules checked against git's own answers, the walk, and made folders.
#include "tr_session/workspace/ignore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "manager_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace ig = tr_session::ignore;
using Paths = std::set<std::string>;

// Tries each PATH entry in turn and returns the first "git" this process may execute, so the tests
// run it by an explicit path. When no entry has one, the bare name "git" is returned.
std::string git_program() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    // Without a further colon, find gives npos and substr(0, npos) is the whole remainder, so the
    // last entry is still tried before the loop gives up. For "/a:/b" the candidates are "/a/git"
    // and then "/b/git".
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) return "git";
    rest.remove_prefix(colon + 1);
  }
}

// The user's folders and PATH the entry would hand on from the test's environment, which the
// git the tests compare with sees too.
tr_core::UserFolders user() { return tr_core::UserFolders::from(tr_core::Environment::from_process()); }
// An unset PATH becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string login_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

// A folder of the test's own, with git's user configuration and HOME inside it.
struct Sandbox {
  // Members are initialised in declaration order: `base` needs the folder made by `dir`, and the
  // guards and `repo` need `base`. Reordering them would read a path that is not set yet.
  tr_test::TempDir dir;
  // The canonical form resolves links in the temporary folder's own path, so the paths built from
  // it hold no link that a later comparison could trip over.
  fs::path base = fs::canonical(dir.path());
  tr_test::EnvGuard home{"HOME", (base / "home").string()};
  tr_test::EnvGuard xdg{"XDG_CONFIG_HOME", (base / "xdg").string()};
  // Git reads this file in place of the user's own configuration, and the next line makes it skip
  // the system-wide one. An excludes file set up on the machine therefore cannot change git's
  // answers.
  tr_test::EnvGuard global{"GIT_CONFIG_GLOBAL", (base / "gitconfig").string()};
  tr_test::EnvGuard nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
  fs::path repo = base / "repo";

  // Starts with an empty configuration, so core.excludesFile is unset until a test overwrites this
  // file.
  Sandbox() { tr_test::write_file(base / "gitconfig", ""); }

  // Returns void because ASSERT_EQ leaves the function with a plain return. A failure is recorded
  // and ends this helper, but the calling test runs on.
  void git(const fs::path& at, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {git_program(), "-C", at.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = tr_test::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The folder has to exist before git runs, since "git -C" fails on a missing one.
  void init(const fs::path& at) const {
    fs::create_directories(at);
    git(at, {"init", "-q"});
  }
};

// Makes each path under `root`, a folder when it ends in "/", else a file; a path that
// cannot be made (a file stands where a folder should) is left out.
void make(const fs::path& root, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (!p.empty() && p.back() == '/') {
      fs::create_directories(root / p, ec);
      continue;
    }
    fs::create_directories((root / p).parent_path(), ec);
    // A path that already exists is left alone, so ignore files written earlier keep their text
    // and a repeated name does no harm. After "a" was made as a file, "a/b" fails at the parent
    // folder and is skipped.
    if (ec || fs::exists(root / p, ec)) continue;
    tr_test::write_file(root / p, "x");
  }
}

// Collects the relative path of each entry visited. The visitor always returns true, so the walk
// runs to its end; the set loses the order, which the depth-first test checks on its own.
Paths walked(const fs::path& root) {
  Paths out;
  ig::walk(user(), login_path(), root, [&](const ig::Entry& e) {
    out.insert(e.relative);
    return true;
  });
  return out;
}

// Everything under `root` but ".git", as "/"-separated relative paths.
Paths on_disk(const fs::path& root) {
  Paths out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Skipping the entry alone would still descend into it; this call keeps the iterator out of
      // the folder, also for a repository nested deeper.
      it.disable_recursion_pending();
      continue;
    }
    // lexically_relative works on the text of the path, so a link is listed under its own name and
    // not that of its target.
    out.insert(it->path().lexically_relative(root).generic_string());
  }
  return out;
}

// The paths that `git check-ignore` reports as ignored.
Paths git_ignored(const fs::path& repo, const Paths& paths) {
  std::string input;
  // The separator is added as a char, since the literal "\0" would append nothing. NUL separators,
  // with -z below, let names with spaces, backslashes or newlines pass unquoted both ways.
  for (const auto& p : paths) input += p + '\0';
  tr_test::RunOptions opts;
  opts.stdin_data = input;
  const auto r =
      tr_test::run({git_program(), "-C", repo.string(), "check-ignore", "--no-index", "-z", "--stdin"}, opts);
  // check-ignore exits with 0 when at least one path is ignored and with 1 when none is; other
  // codes mean that it failed.
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
  Paths out;
  std::string_view rest = r.out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    out.insert(std::string(rest.substr(0, end)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return out;
}

// The quotes make trailing spaces visible in a failure message, so "a " can be told from "a".
std::string listed(const Paths& paths) {
  std::string out;
  for (const auto& p : paths) out += "\n  '" + p + "'";
  return out;
}

// The walk of the repository, and of each folder in it, keeps exactly what git does not ignore.
void expect_git_agrees(const fs::path& repo, const std::string& about) {
  const Paths all = on_disk(repo);
  // Git also reports paths that lie below an excluded folder, so what remains is the set a walk
  // should reach.
  const Paths ignored = git_ignored(repo, all);
  Paths kept;
  for (const auto& p : all)
    if (!ignored.count(p)) kept.insert(p);
  // The two sets are compared in both directions, so a failure names the paths that are wrong on
  // each side.
  const Paths got = walked(repo);
  Paths extra, missing;
  for (const auto& p : got)
    if (!kept.count(p)) extra.insert(p);
  for (const auto& p : kept)
    if (!got.count(p)) missing.insert(p);
  EXPECT_TRUE(extra.empty() && missing.empty())
      << about << "\nwalked but ignored by git:" << listed(extra) << "\nkept by git but not walked:" << listed(missing);

  for (const auto& folder : all) {
    // symlink_status does not follow links, so a link to a folder is not walked as a folder here.
    if (!fs::is_directory(fs::symlink_status(repo / folder))) continue;
    // Stays empty for an ignored folder: a walk started inside it must yield nothing. For a kept
    // folder "a" with kept paths "a", "a/b" and "ab", the prefix "a/" leaves just "b"; without the
    // slash, "ab" would match too.
    Paths below;
    if (kept.count(folder))
      for (const auto& p : kept)
        if (p.rfind(folder + "/", 0) == 0) below.insert(p.substr(folder.size() + 1));
    EXPECT_EQ(walked(repo / folder), below) << about << "\nwalking " << folder;
  }
}

// One row of the table below. It holds no expected result, since git supplies that. The two
// optional texts default to none, so most rows end after `paths`.
struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // ignore files, relative to the repository
  std::vector<std::string> paths;                          // a trailing "/" makes a folder
  std::optional<std::string> global = std::nullopt;        // the file core.excludesFile names
  std::optional<std::string> xdg = std::nullopt;           // $XDG_CONFIG_HOME/git/ignore
};

TEST(IgnoreTest, PatternsMatchWhatGitIgnores) {
  const std::vector<Case> cases = {
      {"comments and blank lines",
       {{".gitignore", "# a comment\n\n*.log\n\\#hash\n  # not a comment\n"}},
       {"a.log", "# a comment", "#hash", "b.txt", "sub/c.log", "  # not a comment"}},
      {"trailing spaces and escaped spaces",
       {{".gitignore", "a.txt   \nb\\ \nc\\ \\  \nd \\\ne\\\\  \n"}},
       {"a.txt", "a.txt ", "b ", "b", "c  ", "c", "d ", "d", "d \\", "e\\", "e\\ "}},
      {"escaped bang and hash",
       {{".gitignore", "\\!important\n!\n\\#x\n#y\n"}},
       {"!important", "important", "#x", "#y", "y"}},
      {"negation and the last match winning",
       {{".gitignore", "*.log\n!keep.log\n!x.txt\nx.txt\n"}},
       {"a.log", "keep.log", "sub/keep.log", "sub/b.log", "x.txt"}},
      {"no re-including below an excluded folder",
       {{".gitignore", "build/\n!build/keep.txt\n!build/sub/\n!build/sub/**\n"}},
       {"build/keep.txt", "build/sub/a", "other/build/x", "other/keep.txt"}},
      {"re-including below build/*",
       {{".gitignore", "build/*\n!build/keep.txt\n!build/sub\n"}},
       {"build/keep.txt", "build/drop.txt", "build/sub/a", "build/other/b"}},
      {"folder-only patterns", {{".gitignore", "out/\nlib/*/\n"}}, {"x/out", "y/out/z", "out/", "lib/a/b", "lib/c"}},
      {"anchoring by a leading or middle slash",
       {{".gitignore", "/top.txt\nmid/file.txt\n/dir/\n//two\n"}},
       {"top.txt", "sub/top.txt", "mid/file.txt", "sub/mid/file.txt", "dir/a", "sub/dir/a", "two", "sub/two"}},
      {"double stars",
       {{".gitignore", "**/logs\na/**\nx/**/y\n**/deep/*.c\nm**n\nq/**z\n"}},
       {"logs/1", "q/logs/2", "a/b/c", "a/d", "x/y", "x/1/2/y", "x/1/z", "deep/k.c", "m/deep/k.c", "m/deep/n/k.c",
        "mxn", "mx/n", "q/z", "q/az", "q/a/z"}},
      {"stars and question marks",
       {{".gitignore", "*.o\n?.c\nfoo*bar\nsrc/*.h\n*/mid/*\n"}},
       {"a.o", "d/b.o", "a.c", "ab.c", "foobar", "fooxbar", "src/a.h", "src/x/a.h", "k/mid/f", "k/l/mid/f"}},
      {"character classes",
       {{".gitignore", "[abc].c\n[!x]y.c\n[a-c]z\n[]]q\n[[:digit:]]n\n[a-]r\n[^b]s\n[x\n[[:nope:]]t\n"}},
       {"a.c", "d.c", "xy.c", "zy.c", "bz", "dz", "]q", "5n", "xn", "-r", "ar", "br", "as", "bs", "[x", "xt"}},
      {"a deeper .gitignore goes first",
       {{".gitignore", "*.md\n!keep\n"}, {"sub/.gitignore", "!*.md\nkeep\n"}},
       {"a.md", "sub/a.md", "keep", "sub/keep", "sub/deeper/b.md"}},
      {"patterns are relative to their file",
       {{"sub/.gitignore", "/only\nx/y\n"}},
       {"only", "sub/only", "sub/z/only", "sub/x/y", "x/y"}},
      {"the repository's exclude file",
       {{".git/info/exclude", "*.tmp\n!keep.tmp\n"}, {".gitignore", "!a.tmp\n"}},
       {"a.tmp", "b.tmp", "keep.tmp", "sub/c.tmp"}},
      {"the user's excludes file below the others",
       {{".git/info/exclude", "!keep.tmp\n"}, {".gitignore", "!a.bak\n"}},
       {"a.bak", "b.bak", "keep.tmp", "x.tmp", "sub/y.tmp"},
       "*.bak\nkeep.tmp\n*.tmp\n"},
      {"the user's excludes file under XDG_CONFIG_HOME", {}, {"a.swp", "b", "c/d.swp"}, std::nullopt, "*.swp\n"},
      {"byte order mark and CRLF lines", {{".gitignore", "\xEF\xBB\xBF*.a\r\nb\r\n\r\n"}}, {"x.a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox for each row keeps ignore files and configuration from reaching the next
    // one.
    Sandbox s;
    s.init(s.repo);
    // Comes after init, so that a row's .git/info/exclude replaces any that git put there, and
    // before make, which does not overwrite existing files.
    for (const auto& [path, text] : c.files) tr_test::write_file(s.repo / path, text);
    if (c.global) {
      tr_test::write_file(s.base / "global-ignore", *c.global);
      tr_test::write_file(s.base / "gitconfig",
                          "[core]\n\texcludesFile = " + (s.base / "global-ignore").string() + "\n");
    }
    if (c.xdg) tr_test::write_file(s.base / "xdg" / "git" / "ignore", *c.xdg);
    make(s.repo, c.paths);
    expect_git_agrees(s.repo, c.name);
  }
}

// Generated ignore files and trees, fixed seed: the walk and git must agree on each.
TEST(IgnoreTest, GeneratedPatternsMatchWhatGitIgnores) {
  // The standard fixes the numbers mt19937 yields for a seed, and the helpers reduce them with %
  // instead of a library distribution, whose results may differ between implementations. Adding or
  // moving a draw changes all the cases after it.
  std::mt19937 rng(20261219);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
  // Unfinished pieces such as "[", "[!" and a lone backslash are there to form malformed patterns
  // as well. Joined pieces can also complete each other: "[a-", "b" and "]" make "[a-b]".
  const std::vector<std::string> pieces = {"a",    "b",    "ab",    ".",   "*",   "**", "?",   "/",
                                           "[ab]", "[!a]", "[a-b]", "\\*", "\\a", " ",  "\\ ", "*/",
                                           "**/",  "/**",  "[",     "]",   "\\",  "[!", "-",   "[a-"};
  const std::vector<std::string> names = {"a", "b", "ab", "ba", "a.b", ".a", "*", "a ", "aa"};
  auto line = [&] {
    std::string out = chance(25) ? "!" : "";
    if (chance(20)) out += "/";
    for (unsigned n = 1 + rng() % 4; n > 0; --n) out += pick(pieces);
    if (chance(20)) out += "/";
    return out;
  };
  auto file = [&] {
    std::string out;
    for (unsigned n = 1 + rng() % 5; n > 0; --n) out += line() + "\n";
    return out;
  };
  for (int round = 0; round < 40; ++round) {
    Sandbox s;
    s.init(s.repo);
    // Gathers the generated ignore files, so a failure message shows the patterns that led to it.
    std::string about = "round " + std::to_string(round) + "\n.gitignore:\n";
    const std::string top = file();
    tr_test::write_file(s.repo / ".gitignore", top);
    about += top;
    if (chance(40)) {
      const std::string nested = file();
      // This makes "a" a folder, so a later path that wants "a" as a file is left out by make.
      tr_test::write_file(s.repo / "a" / ".gitignore", nested);
      about += "a/.gitignore:\n" + nested;
    }
    std::vector<std::string> paths;
    for (int i = 0; i < 14; ++i) {
      std::string p = pick(names);
      // Adds up to two more names, so paths are one to three levels deep.
      for (unsigned depth = rng() % 3; depth > 0; --depth) p += "/" + pick(names);
      if (chance(25)) p += "/";
      paths.push_back(p);
    }
    make(s.repo, paths);
    expect_git_agrees(s.repo, about);
    // Stops at the first round that disagrees, so its report is not buried under those of later
    // rounds.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(IgnoreTest, LinkedGitignoreIsNotFollowedLikeGit) {
  Sandbox s;
  s.init(s.repo);
  // The target lies outside the repository, so it is not among the compared paths. If the link
  // were followed, "*.x" would drop a.x.
  tr_test::write_file(s.base / "elsewhere", "*.x\n");
  fs::create_symlink(s.base / "elsewhere", s.repo / ".gitignore");
  make(s.repo, {"a.x", "b"});
  expect_git_agrees(s.repo, "linked .gitignore");
}

TEST(IgnoreTest, DotIgnoreAppliesOutsideRepositoriesAndGitRulesDoNot) {
  Sandbox s;
  // No repository is made here, so neither this folder's .gitignore nor the user's git ignore file
  // may count: b.txt and c.md stay.
  const fs::path plain = s.base / "plain";
  tr_test::write_file(plain / ".ignore", "*.o\n!keep.o\nsecret/\n");
  tr_test::write_file(plain / ".gitignore", "*.txt\n");
  tr_test::write_file(s.base / "xdg" / "git" / "ignore", "*.md\n");
  // The deeper file wins over the parent's "*.o", which brings back inner/c.o. It says nothing
  // about "secret/", so inner/secret stays excluded.
  tr_test::write_file(plain / "inner" / ".ignore", "!*.o\n");
  make(plain, {"a.o", "keep.o", "b.txt", "c.md", "secret/x", "inner/c.o", "inner/secret/y", "inner/d.txt"});
  EXPECT_EQ(walked(plain), (Paths{".gitignore", ".ignore", "b.txt", "c.md", "inner", "inner/.ignore", "inner/c.o",
                                  "inner/d.txt", "keep.o"}));
  // A parent folder's .ignore applies to a walk that starts below it.
  EXPECT_EQ(walked(plain / "inner"), (Paths{".ignore", "c.o", "d.txt"}));
  // The starting folder is itself excluded by its parent's .ignore, so nothing below it is
  // visited.
  EXPECT_EQ(walked(plain / "secret"), Paths{});
}

TEST(IgnoreTest, DotIgnoreGoesBeforeGitRulesAndGitRulesStopAtTheRepositoryTop) {
  Sandbox s;
  tr_test::write_file(s.base / ".gitignore", "*\n");  // above the repository: never read
  s.init(s.repo);
  tr_test::write_file(s.repo / ".gitignore", "*.log\nx.txt\n!y.txt\n*.c\n");
  // Both lines contradict .gitignore: keep.log returns despite "*.log", and y.txt goes despite
  // "!y.txt".
  tr_test::write_file(s.repo / ".ignore", "!keep.log\ny.txt\n");
  // The nested folder is a repository of its own, so the outer "*.c" and "*.log" do not reach a.c
  // and c.log, while its own "*.h" drops b.h.
  s.init(s.repo / "nested");
  tr_test::write_file(s.repo / "nested" / ".gitignore", "*.h\n");
  make(s.repo, {"a.log", "keep.log", "x.txt", "y.txt", "z", "nested/a.c", "nested/b.h", "nested/c.log"});
  EXPECT_EQ(walked(s.repo), (Paths{".gitignore", ".ignore", "keep.log", "nested", "nested/.gitignore", "nested/a.c",
                                   "nested/c.log", "z"}));
  // Starting inside the nested repository must give the same answer as reaching it from above.
  EXPECT_EQ(walked(s.repo / "nested"), (Paths{".gitignore", "a.c", "c.log"}));
}

TEST(IgnoreTest, WalksDepthFirstInByteOrderWithoutFollowingLinksOrEnteringGit) {
  Sandbox s;
  s.init(s.repo);
  make(s.repo, {".h", "a/x", "a/y/z", "B", "b"});
  fs::create_directory_symlink(s.repo / "a", s.repo / "l");
  ::mkfifo((s.repo / "p").c_str(), 0600);
  std::vector<std::tuple<std::string, ig::Kind, std::size_t>> seen;
  ig::walk(user(), login_path(), s.repo, [&](const ig::Entry& e) {
    EXPECT_EQ(e.path, s.repo / e.relative);
    seen.emplace_back(e.relative, e.kind, e.depth);
    return true;
  });
  using K = ig::Kind;
  // Byte order puts "." before capitals and capitals before small letters, hence ".h", "B", "a". A
  // folder comes before its contents, depth counts from 1 for direct children, and the link "l" is
  // reported without a/x appearing again below it.
  const std::vector<std::tuple<std::string, ig::Kind, std::size_t>> want = {
      {".h", K::file, 1},    {"B", K::file, 1}, {"a", K::folder, 1}, {"a/x", K::file, 2}, {"a/y", K::folder, 2},
      {"a/y/z", K::file, 3}, {"b", K::file, 1}, {"l", K::link, 1},   {"p", K::other, 1}};
  EXPECT_EQ(seen, want);

  // The walk ends when the visitor says so.
  std::size_t calls = 0;
  // The first two calls return true and the third returns false; that third call is counted too,
  // so the total is 3.
  ig::walk(user(), login_path(), s.repo, [&](const ig::Entry&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3u);

  // A folder that cannot be read any more is passed over, and the walk goes on.
  Paths after;
  ig::walk(user(), login_path(), s.repo, [&](const ig::Entry& e) {
    // Removes a/y while its sibling a/x is being visited. The expected set still has a/y but not
    // a/y/z, so the entries of "a" must have been listed before the first was handed out. This
    // changes the tree, so the walks that need a/y/z come earlier.
    if (e.relative == "a/x") fs::remove_all(s.repo / "a" / "y");
    after.insert(e.relative);
    return true;
  });
  EXPECT_EQ(after, (Paths{".h", "B", "a", "a/x", "a/y", "b", "l", "p"}));
  EXPECT_EQ(walked(s.repo / ".git"), Paths{});
}

TEST(IgnoreTest, IgnoreFilesThatAreNotRegularFilesAreSkipped) {
  Sandbox s;
  s.init(s.repo);
  // Opening a FIFO for reading normally blocks until a writer appears, so a walk that simply
  // opened this one would hang.
  ASSERT_EQ(::mkfifo((s.repo / ".gitignore").c_str(), 0600), 0);
  fs::create_directories(s.repo / ".ignore");
  make(s.repo, {"a"});
  // Neither supplies rules, yet both are still reported as ordinary entries.
  EXPECT_EQ(walked(s.repo), (Paths{".gitignore", ".ignore", "a"}));
}

class MadeFolders : public session_test::ManagerTest {
 protected:
  tr_test::EnvGuard xdg_{"XDG_CONFIG_HOME", std::nullopt};

  // Reads the paths recorded for `id` from files-made.json. Text that does not parse, or an id
  // that is not there, gives an empty list, which the caller's size check then reports.
  std::vector<std::string> made(const std::string& id) const {
    const auto all = tr_core::json::try_parse(tr_test::read_file(data() / "files-made.json"));
    std::vector<std::string> out;
    if (all && all->contains(id))
      for (const auto& p : (*all)[id]) out.push_back(p.get<std::string>());
    return out;
  }
};

TEST_F(MadeFolders, AFolderStandsForItsFirst200KeptFilesHiddenOnesIncluded) {
  tr_session::Manager& m = open();
  const std::string id = m.create_shell(work().string()).id;
  const fs::path many = work() / "many";
  tr_test::write_file(many / ".ignore", "*.skip\n");
  for (int i = 0; i < 250; ++i) {
    // Odd numbers get a leading dot, and multiples of three go into "sub": 0 gives sub/f0, 1 gives
    // .f1 and 3 gives sub/.f3. That makes 125 hidden and 125 plain files, more than the 200
    // expected back.
    const std::string name = (i % 2 ? "." : "") + std::string("f") + std::to_string(i);
    tr_test::write_file(many / (i % 3 ? "" : "sub") / name, "x");
    tr_test::write_file(many / (name + ".skip"), "x");
  }
  const fs::path repo = work() / "repo";
  tr_test::write_file(repo / ".gitignore", "*.log\n");
  tr_test::write_file(repo / "kept.txt", "k");
  tr_test::write_file(repo / "dir" / "noise.log", "n");
  tr_test::write_file(repo / "dir" / "keep.log", "n");
  tr_test::write_file(repo / ".ignore", "!keep.log\n");
  // Without this the folder is no repository, its .gitignore would not count, and dir/noise.log
  // would be kept as a fifth file.
  const auto init = tr_test::run({"/usr/bin/env", "git", "-C", repo.string(), "init", "-q"});
  ASSERT_EQ(init.status, 0) << init.err;

  m.note_made(id, {many.string(), repo.string(), "plain/path.txt"});
  // The record puts the newest first: the plain path, the repository's files, then the 200.
  const auto got = made(id);
  // Must be an ASSERT, because the iterators below step five entries in and would run past the end
  // of a shorter list.
  ASSERT_EQ(got.size(), 1u + 4u + 200u);
  // As a set, these five are checked for presence and not for their order among themselves.
  const std::set<std::string> first(got.begin(), got.begin() + 5);
  EXPECT_EQ(first, (std::set<std::string>{(repo / ".gitignore").string(), (repo / ".ignore").string(),
                                          (repo / "dir" / "keep.log").string(), (repo / "kept.txt").string(),
                                          "plain/path.txt"}));
  std::set<std::string> distinct;
  std::size_t hidden = 0;
  for (auto it = got.begin() + 5; it != got.end(); ++it) {
    const fs::path p = *it;
    EXPECT_EQ(p.string().rfind(many.string() + "/", 0), 0u) << p;
    // Folders are not recorded themselves, so "sub" must not appear, only files in it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
    EXPECT_NE(p.extension(), ".skip") << p;
    if (p.filename().string()[0] == '.') ++hidden;
    distinct.insert(p.string());
  }
  // A repeated path would still count towards the size checked above, but not here.
  EXPECT_EQ(distinct.size(), 200u);
  // In the walk's byte order, the first 200 hold 83 hidden files and .ignore, then 83 plain files,
  // then 33 hidden ones from "sub": 117 hidden in all. Leaving hidden files out would give 0.
  EXPECT_GT(hidden, 90u);
}

}  // namespace
