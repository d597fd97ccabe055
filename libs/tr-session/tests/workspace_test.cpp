// The workspace's path rules, version tokens and folder listings, on real folders.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_session/workspace.hpp"
#include "tr_test.hpp"

namespace tr_session::workspace {
namespace {

namespace fs = std::filesystem;

// The error's message, or "ok" when the call did not fail.
template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.message();
  }
  return "ok";
}

// A session folder with a file, a folder, and links pointing in, out, nowhere and in a loop.
struct Folder {
  tr_test::TempDir tmp;
  fs::path root;
  fs::path outside;
  Folder() {
    fs::create_directories(tmp / "session/src");
    fs::create_directories(tmp / "elsewhere");
    tr_test::write_file(tmp / "session/notes.txt", "n");
    tr_test::write_file(tmp / "elsewhere/secret.txt", "s");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "session/out");
    fs::create_directory_symlink("src", tmp / "session/in");
    fs::create_symlink(tmp / "session/missing", tmp / "session/dangling");
    fs::create_symlink("loop_b", tmp / "session/loop_a");
    fs::create_symlink("loop_a", tmp / "session/loop_b");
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
      {"dangling", std::nullopt, (r / "dangling").string() + " is a link to something that isn't there"},
      {"dangling/x", std::nullopt, (r / "dangling").string() + " is a link to something that isn't there"},
      {"loop_a", std::nullopt, (r / "loop_a").string() + " is a link to something that isn't there"},
  };
  for (const Case& c : cases) {
    if (c.resolved) {
      EXPECT_EQ(resolve(r, c.request), *c.resolved) << c.request;
    } else {
      EXPECT_EQ(message_of([&] { resolve(r, c.request); }), c.message) << c.request;
    }
  }
}

TEST(WorkspacePaths, TheRootIsCanonicalAndAMissingFolderIsNamedAsGiven) {
  Folder f;
  EXPECT_EQ(f.root, fs::canonical(f.tmp / "session"));
  EXPECT_EQ(root_of(f.tmp / "session/in"), f.root / "src");
  EXPECT_EQ(message_of([&] { root_of(f.tmp / "gone"); }),
            "the session folder " + (f.tmp / "gone").string() + " isn't there");
}

TEST(WorkspacePaths, DisplayIsRelativeToTheRoot) {
  const fs::path r = "/w/proj";
  EXPECT_EQ(display(r, r), ".");
  EXPECT_EQ(display(r, "/w/proj/"), ".");
  EXPECT_EQ(display(r, "/w/proj/src/a.txt"), "src/a.txt");
  EXPECT_EQ(display(r, "/w/proj/bad\xFF"), "bad\xEF\xBF\xBD");
}

TEST(WorkspacePaths, GitsOwnFolderIsAnyComponentNamedDotGit) {
  const fs::path r = "/w/proj";
  struct Case {
    fs::path path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/w/proj/.git", true},        {"/w/proj/x/.git/objects", true}, {"/w/proj/.gitignore", false},
      {"/w/proj/.GIT", false},       {"/w/proj", false},               {"/other/.git/x", true},
      {"/w/.git/x", true},  // not under the root: the whole path counts
  };
  for (const Case& c : cases) EXPECT_EQ(in_git_dir(r, c.path), c.inside) << c.path;
}

}  // namespace
}  // namespace tr_session::workspace
