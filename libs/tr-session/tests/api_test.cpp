// The session command interface on a real manager: names, argument readers,
// and that each command reaches its manager operation.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "full_disk.hpp"
#include "git_repo.hpp"
#include "manager_fixture.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_grade/grade.hpp"
#include "tr_session/manager/api.hpp"
#include "tr_session/manager/events.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_test.hpp"

namespace {

namespace grade = tr_grade::grade;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using tr_session::Manager;
using tr_session::SessionEvent;
namespace api = tr_session::api;

// The manager's events, in the order it sent them.
class Recorder {
 public:
  // The returned sink captures this recorder by address, so the recorder has to outlive the
  // manager that holds the sink. Each event is copied in under the lock, and waiters are woken
  // after the push so they find the new event in the list.
  tr_session::EventSink sink() {
    return [this](const SessionEvent& e) {
      std::lock_guard<std::mutex> g(m_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits until the condition holds over the events so far.
  bool wait_for(const std::function<bool(const std::vector<SessionEvent>&)>& ok) {
    // The predicate is called with m_ held, both before the first sleep and after each wake-up. An
    // event recorded before the call therefore counts, and the predicate must not call events(),
    // which would lock the same non-recursive mutex again. After 20 seconds without success the
    // result is false.
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ok(events_); });
  }
  // Returns a copy made under the lock, so a caller can walk the list while further events arrive.
  std::vector<SessionEvent> events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }

 private:
  // Guards events_, which only grows: nothing here removes an event, so a condition that found its
  // event once keeps finding it.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SessionEvent> events_;
};

// The decoded terminal output of one tab.
std::string pty_output(const std::vector<SessionEvent>& events, const std::string& id) {
  // Chunks are decoded one by one and then joined in event order, because each carries its own
  // base64 text with its own padding. Joining before searching also finds a marker that the
  // terminal delivered split over two events.
  std::string out;
  for (const auto& e : events)
    if (const auto* p = std::get_if<tr_session::event::Pty>(&e); p && p->id == id) {
      out += tr_test::base64_decode(p->data);
    }
  return out;
}

// A test home with /bin/sh as the user's shell and no profile of its own.
struct Fixture {
  // The order of these members matters: C++ builds them from top to bottom and destroys them in
  // reverse. The folder exists before the paths derived from it, the environment is set before the
  // manager opens, and the recorder is built before the manager and destroyed after it, so the
  // sink stays valid for the manager's whole life.
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  fs::path work = home / "work";
  tr_test::EnvGuard home_env{"HOME", home.string()};
  tr_test::EnvGuard shell_env{"SHELL", "/bin/sh"};
  tr_test::EnvGuard claude_config{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  Recorder recorder;
  Manager manager;

  // `seed` prepares the data folder before the manager opens it.
  explicit Fixture(const std::function<void(const fs::path& data)>& seed = {})
      : manager(open(dir / "data", work, recorder, seed)) {}
  // Runs inside the constructor's initializer list, before `manager` exists. It is static and
  // takes what it needs as parameters, so it can't touch a member that is not built yet. The
  // folders come first, then the seed, then the open, so that the manager reads what the seed
  // wrote. Creating the work folder also creates the home folder above it.
  static Manager open(const fs::path& data, const fs::path& work, Recorder& r,
                      const std::function<void(const fs::path&)>& seed) {
    fs::create_directories(data);
    fs::create_directories(work);
    if (seed) seed(data);
    return session_test::open_manager(data, r.sink());
  }
  // The manager is shut down here while the recorder and the environment guards still stand. A
  // test may already have shut it down itself, as the permissions test does, so this can be the
  // second call.
  ~Fixture() { manager.shutdown(); }

  // Goes through the same dispatch by name that the tests are about. A tr_core::Error passes
  // straight through, so a command expected to succeed fails its test by the uncaught exception.
  Json run(std::string_view name, const Json& args) { return api::dispatch(manager, name, args); }
  // The error text and causes of a command that must fail.
  std::pair<std::string, std::vector<std::string>> failure(std::string_view name, const Json& args) {
    // Only tr_core::Error counts as the expected failure; an exception of another type leaves this
    // function and fails the test. If the command succeeds, the failure is recorded without
    // stopping the test, and the empty text returned then also fails the caller's comparison.
    try {
      run(name, args);
    } catch (const tr_core::Error& e) {
      return {e.message(), e.causes()};
    }
    ADD_FAILURE() << name << " " << args.dump() << " did not fail";
    return {};
  }
};

// The names differ from real ones by case, a trailing space or missing letters, so a lookup that
// folded case, trimmed or matched prefixes would accept some of them. The error has no causes,
// unlike an argument that does not fit.
TEST(SessionApiTest, OnlyExactCommandNamesAreKnown) {
  Fixture f;
  // Exact bytes only; names of commands that this build does not run are unknown too.
  for (std::string name : {"List", "list ", "li", "", "Send", "chat_log ", "Engines", "create_engine ", "File_save",
                           "file_upload ", "File_import", "Create_worktree"}) {
    auto [text, causes] = f.failure(name, Json{{"id", "x"}});
    EXPECT_EQ(text, "unknown session command `" + name + "`");
    EXPECT_TRUE(causes.empty()) << name;
  }
  EXPECT_TRUE(f.manager.list().empty());
}

// The id "x" belongs to no tab. A command that got past its argument readers would answer "no
// session x" or similar, so getting the key's error shows that for these commands the readers run
// before the tab is looked up.
TEST(SessionApiTest, ArgumentsThatDoNotFitFailWithTheirKeyAndChangeNothing) {
  Fixture f;
  const std::string work = f.work.string();
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // Where two values are wrong, the expected key shows which is read first: chat_log with a bad
  // `full` and a bad `id` names `id`. For the sizes, 65536 is one above the largest accepted
  // value, and 80.0 is refused although it is whole, since only JSON integers count. Decisions
  // match by exact case, so "Allow" fails.
  const std::vector<Case> cases = {
      {"close", Json::object(), "bad `id`"},
      {"close", nullptr, "bad `id`"},
      {"ensure", Json::array({"id"}), "bad `id`"},
      {"forget", Json{{"id", 7}}, "bad `id`"},
      {"restart", Json{{"id", nullptr}}, "bad `id`"},
      {"pty_screen", Json{{"ID", "x"}}, "bad `id`"},
      {"write", Json{{"id", "x"}}, "bad `data`"},
      {"write", Json{{"data", "ls\n"}}, "bad `id`"},
      {"rename", Json{{"id", "x"}, {"title", false}}, "bad `title`"},
      {"resize", Json{{"id", "x"}, {"cols", 65536}, {"rows", 24}}, "bad `cols`"},
      {"resize", Json{{"id", "x"}, {"cols", -1}, {"rows", 24}}, "bad `cols`"},
      {"resize", Json{{"id", "x"}, {"cols", 80.5}, {"rows", 24}}, "bad `cols`"},
      {"resize", Json{{"id", "x"}, {"cols", 80.0}, {"rows", 24}}, "bad `cols`"},
      {"resize", Json{{"id", "x"}, {"cols", "80"}, {"rows", 24}}, "bad `cols`"},
      {"resize", Json{{"id", "x"}, {"cols", 80}}, "bad `rows`"},
      // As the page's text reads: unsigned integers.
      {"resize", tr_core::json::parse(R"({"id":"x","cols":65536,"rows":24})"), "bad `cols`"},
      {"resize", tr_core::json::parse(R"({"id":"x","cols":80,"rows":1e2})"), "bad `rows`"},
      {"create", Json{{"cwd", 5}}, "bad `cwd`"},
      {"create_shell", Json{{"cwd", Json::array()}}, "bad `cwd`"},
      {"create_agent", Json{{"agent", 1}, {"cwd", work}}, "bad `agent`"},
      {"create_agent", Json{{"agent", "reviewer"}, {"cwd", true}}, "bad `cwd`"},
      {"set_settings", Json::object(), "bad `settings`"},
      {"set_settings", Json{{"settings", nullptr}}, "bad `settings`"},
      {"set_settings", Json{{"settings", Json{{"mode", "fast"}}}}, "bad `settings`"},
      {"send", Json{{"id", "x"}}, "bad `text`"},
      {"send", Json{{"text", "hi"}}, "bad `id`"},
      {"interrupt", Json{{"id", 1}}, "bad `id`"},
      {"respond", Json{{"id", "x"}, {"decision", "allow"}}, "bad `request_id`"},
      {"respond", Json{{"id", "x"}, {"request_id", "r"}}, "bad `decision`"},
      {"respond", Json{{"id", "x"}, {"request_id", "r"}, {"decision", "Allow"}}, "bad `decision`"},
      {"respond", Json{{"id", "x"}, {"request_id", "r"}, {"decision", "maybe"}}, "bad `decision`"},
      {"respond", Json{{"id", "x"}, {"request_id", "r"}, {"decision", Json{{"allow", nullptr}}}}, "bad `decision`"},
      {"respond", Json{{"id", "x"}, {"request_id", "r"}, {"decision", true}}, "bad `decision`"},
      {"chat_log", Json{{"full", true}}, "bad `id`"},
      {"chat_log", Json{{"full", "yes"}, {"id", 3}}, "bad `id`"},
      {"answer", Json{{"id", "x"}}, "bad `key`"},
      {"answer", Json{{"id", "x"}, {"key", 1}}, "bad `key`"},
      {"answer", Json{{"key", "1"}}, "bad `id`"},
  };
  for (const auto& c : cases) {
    auto [text, causes] = f.failure(c.name, c.args);
    EXPECT_EQ(text, c.error) << c.name << " " << c.args.dump();
    EXPECT_FALSE(causes.empty()) << c.name << " " << c.args.dump();  // why the value did not fit
  }
  // The failed calls must leave no trace: no tab was opened, the settings still hold their default
  // theme, and the session file was not even written.
  EXPECT_TRUE(f.manager.list().empty());
  EXPECT_EQ(f.manager.settings().theme, tr_session::Theme::system);
  EXPECT_FALSE(fs::exists(f.dir / "data" / "sessions.json"));
}

TEST(SessionApiTest, ReadersTakeWhatFitsAndReadAbsentAsNull) {
  // A braced list becomes a JSON object only when every element is itself a two-element list
  // starting with a string. So the outer braces make an object, while {"a", "b"} and {"a", 1} stay
  // arrays of two values.
  const Json args = {{"cols", 0},   {"rows", 65535},      {"on", true},       {"off", nullptr},
                     {"t", "text"}, {"list", {"a", "b"}}, {"mixed", {"a", 1}}};
  // Both ends of the range are accepted, 0 and 65535. The parsed text is tried as well because the
  // parser stores a positive number as unsigned, while a C++ int literal is stored as signed, and
  // the reader has to take both.
  EXPECT_EQ(api::number_arg(args, "cols"), 0);
  EXPECT_EQ(api::number_arg(args, "rows"), 65535);
  EXPECT_EQ(api::number_arg(tr_core::json::parse(R"({"rows":65535})"), "rows"), 65535);
  // A flag is lenient about absence but not about type: null, a missing key and arguments that are
  // no object all read as false, while the text "yes" is refused.
  EXPECT_TRUE(api::flag_arg(args, "on"));
  EXPECT_FALSE(api::flag_arg(args, "off"));
  EXPECT_FALSE(api::flag_arg(args, "absent"));
  EXPECT_FALSE(api::flag_arg(Json("not an object"), "on"));
  EXPECT_EQ(api::optional_string_arg(args, "absent"), std::nullopt);
  EXPECT_EQ(api::optional_text_arg(args, "t"), "text");
  EXPECT_EQ(api::string_list_arg(args, "list"), (std::vector<std::string>{"a", "b"}));
  // A list has to fit as a whole, so one number among the strings refuses all of it. It also has
  // no default: an absent list is an error, not an empty one.
  EXPECT_THROW(api::string_list_arg(args, "mixed"), tr_core::Error);
  EXPECT_THROW(api::string_list_arg(args, "absent"), tr_core::Error);
  EXPECT_THROW(api::flag_arg(Json{{"force", "yes"}}, "force"), tr_core::Error);
  EXPECT_THROW(api::string_arg(args, "absent"), tr_core::Error);
  using tr_session::chat::Decision;
  for (auto [text, decision] : {std::pair{"allow", Decision::allow},
                                std::pair{"allow_session", Decision::allow_session}, std::pair{"deny", Decision::deny}})
    EXPECT_EQ(api::decision_arg(Json{{"d", text}}, "d"), decision) << text;
}

// Here the arguments fit, so the failure comes from the manager. The later rows also fix the order
// of its checks: a blank title or message is refused even though the tab does not exist.
TEST(SessionApiTest, UnknownIdsFailWithTheManagersOwnText) {
  Fixture f;
  for (std::string name :
       {"close", "ensure", "restart", "set_active", "pty_screen", "pty_snapshot", "reopen", "interrupt", "chat_log"}) {
    auto [text, causes] = f.failure(name, Json{{"id", "nope"}});
    EXPECT_EQ(text, "no session nope") << name;
  }
  EXPECT_EQ(f.failure("chat_log", Json{{"id", "nope"}, {"full", true}}).first, "no session nope");
  EXPECT_EQ(f.failure("answer", Json{{"id", "nope"}, {"key", "1"}}).first, "no session nope");
  EXPECT_EQ(f.failure("send", Json{{"id", "nope"}, {"text", "hi"}}).first, "no session nope");
  EXPECT_EQ(f.failure("respond", Json{{"id", "nope"}, {"request_id", "r"}, {"decision", "deny"}}).first,
            "no session nope");
  // The message is looked at before the tab.
  EXPECT_EQ(f.failure("send", Json{{"id", "nope"}, {"text", " \n\t "}}).first, "message is empty");
  // Forgetting works on closed sessions, so its error speaks of those. In the rename below, the
  // title is trimmed and found empty before the id matters. A blank agent name is an error too,
  // not the same as leaving the name out.
  EXPECT_EQ(f.failure("forget", Json{{"id", "nope"}}).first, "no closed session nope");
  EXPECT_EQ(f.failure("rename", Json{{"id", "nope"}, {"title", "  "}}).first, "title is empty");
  EXPECT_EQ(f.failure("create_agent", Json{{"agent", " "}}).first, "no agent named");
  EXPECT_EQ(f.failure("create_shell", Json{{"cwd", (f.dir / "missing").string()}}).first,
            "folder does not exist: " + (f.dir / "missing").string());
}

TEST(SessionApiTest, HistorySearchReadsItsQueryThenItsLimit) {
  // The session file has to be in place before the manager opens, so this test builds its own
  // folder, environment and manager. As in the fixture, the recorder is declared before the
  // manager that sends to it.
  tr_test::TempDir dir;
  tr_test::EnvGuard home_env{"HOME", (dir / "home").string()};
  tr_test::EnvGuard claude_config{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  // 120 closed sessions of another engine: only their titles are searched, newest first.
  Json recent = Json::array();
  // The closing times fall from 1000 for s0 to 881 for s119, which makes s0 the newest. All 120
  // titles contain "match", more than the largest reply holds, so every limit below cuts the
  // result.
  for (int i = 0; i < 120; ++i)
    recent.push_back({{"id", "s" + std::to_string(i)},
                      {"title", "match " + std::to_string(i)},
                      {"cwd", "/w"},
                      {"closed_at", 1000 - i},
                      {"agent", true},
                      {"engine", "goose"},
                      {"engine_session", "g" + std::to_string(i)}});
  tr_test::write_file(dir / "data" / "sessions.json", Json{{"recent", recent}}.dump());
  Recorder recorder;
  Manager manager = session_test::open_manager(dir / "data", recorder.sink());
  auto run = [&](const Json& args) { return api::dispatch(manager, "history_search", args); };

  struct Limit {
    Json args;
    std::size_t hits;
  };
  // A missing or null limit means 30, 0 is raised to 1, and anything above 100 is cut to 100. The
  // last row is the largest unsigned 64-bit number: it has to be cut like 500 and not wrap to a
  // negative value. The first row shows that case is ignored.
  const std::vector<Limit> limits = {
      {Json{{"query", "MATCH"}}, 30},
      {Json{{"query", "match"}, {"limit", nullptr}}, 30},
      {Json{{"query", "match"}, {"limit", 0}}, 1},
      {Json{{"query", "match"}, {"limit", 7}}, 7},
      {tr_core::json::parse(R"({"query":"match","limit":500})"), 100},
      {tr_core::json::parse(R"({"query":"match","limit":18446744073709551615})"), 100},
  };
  for (const auto& l : limits) {
    const Json reply = run(l.args);
    // This check stops the test on a wrong count, because the next lines read the first hit and
    // indexing past the end of a const JSON array is undefined.
    ASSERT_EQ(reply["hits"].size(), l.hits) << l.args.dump();
    EXPECT_EQ(reply["hits"][0]["id"], "s0") << l.args.dump();
    EXPECT_EQ(reply["hits"][0]["source"], "title");
    EXPECT_EQ(reply["truncated"], true) << l.args.dump();
  }
  // A query of blanks is answered without searching: nothing is scanned and the time is reported
  // as 0, which is why the whole reply can be compared exactly. The written text has its keys in
  // byte order, not in the order they are given here.
  const Json none = run(Json{{"query", "   "}});
  EXPECT_EQ(none, (Json{{"hits", Json::array()}, {"scanned", 0}, {"truncated", false}, {"ms", 0}}));
  EXPECT_EQ(tr_core::json::write(none), R"({"hits":[],"ms":0,"scanned":0,"truncated":false})");

  struct Bad {
    Json args;
    std::string error;
  };
  // The query is read first, so a row with both values wrong names `query`. A limit must be a
  // non-negative JSON integer: 30.0 and 3e1 both equal 30 but are parsed as floating point and
  // refused, and so is a number inside an array.
  const std::vector<Bad> bad = {
      {Json{{"limit", 5}}, "bad `query`"},
      {Json{{"query", 5}, {"limit", -1}}, "bad `query`"},
      {Json{{"query", "x"}, {"limit", -1}}, "bad `limit`"},
      {Json{{"query", "x"}, {"limit", 2.5}}, "bad `limit`"},
      {tr_core::json::parse(R"({"query":"x","limit":30.0})"), "bad `limit`"},
      {tr_core::json::parse(R"({"query":"x","limit":3e1})"), "bad `limit`"},
      {Json{{"query", "x"}, {"limit", "10"}}, "bad `limit`"},
      {Json{{"query", "x"}, {"limit", true}}, "bad `limit`"},
      {Json{{"query", "x"}, {"limit", Json::array({10})}}, "bad `limit`"},
  };
  for (const auto& b : bad) {
    try {
      run(b.args);
      ADD_FAILURE() << b.args.dump() << " did not fail";
    } catch (const tr_core::Error& e) {
      EXPECT_EQ(e.message(), b.error) << b.args.dump();
      EXPECT_FALSE(e.causes().empty()) << b.args.dump();
    }
  }
  // There is no fixture here to shut the manager down, so the test does it itself while the
  // recorder is still alive.
  manager.shutdown();
}

TEST(SessionApiTest, ListAndHistoryAnswerWithoutArguments) {
  Fixture f;
  // These two commands read no arguments, so null, an array, a text and an empty object must give
  // the same answer as each other.
  for (const Json& args : {Json(), Json::array(), Json("x"), Json::object()}) {
    Json list = f.run("list", args);
    EXPECT_EQ(list,
              (Json{{"sessions", Json::array()}, {"settings", to_json(tr_session::Settings{})}, {"active", nullptr}}));
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the text begins with this prefix. The prefix ends where the settings' own fields begin,
    // which keeps the check independent of them.
    EXPECT_EQ(tr_core::json::write(list).rfind("{\"active\":null,\"sessions\":[],\"settings\":{", 0), 0u);
    EXPECT_EQ(f.run("history", args), (Json{{"entries", Json::array()}}));
  }
}

// The definitions are written after the manager has opened, and the next call lists them, so the
// folder is read on request. A missing folder gives an empty list. The name comes from the file
// name, as neither file states one, and an empty file still counts, with an empty description.
TEST(SessionApiTest, AgentsListsTheClaudeAgentDefinitions) {
  Fixture f;
  EXPECT_EQ(f.run("agents", Json()), (Json{{"agents", Json::array()}}));
  tr_test::write_file(f.dir / "claude" / "agents" / "reviewer.md", "---\ndescription: Reviews code\n---\n");
  tr_test::write_file(f.dir / "claude" / "agents" / "Planner.md", "");
  EXPECT_EQ(tr_core::json::write(f.run("agents", Json{{"ignored", 1}})),
            R"({"agents":[{"description":"","name":"Planner","source":"user"},)"
            R"({"description":"Reviews code","name":"reviewer","source":"user"}]})");
}

TEST(SessionApiTest, AShellTabRunsThroughTheCommands) {
  Fixture f;
  Json created = f.run("create_shell", Json{{"cwd", f.work.string()}});
  // Stops the test before the lines below index into a session that is not there. The title is not
  // given in the request; it is the last part of the folder's path.
  ASSERT_TRUE(created.contains("session")) << created.dump();
  const std::string id = created["session"]["id"];
  EXPECT_EQ(created["session"]["cwd"], f.work.string());
  EXPECT_EQ(created["session"]["shell"], true);
  EXPECT_EQ(created["session"]["title"], "work");

  EXPECT_EQ(f.run("set_active", Json{{"id", id}}), Json::object());
  Json list = f.run("list", nullptr);
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0]["id"], id);
  EXPECT_EQ(list["active"], id);

  // Typed input reaches the shell; its output comes back as pty events.
  // Read from the events: the predicate runs under the recorder's lock, which the manager's sink
  // takes while it holds the manager's own.
  ASSERT_TRUE(f.recorder.wait_for([&](const auto& ev) {
    // Every event so far is searched, not only the latest, so a shell that became ready before
    // this wait began is still found. Typing starts only after this point.
    for (const auto& e : ev)
      if (const auto* s = std::get_if<tr_session::event::StatusChange>(&e);
          s && s->id == id && s->status == tr_session::Status::ready)
        return true;
    return false;
  }));
  // The terminal echoes the typed line, which holds the formula and not its result. Finding
  // "made-42" in the output therefore proves that the shell ran the command, while a marker typed
  // out in full would be found in the echo alone.
  EXPECT_EQ(f.run("write", Json{{"id", id}, {"data", "echo made-$((6*7))\n"}}), Json::object());
  ASSERT_TRUE(f.recorder.wait_for([&](const auto& ev) {
    return pty_output(ev, id).find("made-42") != std::string::npos;
  })) << pty_output(f.recorder.events(), id);

  // The size is changed after the output has arrived, so the screen read next has to show both the
  // new size and the text printed before the change.
  EXPECT_EQ(f.run("resize", Json{{"id", id}, {"cols", 90}, {"rows", 20}}), Json::object());
  Json screen = f.run("pty_screen", Json{{"id", id}});
  EXPECT_EQ(screen["cols"], 90);
  EXPECT_EQ(screen["rows"], 20);
  EXPECT_NE(screen["text"].get<std::string>().find("made-42"), std::string::npos) << screen.dump();
  // The snapshot carries its bytes in base64, like the pty events, while pty_screen gives plain
  // text. Some output has been produced by now, so the offset is above 0.
  Json snapshot = f.run("pty_snapshot", Json{{"id", id}});
  EXPECT_GT(snapshot["offset"].get<std::uint64_t>(), 0u);
  EXPECT_NE(tr_test::base64_decode(snapshot["data"].get<std::string>()).find("made-42"), std::string::npos);

  EXPECT_EQ(f.run("rename", Json{{"id", id}, {"title", "  build  "}}), Json::object());
  // The first title event for this tab decides the result; later ones are not looked at. The title
  // must have lost its outer blanks, "  build  " becoming "build", and be marked as set by hand.
  auto titled = [&](const std::vector<SessionEvent>& ev) {
    for (const auto& e : ev)
      if (const auto* t = std::get_if<tr_session::event::Title>(&e); t && t->id == id)
        return t->title == "build" && t->title_source == tr_session::TitleSource::manual;
    return false;
  };
  // No waiting is needed here: the title event has been recorded by the time the rename command
  // returns.
  EXPECT_TRUE(titled(f.recorder.events()));
  EXPECT_EQ(f.run("ensure", Json{{"id", id}}), Json::object());  // running: nothing happens

  // A message is pasted, then entered: cat shows the bracketed paste around it.
  f.run("write", Json{{"id", id}, {"data", "cat -v\n"}});
  // The outer blanks and the line break are trimmed off the message before it is pasted. The
  // escape character shows as ^[, so the paste markers appear as ^[[200~ and ^[[201~, and the \r\n
  // after the closing one shows that Enter was sent outside the paste.
  EXPECT_EQ(f.run("send", Json{{"id", id}, {"text", "  hello there \n"}}), Json::object());
  ASSERT_TRUE(f.recorder.wait_for([&](const auto& ev) {
    return pty_output(ev, id).find("^[[200~hello there^[[201~\r\n") != std::string::npos;
  })) << pty_output(f.recorder.events(), id);
  // The terminal echoes the interrupt character it received.
  const std::size_t pasted = pty_output(f.recorder.events(), id).size();
  // The length of the output was taken just before this command, and the search below starts
  // there. Only a ^C that came after the interrupt can end the wait.
  EXPECT_EQ(f.run("interrupt", Json{{"id", id}}), Json::object());
  ASSERT_TRUE(f.recorder.wait_for([&](const auto& ev) {
    return pty_output(ev, id).find("^C", pasted) != std::string::npos;
  })) << pty_output(f.recorder.events(), id);
  // Nothing of that is a chat item, and a shell tab has no conversation to read.
  EXPECT_EQ(f.run("chat_log", Json{{"id", id}}), (Json{{"items", Json::array()}, {"truncated", false}}));
  EXPECT_EQ(f.run("chat_log", Json{{"id", id}, {"full", true}}),
            (Json{{"items", Json::array()}, {"truncated", false}}));
  // The tab exists and the arguments fit, so this error comes from looking for the request itself,
  // which was never opened.
  EXPECT_EQ(f.failure("respond", Json{{"id", id}, {"request_id", "r1"}, {"decision", "allow"}}).first,
            "no open permission request r1");

  // Closing removes the tab from the list by the time the command returns, so the list is read
  // straight away.
  EXPECT_EQ(f.run("close", Json{{"id", id}}), Json::object());
  EXPECT_EQ(f.run("list", Json::object())["sessions"], Json::array());
  // A shell tab is not kept for reopening.
  EXPECT_EQ(f.failure("reopen", Json{{"id", id}}).first, "no session " + id);
}

TEST(SessionApiTest, SetSettingsStoresTheWholeRecordAndAnswersWithTheTabs) {
  Fixture f;
  // The current record is fetched, two fields are changed and all of it is sent back, since the
  // command takes the whole record and not a set of changes.
  Json settings = f.run("list", Json::object())["settings"];
  settings["theme"] = "dark";
  settings["default_cwd"] = f.work.string();
  Json reply = f.run("set_settings", Json{{"settings", settings}});
  // The reply has the tabs and the settings but no "active" key, which the list command does
  // include. The comparison covers the full reply, so an extra key would fail it.
  EXPECT_EQ(reply, (Json{{"sessions", Json::array()}, {"settings", settings}}));
  EXPECT_EQ(f.manager.settings().theme, tr_session::Theme::dark);
  // A tab created without a folder now starts in the default one.
  Json created = f.run("create_shell", nullptr);
  EXPECT_EQ(created["session"]["cwd"], f.work.string());
  EXPECT_EQ(f.run("list", Json::object())["settings"], settings);
}

}  // namespace

namespace {

TEST(SessionApiTest, CreateAgentNamesAClaudeAgentOnlyWhenGivenOne) {
  Fixture f;
  // A null agent name reads as none given. The tab is still an agent tab, but the "claude_agent"
  // key is missing from its record altogether, not present as null.
  Json plain = f.run("create_agent", Json{{"agent", nullptr}, {"cwd", f.work.string()}})["session"];
  EXPECT_EQ(plain["agent"], true);
  EXPECT_FALSE(plain.contains("claude_agent")) << plain.dump();
  // The name is trimmed, so " reviewer " is stored as "reviewer". The list below keeps the order
  // of creation, which puts this tab second.
  Json named = f.run("create_agent", Json{{"agent", " reviewer "}, {"cwd", f.work.string()}})["session"];
  EXPECT_EQ(named["claude_agent"], "reviewer");
  EXPECT_EQ(named["cwd"], f.work.string());
  Json list = f.run("list", Json::object());
  ASSERT_EQ(list["sessions"].size(), 2u);
  EXPECT_EQ(list["sessions"][1]["claude_agent"], "reviewer");
}

}  // namespace

namespace {

TEST(SessionApiTest, AnswerReachesTheTabsQuestion) {
  Fixture f;
  // An agent tab in the home folder stands before the home-folder question.
  const std::string agent = f.run("create_agent", Json{{"cwd", f.home.string()}})["session"]["id"];
  // The answer is refused with advice, and the question must survive that: the next lines still
  // find it on the tab. Checking that the prompt is there first matters because its text is read
  // straight afterwards.
  EXPECT_EQ(f.failure("answer", Json{{"id", agent}, {"key", "folder"}}).first,
            "open a project folder in a new tab instead");
  ASSERT_TRUE(f.manager.view(agent)->prompt.has_value());
  EXPECT_EQ(f.manager.view(agent)->prompt->question, "Start in your home folder?");

  // A shell tab has no question to answer.
  const std::string shell = f.run("create_shell", Json{{"cwd", f.work.string()}})["session"]["id"];
  EXPECT_EQ(f.failure("answer", Json{{"id", shell}, {"key", "1"}}).first, "nothing to answer");
}

}  // namespace

namespace {

// A shell tab in the work folder, which holds a file, a folder and a link pointing out.
struct WorkspaceFixture : Fixture {
  // The tab's id, set as the last step of the constructor, after the files exist. The base fixture
  // is complete by then, so its manager can already run commands.
  std::string id;
  WorkspaceFixture() {
    tr_test::write_file(work / "a.txt", "a");
    tr_test::write_file(work / "src/b.txt", "b");
    tr_test::write_file(dir / "outside/secret.txt", "s");
    // The link lies inside the work folder but leads to a folder beside the home folder. It tells
    // a check on the resolved path from one that only compares the path's text.
    fs::create_directory_symlink(dir / "outside", work / "out");
    id = run("create_shell", Json{{"cwd", work.string()}})["session"]["id"];
  }
};

TEST(SessionApiTest, DirListRepliesWithTheListingOfTheSessionsFolder) {
  WorkspaceFixture f;
  // The listing reports resolved paths, while the temporary folder may itself be reached through a
  // link, so the expected paths are built from the resolved folder.
  const fs::path root = fs::canonical(f.work);
  const Json listing = f.run("dir_list", Json{{"id", f.id}});
  EXPECT_EQ(listing["path"], root.string());
  EXPECT_EQ(listing["display"], ".");
  EXPECT_EQ(listing["more"], 0);
  // Folders come before files, and the link to a folder is sorted among the folders: "out" and
  // "src" stand before "a.txt", although "a.txt" is first by name.
  ASSERT_EQ(listing["entries"].size(), 3u);
  EXPECT_EQ(listing["entries"][0]["name"], "out");
  EXPECT_EQ(listing["entries"][1]["name"], "src");
  const Json& a = listing["entries"][2];
  EXPECT_EQ(a["name"], "a.txt");
  EXPECT_EQ(a["path"], (root / "a.txt").string());
  EXPECT_EQ(a["size"], 1);
  EXPECT_EQ(a["git"], nullptr);
  // Keys in ascending byte order, every field present.
  const std::string text = tr_core::json::write(a);
  // The prefix stops right before the value of "modified", because that time differs from run to
  // run. The check after it picks up again at the next key.
  EXPECT_EQ(
      text.rfind("{\"changed\":false,\"dir\":false,\"git\":null,\"ignored\":false,\"link\":false,\"modified\":", 0), 0u)
      << text;
  EXPECT_NE(text.find(",\"name\":\"a.txt\",\"path\":"), std::string::npos) << text;
  EXPECT_EQ(tr_core::json::write(listing).rfind("{\"display\":\".\",\"entries\":[", 0), 0u);

  // A relative path is taken from the session's folder, not from the folder the test runs in. A
  // null path means the session's folder itself, as when it is left out.
  const Json src = f.run("dir_list", Json{{"id", f.id}, {"path", "src"}});
  EXPECT_EQ(src["display"], "src");
  ASSERT_EQ(src["entries"].size(), 1u);
  EXPECT_EQ(src["entries"][0]["name"], "b.txt");
  EXPECT_EQ(f.run("dir_list", Json{{"id", f.id}, {"path", nullptr}})["display"], ".");
}

// Claude's transcript of the session: one Read of `file`, done.
void write_read_transcript(const Fixture& f, const std::string& id, const fs::path& file) {
  // A tool call and its result are two separate lines, joined by the id "t1". The result line is
  // what makes the Read a finished one.
  const Json read{
      {"type", "assistant"},
      {"message",
       {{"content",
         Json::array({Json{
             {"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}, {"input", {{"file_path", file.string()}}}}})}}}};
  const Json result{
      {"type", "user"},
      {"message",
       {{"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "x"}}})}}}};
  // The transcript goes under the folder that CLAUDE_CONFIG_DIR names, and its file is named after
  // the tab's id. The project folder's name is fixed and not built from the work folder's path.
  tr_test::write_file(f.dir / "claude" / "projects" / "-work" / (id + ".jsonl"),
                      tr_core::json::write(read) + "\n" + tr_core::json::write(result) + "\n");
}

TEST(SessionApiTest, FileSearchLooksOnlyAtTheFilesTheConversationTouched) {
  Fixture f;
  const fs::path root = fs::canonical(f.work);
  // Both files contain the word "parser" in some case, but only this one will be in the
  // transcript. The other has to stay out of the hits by name and by content alike.
  tr_test::write_file(f.work / "notes/todo.md", "first\nfix the Parser\n");
  tr_test::write_file(f.work / "plan.md", "parser plan, never named\n");
  const std::string id = f.run("create_agent", Json{{"cwd", f.work.string()}})["session"]["id"];
  write_read_transcript(f, id, root / "notes/todo.md");

  const Json by_name = f.run("file_search", Json{{"id", id}, {"query", "todo"}});
  EXPECT_EQ(by_name["files"], 1);
  ASSERT_EQ(by_name["hits"].size(), 1u) << by_name.dump();
  EXPECT_EQ(by_name["hits"][0]["path"], (root / "notes/todo.md").string());
  EXPECT_EQ(by_name["hits"][0]["display"], "notes/todo.md");
  EXPECT_EQ(f.run("file_search", Json{{"id", id}, {"query", "plan"}})["hits"], Json::array());

  const Json by_content = f.run("file_search", Json{{"id", id}, {"query", "parser"}, {"contents", true}});
  ASSERT_EQ(by_content["hits"].size(), 1u) << by_content.dump();
  EXPECT_EQ(by_content["hits"][0]["display"], "notes/todo.md");
  EXPECT_EQ(by_content["hits"][0]["line"], 2);
  const Json cased = Json{{"id", id}, {"query", "parser"}, {"contents", true}, {"case", true}};
  EXPECT_EQ(f.run("file_search", cased)["hits"], Json::array());
  // The $ has to match at the end of a line, since a line break follows "Parser" in the file.
  const Json pattern = Json{{"id", id}, {"query", "P[a-z]+r$"}, {"contents", true}, {"case", true}, {"regex", true}};
  EXPECT_EQ(f.run("file_search", pattern)["hits"].size(), 1u);

  struct Case {
    Json args;
    std::string error;
  };
  // The first row has an unknown tab and a query of the wrong type, and the tab's error wins: this
  // command looks the tab up before it reads the query. A pattern that does not compile is
  // reported with its reason and the pattern itself.
  const std::vector<Case> cases = {
      {Json{{"id", "nope"}, {"query", 1}}, "no session nope"},
      {Json{{"id", id}}, "bad `query`"},
      {Json{{"id", id}, {"query", "x"}, {"contents", "yes"}}, "bad `contents`"},
      {Json{{"id", id}, {"query", "x"}, {"regex", 1}}, "bad `regex`"},
      {Json{{"id", id}, {"query", "("}, {"regex", true}}, "not a valid pattern: missing ): ("},
  };
  for (const Case& c : cases) EXPECT_EQ(f.failure("file_search", c.args).first, c.error) << c.args.dump();
}

// Claude's transcript of the session: a finished Read of each file.
void write_reads_transcript(const Fixture& f, const std::string& id, const std::vector<fs::path>& files) {
  std::string text;
  // Each file gets its own call id, t0, t1 and so on, so every result belongs to exactly one Read.
  // The order of the files becomes the order in which the conversation touched them.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string call = "t" + std::to_string(i);
    const Json read{{"type", "assistant"},
                    {"message",
                     {{"content", Json::array({Json{{"type", "tool_use"},
                                                    {"id", call},
                                                    {"name", "Read"},
                                                    {"input", {{"file_path", files[i].string()}}}}})}}}};
    const Json result{
        {"type", "user"},
        {"message",
         {{"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", call}, {"content", "x"}}})}}}};
    text += tr_core::json::write(read) + "\n" + tr_core::json::write(result) + "\n";
  }
  tr_test::write_file(f.dir / "claude" / "projects" / "-work" / (id + ".jsonl"), text);
}

TEST(SessionApiTest, FilesListsTheTouchedFilesWithTheirGitStates) {
  Fixture f;
  git_test::GitEnv git_env(f.dir.path());
  const fs::path root = fs::canonical(f.work);
  // The repository is made first and the files are written over it, so a.txt counts as changed and
  // b.txt as untracked. The third file lies in the home folder, outside the repository.
  git_test::make_repo(root);
  tr_test::write_file(root / "a.txt", "changed\n");
  tr_test::write_file(root / "b.txt", "new\n");
  tr_test::write_file(f.home / "notes.txt", "n\n");
  const std::string id = f.run("create_agent", Json{{"cwd", f.work.string()}})["session"]["id"];
  write_reads_transcript(f, id, {root / "a.txt", root / "b.txt", f.home / "notes.txt"});

  const Json reply = f.run("files", Json{{"id", id}});
  ASSERT_EQ(reply["files"].size(), 3u) << reply.dump();
  std::vector<std::pair<Json, Json>> shown;
  for (const Json& file : reply["files"]) shown.emplace_back(file["display"], file["git"]);
  const std::vector<std::pair<Json, Json>> expected = {{"~/notes.txt", nullptr}, {"b.txt", "??"}, {"a.txt", " M"}};
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(reply["files"][2]["path"], (root / "a.txt").string());
  EXPECT_EQ(reply["files"][2]["read"], true);
  // The plain list, as the file search takes it, has no states.
  EXPECT_EQ(f.manager.files_plain(id)[2].git, std::nullopt);

  EXPECT_EQ(f.failure("files", Json{{"id", "nope"}}).first, "no session nope");
  EXPECT_EQ(f.failure("files", Json::object()).first, "bad `id`");
}

TEST(SessionApiTest, FileViewShowsATouchedFileOrOneOfTheFolder) {
  Fixture f;
  git_test::GitEnv git_env(f.dir.path());
  const fs::path root = fs::canonical(f.work);
  // This file is outside the session's folder and can be viewed only because the transcript below
  // names it as touched.
  tr_test::write_file(f.home / "outside.txt", "o\n");
  const std::string id = f.run("create_agent", Json{{"cwd", f.work.string()}})["session"]["id"];
  write_reads_transcript(f, id, {f.home / "outside.txt"});
  // Committed during the session, then changed again.
  git_test::make_repo(root);
  tr_test::write_file(root / "a.txt", "changed\n");
  tr_test::write_file(root / "notes.md", "# n\n");

  const Json a = f.run("file_view", Json{{"id", id}, {"path", "a.txt"}});
  EXPECT_EQ(a["path"], (root / "a.txt").string());
  EXPECT_EQ(a["display"], "a.txt");
  EXPECT_EQ(a["content"], (Json{{"kind", "text"}, {"text", "changed\n"}, {"truncated", false}}));
  // "both" means that the diff joins two parts, the commit made during the session and the change
  // still uncommitted. The checks below look for the commit at the start and for the heading of
  // the second part further on.
  EXPECT_EQ(a["diff"]["source"], "both");
  const std::string diff = a["diff"]["text"];
  EXPECT_EQ(diff.rfind("commit ", 0), 0u) << diff;
  EXPECT_NE(diff.find(" first\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\nUncommitted changes\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+changed"), std::string::npos) << diff;
  // Null means that the file can be changed here. For the touched file outside the folder the same
  // key holds the sentence that gives the reason.
  EXPECT_EQ(a["readonly"], nullptr);
  EXPECT_TRUE(a["version"].is_string());
  EXPECT_EQ(f.run("file_view", Json{{"id", id}, {"path", "notes.md"}})["content"]["kind"], "markdown");

  const Json outside = f.run("file_view", Json{{"id", id}, {"path", (f.home / "outside.txt").string()}});
  EXPECT_EQ(outside["display"], "~/outside.txt");
  EXPECT_EQ(outside["readonly"], "Outside this session's folder, so it can't be changed here.");

  struct Case {
    Json args;
    std::string error;
  };
  // This command reads `path` first, then `id`, and only then looks the tab up, the reverse of
  // dir_list, where the tab comes first. The error repeats the path as it was sent, not in its
  // resolved form.
  const std::vector<Case> cases = {
      {Json{{"id", "nope"}, {"path", 5}}, "bad `path`"},  // the path is read before the tab is looked up
      {Json{{"id", "nope"}}, "bad `path`"},
      {Json{{"path", "a.txt"}}, "bad `id`"},
      {Json{{"id", "nope"}, {"path", "a.txt"}}, "no session nope"},
      {Json{{"id", id}, {"path", "../x"}}, "../x isn't in this session's folder or a file it touched"},
      {Json{{"id", id}, {"path", "gone.txt"}}, "gone.txt isn't there"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.failure("file_view", c.args).first, c.error) << c.args.dump();
}

TEST(SessionApiTest, ARenameCarriesTheTouchedFilesIntoTheMadeList) {
  Fixture f;
  const fs::path root = fs::canonical(f.work);
  tr_test::write_file(f.work / "notes/todo.md", "t");
  const std::string id = f.run("create_agent", Json{{"cwd", f.work.string()}})["session"]["id"];
  // The file is known to the session only because the conversation read it; no command here
  // created it. Renaming its folder from "notes" to "docs" must still record its new path, or the
  // session would lose track of it.
  write_read_transcript(f, id, root / "notes/todo.md");
  EXPECT_EQ(f.run("file_rename", Json{{"id", id}, {"from", "notes"}, {"to", "docs"}}),
            (Json{{"path", (root / "docs").string()}}));
  const auto made = tr_core::json::try_parse(tr_test::read_file(f.dir / "data" / "files-made.json"));
  ASSERT_TRUE(made && made->contains(id));
  // Braces around a single string make a JSON array of one element, so this compares with a list
  // that holds just the new path.
  EXPECT_EQ((*made)[id], (Json{(root / "docs/todo.md").string()}));
}

TEST(SessionApiTest, FileVersionGivesTheTokenOrNull) {
  WorkspaceFixture f;
  // The token depends on the file and not on how its path is spelled: "src/../a.txt" leads to the
  // same file and gives the same token.
  EXPECT_EQ(f.run("file_version", Json{{"id", f.id}, {"path", "a.txt"}}), (Json{{"version", "haf63dc4c8601ec8c"}}));
  EXPECT_EQ(f.run("file_version", Json{{"id", f.id}, {"path", "src/../a.txt"}}),
            (Json{{"version", "haf63dc4c8601ec8c"}}));
  // A file that does not exist yet is not an error but has no version, and neither has a folder.
  // Only a path outside the session's folder, or one that can't be read at all, makes the command
  // fail.
  EXPECT_EQ(f.run("file_version", Json{{"id", f.id}, {"path", "new.txt"}}), (Json{{"version", nullptr}}));
  EXPECT_EQ(f.run("file_version", Json{{"id", f.id}, {"path", "src"}}), (Json{{"version", nullptr}}));
}

TEST(SessionApiTest, WorkspaceCommandsStayInsideTheSessionsFolder) {
  WorkspaceFixture f;
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // "out" and "out/secret.txt" look as if they were inside, but the link resolves to a folder
  // beyond it, so they are refused like "../" and "/etc". The rows with an unknown tab show that
  // both commands look it up before reading `path`. Errors quote the path as sent.
  const std::vector<Case> cases = {
      {"dir_list", Json{{"path", "src"}}, "bad `id`"},
      {"dir_list", Json{{"id", f.id}, {"path", 3}}, "bad `path`"},
      {"dir_list", Json{{"id", "nope"}, {"path", 3}}, "no session nope"},  // the tab is looked up first
      {"dir_list", Json{{"id", f.id}, {"path", "../"}}, "../ is outside this session's folder"},
      {"dir_list", Json{{"id", f.id}, {"path", "/etc"}}, "/etc is outside this session's folder"},
      {"dir_list", Json{{"id", f.id}, {"path", "out"}}, "out is outside this session's folder"},
      {"dir_list", Json{{"id", f.id}, {"path", "a.txt"}}, "a.txt isn't a folder"},
      {"file_version", Json{{"id", f.id}}, "bad `path`"},
      {"file_version", Json{{"id", "nope"}}, "no session nope"},
      {"file_version", Json{{"id", f.id}, {"path", " "}}, "no path"},
      {"file_version", Json{{"id", f.id}, {"path", "../home/x"}}, "../home/x is outside this session's folder"},
      {"file_version", Json{{"id", f.id}, {"path", "/etc/hostname"}}, "/etc/hostname is outside this session's folder"},
      {"file_version", Json{{"id", f.id}, {"path", "out/secret.txt"}},
       "out/secret.txt is outside this session's folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.failure(c.name, c.args).first, c.error) << c.name << " " << c.args.dump();
}

// The system ends a path at a NUL: "src/\0x" would be "src/", and "\0" the session folder.
TEST(SessionApiTest, EveryCommandThatTakesAPathRefusesANulInItAndChangesNothing) {
  WorkspaceFixture f;
  // A deleted file would go to the Trash below XDG_DATA_HOME. Pointing that at the test's own
  // folder keeps the user's Trash out of it and lets the end of the test check that no Trash was
  // made.
  const fs::path data = f.dir / "data-home";
  tr_test::EnvGuard xdg{"XDG_DATA_HOME", data.string()};
  // The length has to be given: built from the literal alone, the string would end at the NUL and
  // be empty, and the cases below would test ordinary paths.
  const std::string nul("\0", 1);
  const std::string work = f.work.string();
  const std::string id = f.id;
  struct Case {
    std::string name;
    Json args;
    std::string key;
  };
  // Cut at the NUL, many of these paths would name something real, such as the work folder, "src/"
  // or "a.txt", and the force, replace and permanent options would let the damage through. In the
  // second file_delete the first path is a good one, so the whole list has to be checked before
  // anything is deleted.
  const std::vector<Case> cases = {
      {"create", Json{{"cwd", work + "/src" + nul + "x"}}, "cwd"},
      {"create_shell", Json{{"cwd", work + nul}}, "cwd"},
      {"create_agent", Json{{"cwd", work + nul}}, "cwd"},
      {"create_agent", Json{{"agent", "reviewer"}, {"cwd", work + nul}}, "cwd"},
      {"create_engine", Json{{"cwd", work + nul}, {"engine", "codex"}}, "cwd"},
      {"create_command", Json{{"cwd", work + nul}, {"id", "build"}}, "cwd"},
      {"create_worktree", Json{{"cwd", work + nul}}, "cwd"},
      {"permissions", Json{{"cwd", work + nul}}, "cwd"},
      {"revoke_trust", Json{{"cwd", work + nul}, {"signature", "Bash:make"}}, "cwd"},
      {"dir_list", Json{{"id", id}, {"path", nul}}, "path"},
      {"file_view", Json{{"id", id}, {"path", "a.txt" + nul + "x"}}, "path"},
      {"file_version", Json{{"id", id}, {"path", "src/" + nul + "x"}}, "path"},
      {"file_save", Json{{"id", id}, {"path", "src/" + nul + "x"}, {"text", "gone"}, {"force", true}}, "path"},
      {"file_create", Json{{"id", id}, {"path", nul + "x"}, {"dir", true}}, "path"},
      {"file_rename", Json{{"id", id}, {"from", nul}, {"to", "moved"}}, "from"},
      {"file_rename", Json{{"id", id}, {"from", "a.txt"}, {"to", "src/" + nul}}, "to"},
      {"file_delete", Json{{"id", id}, {"paths", Json::array({nul})}}, "paths"},
      {"file_delete", Json{{"id", id}, {"paths", {"a.txt", "src/" + nul + "x"}}, {"permanent", true}}, "paths"},
      {"file_upload", Json{{"id", id}, {"path", "src/" + nul + "x"}, {"data", "aGk="}, {"on_conflict", "replace"}},
       "path"},
      {"file_import",
       Json{{"id", id}, {"dir", "src" + nul + "x"}, {"sources", Json::array({(f.dir / "outside").string()})}}, "dir"},
      {"file_import", Json{{"id", id}, {"sources", Json::array({(f.dir / "outside").string() + nul + "x"})}},
       "sources"},
  };
  for (const Case& c : cases) {
    auto [text, causes] = f.failure(c.name, c.args);
    EXPECT_EQ(text, "bad `" + c.key + "`") << c.name << " " << c.args.dump();
    EXPECT_EQ(causes, std::vector<std::string>{"a path can't hold a NUL character"}) << c.name;
  }
  // Still one tab, the session folder as it was, nothing in the Trash.
  EXPECT_EQ(f.manager.list().size(), 1u);
  std::vector<std::string> names;
  // This iterator does not enter linked folders by default, so "out" is listed but not the file
  // behind it. The names are sorted because the order of a directory walk is not defined.
  for (const auto& e : fs::recursive_directory_iterator(f.work))
    names.push_back(e.path().lexically_relative(f.work).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "out", "src", "src/b.txt"}));
  EXPECT_EQ(tr_test::read_file(f.work / "a.txt"), "a");
  EXPECT_EQ(tr_test::read_file(f.work / "src/b.txt"), "b");
  EXPECT_FALSE(fs::exists(data / "Trash"));
}

TEST(SessionApiTest, ALinkToNothingIsNamedWithoutAFurtherCause) {
  WorkspaceFixture f;
  // The target is never created. For "dangling/x" the error still names the link, since that is
  // where the path stops leading anywhere, and not the "x" behind it.
  fs::create_symlink(f.dir / "nowhere", f.work / "dangling");
  const std::string message =
      (fs::canonical(f.work) / "dangling").string() + " is a link to something that isn't there";
  for (const auto& [name, path] : {std::pair{"dir_list", "dangling"}, std::pair{"dir_list", "dangling/x"},
                                   std::pair{"file_version", "dangling"}, std::pair{"file_version", "dangling/x"}}) {
    auto [text, causes] = f.failure(name, Json{{"id", f.id}, {"path", path}});
    EXPECT_EQ(text, message) << name << " " << path;
    EXPECT_TRUE(causes.empty()) << name << " " << path << ": " << (causes.empty() ? "" : causes.front());
  }
}

// How many files events the tab has had.
std::size_t files_events(Recorder& r, const std::string& id) {
  // Works on a copy of the events, so the count stands for the moment of the call. Events of other
  // kinds and of other tabs are left out.
  const auto events = r.events();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const SessionEvent& e) {
    const auto* files = std::get_if<tr_session::event::Files>(&e);
    return files && files->id == id;
  }));
}

// The tab's made files in "files-made.json", sorted.
Json made_files(const WorkspaceFixture& f) {
  // A missing file and a file without this tab both read as an empty list, so "nothing noted"
  // compares the same in either case. Sorting makes the result independent of the order in which
  // the paths were noted.
  const auto file = f.dir / "data" / "files-made.json";
  if (!fs::exists(file)) return Json::array();
  const auto all = tr_core::json::try_parse(tr_test::read_file(file));
  Json list = all && all->contains(f.id) ? (*all)[f.id] : Json::array();
  std::sort(list.begin(), list.end());
  return list;
}

TEST(SessionApiTest, FileUploadWritesAndNotesOnlyWhatItWrote) {
  WorkspaceFixture f;
  const auto root = fs::canonical(f.work).string();
  // Without "on_conflict" a taken name is reported, not written, and nothing is noted.
  for (const Json& policy : {Json(), Json("ask"), Json("whatever")}) {
    // Three policies behave alike: left out, "ask", and a text the command does not know. Only a
    // value that is not text is refused as a bad argument, as the table further down shows.
    Json args{{"id", f.id}, {"path", "a.txt"}, {"data", "aGk="}};
    if (!policy.is_null()) args["on_conflict"] = policy;
    EXPECT_EQ(f.run("file_upload", args), (Json{{"conflict", true}, {"path", nullptr}})) << policy;
  }
  EXPECT_EQ(tr_test::read_file(f.work / "a.txt"), "a");
  EXPECT_EQ(files_events(f.recorder, f.id), 0u);
  EXPECT_EQ(made_files(f), Json::array());

  const Json up =
      f.run("file_upload", Json{{"id", f.id}, {"path", "a.txt"}, {"data", "aGk=\n"}, {"on_conflict", "keep_both"}});
  // With "keep_both" the new file gets a number before its extension: "a.txt" is taken, so the
  // upload becomes "a 2.txt" and the old file keeps its content. The line break after the base64
  // text is ignored.
  EXPECT_EQ(tr_core::json::write(up), R"({"conflict":false,"path":")" + root + R"(/a 2.txt"})");
  EXPECT_EQ(tr_test::read_file(f.work / "a 2.txt"), "hi");
  EXPECT_EQ(files_events(f.recorder, f.id), 1u);
  EXPECT_EQ(made_files(f), (Json{root + "/a 2.txt"}));

  struct Case {
    Json args;
    std::string error;
  };
  // "aGk=" decodes to "hi", but without its padding the same text counts as damaged. The tab is
  // looked up before the other arguments are read, so the unknown tab wins over the bad path.
  const std::vector<Case> cases = {
      {Json{{"id", "nope"}, {"path", 1}}, "no session nope"},
      {Json{{"id", f.id}, {"data", "aGk="}}, "bad `path`"},
      {Json{{"id", f.id}, {"path", "b.txt"}}, "bad `data`"},
      {Json{{"id", f.id}, {"path", "b.txt"}, {"data", "aGk="}, {"on_conflict", 1}}, "bad `on_conflict`"},
      {Json{{"id", f.id}, {"path", "b.txt"}, {"data", "aGk"}}, "the upload is damaged"},
      {Json{{"id", f.id}, {"path", "out/b.txt"}, {"data", "aGk="}}, "out/b.txt is outside this session's folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.failure("file_upload", c.args).first, c.error) << c.args.dump();
  // None of the refused uploads left a file behind, and the event count is still 1 from the
  // successful one.
  EXPECT_FALSE(fs::exists(f.work / "b.txt"));
  EXPECT_EQ(files_events(f.recorder, f.id), 1u);
}

TEST(SessionApiTest, FileImportCopiesAndNotesTheWrittenPaths) {
  WorkspaceFixture f;
  const auto root = fs::canonical(f.work).string();
  tr_test::write_file(f.dir / "pick" / "a.txt", "picked a");
  tr_test::write_file(f.dir / "pick" / "c.txt", "picked c");
  const auto a = (f.dir / "pick" / "a.txt").string();
  const auto c = (f.dir / "pick" / "c.txt").string();

  // Nothing copied (no sources, or every one a conflict): no notes and no event.
  EXPECT_EQ(f.run("file_import", Json{{"id", f.id}, {"sources", Json::array()}}), (Json{{"done", Json::array()}}));
  const Json conflict{{"conflict", true}, {"path", nullptr}};
  EXPECT_EQ(f.run("file_import", Json{{"id", f.id}, {"sources", {a}}, {"on_conflict", nullptr}}),
            (Json{{"done", {conflict}}}));
  EXPECT_EQ(files_events(f.recorder, f.id), 0u);
  EXPECT_EQ(made_files(f), Json::array());

  // One conflict beside a copy: the reply keeps both, the copy is noted.
  const Json done =
      f.run("file_import", Json{{"id", f.id}, {"dir", "src"}, {"sources", {a, c}}, {"on_conflict", "ask"}});
  // "src" holds neither name, so both files are copied although "a.txt" is taken in the folder
  // above. The conflict is judged in the target folder only.
  EXPECT_EQ(done, (Json{{"done",
                         {Json{{"conflict", false}, {"path", root + "/src/a.txt"}},
                          Json{{"conflict", false}, {"path", root + "/src/c.txt"}}}}}));
  const Json mixed = f.run("file_import", Json{{"id", f.id}, {"sources", {a, c}}});
  // The reply has one entry per source, in the order of the sources, so the conflict for a.txt
  // comes first and the copy of c.txt second. One conflict does not hold back the other files.
  EXPECT_EQ(mixed, (Json{{"done", {conflict, Json{{"conflict", false}, {"path", root + "/c.txt"}}}}}));
  EXPECT_EQ(tr_test::read_file(f.work / "c.txt"), "picked c");
  // Three files were written but there are two events: one for each import that copied something,
  // not one for each file.
  EXPECT_EQ(files_events(f.recorder, f.id), 2u);
  EXPECT_EQ(made_files(f), (Json{root + "/c.txt", root + "/src/a.txt", root + "/src/c.txt"}));

  struct Case {
    Json args;
    std::string error;
  };
  // One entry that is not text refuses the whole list of sources. As with the upload, the unknown
  // tab is reported before the bad argument.
  const std::vector<Case> cases = {
      {Json{{"id", "nope"}, {"sources", 1}}, "no session nope"},
      {Json{{"id", f.id}}, "bad `sources`"},
      {Json{{"id", f.id}, {"sources", {a, 1}}}, "bad `sources`"},
      {Json{{"id", f.id}, {"dir", 1}, {"sources", {a}}}, "bad `dir`"},
      {Json{{"id", f.id}, {"sources", {a}}, {"on_conflict", false}}, "bad `on_conflict`"},
      {Json{{"id", f.id}, {"dir", "out"}, {"sources", {a}}}, "out is outside this session's folder"},
      {Json{{"id", f.id}, {"sources", {(f.dir / "pick" / "gone").string()}}},
       (f.dir / "pick" / "gone").string() + " isn't there"},
  };
  for (const Case& k : cases) EXPECT_EQ(f.failure("file_import", k.args).first, k.error) << k.args.dump();
  EXPECT_EQ(files_events(f.recorder, f.id), 2u);
}

TEST(SessionApiTest, AMissingSessionFolderIsNamed) {
  WorkspaceFixture f;
  // The folder is moved away under a running session. The error names the path the session was
  // opened with, since there is nothing left to resolve, and it carries an underlying cause,
  // unlike the error for a link to nothing.
  fs::rename(f.work, f.dir / "moved");
  for (std::string name : {"dir_list", "file_version"}) {
    auto [text, causes] = f.failure(name, Json{{"id", f.id}, {"path", "a.txt"}});
    EXPECT_EQ(text, "the session folder " + f.work.string() + " isn't there") << name;
    EXPECT_FALSE(causes.empty()) << name;
  }
}

// Trust earned the way the grade store earns it: calls put to the user and answered.
void earn_trust(const fs::path& data, const fs::path& home, const fs::path& project,
                const std::vector<std::pair<std::string, tr_grade::grade::Answer>>& commands) {
  namespace grade = tr_grade::grade;
  // Opens a store of its own on the data folder. It is closed when this function returns, which is
  // before the manager opens the same folder, as this runs from the fixture's seed.
  grade::Store store = grade::Store::open(data, home);
  int request = 0;
  for (const auto& [command, answer] : commands) {
    // Each call gets its own request id, r0, r1 and so on, so the answer reaches the call it
    // belongs to. A call has to be judged before it can be answered, and "make" is still put to
    // the user a second time after one approval.
    const std::string r = "r" + std::to_string(request++);
    ASSERT_EQ(store.judge("s", r, project, "Bash", Json{{"command", command}}, grade::Mode::shadow).verdict,
              grade::Verdict::ask);
    store.answered("s", r, answer);
  }
}

TEST(SessionApiTest, PermissionsShowTheTrustEarnedAndRevokeTrustForgetsIt) {
  using tr_grade::grade::Answer;
  tr_test::TempDir other;
  const std::string project = other.path().string();
  Fixture f([&](const fs::path& data) {
    // The fixture is still being built at this point, so its home folder is worked out from the
    // data folder, which lies beside it. The commands are answered for a project folder that is
    // not the fixture's work folder.
    earn_trust(data, data.parent_path() / "home", project,
               {{"make", Answer::allow}, {"make", Answer::allow_always}, {"npm install", Answer::deny}});
  });
  const Json all = f.run("permissions", Json::object());
  EXPECT_EQ(all["mode"], "shadow");
  EXPECT_EQ(all["trusted"], nullptr);
  ASSERT_TRUE(all["projects"].contains(project)) << all.dump();
  // Kept as the state to compare with: the refused revocations further down must leave exactly
  // these records.
  const Json records = all["projects"][project];
  ASSERT_EQ(records.size(), 2u) << records.dump();
  // The record of make is the approved one; npm install's holds the denial.
  std::string make;
  // The test does not spell out how a command becomes a signature. It finds the one for make by
  // its lack of denials, since npm install was answered only with a denial.
  for (const auto& [signature, record] : records.items())
    if (record["denials"] == 0) make = signature;
  ASSERT_FALSE(make.empty()) << records.dump();
  // Both answers count as approvals, the plain one and the lasting one, and the lasting one also
  // sets "always".
  EXPECT_EQ(records[make]["approvals"], 2);
  EXPECT_EQ(records[make]["always"], true);
  EXPECT_EQ(all["recent"].size(), 3u);
  EXPECT_EQ(all["recent"][0]["answer"], "deny");  // newest first
  ASSERT_TRUE(all["stats"].is_object());
  std::uint64_t answered = 0;
  // The statistics are split by grade, and the test does not rely on which grade a command gets.
  // It checks that the keys look like grades and that the three answers add up across them.
  for (const auto& [grade, stats] : all["stats"].items()) {
    EXPECT_TRUE(grade.size() == 2 && grade[0] == 'G') << grade;
    answered += stats["answered"].get<std::uint64_t>();
  }
  EXPECT_EQ(answered, 3u);
  // Null arguments read as no folder.
  EXPECT_EQ(f.run("permissions", Json())["trusted"], nullptr);

  const Json here = f.run("permissions", Json{{"cwd", project}});
  // With a folder given, "trusted" holds that folder's records. A folder without any gives an
  // empty object, while null is kept for the case that no folder was named.
  EXPECT_EQ(here["trusted"], records);
  EXPECT_EQ(f.run("permissions", Json{{"cwd", f.work.string()}})["trusted"], Json::object());
  EXPECT_EQ(f.failure("permissions", Json{{"cwd", 3}}).first, "bad `cwd`");

  struct Case {
    Json args;
    std::string error;
  };
  // Here the folder is required, so null is refused, although the permissions command reads null
  // as no folder. Trust belongs to one folder: the signature learned in the project is unknown in
  // the work folder.
  const std::vector<Case> cases = {
      {Json{{"signature", make}}, "bad `cwd`"},
      {Json{{"cwd", nullptr}, {"signature", make}}, "bad `cwd`"},
      {Json{{"cwd", project}}, "bad `signature`"},
      {Json{{"cwd", project}, {"signature", "cmd:rm"}}, "nothing learned about cmd:rm there"},
      {Json{{"cwd", f.work.string()}, {"signature", make}}, "nothing learned about " + make + " there"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.failure("revoke_trust", c.args).first, c.error) << c.args.dump();
  EXPECT_EQ(f.run("permissions", Json{{"cwd", project}})["trusted"], records);

  {
    // As on a full disk: the revocation is not saved, so it is refused and nothing changes.
    session_test::FileSizeLimit full(0);
    // The limit lasts until the end of this block. The records are compared again after it, to
    // show that the copy in memory was not changed ahead of the file, and the same request then
    // succeeds.
    EXPECT_EQ(f.failure("revoke_trust", Json{{"cwd", project}, {"signature", make}}).first, make + " is still trusted");
  }
  EXPECT_EQ(f.run("permissions", Json{{"cwd", project}})["trusted"], records);

  EXPECT_EQ(f.run("revoke_trust", Json{{"cwd", project}, {"signature", make}}), Json::object());
  const Json after = f.run("permissions", Json{{"cwd", project}});
  EXPECT_FALSE(after["trusted"].contains(make)) << after.dump();
  // Revoking removes the whole record of make, approvals included, and leaves the one for npm
  // install alone. A second revocation therefore finds nothing to forget.
  EXPECT_EQ(after["trusted"].size(), 1u);
  EXPECT_FALSE(after["projects"][project].contains(make));
  EXPECT_EQ(f.failure("revoke_trust", Json{{"cwd", project}, {"signature", make}}).first,
            "nothing learned about " + make + " there");
  // The revocation is in the store's file: a manager opened later does not see it either.
  f.manager.shutdown();
  // The first manager is shut down before the second opens the same data folder, so the answer
  // here comes from what was saved and not from the first one's memory.
  Manager again = session_test::open_manager(f.dir / "data", f.recorder.sink());
  EXPECT_FALSE(api::dispatch(again, "permissions", Json{{"cwd", project}})["trusted"].contains(make));
  again.shutdown();
}

TEST(SessionApiTest, DeletedFilesAndFoldersLeaveTheMadeList) {
  WorkspaceFixture f;
  const auto root = fs::canonical(f.work).string();
  // "docsx" begins with the same letters as "docs". Deleting the folder "docs" must drop the files
  // below it, at both depths, but not "docsx/d.md", so paths have to be compared by whole folder
  // names.
  for (const std::string path : {"keep.txt", "gone.txt", "docs/a.md", "docs/b/c.md", "docsx/d.md"})
    f.run("file_create", Json{{"id", f.id}, {"path", path}});
  EXPECT_EQ(made_files(f), (Json{root + "/docs/a.md", root + "/docs/b/c.md", root + "/docsx/d.md", root + "/gone.txt",
                                 root + "/keep.txt"}));
  // Request paths are the session folder's: plain, dotted and absolute ones all count.
  f.run("file_delete", Json{{"id", f.id}, {"paths", {"./gone.txt", "docs"}}, {"permanent", true}});
  EXPECT_FALSE(fs::exists(f.work / "docs"));
  EXPECT_EQ(made_files(f), (Json{root + "/docsx/d.md", root + "/keep.txt"}));
  // The absolute path names the same file as the relative one would, so its entry leaves the list
  // as well.
  f.run("file_delete", Json{{"id", f.id}, {"paths", {root + "/docsx/d.md"}}, {"permanent", true}});
  EXPECT_EQ(made_files(f), (Json{root + "/keep.txt"}));
  std::vector<std::string> touched;
  // The manager's own list of touched files has to agree with the stored one: the deleted files
  // are gone from both.
  for (const auto& file : f.manager.files_plain(f.id)) touched.push_back(file.path);
  EXPECT_EQ(touched, std::vector<std::string>{root + "/keep.txt"});
}

// This function works on a reply alone, so no manager is needed.
TEST(SessionApiTest, ImportedPathsAreTheTextPathsOfDone) {
  struct Case {
    Json reply;
    std::vector<std::string> paths;
  };
  // Entries whose path is missing, null or a number are skipped, as are entries that are no
  // object, and the remaining paths keep their order: "/w/a", then "/w/b". A reply of the wrong
  // shape gives an empty list and does not throw.
  const std::vector<Case> cases = {
      {Json{{"done",
             {Json{{"path", "/w/a"}}, Json{{"conflict", true}}, Json{{"path", 3}}, Json{{"path", nullptr}},
              Json{{"path", "/w/b"}, {"conflict", false}}, Json("text"), Json::array()}}},
       {"/w/a", "/w/b"}},
      {Json{{"done", Json::array()}}, {}},
      {Json{{"done", Json{{"path", "/w/a"}}}}, {}},  // "done" must be a list
      {Json::object(), {}},
      {Json(), {}},
      {Json::array(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(api::imported_paths(c.reply), c.paths) << c.reply.dump();
}

}  // namespace
