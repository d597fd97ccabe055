// The view of one file of a session, on real files and real git repositories.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git_repo.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/workspace/file_view.hpp"
#include "tr_test.hpp"

namespace tr_session::files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using git_test::git;

// The expected reason for files that may be seen because the agent touched them but lie outside
// the session's folder.
constexpr const char* kOutside = "Outside this session's folder, so it can't be changed here.";

// A session "s1" working in "work", a home folder and Claude's folder beside it.
struct Fixture {
  tr_test::TempDir dir;
  // The temporary folder may itself be reached through a link, as on macOS. The tests compare
  // paths as strings with resolved ones, so they start from the resolved form. The members below
  // are built from this one and have to follow it.
  fs::path root = fs::canonical(dir.path());
  fs::path work = root / "work";
  fs::path home = root / "home";
  tr_core::UserFolders user =
      tr_test::user_folders({"HOME=" + home.string(), "CLAUDE_CONFIG_DIR=" + (root / "claude").string()});
  git_test::GitEnv git_env{root};
  // The conversation handed to view. It decides which files count as touched, so a test widens
  // what may be shown by adding to it through read.
  std::vector<chat::ChatItem> items;

  Fixture() {
    fs::create_directories(work);
    fs::create_directories(home);
  }

  // The agent read the file.
  void read(const fs::path& p) {
    // The id comes from the number of items so far. Each read adds two, which gives t0, t2, t4, so
    // a result is never paired with the call of another read.
    const std::string id = "t" + std::to_string(items.size());
    items.emplace_back(chat::ToolUse{id, "Read", Json{{"file_path", p.string()}}});
    items.emplace_back(chat::ToolResult{id, "ok", false});
  }
  // The session's transcript appears now.
  void start_transcript() const { tr_test::write_file(root / "claude/projects/-work/s1.jsonl", "{}\n"); }

  FileView view(const std::string& request) const {
    // The namespace is needed because this member function hides the free function of the same
    // name.
    return files::view(user, git_test::login_path(), items, work.string(), "s1", request);
  }
  // Returns a plain text when nothing is thrown, so a missing refusal shows up as a readable
  // mismatch. Exceptions of other types are not caught and fail the test.
  std::string failure(const std::string& request) const {
    try {
      view(request);
    } catch (const tr_core::Error& e) {
      return e.message();
    }
    return "no failure";
  }
};

// Returns void because ASSERT needs that. A failed ASSERT leaves just this helper; the calling
// test goes on and is reported as failed.
void chmod_to(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// The limit counts bytes, but a cut must not split a UTF-8 character. With limit - 1 letters and a
// two-byte é, the é would end one byte past the limit, so it is dropped whole and limit - 1 bytes
// stay. If the cut falls exactly between two characters, the full limit is used.
TEST(FileViewCapText, CutsAtTheLastCharacterBoundaryWithinTheLimit) {
  struct Case {
    std::string text;
    std::size_t kept;
    bool cut;
  };
  const std::string a(kTextLimit - 1, 'a');
  const std::vector<Case> cases = {
      {"", 0, false},
      {std::string(kTextLimit, 'a'), kTextLimit, false},
      {std::string(kTextLimit + 1, 'a'), kTextLimit, true},
      {a + "\xc3\xa9", kTextLimit - 1, true},                                         // é across the limit: dropped
      {a + "x\xe2\x82\xac", kTextLimit, true},                                        // € after the limit
      {std::string(kTextLimit - 2, 'a') + "\xf0\x9f\x98\x80", kTextLimit - 2, true},  // a 4-byte character
  };
  for (const Case& c : cases) {
    const auto [text, cut] = cap_text(c.text);
    EXPECT_EQ(text.size(), c.kept) << c.text.size();
    // What is kept is the unchanged beginning of the input, with no mark added at the cut.
    EXPECT_EQ(text, c.text.substr(0, c.kept));
    EXPECT_EQ(cut, c.cut) << c.text.size();
  }
}

TEST(FileViewContent, EachKindFromTheFilesBytesAndName) {
  Fixture f;
  // The é lies across the limit, so the expected text is one byte shorter than the limit. The
  // 80000 letters after it must not appear.
  const std::string big = std::string(kTextLimit - 1, 'a') + "\xc3\xa9" + std::string(80000, 'b');
  tr_test::write_file(f.work / "big.txt", big);
  // The read stops inside the €: still text, up to the character before it.
  tr_test::write_file(f.work / "split.txt", std::string(kTextReadLimit - 1, 'a') + "\xe2\x82\xac" + "tail");
  tr_test::write_file(f.work / "invalid.txt", std::string(102400, '\xff'));
  // Larger than the limit: the text is what comes before the first invalid byte.
  tr_test::write_file(f.work / "late.txt", std::string(1000, 'a') + "\xff" + std::string(600000, 'a'));
  tr_test::write_file(f.work / "nul8192.txt", std::string(8191, 'a') + std::string(1, '\0') + "rest");
  // A zero byte makes a file binary only within the first 8192 bytes. In nul8192.txt it is the
  // last of them, and the size is 8191 + 1 + 4 = 8196; here it is the next byte, so the file stays
  // text and keeps the zero byte.
  const std::string late_nul = std::string(8192, 'a') + std::string(1, '\0') + "rest";
  tr_test::write_file(f.work / "nul8193.txt", late_nul);
  // Five million bytes are too large for an image, which is then reported by its size alone,
  // whereas a text that is too large is cut and shown. The capital letters also show that the
  // extension is matched without regard to case.
  tr_test::write_file(f.work / "logo.PNG", std::string(5000000, 'p'));
  std::string small;
  // Since 7 is odd, i * 7 passes through all 256 byte values. The first one is zero, so the data
  // also shows that the name makes it an image before a search for zero bytes could call it
  // binary.
  for (int i = 0; i < 10240; ++i) small += static_cast<char>(i * 7);
  tr_test::write_file(f.work / "pics/small.png", small);
  tr_test::write_file(f.work / "notes.MD", "# notes\n");
  tr_test::write_file(f.work / "Makefile", "all:\n");
  tr_test::write_file(f.work / ".bashrc", "x=1\n");
  tr_test::write_file(f.work / "empty.txt", "");

  struct Case {
    std::string request;
    Json content;
    // Json instead of a string, so that null can stand for no language. The extension is given in
    // lower case; Makefile has none, and the leading dot of .bashrc does not start one.
    Json language;
    Json readonly;
  };
  const Json no = nullptr;
  const std::vector<Case> cases = {
      {"big.txt",
       {{"kind", "text"}, {"text", std::string(kTextLimit - 1, 'a')}, {"truncated", true}},
       "txt",
       "Too large to edit here."},
      {"split.txt",
       {{"kind", "text"}, {"text", std::string(kTextLimit, 'a')}, {"truncated", true}},
       "txt",
       "Too large to edit here."},
      {"invalid.txt", {{"kind", "binary"}, {"size", 102400}}, "txt", no},
      {"late.txt",
       {{"kind", "text"}, {"text", std::string(1000, 'a')}, {"truncated", true}},
       "txt",
       "Too large to edit here."},
      {"nul8192.txt", {{"kind", "binary"}, {"size", 8196}}, "txt", no},
      {"nul8193.txt", {{"kind", "text"}, {"text", late_nul}, {"truncated", false}}, "txt", no},
      {"logo.PNG", {{"kind", "too_large"}, {"size", 5000000}}, "png", no},
      {"notes.MD", {{"kind", "markdown"}, {"text", "# notes\n"}, {"truncated", false}}, "md", no},
      {"Makefile", {{"kind", "text"}, {"text", "all:\n"}, {"truncated", false}}, no, no},
      {".bashrc", {{"kind", "text"}, {"text", "x=1\n"}, {"truncated", false}}, no, no},
      {"empty.txt", {{"kind", "text"}, {"text", ""}, {"truncated", false}}, "txt", no},
  };
  for (const Case& c : cases) {
    const Json v = to_json(f.view(c.request));
    // The output is shortened because some of these texts are as long as the limit.
    EXPECT_EQ(v["content"], c.content) << c.request << " " << v["content"].dump().substr(0, 200);
    EXPECT_EQ(v["language"], c.language) << c.request;
    EXPECT_EQ(v["readonly"], c.readonly) << c.request;
    EXPECT_EQ(v["path"], (f.work / c.request).string());
    EXPECT_EQ(v["display"], c.request);
    EXPECT_EQ(v["diff"], nullptr) << c.request;  // in no repository
  }

  // Kept out of the table because its data is base64, which is decoded and compared with the bytes
  // that were written.
  const FileView image = f.view("pics/small.png");
  EXPECT_EQ(image.content.kind, Content::Kind::image);
  EXPECT_EQ(image.content.mime, "image/png");
  EXPECT_EQ(tr_test::base64_decode(image.content.data), small);
  EXPECT_TRUE(image.content.data.ends_with("==")) << "10240 bytes leave one byte for the last group";
  EXPECT_EQ(image.display, "pics/small.png");
}

// The reason is about editing, so it is given for text and not for an image with the same mode
// 0444. The third file, with 0644, shows that a writable text has none.
TEST(FileViewContent, ThePermissionsDecideReadOnlyOnlyForText) {
  Fixture f;
  tr_test::write_file(f.work / "ro.txt", "text\n");
  tr_test::write_file(f.work / "ro.png", "png");
  tr_test::write_file(f.work / "owner.txt", "text\n");
  // The mode is set explicitly, since the mode of a newly created file depends on the umask.
  chmod_to(f.work / "ro.txt", 0444);
  chmod_to(f.work / "ro.png", 0444);
  chmod_to(f.work / "owner.txt", 0644);
  EXPECT_EQ(f.view("ro.txt").readonly, "This file is read-only.");
  EXPECT_EQ(f.view("ro.png").readonly, std::nullopt);
  EXPECT_EQ(f.view("owner.txt").readonly, std::nullopt);
}

TEST(FileViewContent, TheJsonFormHasEveryMemberInNameOrder) {
  Fixture f;
  tr_test::write_file(f.work / "Makefile", "all:\n");
  const FileView v = f.view("Makefile");
  // The version is put into the expected text below. Its value is not fixed here, only that a
  // readable file has one.
  ASSERT_TRUE(v.version.has_value());
  EXPECT_EQ(tr_core::json::write(to_json(v)),
            R"({"content":{"kind":"text","text":"all:\n","truncated":false},"diff":null,"display":"Makefile",)"
            R"("language":null,"path":")" +
                (f.work / "Makefile").string() + R"(","readonly":null,"version":")" + *v.version + R"("})");
  // A Content that was not filled in means a missing file and writes no member besides its kind.
  EXPECT_EQ(to_json(Content{}), (Json{{"kind", "missing"}}));
  EXPECT_EQ(tr_core::json::write(to_json(Diff{"both", "d", true})), R"({"source":"both","text":"d","truncated":true})");
}

TEST(FileViewChoice, ATouchedFileOutsideTheFolderIsShownButNotEditable) {
  Fixture f;
  tr_test::write_file(f.home / "notes.txt", "mine\n");
  tr_test::write_file(f.root / "gone.txt", "g\n");
  f.read(f.home / "notes.txt");
  f.read(f.root / "gone.txt");
  // Removed after the read was recorded. A touched file that has gone still gives a view, of kind
  // missing and without a version, where an untouched path would be refused with an error.
  fs::remove(f.root / "gone.txt");
  // Opening a FIFO for reading blocks until something opens it for writing, so a view that simply
  // opened the path would hang the test.
  ASSERT_EQ(::mkfifo((f.root / "pipe").c_str(), 0644), 0);
  f.read(f.root / "pipe");

  const FileView notes = f.view((f.home / "notes.txt").string());
  // Below the home folder the display name is shortened with "~"; the path that is asked for is
  // the full one.
  EXPECT_EQ(notes.display, "~/notes.txt");
  EXPECT_EQ(notes.content.kind, Content::Kind::text);
  EXPECT_EQ(notes.content.text, "mine\n");
  EXPECT_EQ(notes.readonly, kOutside);
  EXPECT_TRUE(notes.version.has_value());

  const FileView gone = f.view((f.root / "gone.txt").string());
  EXPECT_EQ(to_json(gone.content), (Json{{"kind", "missing"}}));
  EXPECT_EQ(gone.readonly, kOutside);
  EXPECT_EQ(gone.version, std::nullopt);
  // Not a regular file: never opened, so the view does not wait for a writer.
  EXPECT_EQ(f.view((f.root / "pipe").string()).content.kind, Content::Kind::missing);
}

// Two errors are kept apart: a path that leads outside the folder is refused whether or not it
// exists, while one that stays inside but is no regular file "isn't there".
TEST(FileViewChoice, APathThatLeavesTheFolderIsRefusedUnlessTheAgentTouchedIt) {
  Fixture f;
  tr_test::write_file(f.root / "x", "outside\n");
  tr_test::write_file(f.root / "secret/key.txt", "k\n");
  // Both links lie in the folder but lead out of it. They are judged by their target, not by where
  // the link is.
  fs::create_directory_symlink(f.root / "secret", f.work / "link-out");
  fs::create_symlink(f.root / "x", f.work / "x-link");
  // A real file within the folder that must still be refused: being inside is not enough for the
  // contents of ".git".
  tr_test::write_file(f.work / ".git/config", "[core]\n");
  tr_test::write_file(f.work / "in.txt", "in\n");
  // The counterpart of the two links above: its target is inside, so the view is allowed and
  // reports the path of in.txt.
  fs::create_symlink(f.work / "in.txt", f.work / "in-link");
  fs::create_directories(f.work / "dir");
  ASSERT_EQ(::mkfifo((f.work / "fifo").c_str(), 0644), 0);

  const auto refused = [](const std::string& r) { return r + " isn't in this session's folder or a file it touched"; };
  const auto missing = [](const std::string& r) { return r + " isn't there"; };
  struct Case {
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"../x", refused("../x")},
      {"/etc/passwd", refused("/etc/passwd")},
      {(f.root / "x").string(), refused((f.root / "x").string())},
      {"link-out/key.txt", refused("link-out/key.txt")},
      {"x-link", refused("x-link")},
      {".git/config", refused(".git/config")},
      {"", refused("")},
      {"nothing.txt", missing("nothing.txt")},
      {"dir", missing("dir")},
      {".", missing(".")},
      {"fifo", missing("fifo")},
  };
  // The request is repeated in the message just as it was given, including the empty one, and is
  // not replaced by a resolved path.
  for (const Case& c : cases) EXPECT_EQ(f.failure(c.request), c.error) << c.request;

  // A link that stays inside shows the file it leads to.
  EXPECT_EQ(f.view("in-link").path, (f.work / "in.txt").string());
  // A full path to a file in the folder is shown by its name relative to the folder.
  EXPECT_EQ(f.view((f.work / "in.txt").string()).display, "in.txt");
  // Touched by the agent, the same file outside is shown, under its own path only.
  f.read(f.root / "x");
  const FileView x = f.view((f.root / "x").string());
  EXPECT_EQ(x.content.text, "outside\n");
  EXPECT_EQ(x.readonly, kOutside);
  EXPECT_EQ(f.failure("../x"), refused("../x"));
}

TEST(FileViewChoice, WithoutTheSessionFolderOnlyTouchedFilesAreShown) {
  Fixture f;
  tr_test::write_file(f.root / "x.txt", "x\n");
  f.read(f.root / "x.txt");
  const std::vector<chat::ChatItem> items = f.items;
  // Never created, so there is no folder to check a path against. The file asked for by its full
  // path is shown because the conversation names it; the same file as "x.txt" is refused.
  const std::string gone = (f.root / "gone").string();
  EXPECT_EQ(view(f.user, git_test::login_path(), items, gone, "s1", (f.root / "x.txt").string()).readonly, kOutside);
  try {
    view(f.user, git_test::login_path(), items, gone, "s1", "x.txt");
    // Reached only if view did not throw. Without it a missing refusal would pass unnoticed,
    // because the check stands in the catch block.
    ADD_FAILURE() << "a path in a missing folder was shown";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "x.txt isn't in this session's folder or a file it touched");
  }
}

// Long before any session.
const std::map<std::string, std::optional<std::string>> kLongAgo = {{"GIT_COMMITTER_DATE", "@1000000000 +0000"},
                                                                    {"GIT_AUTHOR_DATE", "@1000000000 +0000"}};

// The session folder as a repository with one commit of "a.txt", made long before the session.
struct RepoFixture : Fixture {
  // The base constructor has already run, so the work folder exists. The old date keeps this first
  // commit out of the session in the tests that have a transcript.
  RepoFixture() {
    git(work, {"init", "-q"});
    commit("a.txt", "a\n", "first", kLongAgo);
  }

  // Commits the file with the given environment (author, dates).
  void commit(const std::string& name, const std::string& content, const std::string& message,
              const std::map<std::string, std::optional<std::string>>& env = {}) {
    tr_test::write_file(work / name, content);
    git(work, {"add", name});
    tr_test::RunOptions opts;
    opts.env = env;
    // Commits through run because the options carry the author and date variables for this one
    // command, while init and add need none.
    const tr_test::RunResult r =
        tr_test::run({"/usr/bin/env", "git", "-C", work.string(), "commit", "-q", "-m", message}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST(FileViewDiff, CommitsOfTheSessionAndTheUncommittedChange) {
  // The order of the steps matters. The transcript's appearance marks the start of the session, so
  // the commits after it belong to the session. Git stores dates in whole seconds, which is why
  // old.txt gets a date from long ago: made just before the transcript, it could hardly be told
  // apart from the later ones.
  RepoFixture f;
  f.commit("old.txt", "old\n", "before the session", kLongAgo);
  f.start_transcript();
  f.commit("done.txt", "done\n", "the agent's work");
  f.commit("both.txt", "first\n", "the agent's first step");
  // Taken before the next commit moves HEAD, so it is the hash of the commit that added both.txt.
  const std::string step = git(f.work, {"rev-parse", "--short", "HEAD"});
  tr_test::write_file(f.work / "both.txt", "first\nsecond\n");
  // Made during the session and in the same repository; just the author's address differs, and
  // that is enough to leave it out.
  f.commit("theirs.txt", "theirs\n", "someone else's", {{"GIT_AUTHOR_EMAIL", "other@example.com"}});
  tr_test::write_file(f.work / "a.txt", "changed\n");
  tr_test::write_file(f.work / "new.txt", "hello\n");
  struct Case {
    std::string request;
    std::optional<std::string> source;
    std::vector<std::string> parts;  // in this order in the text
  };
  const std::vector<Case> cases = {
      {"new.txt", "uncommitted", {"--- /dev/null", "+++ b/new.txt", "+hello"}},
      {"a.txt", "uncommitted", {"diff --git a/a.txt b/a.txt", "-a", "+changed"}},
      {"done.txt", "committed", {"commit ", " the agent's work\n", "+done"}},
      {"both.txt", "both", {" the agent's first step\n", "+first", "\nUncommitted changes\ndiff --git", "+second"}},
      {"old.txt", std::nullopt, {}},     // committed before the session began
      {"theirs.txt", std::nullopt, {}},  // by another author
  };
  for (const Case& c : cases) {
    const FileView v = f.view(c.request);
    ASSERT_EQ(v.diff.has_value(), c.source.has_value()) << c.request;
    // The two files without a source are done here. The ASSERT before it made sure that c.source
    // has a value whenever the diff does.
    if (!v.diff) continue;
    EXPECT_EQ(v.diff->source, *c.source) << c.request;
    EXPECT_FALSE(v.diff->truncated);
    // Each part is searched for from the end of the one before, so the parts have to come in
    // order. For both.txt this puts the committed change before the uncommitted one.
    std::size_t at = 0;
    for (const std::string& part : c.parts) {
      const std::size_t found = v.diff->text.find(part, at);
      ASSERT_NE(found, std::string::npos) << c.request << ": " << part << " in\n" << v.diff->text;
      at = found + part.size();
    }
  }
  // rfind with position 0 tests only the beginning of the text: a commit opens with "commit", its
  // short hash and its subject.
  EXPECT_EQ(f.view("both.txt").diff->text.rfind("commit " + step + " the agent's first step\n", 0), 0u);
  EXPECT_EQ(f.view("done.txt").diff->text.find("both.txt"), std::string::npos);  // only the file's own commits
}

// The transcript gives the start of the session. Without it no commit can be assigned to the
// session, so done.txt has no diff, while a change in the work folder needs no start time and is
// still shown.
TEST(FileViewDiff, WithoutATranscriptOnlyTheUncommittedPartIsShown) {
  RepoFixture f;
  f.commit("done.txt", "done\n", "the agent's work");
  tr_test::write_file(f.work / "a.txt", "changed\n");
  EXPECT_EQ(f.view("done.txt").diff, std::nullopt);
  ASSERT_TRUE(f.view("a.txt").diff.has_value());
  EXPECT_EQ(f.view("a.txt").diff->source, "uncommitted");
}

// Such a repository has no HEAD to compare with, so the whole file has to appear as added.
TEST(FileViewDiff, AStagedFileOfARepositoryWithoutCommitsIsComparedWithTheEmptyTree) {
  Fixture f;
  git(f.work, {"init", "-q"});
  tr_test::write_file(f.work / "first.txt", "x\n");
  git(f.work, {"add", "first.txt"});
  const FileView v = f.view("first.txt");
  ASSERT_TRUE(v.diff.has_value());
  EXPECT_EQ(v.diff->source, "uncommitted");
  EXPECT_NE(v.diff->text.find("new file mode"), std::string::npos) << v.diff->text;
  EXPECT_NE(v.diff->text.find("+x"), std::string::npos) << v.diff->text;
}

TEST(FileViewDiff, ALongDiffIsCutAtTheLimit) {
  RepoFixture f;
  std::string lines;
  while (lines.size() <= kTextLimit) lines += "a line of the new file\n";
  // The file is new and not added to git, so its diff consists of its lines with a "+" before
  // them, which makes it longer than the file and so longer than the limit.
  tr_test::write_file(f.work / "long.txt", lines);
  const FileView v = f.view("long.txt");
  ASSERT_TRUE(v.diff.has_value());
  EXPECT_TRUE(v.diff->truncated);
  // Exactly the limit, since the text is plain ASCII and the cut cannot fall inside a character.
  EXPECT_EQ(v.diff->text.size(), kTextLimit);
  EXPECT_TRUE(v.content.truncated);
}

}  // namespace
}  // namespace tr_session::files
