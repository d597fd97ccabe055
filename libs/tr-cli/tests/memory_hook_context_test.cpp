// `tr memory hook` for the session-start, prompt, stop, session-end and research events
// through the real executable, with a memory home of the test's own holding a few
// learnings and a small test model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "grade_log.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

// The two tips are put straight into the ledger by learn(), one as something that worked and one
// as something that failed. Tests look for them word for word in the digest and in the shown list,
// so a rewording has to keep them plain text that survives unchanged.
const std::string kBuildTip = "Build with cmake --preset ci, then run ctest from the build folder.";
const std::string kFailTip = "Running the tests without the fixtures folder fails with missing data files.";
// Unlike the tips above, this sentence is not inserted by learn(): it reaches the ledger when a
// prompt hook reads it. The tests count on it being recognised as exactly one piece of guidance
// and being served later with "User guidance: " in front.
const std::string kGuidance = "Always run the linter before you commit.";

// Drives the real executable as a child process and then inspects what it left behind: its output,
// the memory log, the ledger and the cache files. GoogleTest makes a new fixture object for each
// test, so folders and ledger start fresh every time; the test model alone is shared by the suite.
class MemoryHookContext : public ::testing::Test {
 protected:
  // The model is written once for the whole suite, before the first fixture object exists. The
  // hook runs find it through TR_MODELS_DIR.
  static void SetUpTestSuite() { tr_test::write_test_model(models(), 1, false); }

  // Creates every folder a hook run needs except memory_home(). Several tests assert that the
  // memory home is absent, either to see a hook create it or to see that a hook wrote nothing, so
  // creating it here would break them.
  MemoryHookContext() {
    fs::create_directories(data_folder());
    fs::create_directories(user_home());
    fs::create_directories(project());
    // Stands in for the executable the hooks start their background workers with.
    tr_test::write_file(worker_script(), "#!/bin/sh\necho \"$MARK $*\" >> \"$MARKS\"\n");
    // The script has to be executable, because the hook starts it as a program. Each start appends
    // one line: the run's MARK, then the arguments, such as "startup memory worker --phase start".
    fs::permissions(worker_script(), fs::perms::owner_all);
  }

  // Static because SetUpTestSuite has no fixture object to ask. The local static folder is made on
  // first use and stays until the test program exits, so it outlives every test's own tmp_.
  static fs::path models() {
    static const tr_test::TempDir dir;
    return dir.path();
  }
  fs::path data_folder() const { return tmp_ / "tr-home"; }
  fs::path memory_home() const { return tmp_ / "memory"; }
  fs::path user_home() const { return tmp_ / "home"; }
  fs::path project() const { return tmp_ / "shopfront"; }
  fs::path worker_script() const { return tmp_ / "fake-tr"; }
  fs::path marks() const { return tmp_ / "marks"; }
  // No file means that no worker has written yet, which reads as an empty text and so as zero
  // marks.
  std::string marks_text() const { return fs::exists(marks()) ? tr_test::read_file(marks()) : std::string(); }
  // The marks of the detached workers, sorted, once there are `count` of them (or after 30 s).
  std::vector<std::string> sorted_marks(std::size_t count) const {
    // Reads the file anew on every call, since detached workers may append between two calls.
    // Sorting makes the result independent of which worker wrote first.
    const auto lines = [&] {
      std::vector<std::string> got;
      std::istringstream in(marks_text());
      for (std::string line; std::getline(in, line);) got.push_back(line);
      std::sort(got.begin(), got.end());
      return got;
    };
    // Uses the steady clock so that a change of the system time cannot shorten or stretch the
    // wait. When the time runs out the marks found so far are returned, and the caller's
    // comparison fails showing them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lines().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Returns all the marks, not just `count` of them, so an unexpected extra worker that has
    // already written makes the caller's comparison fail.
    return lines();
  }
  // The digest log line of a hook run without a folder: the project of the current one.
  std::string no_folder_line() const {
    // The two spaces after "session" are intended: the session id between them is empty. hook()
    // runs the program in tmp_, so with no folder in the input the project name comes from that
    // folder and not from "shopfront".
    return "recall session  project " + tr_memory::project_name(tmp_.path()) + ": Local";
  }

  // Writes through the library rather than through a hook, so a test can begin with known
  // learnings. The project "shopfront" must stay equal to the last part of project(), or the
  // digests for that folder would not include the learning. The ledger is a local object, gone
  // before the test starts a hook.
  void learn(const std::string& text, tr_memory::Kind kind) const {
    auto ledger = tr_memory::ledger::Ledger::open(memory_home() / "ledger.db");
    tr_memory::learnlog::insert(
        ledger, tr_memory::Episode::make("me", tr_memory::Space::private_, kind, std::string("shopfront"), text),
        false);
  }

  // Builds the JSON a hook reads from its standard input. The default source "resume" starts no
  // background worker, which keeps tests about other things free of stray processes. With nullopt
  // the key is left out altogether, which is a different case from an empty text: a missing source
  // counts as a fresh session, while "" does not.
  std::string input(const std::string& session, std::optional<std::string> source = "resume",
                    std::optional<std::string> prompt = std::nullopt) const {
    Json j{{"session_id", session}, {"cwd", project().string()}};
    if (source) j["source"] = *source;
    if (prompt) j["prompt"] = *prompt;
    return tr_core::json::write(j);
  }

  // `tr memory hook <args>` with `stdin_text`; `env` entries are added to (or, with
  // nullopt, removed from) the clean set.
  tr_test::RunResult hook(const std::vector<std::string>& args, const std::string& stdin_text,
                          const std::map<std::string, std::optional<std::string>>& env = {}) const {
    // The order of the steps below matters: removals first, then the fixture's own paths, then the
    // caller's `env`. Since the caller comes last, a test can set again a variable that was
    // removed here, such as MARK or USER_PROMPT.
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = data_folder().string();
    opts.env["TR_MEMORY_HOME"] = memory_home().string();
    opts.env["TR_MODELS_DIR"] = models().string();
    // These could be set in the shell that runs the tests and would change what a hook does;
    // nullopt takes them out of the child's environment. An empty text would not do the same:
    // TR_MEMORY_HOOKS_OFF turns the hooks off even when it is empty.
    for (const char* name :
         {"EG_MEMORY_HOME", "TR_MEMORY_ENV", "EG_MEMORY_ENV", "TR_MEMORY_HOOKS_OFF", "CLAUDE_PROJECT_DIR",
          "USER_PROMPT", "TR_AGENT_RECALL", "TR_AGENT_PROMPT_RECALL", "MARK"}) {
      opts.env[name] = std::nullopt;
    }
    // Sends worker starts to the marking script, so a test sees that a worker was started, and
    // with which arguments, without any real background work.
    opts.env["TR_EXE"] = worker_script().string();
    opts.env["MARKS"] = marks().string();
    opts.env["HOME"] = user_home().string();
    for (const auto& [k, v] : env) opts.env[k] = v;
    opts.stdin_data = stdin_text;
    // Deliberately not project(): a log line naming "shopfront" then proves that the hook took the
    // folder from its input and not from its own working directory.
    opts.cwd = tmp_.path();
    std::vector<std::string> argv{"memory", "hook"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tr_test::run_tr(argv, opts);
  }

  // The memory log's messages, without their time stamps.
  std::vector<std::string> log_messages() const { return tr_test::memory_log_messages(memory_home()); }

  // Opens the ledger again for each question, so it sees what the finished hook process stored. A
  // key that was never written gives nullopt, which tests compare with has_value().
  std::optional<std::string> meta(const std::string& key) const {
    return tr_memory::ledger::Ledger::open(memory_home() / "ledger.db").get_meta(key);
  }

  // Holds everything a test writes apart from the shared model.
  tr_test::TempDir tmp_;
};

// The one line of a context reply: its event and its text, after checking its form.
std::pair<std::string, std::string> context_of(const std::string& out) {
  // The checks here do not stop the function, so a badly formed reply can report several failures
  // at once. For empty output, size() - 1 wraps round to the largest value, `line` becomes empty
  // and the parse throws, which also fails the test.
  EXPECT_THAT(out, testing::EndsWith("\n"));
  const std::string line = out.substr(0, out.size() - 1);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const Json reply = Json::parse(line);
  // Writing the parsed reply again must give back the same bytes, so extra spaces or another key
  // order fail here. The two size checks that follow rule out additional keys.
  EXPECT_EQ(tr_core::json::write(reply), line) << "compact, keys in order";
  EXPECT_EQ(reply.size(), 1u);
  const Json& inner = reply.at("hookSpecificOutput");
  EXPECT_EQ(inner.size(), 2u);
  return {inner.at("hookEventName").get<std::string>(), inner.at("additionalContext").get<std::string>()};
}

TEST_F(MemoryHookContext, SessionStartRepliesWithTheProjectsDigest) {
  learn(kBuildTip, tr_memory::Kind::worked);
  learn(kFailTip, tr_memory::Kind::failed);
  // The input's source is "resume", so this run answers without starting a worker.
  const auto r = hook({"session-start"}, input("s-1"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto [event, text] = context_of(r.out);
  EXPECT_EQ(event, "SessionStart");
  EXPECT_THAT(text, HasSubstr(kBuildTip));
  EXPECT_THAT(text, HasSubstr(kFailTip));
  // Compares the whole log, so a second message, for instance an error beside the recall line,
  // would fail too.
  EXPECT_EQ(log_messages(), std::vector<std::string>{"recall session s-1 project shopfront: Local"});

  // The texts it showed are the session's shown list; the session's start is kept.
  const Json shown = Json::parse(tr_test::read_file(memory_home() / "cache" / "shown" / "s-1.json"));
  EXPECT_THAT(shown.get<std::vector<std::string>>(), Contains(kBuildTip));
  const auto started = meta("started_at:s-1");
  ASSERT_TRUE(started);
  // The time itself cannot be known beforehand, so only its length is checked: 27 characters, with
  // six digits for the fraction of a second and a closing Z.
  EXPECT_EQ(started->size(), std::string("2026-01-02T03:04:05.123456Z").size()) << *started;

  // --plain prints the same text alone.
  const auto plain = hook({"session-start", "--plain"}, input("s-1"));
  // This is the same session again, whose shown list already holds these texts. The equal output
  // shows that a session start repeats them instead of leaving out what was shown before.
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, text + "\n");
}

// An agent waits on these hooks, so each row must end with status 0 and nothing on the error
// stream, whatever the input. Problems may show up only in the memory log or in the reply. Each
// row says which reply, log lines and session marks are expected.
TEST_F(MemoryHookContext, UnusableInputOrSettingsNeverFailTheAgent) {
  // The state of ledger.db when the hook starts: `kept` holds one learning, `missing` has no file
  // at all, and `locked` has the learning but also a second connection inside an exclusive
  // transaction.
  enum class Ledger { kept, missing, locked };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> reply;  // the context reply's event; none: `out` exactly
    std::string out;
    // Matched one to one and in order against the whole log; an empty list therefore demands that
    // nothing was logged.
    std::vector<testing::Matcher<std::string>> logged;
    Ledger ledger = Ledger::kept;
    bool prompted = false;  // the prompt handler ran and kept "prompted:s-1"
  };
  const std::string asked = input("s-1", std::nullopt, "How do I build and test the shopfront?");
  // Some rows fix a less obvious rule. Unreadable input still gets a session start reply, but a
  // prompt hook stays silent. An unknown value such as "maybe" leaves recall on. With hooks off an
  // unknown event is not even logged, so that switch is looked at first. With --antigravity the
  // answer to an unknown event is an empty JSON object instead of no output. Turning prompt recall
  // off removes the reply, yet the prompt is still noted for its session.
  const std::vector<Case> cases{
      {"not JSON", {"session-start"}, "{not json", {}, "SessionStart", "", {no_folder_line()}},
      {"empty", {"session-start"}, "", {}, "SessionStart", "", {no_folder_line()}},
      {"unknown feature state",
       {"session-start"},
       input("s-1"),
       {{"TR_AGENT_RECALL", "maybe"}},
       "SessionStart",
       "",
       {"recall session s-1 project shopfront: Local"}},
      {"recall off", {"session-start"}, input("s-1"), {{"TR_AGENT_RECALL", "off"}}, std::nullopt, "", {}},
      {"prompt recall off",
       {"prompt"},
       asked,
       {{"TR_AGENT_PROMPT_RECALL", "off"}},
       std::nullopt,
       "",
       {},
       Ledger::kept,
       true},
      {"prompt not JSON", {"prompt"}, "{not json", {}, std::nullopt, "", {}},
      {"prompt empty", {"prompt"}, "", {}, std::nullopt, "", {}},
      {"prompt blank", {"prompt"}, input("s-1", std::nullopt, " \n\t"), {}, std::nullopt, "", {}},
      {"prompt without session", {"prompt"}, input("", std::nullopt, "How do I build this?"), {}, std::nullopt, "", {}},
      {"unknown event", {"PreCompact"}, asked, {}, std::nullopt, "", {"hook error: unknown event `PreCompact`"}},
      {"unknown event, not JSON",
       {"notification"},
       "{not",
       {},
       std::nullopt,
       "",
       {"hook error: unknown event `notification`"}},
      {"unknown event of Antigravity",
       {"post-invocation", "--antigravity"},
       asked,
       {},
       std::nullopt,
       "{}\n",
       {"hook error: unknown event `post-invocation`"}},
      {"unknown event, hooks off", {"PreCompact"}, asked, {{"TR_MEMORY_HOOKS_OFF", ""}}, std::nullopt, "", {}},
      {"missing ledger",
       {"prompt"},
       asked,
       {},
       "UserPromptSubmit",
       "",
       {StartsWith("recall task s-1 project shopfront: Local, 0 new, ")},
       Ledger::missing,
       true},
      // Another process is writing: the hook waits out the busy time-out, then gives up.
      {"locked ledger, prompt", {"prompt"}, asked, {}, std::nullopt, "", {StartsWith("hook error: ")}, Ledger::locked},
      {"locked ledger, session start",
       {"session-start"},
       input("s-1"),
       {},
       std::nullopt,
       "",
       {StartsWith("hook error: ")},
       Ledger::locked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row shares one fixture object, so the memory home is emptied here; otherwise log lines
    // and "prompted:s-1" from an earlier row would count for this one.
    fs::remove_all(memory_home());
    // The hooks answer themselves here: a service they started would write into the home the next case removes.
    fs::create_directories(memory_home());
    tr_test::write_file(memory_home() / "service", "");
    if (c.ledger != Ledger::missing) learn(kBuildTip, tr_memory::Kind::worked);
    // Opened only after learn() has created the database, because OPEN_READWRITE without the
    // create flag fails on a missing file. Being declared inside the loop, the connection closes
    // before the next row removes the folder.
    std::optional<SQLite::Database> writer;
    if (c.ledger == Ledger::locked) {
      writer.emplace((memory_home() / "ledger.db").string(), SQLite::OPEN_READWRITE);
      // Takes the write lock at once instead of at the first write, so the hook meets a busy
      // database from its very start.
      writer->exec("BEGIN EXCLUSIVE");
    }
    const auto r = hook(c.args, c.stdin_text, c.env);
    // Has to come before the checks below: meta() opens the same ledger and would run into the
    // lock as well.
    if (writer) writer->exec("ROLLBACK");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.reply) {
      // Only the event is compared. The text differs from row to row, and context_of() has already
      // checked the reply's form.
      EXPECT_EQ(context_of(r.out).first, *c.reply);
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_THAT(log_messages(), testing::ElementsAreArray(c.logged));
    // A prompt that is not given, or not handled, writes nothing for its session.
    EXPECT_EQ(meta("prompted:s-1").has_value(), c.prompted);
    // Together with the check above, this shows that both keys are written or neither is: a
    // handled prompt leaves its mark and its time.
    EXPECT_EQ(meta("prompt_at:s-1").has_value(), c.prompted);
  }
}

// The two hooks treat the same failure differently. The session start stays silent and logs a
// "hook error", while the prompt hook tells the agent that nothing was recalled and logs a
// "recall" line.
TEST_F(MemoryHookContext, ALedgerThatCannotBeOpenedIsLoggedOrToldToTheAgent) {
  // SQLite cannot open a folder as a database, so opening fails at once and for any user, with no
  // lock or time-out involved.
  fs::create_directories(memory_home() / "ledger.db");  // a folder where the database should be
  const auto start = hook({"session-start"}, input("s-1"));
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "");
  const auto logged = log_messages();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("hook error: "));

  // Drops the first hook's message, so that the single line expected further down can only come
  // from the prompt hook.
  fs::remove(memory_home() / "memory.log");
  const auto prompt = hook({"prompt"}, input("s-1", std::nullopt, "How do I build this?"));
  EXPECT_EQ(prompt.status, 0) << prompt.err;
  const auto [event, text] = context_of(prompt.out);
  EXPECT_EQ(event, "UserPromptSubmit");
  EXPECT_THAT(text, StartsWith("Tallowreach's learning memory could not be read ("));
  EXPECT_THAT(text, testing::EndsWith("); no learnings were recalled for this task."));
  const auto prompt_log = log_messages();
  ASSERT_EQ(prompt_log.size(), 1u);
  EXPECT_THAT(prompt_log[0], StartsWith("recall: "));
}

TEST_F(MemoryHookContext, AMissingMemoryHomeIsCreated) {
  // Guards the test's own premise: if the fixture ever created this folder, the checks below would
  // pass without proving anything.
  ASSERT_FALSE(fs::exists(memory_home()));
  const auto r = hook({"session-start"}, input("s-1"));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto [event, text] = context_of(r.out);
  EXPECT_EQ(event, "SessionStart");
  EXPECT_TRUE(fs::is_regular_file(memory_home() / "ledger.db"));
  EXPECT_EQ(log_messages(), std::vector<std::string>{"recall session s-1 project shopfront: Local"});
}

TEST_F(MemoryHookContext, OnlyAFreshSessionStartsTheWorker) {
  // The empty text stands for a source that is given but blank; it does not count as a fresh
  // session. Each run's MARK is its source, so an unwanted worker would name the run that started
  // it.
  for (const std::string source : {"resume", "clear", "compact", ""}) {
    const auto r = hook({"session-start"}, input("s-1", source), {{"MARK", source}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(context_of(r.out).first, "SessionStart");
  }
  // The runs that must not start a worker went first, which gives any wrongly started one the most
  // time to leave its mark before the marks are read.
  const auto fresh = hook({"session-start"}, input("s-1", "startup"), {{"MARK", "startup"}});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  // With no source key at all the hook treats the session as fresh, just as for "startup".
  const auto unsaid = hook({"session-start"}, input("s-1", std::nullopt), {{"MARK", "absent"}});
  ASSERT_EQ(unsaid.status, 0) << unsaid.err;
  // The workers are detached and may write in either order: wait for both marks, then
  // no other may be there.
  EXPECT_EQ(sorted_marks(2),
            (std::vector<std::string>{"absent memory worker --phase start", "startup memory worker --phase start"}));
}

TEST_F(MemoryHookContext, HooksOffPrintsAndWritesNothing) {
  for (const std::string event : {"session-start", "prompt"}) {
    // The empty value is tried as well because the variable switches the hooks off by being set,
    // not by what it holds.
    for (const std::string value : {"", "1"}) {
      // The prompt is guidance that would otherwise be stored, and the source is left out, which
      // would otherwise start a worker, so both events have something to suppress.
      const auto r = hook({event}, input("s-1", std::nullopt, kGuidance), {{"TR_MEMORY_HOOKS_OFF", value}});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "") << event;
    }
  }
  // Stronger than an empty log: neither hook went as far as creating its home.
  EXPECT_FALSE(fs::exists(memory_home()));
}

TEST_F(MemoryHookContext, GuidanceTypedInAPromptShowsUpInTheNextSession) {
  learn(kBuildTip, tr_memory::Kind::worked);
  const auto start = hook({"session-start"}, input("s-1"));
  ASSERT_EQ(start.status, 0) << start.err;
  // The starting point: the guidance is not served yet, so finding it at the end must come from
  // the prompt in between.
  EXPECT_THAT(context_of(start.out).second, Not(HasSubstr(kGuidance)));

  // The request and the guidance share one prompt. The log below counts one text kept, and the
  // shown list holds just the second sentence, so the request is not taken for guidance.
  const auto prompt = hook({"prompt"}, input("s-1", std::nullopt, "Fix the cart total. " + kGuidance));
  ASSERT_EQ(prompt.status, 0) << prompt.err;
  EXPECT_EQ(prompt.err, "");
  EXPECT_THAT(log_messages(), Contains("guidance s-1 project shopfront: 1 kept, 0 confirmed"));
  // The cached prompt is the full text, request included, unlike the learning made from it.
  EXPECT_EQ(tr_test::read_file(memory_home() / "cache" / "prompt" / "s-1.txt"), "Fix the cart total. " + kGuidance);
  // The first prompt's window starts at the session's start.
  EXPECT_EQ(meta("prompt_at:s-1"), meta("started_at:s-1"));
  EXPECT_TRUE(meta("prompted:s-1"));
  const Json shown = Json::parse(tr_test::read_file(memory_home() / "cache" / "shown" / "s-1.json"));
  // Guidance the user has just typed joins the shown list of the same session, with the prefix it
  // carries as a learning.
  EXPECT_THAT(shown.get<std::vector<std::string>>(), Contains("User guidance: " + kGuidance));

  // Uses another session id, so the text has to come from the ledger and not from what session s-1
  // keeps in its cache.
  const auto next = hook({"session-start", "--plain"}, input("s-2"));
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.out, HasSubstr("User guidance: " + kGuidance));
}

TEST_F(MemoryHookContext, ThePromptComesFromUserPromptWhenTheInputHasNone) {
  // This input has a session and a folder but no prompt key. hook() normally removes USER_PROMPT;
  // here the caller's entry puts it back.
  const auto r = hook({"prompt"}, input("s-1"), {{"USER_PROMPT", kGuidance}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(log_messages(), Contains("guidance s-1 project shopfront: 1 kept, 0 confirmed"));
  EXPECT_EQ(tr_test::read_file(memory_home() / "cache" / "prompt" / "s-1.txt"), kGuidance);
}

TEST_F(MemoryHookContext, ThePromptAfterServedGuidanceGradesItOnce) {
  // Session s-1 stores the guidance, then the start of s-2 serves it. Only texts that s-2 was
  // shown can be graded by its later prompts.
  ASSERT_EQ(hook({"prompt"}, input("s-1", std::nullopt, kGuidance)).status, 0);
  ASSERT_EQ(hook({"session-start"}, input("s-2")).status, 0);
  // Removes the lines of the two preparing runs; everything read below belongs to the prompts of
  // s-2.
  fs::remove(memory_home() / "memory.log");
  // Three prompts are needed: the first opens the window, the second closes it and causes the
  // grading, and the third shows that the same guidance is not graded again.
  for (const std::string prompt : {"Fix the cart total", "Now the tax as well", "And the shipping"}) {
    const auto r = hook({"prompt"}, input("s-2", std::nullopt, prompt));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<std::string> graded;
  for (const std::string& m : log_messages())
    if (m.starts_with("graded ")) graded.push_back(m);
  // The first prompt opens the window; the second judges what the session start showed.
  ASSERT_EQ(graded.size(), 1u) << testing::PrintToString(log_messages());
  // The opening and the ending together describe a list with a quoted text and its verdict; the
  // text between them is left unchecked.
  EXPECT_THAT(graded[0], StartsWith("graded s-2: [(\""));
  EXPECT_THAT(graded[0], testing::EndsWith("\", correct)]"));
}

// A turn that looked something up and reached an answer.
std::string research_turn(const std::string& answer) {
  // dump() without an indent writes no line breaks and escapes those inside texts, so each entry
  // takes exactly one line, as the transcript format needs.
  const auto line = [](const std::string& type, Json content) {
    return Json{{"type", type}, {"message", {{"role", type}, {"content", std::move(content)}}}}.dump() + "\n";
  };
  return line("user", "How do I stop pnpm rewriting the lockfile in CI?") +
         line("assistant", Json::array({{{"type", "tool_use"},
                                         {"id", "w"},
                                         {"name", "WebSearch"},
                                         {"input", {{"query", "pnpm frozen lockfile ci"}}}}})) +
         line("user", Json::array({{{"type", "tool_result"}, {"tool_use_id", "w"}, {"content", "results"}}})) +
         line("assistant", Json::array({{{"type", "text"}, {"text", answer}}}));
}

TEST_F(MemoryHookContext, StopKeepsTheTurnsResearchForTheNextLookup) {
  const std::string answer =
      "Use pnpm install --frozen-lockfile in CI: it fails instead of rewriting pnpm-lock.yaml when they disagree.";
  const fs::path transcript = tmp_ / "s-1.jsonl";
  tr_test::write_file(transcript, research_turn(answer));
  Json stop{{"session_id", "s-1"}, {"cwd", project().string()}, {"transcript_path", transcript.string()}};
  const auto r = hook({"stop"}, tr_core::json::write(stop));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The one line in the log also shows that a turn with a search but no commands yields no
  // procedure.
  EXPECT_EQ(log_messages(), std::vector<std::string>{"research s-1: 1 kept at turn end"});

  // Another session's same lookup gets the kept answer before it runs.
  const Json call{{"session_id", "s-2"},
                  {"cwd", project().string()},
                  {"hook_event_name", "PreToolUse"},
                  {"tool_name", "WebSearch"},
                  {"tool_input", {{"query", "pnpm frozen lockfile ci"}}}};
  // The query equals the one in research_turn() while the session differs, so the answer can only
  // come from what the stop hook stored.
  const auto lookup = hook({"research"}, tr_core::json::write(call));
  ASSERT_EQ(lookup.status, 0) << lookup.err;
  ASSERT_THAT(lookup.out, testing::EndsWith("\n"));
  const Json reply = Json::parse(lookup.out);
  EXPECT_EQ(reply.at("hookSpecificOutput").at("hookEventName"), "PreToolUse");
  // Looks for a part of the answer anywhere in the reply, leaving open which field carries it.
  EXPECT_THAT(reply.dump(), HasSubstr("--frozen-lockfile in CI"));
}

// A command fails, another one runs, and then the first one passes. From that sequence the stop
// hook makes a learning that tells the next session to run both in that order.
TEST_F(MemoryHookContext, StopKeepsAProcedureTheNextSessionIsShown) {
  const auto line = [](const std::string& type, Json content) {
    return Json{{"type", type}, {"message", {{"role", type}, {"content", std::move(content)}}}}.dump() + "\n";
  };
  // Adds two transcript lines for each command, the call and its result. A failure has is_error
  // set and a first line with the exit code; the learning checked below quotes just the second
  // line, "missing data", as its reason.
  const auto run = [&](const std::string& id, const std::string& command, bool failed) {
    Json result{{"type", "tool_result"}, {"tool_use_id", id}, {"content", failed ? "Exit code 1\nmissing data" : "ok"}};
    if (failed) result["is_error"] = true;
    return line(
               "assistant",
               Json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", command}}}}})) +
           line("user", Json::array({result}));
  };
  const fs::path transcript = tmp_ / "s-1.jsonl";
  tr_test::write_file(transcript, line("user", "Make the tests pass") + run("a", "ctest", true) +
                                      run("b", "./fetch-fixtures.sh", false) + run("c", "ctest", false));
  const Json stop{{"session_id", "s-1"}, {"cwd", project().string()}, {"transcript_path", transcript.string()}};
  // Stops twice on an unchanged transcript. The log must hold a single "1 kept" line afterwards,
  // so the second run neither stores the procedure again nor reports it.
  for (int i = 0; i < 2; ++i) {
    const auto r = hook({"stop"}, tr_core::json::write(stop));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(log_messages(), std::vector<std::string>{"procedures s-1: 1 kept (no LLM)"});
  // Equal to the number of lines in the transcript: one for the request and two for each of the
  // three commands, 1 + 3 * 2 = 7.
  EXPECT_EQ(meta("procedures:s-1"), "7");

  const auto r = hook({"session-start"}, input("s-2"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Both commands appear in the order they ran, with the failing one repeated at the end because
  // it passed only after the fixtures were fetched.
  EXPECT_THAT(context_of(r.out).second,
              HasSubstr("In this project `ctest` fails (missing data); run `./fetch-fixtures.sh` then `ctest` instead. "
                        "It passes when it works."));
}

TEST_F(MemoryHookContext, ResearchRewritesACheckCommandOrSaysNothing) {
  // A Bash call as the agent reports it before running it; "make test" is the kind of command
  // whose output the hook wants to keep.
  const Json check{
      {"session_id", "s-1"},       {"cwd", project().string()}, {"permission_mode", "bypassPermissions"},
      {"tool_use_id", "toolu_01"}, {"tool_name", "Bash"},       {"tool_input", {{"command", "make test"}}}};
  const auto rewritten = hook({"research"}, tr_core::json::write(check));
  ASSERT_EQ(rewritten.status, 0) << rewritten.err;
  const Json reply = Json::parse(rewritten.out);
  EXPECT_EQ(tr_core::json::write(reply) + "\n", rewritten.out);
  // The command stays in front and its output, errors included, goes through tee. What follows
  // "tee " is not compared.
  EXPECT_THAT(reply.at("hookSpecificOutput").at("updatedInput").at("command").get<std::string>(),
              HasSubstr("make test 2>&1 | tee "));

  // Copies the call and changes only the command, so the different outcome for "git status" is due
  // to the command alone. Broken and empty input must be just as silent.
  Json plain = check;
  plain["tool_input"]["command"] = "git status";
  for (const std::string& text : {tr_core::json::write(plain), std::string("{not json"), std::string()}) {
    const auto r = hook({"research"}, text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << text;
  }
  // Covers all four runs: neither the rewritten command nor the unreadable input leaves a message.
  EXPECT_THAT(log_messages(), IsEmpty());
}

TEST_F(MemoryHookContext, StopWithoutATranscriptFileDoesNothing) {
  // Three ways to have no transcript file: the path is absent, it names an existing folder, or the
  // input cannot be read at all.
  for (const std::string& text :
       {input("s-1"), tr_core::json::write(Json{{"session_id", "s-1"}, {"transcript_path", tmp_.path().string()}}),
        std::string("{not json")}) {
    const auto r = hook({"stop"}, text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(memory_home()));
}

TEST_F(MemoryHookContext, SessionEndQueuesTheSessionThenStartsTheWorker) {
  // The transcript path is made up from the session id and no such file is written, so the tests
  // below show that queueing records the path without needing the file.
  const auto ending = [&](const std::string& session) {
    return tr_core::json::write(Json{{"session_id", session},
                                     {"transcript_path", (tmp_ / (session + ".jsonl")).string()},
                                     {"cwd", project().string()}});
  };
  // A ledger that cannot be opened: nothing is queued, so no worker is started.
  fs::create_directories(memory_home() / "ledger.db");
  const auto failed = hook({"session-end"}, ending("s-1"), {{"MARK", "unqueued"}});
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_EQ(failed.out, "");
  const auto failed_log = log_messages();
  ASSERT_EQ(failed_log.size(), 1u);
  EXPECT_THAT(failed_log[0], StartsWith("hook error: "));
  // fs::remove deletes a folder only when it is empty. Without this step the next two runs would
  // fail to open the ledger as well.
  fs::remove(memory_home() / "ledger.db");
  fs::remove(memory_home() / "memory.log");

  const auto queued = hook({"session-end"}, ending("s-2"), {{"MARK", "queued"}});
  EXPECT_EQ(queued.status, 0) << queued.err;
  EXPECT_EQ(queued.out, "");
  // With write-back off the session is not queued, but the worker still runs its other work.
  const auto off = hook({"session-end"}, ending("s-3"), {{"MARK", "off"}, {"TR_AGENT_WRITEBACK", "off"}});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "");
  // The log was removed after the failed run, so this covers the two later ones: queueing a
  // session and skipping it are both silent.
  EXPECT_THAT(log_messages(), IsEmpty());

  const auto pending = tr_memory::ledger::Ledger::open(memory_home() / "ledger.db").pending_writebacks();
  // Of the three sessions just s-2 is left: s-1 ended while the ledger could not be opened, and
  // s-3 had write-back turned off.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].session_id, "s-2");
  EXPECT_EQ(pending[0].transcript, (tmp_ / "s-2.jsonl").string());
  EXPECT_EQ(pending[0].cwd, project().string());

  // The workers are detached and may write in either order: wait for both marks. The failed
  // run's hook ended before these started, so a worker of its own would have been started first.
  EXPECT_EQ(sorted_marks(2),
            (std::vector<std::string>{"off memory worker --phase end", "queued memory worker --phase end"}));
}

}  // namespace
