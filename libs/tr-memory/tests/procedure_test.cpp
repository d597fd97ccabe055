// Procedures found in Claude-form transcripts, and keeping them in a ledger in a
// temporary memory home once per transcript line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "sample_text.hpp"
#include "tr_core/base/error.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/ledger/procedure.hpp"
#include "tr_memory/writeback.hpp"
#include "tr_test.hpp"

namespace tr_memory::procedure {
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Procedure. The {:?} format quotes and escapes text, which keeps line breaks and blanks
// visible in a failure message.
void PrintTo(const Procedure& p, std::ostream* os) {
  *os << fmt::format("{{request: {:?}, failed: {:?}, error: {:?}, steps: {}, verify: {}}}", p.request, p.failed,
                     p.error, p.steps, p.verify ? fmt::format("{:?}", *p.verify) : "none");
}
}  // namespace tr_memory::procedure

namespace {

namespace procedure = tr_memory::procedure;
namespace writeback = tr_memory::writeback;
using nlohmann::json;
using procedure::Procedure;
using testing::ElementsAre;
using testing::IsEmpty;
using tr_memory::Episode;
using tr_test::transcript_line;

// A transcript in the line form Claude Code writes: typed prompts, shell calls
// with their results, and file edits.
class Transcript {
 public:
  // Adds one line. Like the other builder methods it returns the object itself, so a transcript
  // can be written as one chain in the order of events.
  Transcript& prompt(const std::string& text) {
    text_ += transcript_line("user", text);
    return *this;
  }
  Transcript& ok(const std::string& command, const std::string& output = "done") { return run(command, output, false); }
  // With the default output the error expected in a procedure is "error: it broke", because the
  // "Exit code 1" line is passed over.
  Transcript& fails(const std::string& command, const std::string& output = "Exit code 1\nerror: it broke") {
    return run(command, output, true);
  }
  // Adds two lines, a call and its result, as a shell call does, but the tool is Edit and there is
  // no command.
  Transcript& edit() {
    const std::string id = next_id();
    text_ += transcript_line(
        "assistant",
        json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Edit"}, {"input", {{"file_path", "src/app.ts"}}}}}));
    text_ +=
        transcript_line("user", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "edited"}}}));
    return *this;
  }
  // Adds the text as it is. The caller supplies the line end, without which the next line would
  // run on from this one.
  Transcript& raw(const std::string& text) {
    text_ += text;
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  // Writes the call as an assistant line and the result as a user line. Both carry the same id,
  // which is the link between them.
  Transcript& run(const std::string& command, const std::string& output, bool error) {
    const std::string id = next_id();
    // json::array keeps the outer list an array; the inner braces, being pairs that start with a
    // string, become objects.
    text_ += transcript_line(
        "assistant",
        json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", command}}}}}));
    json result = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", output}};
    // A successful result has no is_error member at all, so extraction must read its absence as
    // success.
    if (error) result["is_error"] = true;
    text_ += transcript_line("user", json::array({result}));
    return *this;
  }
  // Counts up before formatting, so the ids run toolu_1, toolu_2 and so on, and are unique within
  // one transcript.
  std::string next_id() { return fmt::format("toolu_{}", ++calls_); }

  std::string text_;
  int calls_ = 0;
};

// One byte over the longest command that is kept: 10 bytes of text and 291 of filler.
const std::string kLongStep = "echo-free " + std::string(291, 'x');                  // 301 bytes
// The first 23 bytes are "make all check install ", so that shorter command can count as a variant
// of this one. Cutting the string to 300 bytes gives the longest failed command that is still
// accepted.
const std::string kLongFailure = "make all check install " + std::string(278, 'z');  // 301 bytes

// A procedure joins a failed command with a later success of the same command, or of a variant of
// it, within one turn. For the same command the helpful steps in between are kept and the command
// is added at the end. For a variant the steps hold the variant alone, as with pytest, where "pip
// install -e ." is left out.
TEST(ProcedureExtract, PairsAFailureWithWhatMadeItPass) {
  // The builder chain returns a reference to a temporary, so the case holds a copy of the
  // transcript, not a reference that would dangle.
  struct Case {
    const char* name;
    Transcript transcript;
    std::vector<Procedure> found;
  };
  // In the first case ls is an inspection command and is left out, giving the steps "npm install"
  // and "npm test". An edit between failure and pass rules the pair out, since the edit may be
  // what helped; edits outside that span don't matter. In the make case four steps lie between, so
  // "apt-get install -y m4" is dropped and the last three plus make remain. When the passing
  // command is no check itself, verify is a later check, or nothing if none follows.
  const Case cases[] = {
      {"a helping step, then the same command",
       Transcript().prompt("make the tests pass").fails("npm test").ok("ls").ok("npm install").ok("npm test"),
       {{"make the tests pass", "npm test", "error: it broke", {"npm install", "npm test"}, "npm test"}}},
      {"an edit between the failure and the pass",
       Transcript().prompt("fix it").fails("npm test").ok("npm install").edit().ok("npm test"),
       {}},
      {"edits before the failure and after the pass",
       Transcript().prompt("fix it").edit().fails("npm test").ok("npm install").ok("npm test").edit(),
       {{"fix it", "npm test", "error: it broke", {"npm install", "npm test"}, "npm test"}}},
      {"the same command again with no step between",
       Transcript().prompt("fix it").fails("npm test").ok("cat package.json").ok("npm test"),
       {}},
      {"the last three steps only",
       Transcript()
           .prompt("build")
           .fails("make")
           .ok("apt-get install -y m4")
           .ok("./configure")
           .ok("autoreconf -i")
           .ok("git clean -fdx")
           .ok("make"),
       {{"build", "make", "error: it broke", {"./configure", "autoreconf -i", "git clean -fdx", "make"}, "make"}}},
      {"a variant of the command",
       Transcript().prompt("run a").fails("pytest tests/a.py").ok("pip install -e .").ok("pytest tests/a.py -x"),
       {{"run a", "pytest tests/a.py", "error: it broke", {"pytest tests/a.py -x"}, "pytest tests/a.py -x"}}},
      {"an unrelated command of the same program",
       Transcript().prompt("run a").fails("pytest tests/a.py").ok("pytest tests/b.py"),
       {}},
      {"a variant that is no check, verified by a later check",
       Transcript()
           .prompt("install")
           .fails("npm install")
           .ok("npm install --legacy-peer-deps")
           .ok("npm ls")
           .ok("npm test"),
       {{"install", "npm install", "error: it broke", {"npm install --legacy-peer-deps"}, "npm test"}}},
      {"no check passes afterwards",
       Transcript().prompt("install").fails("npm install").ok("npm install --force"),
       {{"install", "npm install", "error: it broke", {"npm install --force"}, std::nullopt}}},
      {"an inspection command never gives a procedure",
       Transcript().prompt("read").fails("cat README").ok("cat README.md"),
       {}},
      {"the pass comes in the next turn",
       Transcript().prompt("one").fails("cargo build").prompt("two").ok("cargo build --offline"),
       {}},
      {"a later failure of the same command",
       Transcript()
           .prompt("one")
           .fails("cargo build")
           .ok("cargo build --offline")
           .prompt("two")
           .fails("cargo build")
           .ok("cargo build --locked"),
       {{"one", "cargo build", "error: it broke", {"cargo build --offline"}, "cargo build --offline"}}},
      {"a failed step is no step",
       Transcript().prompt("go").fails("go test ./...").fails("go mod tidy").ok("go mod download").ok("go test ./..."),
       {{"go", "go test ./...", "error: it broke", {"go mod download", "go test ./..."}, "go test ./..."}}},
  };
  // Whole lists are compared, so an extra procedure fails a case just as a missing one does.
  // EXPECT lets the remaining cases run, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(procedure::extract(c.transcript.text()), c.found) << c.name;
}

TEST(ProcedureExtract, ReadsWhatClaudeCodeWritesAndSkipsTheRest) {
  // Longer than the 200 characters that are kept of a request.
  const std::string long_prompt(250, 'p');
  Transcript t;
  // A call before any prompt, lines that are no JSON, and members of other types.
  t.ok("make")
      .raw("not json\n")
      .prompt(long_prompt)
      .raw("{\"message\":{\"content\":[{\"type\":1},{\"type\":\"tool_use\"}]}}\n");
  // The call is made in one turn and its result comes after a system line; the
  // result's content is an array of text items.
  t.raw(transcript_line(
      "assistant",
      json::array({{{"type", "tool_use"}, {"id", "a"}, {"name", "Bash"}, {"input", {{"command", "tsc"}}}}})));
  // This is a user line with text, yet it must not open a new turn: the expected request is still
  // the typed prompt, and the pending call still finds its result.
  t.raw(transcript_line("user", "<system-reminder>noted</system-reminder>"));
  // The text items are read as separate lines, so the exit code is passed over and the second item
  // becomes the error.
  t.raw(transcript_line(
      "user", json::array({{{"type", "tool_result"},
                            {"tool_use_id", "a"},
                            {"is_error", true},
                            {"content", json::array({{{"type", "text"}, {"text", "Exit code 2"}},
                                                     {{"type", "text"}, {"text", "Cannot find module x"}}})}}})));
  // A result that says "true" as text is no error.
  t.raw(transcript_line(
      "assistant",
      json::array({{{"type", "tool_use"}, {"id", "b"}, {"name", "Bash"}, {"input", {{"command", "npm i x"}}}}})));
  // The content is a number, which must not stop the reading either. As the call counts as a
  // success, "npm i x" can become a step.
  t.raw(transcript_line(
      "user", json::array({{{"type", "tool_result"}, {"tool_use_id", "b"}, {"is_error", "true"}, {"content", 7}}})));
  // The same command passes, which completes the pair begun by the failed tsc call above.
  t.ok("tsc");
  // One procedure in total: the make call before the prompt and the malformed lines add nothing.
  EXPECT_THAT(procedure::extract(t.text()),
              ElementsAre(Procedure{std::string(200, 'p'), "tsc", "Cannot find module x", {"npm i x", "tsc"}, "tsc"}));
}

// A command over the limit or a secret drops the whole procedure. It is not stored shortened or
// with the step left out, which would give a recipe that doesn't work.
TEST(ProcedureExtract, DropsLongCommandsAndSecrets) {
  const std::string token = "ghp_" + std::string(36, 'a');
  const std::string ok_step = "echo-free " + std::string(290, 'x');  // 300 bytes
  struct Case {
    const char* name;
    Transcript transcript;
    std::size_t found;
  };
  // The byte limit is inclusive: 300 bytes pass and 301 don't, for steps and for the failed
  // command alike. The last case shows that the error text is checked for secrets too, not just
  // the commands.
  const Case cases[] = {
      {"a 300-byte step", Transcript().prompt("p").fails("make").ok(ok_step).ok("make"), 1},
      {"a 301-byte step", Transcript().prompt("p").fails("make").ok(kLongStep).ok("make"), 0},
      {"a 301-byte failed command", Transcript().prompt("p").fails(kLongFailure).ok("make all check install"), 0},
      {"a 300-byte failed command",
       Transcript().prompt("p").fails(kLongFailure.substr(0, 300)).ok("make all check install"), 1},
      {"a token in a step", Transcript().prompt("p").fails("git push").ok("GH_TOKEN=" + token + " git push"), 0},
      {"a token in the error",
       Transcript()
           .prompt("p")
           .fails("npm publish", "error: bad token GITHUB_TOKEN=" + token)
           .ok("npm publish --dry-run"),
       0},
  };
  for (const auto& c : cases) EXPECT_EQ(procedure::extract(c.transcript.text()).size(), c.found) << c.name;
}

TEST(ProcedureExtract, TellingLineOfAFailure) {
  struct Case {
    std::string output;
    std::string error;
  };
  // The first line that speaks of a failure wins, in any letter case and trimmed, so "FAILED: ..."
  // is taken before "Error: later". Without such a line the first one that is neither blank nor
  // the exit code is used, and if none is left the result is empty. The result is cut to 140
  // characters, not bytes: "error: " is 7 characters plus 133, and "Error " with the accented
  // letter is also 7 characters, though 8 bytes, plus 133.
  const Case cases[] = {
      {"Exit code 2\nCannot find module x", "Cannot find module x"},
      {"Exit code 1", ""},
      {"", ""},
      {"Compiling...\n  FAILED: tests/a.py::test_x  \nError: later", "FAILED: tests/a.py::test_x"},
      {"Exit code 1\n\n   \nwarning: unused\nPermission DENIED", "Permission DENIED"},
      {"Exit code 1\n\nwarning: unused\nok", "warning: unused"},
      {"error: " + std::string(200, 'e'), "error: " + std::string(133, 'e')},
      {"Error \xC3\xA9" + std::string(150, 'x'), "Error \xC3\xA9" + std::string(133, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(procedure::telling_line(c.output), c.error) << c.output;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty ledger and no
// markers.
class KeepProcedures : public testing::Test {
 protected:
  // Uses the fixture's settings at the time of the call, so a test can change them between two
  // calls.
  std::vector<Episode> keep(const std::string& session, const std::string& transcript,
                            const std::string& project = "shop") {
    return writeback::keep_procedures(settings, ledger, session, transcript, project);
  }
  // The marker is stored as text, so the count is returned as text to compare with it. Each line
  // of a transcript ends in a line feed, which makes this the number of lines.
  static std::string lines(const Transcript& t) {
    return std::to_string(std::count(t.text().begin(), t.text().end(), '\n'));
  }
  // Gives nullopt while no marker has been set for the session, which differs from a marker that
  // is set but unreadable.
  std::optional<std::string> marker(const std::string& session) const {
    return ledger.get_meta("procedures:" + session);
  }

  // Members are built in this order and destroyed in reverse. The folder must come first because
  // the others take paths from it, and it then outlives the open ledger.
  tr_test::TempDir dir;
  // Usage counts of recorded learnings go to a home folder of the test's own.
  tr_test::EnvGuard tr_home{"TALLOWREACH_HOME", (dir / "tr-home").string()};
  // The variables are given directly; the user id "ana" becomes the author of the stored episodes.
  tr_memory::config::Config settings =
      tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / "memory.env", {{"TR_USER_ID", "ana"}});
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
};

TEST_F(KeepProcedures, StoresEachProcedureOnceAndMovesTheMarker) {
  Transcript t;
  t.prompt("fix the build").fails("npm test").ok("npm install").ok("npm test");
  const auto kept = keep("s1", t.text());
  ASSERT_EQ(kept.size(), 1u);
  const Procedure expected{"fix the build", "npm test", "error: it broke", {"npm install", "npm test"}, "npm test"};
  EXPECT_EQ(kept[0].procedure, expected);
  EXPECT_EQ(kept[0].text, expected.text());
  EXPECT_EQ(kept[0].kind, tr_memory::Kind::procedure);
  EXPECT_EQ(kept[0].space, tr_memory::Space::private_);
  EXPECT_EQ(kept[0].project, "shop");
  EXPECT_EQ(kept[0].author, "ana");
  // The episode returned must equal the one read back from the ledger, with its procedure and the
  // other members.
  EXPECT_EQ(ledger.get(kept[0].uuid), kept[0]);
  EXPECT_EQ(marker("s1"), lines(t));

  // Unchanged: nothing is read again.
  EXPECT_THAT(keep("s1", t.text()), IsEmpty());
  EXPECT_EQ(ledger.count(), 1);

  // The same procedure learned in another session of the project is a repeat,
  // also when the turn's prompt differs.
  Transcript other;
  // The prompt differs, and so does the error, since "Exit code 1" alone gives an empty one. The
  // failed command and the steps are the same, and that is enough for a repeat.
  other.prompt("again").fails("npm test", "Exit code 1").ok("npm install").ok("npm test");
  EXPECT_THAT(keep("s2", other.text()), IsEmpty());
  // The marker moves to the end even when nothing new was stored, so the repeat is not read again.
  EXPECT_EQ(marker("s2"), lines(other));
  EXPECT_EQ(ledger.count(), 1);
}

TEST_F(KeepProcedures, ReadsTheTurnUnderWayAgain) {
  Transcript t;
  t.prompt("first").ok("ls").prompt("make the build pass").fails("cargo build");
  EXPECT_THAT(keep("s1", t.text()), IsEmpty());
  EXPECT_EQ(marker("s1"), lines(t));

  // The fix arrives in the same turn: the turn is read from its prompt.
  t.ok("cargo build --offline");
  const auto kept = keep("s1", t.text());
  // The failure lies before the marker, which stood at 6. Reading just the two new lines would
  // show a success without its failure and find nothing.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].procedure->request, "make the build pass");
  EXPECT_EQ(marker("s1"), lines(t));

  // A later turn sees the same failure and fix: kept before, so not again. A new
  // procedure of that turn is stored, though its text reads almost the same.
  t.prompt("once more").fails("cargo build").ok("cargo build --offline").fails("cargo test").ok("cargo test --offline");
  // Of the two pairs in this turn, the cargo build one is already in the ledger, so one is
  // returned and the count goes from 1 to 2.
  const auto later = keep("s1", t.text());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].procedure->failed, "cargo test");
  EXPECT_EQ(ledger.count(), 2);
  EXPECT_EQ(marker("s1"), lines(t));
}

TEST_F(KeepProcedures, AnUnreadableMarkerCountsAsZero) {
  // Seven lines of a turn with a procedure, then a turn without one from line 8.
  Transcript t;
  t.prompt("p").fails("make all").ok("ls").ok("make all -k").prompt("q").ok("make");
  // Carriage returns before line feeds are no part of the lines.
  std::string crlf;
  // Adds a byte per line but no line feed, so the count stays at 10.
  for (char c : t.text()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The number of found procedures shows where reading began. With 8 lines read, the turn under
  // way is the second, which has no procedure. With 7 it is still the first, which is read again.
  // A plus sign is accepted; other characters, a minus sign, a trailing blank or an empty value
  // mean zero and a full read. The last value is 2^64 + 8, which would wrap to 8 in 64 bits and
  // find nothing, so the expected 1 shows that overflow counts as unreadable.
  const std::pair<std::string, std::size_t> markers[] = {
      {"8", 0}, {"+8", 0}, {"7", 1}, {"x8", 1}, {"-8", 1}, {"8 ", 1}, {"", 1}, {"18446744073709551624", 1},
  };
  for (std::size_t i = 0; i < std::size(markers); ++i) {
    const auto& [value, found] = markers[i];
    const std::string session = fmt::format("s{}", i);
    ledger.set_meta("procedures:" + session, value);
    EXPECT_EQ(keep(session, crlf, session).size(), found) << value;  // a project each, so no repeats
    // Whatever the marker was before, it ends at the line count, so an unreadable value is
    // replaced.
    EXPECT_EQ(marker(session), "10") << value;
  }
  // At or beyond the line count nothing is read or changed.
  for (const std::string value : {"10", "11"}) {
    // The value 11 is past the end of the 10 lines. It is kept as it is and not pulled back to 10.
    ledger.set_meta("procedures:s", value);
    EXPECT_THAT(keep("s", crlf, "other"), IsEmpty());
    EXPECT_EQ(marker("s"), value);
  }
}

TEST_F(KeepProcedures, AFailureLeavesTheMarker) {
  Transcript t;
  t.prompt("p").fails("make all").ok("make all -k");
  // A blank user id makes storing fail after the transcript was given.
  settings.user_id = " ";
  EXPECT_THROW(keep("s1", t.text()), tr_core::Error);
  // The marker must not move when storing fails. If it did, the lines would count as read and the
  // procedure could be lost.
  EXPECT_EQ(marker("s1"), std::nullopt);
  EXPECT_EQ(ledger.count(), 0);
  settings.user_id = "ana";
  // With no marker left behind, the retry reads from the first line and stores the procedure once.
  EXPECT_EQ(keep("s1", t.text()).size(), 1u);
  EXPECT_EQ(marker("s1"), lines(t));
}

}  // namespace
