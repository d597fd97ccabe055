/*
 * Checks the per-session lists of paths that a Made object keeps in files-made.json. Each test
 * opens Made over a temporary folder of its own, changes it through add, deleted or renamed, and
 * compares what of returns with the expected list. Many also compare the raw text of the file, so
 * key order and spacing count as well. Opening a second Made over the same folder shows that a
 * list was really saved. The later tests start from hand-written files or make saving fail, to pin
 * what an unusable file or a failed write leaves behind.
 */
#include "tr_session/workspace/made.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "full_disk.hpp"
#include "tr_core/base/error.hpp"
#include "tr_test.hpp"

namespace tr_session::made {
namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;

// The compact text of one session's list, as the file holds it.
std::string file_text(const std::string& session, const List& list) {
  // Nothing is escaped, so this fits only names and paths without quotes or backslashes. Session
  // "s" with /p/b and /p/a gives {"s":["/p/b","/p/a"]}, and an empty list gives {"s":[]}.
  std::string out = "{\"" + session + "\":[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ",\"" : "\"") + list[i] + "\"";
  return out + "]}";
}

TEST(Made, AddingPutsEachPathFirstAndListsItOnce) {
  struct Case {
    List before;  // added first, in one call
    List added;
    List expected;
  };
  // An add acts as if its paths were moved to the front one after another. In the fourth row the
  // list starts as b, a; adding a, c, a ends as a, c, b. Paths are compared as text, so /p/a/ in
  // the last row is a second entry beside /p/a.
  const std::vector<Case> cases = {
      {{}, {"/p/a", "/p/b", "/p/c"}, {"/p/c", "/p/b", "/p/a"}},
      {{"/p/a", "/p/b", "/p/c"}, {"/p/a"}, {"/p/a", "/p/c", "/p/b"}},
      {{}, {"/p/a", "/p/a"}, {"/p/a"}},
      {{"/p/a", "/p/b"}, {"/p/a", "/p/c", "/p/a"}, {"/p/a", "/p/c", "/p/b"}},
      {{"/p/a"}, {"/p/a/"}, {"/p/a/", "/p/a"}},
  };
  for (const auto& c : cases) {
    tr_test::TempDir dir;
    Made made = Made::open(dir / "data");
    if (!c.before.empty()) made.add("s", c.before);
    made.add("s", c.added);
    EXPECT_EQ(made.of("s"), c.expected) << ::testing::PrintToString(c.added);
    EXPECT_EQ(tr_test::read_file(dir / "data" / "files-made.json"), file_text("s", c.expected));
    // A fresh object has only the file to go by, so the order must survive the round trip.
    EXPECT_EQ(Made::open(dir / "data").of("s"), c.expected);
  }
}

TEST(Made, ASessionKeepsItsNewest500Paths) {
  tr_test::TempDir dir;
  Made made = Made::open(dir.path());
  List paths;
  // Added in one call, /p/499 ends up first and /p/0 last, which fills the list exactly to its
  // limit.
  for (int i = 0; i < 500; ++i) paths.push_back("/p/" + std::to_string(i));
  made.add("s", paths);
  ASSERT_EQ(made.of("s").size(), 500u);
  made.add("s", {"/p/new"});
  List list = made.of("s");
  ASSERT_EQ(list.size(), 500u);
  // The 501st path pushes out the oldest, /p/0, so /p/1 is now at the end.
  EXPECT_EQ(list.front(), "/p/new");
  EXPECT_EQ(list[1], "/p/499");
  EXPECT_EQ(list.back(), "/p/1");
  EXPECT_EQ(Made::open(dir.path()).of("s"), list);

  // The limit also holds inside a single call: 501 paths for a new session lose the one given
  // first, /p/0.
  paths.push_back("/p/500");
  made.add("t", paths);
  list = made.of("t");
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front(), "/p/500");
  EXPECT_EQ(list.back(), "/p/1");
}

TEST(Made, DeletingDropsThePathAndEverythingUnderIt) {
  tr_test::TempDir dir;
  Made made = Made::open(dir.path());
  // Stored newest first, this is srcx, src/deep/b.txt, src/a.txt, other, src, /q/b. Deleting
  // /p/src takes the path itself and what follows it after a slash, so /p/srcx stays although it
  // begins with the same letters.
  made.add("s", {"/q/b", "/p/src", "/p/other", "/p/src/a.txt", "/p/src/deep/b.txt", "/p/srcx"});
  made.add("t", {"/p/src"});
  made.deleted("s", {"/p/src", "/q/b"});
  const List expected = {"/p/srcx", "/p/other"};
  EXPECT_EQ(made.of("s"), expected);
  // The same path in another session's list is not touched.
  EXPECT_EQ(made.of("t"), List{"/p/src"});
  EXPECT_EQ(tr_test::read_file(dir / "files-made.json"), R"({"s":["/p/srcx","/p/other"],"t":["/p/src"]})");
}

TEST(Made, RenamingRewritesThePathAndWhatIsUnderItInPlace) {
  struct Case {
    List more;
    List expected;
  };
  // Before the rename the list is ab, a/c.txt, x, a. Entries keep their places while /p/a becomes
  // /p/b, and /p/ab is left alone. The extra paths then go in as an add would put them:
  // /p/b/new.txt first, then /p/x in front of it, leaving its old place.
  const std::vector<Case> cases = {
      {{}, {"/p/ab", "/p/b/c.txt", "/p/x", "/p/b"}},
      {{"/p/b/new.txt", "/p/x"}, {"/p/x", "/p/b/new.txt", "/p/ab", "/p/b/c.txt", "/p/b"}},
  };
  for (const auto& c : cases) {
    tr_test::TempDir dir;
    Made made = Made::open(dir.path());
    made.add("s", {"/p/a", "/p/x", "/p/a/c.txt", "/p/ab"});
    made.renamed("s", "/p/a", "/p/b", c.more);
    EXPECT_EQ(made.of("s"), c.expected) << ::testing::PrintToString(c.more);
    EXPECT_EQ(tr_test::read_file(dir / "files-made.json"), file_text("s", c.expected));
  }
}

TEST(Made, RenamingInASessionWithoutAListRecordsAnEmptyOne) {
  tr_test::TempDir dir;
  Made made = Made::open(dir.path());
  made.add("s", {"/p/a"});
  // Unlike an empty add or a delete, a rename in an unlisted session does write the file, with an
  // empty list for that session.
  made.renamed("t", "/p/a", "/p/b", {});
  EXPECT_EQ(made.of("s"), List{"/p/a"});
  EXPECT_EQ(made.of("t"), List{});
  EXPECT_EQ(tr_test::read_file(dir / "files-made.json"), R"({"s":["/p/a"],"t":[]})");
}

TEST(Made, ChangesThatChangeNothingWriteNoFile) {
  struct Case {
    const char* what;
    std::function<void(Made&)> change;
  };
  const std::vector<Case> cases = {
      {"an empty add to a listed session", [](Made& m) { m.add("s", {}); }},
      {"an empty add to an unlisted session", [](Made& m) { m.add("u", {}); }},
      {"deleting an unlisted path",
       [](Made& m) {
         // None of these matches the listed /p/a: one is absent, one differs by its trailing
         // slash, and one lies below it. Deleting something below a path does not take the path
         // itself.
         m.deleted("s", {"/p/b", "/p/a/", "/p/a/x"});
       }},
      {"deleting in an unlisted session", [](Made& m) { m.deleted("u", {"/p/a"}); }},
      {"deleting nothing", [](Made& m) { m.deleted("s", {}); }},
  };
  // Written by hand with blanks: a save would write it compact.
  const std::string original = "{ \"s\": [\"/p/a\", \"/p/ab\"] }\n";
  for (const auto& c : cases) {
    tr_test::TempDir dir;
    {
      Made made = Made::open(dir / "empty");
      c.change(made);
      // A save would have created the folder, so its absence shows that none took place.
      EXPECT_FALSE(fs::exists(dir / "empty")) << c.what;
    }
    tr_test::write_file(dir / "files-made.json", original);
    Made made = Made::open(dir.path());
    c.change(made);
    EXPECT_EQ(tr_test::read_file(dir / "files-made.json"), original) << c.what;
    EXPECT_EQ(made.of("s"), (List{"/p/a", "/p/ab"})) << c.what;
    EXPECT_EQ(made.of("u"), List{}) << c.what;
  }
}

TEST(Made, OpeningReadsOnlyAWholeMapOfTextLists) {
  struct Case {
    std::string text;
    List a;
    List b;
  };
  // For a repeated key the last value wins, so the second row reads a as /y. From the third row
  // on, one wrong value or a syntax error rejects the whole file, including the well-formed list
  // of a.
  const std::vector<Case> cases = {
      {R"({"a":["/x","/y"],"b":[]})", {"/x", "/y"}, {}},
      {R"({"a":["/x"],"b":["/z"],"a":["/y"]})", {"/y"}, {"/z"}},
      {R"({"a":["/x"],"b":null})", {}, {}},
      {R"({"a":["/x"],"b":["/y",1]})", {}, {}},
      {R"({"a":["/x"],"b":"/y"})", {}, {}},
      {R"({"a":["/x"],"b":{}})", {}, {}},
      {R"([["/x"]])", {}, {}},
      {R"({"a":["/x"])", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    tr_test::TempDir dir;
    tr_test::write_file(dir / "files-made.json", c.text);
    Made made = Made::open(dir.path());
    EXPECT_EQ(made.of("a"), c.a) << c.text;
    EXPECT_EQ(made.of("b"), c.b) << c.text;
    EXPECT_EQ(made.of("unknown"), List{}) << c.text;
    made.add("c", {"/n"});
    // An empty list for a marks the rows whose file was rejected. There the next add saves a file
    // holding only the new list, and nothing of the old text is kept.
    if (c.a.empty()) {
      EXPECT_EQ(tr_test::read_file(dir / "files-made.json"), R"({"c":["/n"]})") << c.text;
    }
  }
}

TEST(Made, SavingCreatesTheFolderAndAFailureKeepsTheListsAsSaved) {
  tr_test::TempDir dir;
  Made made = Made::open(dir / "a" / "b");
  made.add("s", {"/p/a"});
  EXPECT_EQ(tr_test::read_file(dir / "a" / "b" / "files-made.json"), R"({"s":["/p/a"]})");
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "files-made.json.tmp"));

  // A data folder that is a file takes no writes: each change fails and changes nothing.
  tr_test::write_file(dir / "plain", "x");
  Made stuck = Made::open(dir / "plain");
  EXPECT_THROW(stuck.add("s", {"/p/a", "/p/b"}), tr_core::Error);
  // This session has no list, yet the rename still has to save an empty one, so it fails like the
  // add.
  EXPECT_THROW(stuck.renamed("s", "/p/a", "/p/c", {}), tr_core::Error);
  EXPECT_EQ(stuck.of("s"), List{});
  EXPECT_EQ(tr_test::read_file(dir / "plain"), "x");

  // As on a full disk, where the file exists and cannot be rewritten.
  made.add("s", {"/p/b"});
  const std::string saved = tr_test::read_file(dir / "a" / "b" / "files-made.json");
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  // The rows share one object and run in turn, so each failed change must leave b, a behind for
  // the next row too. Each of them would alter the list, so none can pass by skipping the save.
  const std::vector<Case> cases = {
      {"add", [&] { made.add("s", {"/p/c"}); }},
      {"delete", [&] { made.deleted("s", {"/p/a"}); }},
      {"rename", [&] { made.renamed("s", "/p/a", "/p/d", {}); }},
  };
  for (const Case& c : cases) {
    {
      // The inner block ends the limit's lifetime before the file is looked at again.
      session_test::FileSizeLimit full(0);
      EXPECT_THROW(c.change(), tr_core::Error) << c.what;
    }
    EXPECT_EQ(made.of("s"), (List{"/p/b", "/p/a"})) << c.what;
    EXPECT_EQ(tr_test::read_file(dir / "a" / "b" / "files-made.json"), saved) << c.what;
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "files-made.json.tmp")) << c.what;
  }
}

}  // namespace
}  // namespace tr_session::made
