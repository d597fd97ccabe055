// The files a conversation touched, worked out against real folders.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/workspace/files.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = tr_session::files;
namespace chat = tr_session::chat;
using Json = nlohmann::json;
using chat::ChatItem;

// A session folder "work" and a home folder beside it.
struct Fixture {
  tr_test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path work = root / "work";
  fs::path home = root / "home";

  Fixture() {
    fs::create_directories(work);
    fs::create_directories(home);
  }

  std::vector<files::TouchedFile> touched(const std::vector<ChatItem>& items,
                                          const std::vector<std::string>& made = {}) const {
    return files::touched_with(items, work.string(), made, home);
  }

  // "display flags" for each entry, flags as r, e, w, f (referred) and x (exists).
  static std::vector<std::string> shown(const std::vector<files::TouchedFile>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) {
      std::string flags;
      if (f.read) flags += 'r';
      if (f.edited) flags += 'e';
      if (f.written) flags += 'w';
      if (f.referred) flags += 'f';
      if (f.exists) flags += 'x';
      out.push_back(f.display + " " + flags);
    }
    return out;
  }
};

ChatItem call(std::string id, std::string name, Json input) {
  return chat::ToolUse{std::move(id), std::move(name), std::move(input)};
}
ChatItem ok(std::string id) { return chat::ToolResult{std::move(id), "ok", false}; }
ChatItem failed(std::string id) { return chat::ToolResult{std::move(id), "no", true}; }
ChatItem user(std::string text) { return chat::User{std::move(text)}; }

using Words = std::vector<std::string>;

TEST(TouchedWordsTest, CandidateWordsSplitTrimAndFilter) {
  const std::string long_word = "a/" + std::string(398, 'b');  // 400 bytes
  struct Case {
    std::string text;
    Words words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"see @docs/plan.md. now", {"docs/plan.md"}},
      {"@@a.b!!.. x", {"a.b"}},
      {"README and README.md", {"README.md"}},
      {"rm -rf a ./b.txt", {"./b.txt"}},
      {"-x.txt --out=a.txt", {"a.txt"}},
      {"... ./ /. ..a", {"..a"}},
      {"\"a.txt\" 'b.c' (c/d) [e.f] {g.h} <i.j> `k.l`", {"a.txt", "b.c", "c/d", "e.f", "g.h", "i.j", "k.l"}},
      {"x=src/a.ts;y.z|w.v&u.t,s.r:q.p?o.n*m.l$k.j",
       {"src/a.ts", "y.z", "w.v", "u.t", "s.r", "q.p", "o.n", "m.l", "k.j"}},
      {"one\u00a0a.txt\u3000b.txt\u2028c.txt\td.txt\ne.txt", {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}},
      // U+200B is not white space.
      {"x\u200by.txt", {"x\u200by.txt"}},
      {"\u00e9t\u00e9.md /-/ \u0661.x", {"\u00e9t\u00e9.md", "\u0661.x"}},
      {long_word + " " + long_word + "b", {long_word}},
      {"a. b/ .c", {"b/", ".c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(files::candidate_words(c.text), c.words) << c.text;
}

TEST(TouchedWordsTest, InputStringsSkipContentMembersAtEveryDepth) {
  const Json input = Json::parse(R"({
    "z": "last", "file_path": "a.txt", "content": "body", "text": "t",
    "edits": [{"old_string": "o", "new_string": "n"}],
    "nested": {"b": ["x", 1, true, null, {"new_source": "s", "c": "y"}], "a": "w"}
  })");
  EXPECT_EQ(files::input_strings(input), (Words{"a.txt", "w", "x", "y", "last"}));
  EXPECT_EQ(files::input_strings(Json("alone")), (Words{"alone"}));
  EXPECT_EQ(files::input_strings(Json()), Words{});

  // Nesting far deeper than a call stack would take.
  Json deep = "bottom";
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(files::input_strings(deep), (Words{"bottom"}));
}

TEST(TouchedPathsTest, NormalizeResolvesWhatExistsAndFoldsTheRest) {
  Fixture f;
  tr_test::write_file(f.work / "a.txt", "a");
  fs::create_directory_symlink(f.work, f.root / "link");
  struct Case {
    fs::path in;
    fs::path out;
  };
  const std::vector<Case> cases = {
      {f.root / "link" / "a.txt", f.work / "a.txt"},
      {f.root / "link" / "./x/../new.txt", f.work / "new.txt"},
      {f.root / "link" / "gone" / "." / "new.txt", f.root / "link" / "gone" / "new.txt"},
      {"/no-such-top/a/../../b/", "/b"},
      {"rel/./x/..", "rel"},
  };
  for (const Case& c : cases) EXPECT_EQ(files::normalize(c.in), c.out) << c.in;
}

TEST(TouchedPathsTest, DisplayIsRelativeToTheFolderThenToHome) {
  Fixture f;
  struct Case {
    fs::path path;
    std::string display;
  };
  const std::vector<Case> cases = {
      {f.work / "docs/notes.txt", "docs/notes.txt"},
      {f.work, f.work.string()},  // the folder itself, outside HOME
      {f.home / "n.txt", "~/n.txt"},
      {f.home, "~/"},
      {f.root / "workshop/a", (f.root / "workshop/a").string()},
  };
  for (const Case& c : cases) EXPECT_EQ(files::display_of(c.path, f.work, f.home), c.display) << c.path;
  // Without HOME nothing starts with "~/".
  EXPECT_EQ(files::display_of(f.home / "n.txt", f.work, std::nullopt), (f.home / "n.txt").string());
}

TEST(TouchedTest, TheJsonFormHasEveryFieldInNameOrderAndNullGit) {
  files::TouchedFile t{"/w/a.txt", "a.txt", true, false, false, true, true, std::nullopt};
  EXPECT_EQ(tr_core::json::write(files::to_json(t)),
            R"({"display":"a.txt","edited":false,"exists":true,"git":null,"path":"/w/a.txt","read":true,)"
            R"("referred":true,"written":false})");
  t.git = " M";
  EXPECT_EQ(files::to_json(t)["git"], " M");
}

TEST(TouchedTest, OnlyDoneCallsReadEditOrWriteButTheirWordsStillRefer) {
  Fixture f;
  tr_test::write_file(f.work / "a.txt", "a");
  tr_test::write_file(f.work / "b.txt", "b");
  const auto list = f.touched({
      call("e", "Edit", {{"file_path", "a.txt"}, {"old_string", "b.txt"}}),
      failed("e"),
      call("w", "Write", {{"file_path", (f.work / "new.txt").string()}}),
      call("r", "Read", {{"file_path", "b.txt"}}),
      ok("other"),
  });
  EXPECT_EQ(Fixture::shown(list), (Words{"b.txt fx", "a.txt fx"}));
  EXPECT_TRUE(f.touched({}).empty());
}

TEST(TouchedTest, AReadInsideIsReferredToOutsideItIsShownUnderHome) {
  Fixture f;
  tr_test::write_file(f.work / "docs/x.md", "x");
  tr_test::write_file(f.home / "notes.txt", "n");
  const auto list = f.touched({
      call("1", "Read", {{"file_path", "docs/x.md"}}),
      ok("1"),
      call("2", "Read", {{"file_path", "~/notes.txt"}}),
      ok("2"),
      user("also " + (f.home / "notes.txt").string() + " and ~/notes.txt"),
  });
  EXPECT_EQ(Fixture::shown(list), (Words{"~/notes.txt rx", "docs/x.md rfx"}));
  EXPECT_EQ(list[1].path, (f.work / "docs/x.md").string());
  EXPECT_EQ(list[0].path, (f.home / "notes.txt").string());
}

TEST(TouchedTest, MessagesReferOnlyToRegularFilesOfTheFolder) {
  Fixture f;
  tr_test::write_file(f.work / "docs/plan.md", "p");
  tr_test::write_file(f.work / ".git/config", "c");
  tr_test::write_file(f.root / "outside.txt", "o");
  fs::create_directories(f.work / "dir.d");
  const auto list = f.touched({user("read @docs/plan.md. then .git/config, " + f.work.string() + " ./dir.d " +
                                    f.work.string() + "/. ../outside.txt missing.txt")});
  EXPECT_EQ(Fixture::shown(list), (Words{"docs/plan.md fx"}));
}

TEST(TouchedTest, MadeFilesComeFirstEvenWhenDeleted) {
  Fixture f;
  tr_test::write_file(f.work / "kept.txt", "k");
  tr_test::write_file(f.work / "read.txt", "r");
  const auto list = f.touched({call("1", "Read", {{"file_path", "read.txt"}}), ok("1"), user("kept.txt")},
                              {(f.work / "gone.txt").string(), (f.work / "./kept.txt").string()});
  EXPECT_EQ(Fixture::shown(list), (Words{"gone.txt w", "kept.txt wfx", "read.txt rfx"}));
}

TEST(TouchedTest, ShellCallsRunInTheFolderEarlierCdCallsEndedIn) {
  for (const bool sub_exists : {true, false}) {
    Fixture f;
    tr_test::write_file(f.work / (sub_exists ? "sub/a.txt" : "a.txt"), "a");
    // The first call is not done: its cd still counts.
    const auto list = f.touched({
        call("1", "Bash", {{"command", "cd sub && ls"}}),
        call("2", "Bash", {{"command", "cat a.txt"}}),
        ok("2"),
    });
    const std::string expected = sub_exists ? "sub/a.txt rx" : "a.txt rfx";
    EXPECT_EQ(Fixture::shown(list), (Words{expected})) << sub_exists;
  }
}

TEST(TouchedTest, OnePathMergesItsFlagsAtItsNewestMention) {
  Fixture f;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) tr_test::write_file(f.work / name, name);
  const auto list = f.touched({
      call("1", "Read", {{"file_path", "a.txt"}}),
      ok("1"),
      call("2", "Write", {{"file_path", "c.txt"}, {"content", "b.txt"}}),
      ok("2"),
      call("3", "MultiEdit", {{"file_path", (f.work / "a.txt").string()}, {"edits", Json::array()}}),
      ok("3"),
      user("now b.txt"),
      call("4", "Bash", {{"command", "echo hi > c.txt"}}),
      ok("4"),
  });
  EXPECT_EQ(Fixture::shown(list), (Words{"c.txt wfx", "b.txt fx", "a.txt refx"}));
}

TEST(TouchedTest, OtherToolsAreReadByTheirKindAndLocations) {
  Fixture f;
  tr_test::write_file(f.work / "a.txt", "a");
  tr_test::write_file(f.root / "elsewhere/e.txt", "e");
  struct Case {
    std::string name;
    Json input;
    Words shown;
  };
  const std::vector<Case> cases = {
      {"read_file", {{"_kind", "read"}, {"path", "/x/p.txt"}, {"file_path", "/x/q.txt"}}, {"/x/p.txt r"}},
      {"t", {{"_kind", "edit"}, {"path", 5}, {"file_path", "/x/q.txt"}}, {"/x/q.txt e"}},
      {"t",
       {{"_kind", "move"}, {"_locations", Json::array({Json{{"path", "/x/l.txt"}}, Json{{"path", "/x/m.txt"}}})}},
       {"/x/l.txt e"}},
      {"t", {{"_kind", "delete"}, {"_locations", Json::array()}}, {}},
      {"t",
       {{"_kind", "execute"}, {"command", "cat e.txt"}, {"cwd", (f.root / "elsewhere").string()}},
       {(f.root / "elsewhere/e.txt").string() + " rx"}},
      {"t", {{"_kind", "execute"}, {"command", "cat /x/a.txt a.txt"}, {"cwd", "elsewhere"}}, {"a.txt rfx"}},
      {"t", {{"_kind", "think"}, {"path", "/x/p.txt"}}, {}},
      {"t", {{"path", "/x/p.txt"}}, {}},
      // A listed name with the wrong member gives nothing, and no other rule is tried.
      {"Read", {{"file_path", 1}, {"path", "/x/p.txt"}, {"_kind", "read"}}, {}},
      {"Bash", {{"cmd", "cat a.txt"}}, {"a.txt fx"}},
      {"NotebookEdit", {{"notebook_path", "/x/n.ipynb"}, {"new_source", "a.txt"}}, {"/x/n.ipynb e"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fixture::shown(f.touched({call("1", c.name, c.input), ok("1")})), c.shown) << c.input.dump();
  }
}

TEST(TouchedTest, AtMost4000DistinctWordsAreLookedAt) {
  Fixture f;
  tr_test::write_file(f.work / "real.txt", "r");
  auto filler = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "n" + std::to_string(i) + ".no ";
    return text;
  };
  // The walk runs backwards: the newest message is read first.
  EXPECT_EQ(Fixture::shown(f.touched({user("real.txt"), user(filler(4000))})), Words{});
  EXPECT_EQ(Fixture::shown(f.touched({user(filler(4000)), user("real.txt")})), (Words{"real.txt fx"}));
  // Repeats are looked at once and count once: real.txt is the 4000th word.
  EXPECT_EQ(Fixture::shown(f.touched({user("real.txt"), user(filler(3998)), user("x.no x.no x.no")})),
            (Words{"real.txt fx"}));
  EXPECT_EQ(Fixture::shown(f.touched({user("real.txt"), user(filler(3999)), user("x.no")})), Words{});
  // Tool paths are marked whatever the count.
  const auto list = f.touched({call("1", "Read", {{"file_path", "/x/r.txt"}}), ok("1"), user(filler(4000))});
  EXPECT_EQ(Fixture::shown(list), (Words{"/x/r.txt r"}));
}

TEST(TouchedTest, APathWithANulByteNamesNoOtherFile) {
  Fixture f;
  tr_test::write_file(f.work / "a.txt", "a");
  const std::string nul_path = std::string("a.txt") + '\0' + ".x";
  const auto list = f.touched({call("1", "Read", {{"file_path", nul_path}}), ok("1"), user(nul_path)});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].exists);
  EXPECT_FALSE(list[0].referred);
  EXPECT_TRUE(list[0].read);
}

}  // namespace
