// Engine tabs through a fake protocol agent: the handshake, whole turns, permission requests,
// the agent's file requests, exits, restarts, each engine's command line, the sandbox, and
// creating engine and custom-command tabs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/manager_state.hpp"
#include "manager_fixture.hpp"
#include "tr_session/agents/sandbox.hpp"
#include "tr_session/agents/trust.hpp"
#include "tr_session/manager/api.hpp"
#include "tr_test.hpp"

namespace {

namespace grade = tr_grade::grade;
using namespace session_test;
using namespace tr_session;
using Json = nlohmann::json;

// Each test opens a manager whose engine rows point at programs on disk, mostly a scripted agent
// that runs as a child process. The fixture hands that agent two files through environment
// variables: a script of what to do on each request, and a log of each line it receives. A test
// writes the script, starts a tab, sends or answers through the manager, then checks the tab's
// chat items, the recorded events and the agent's log. Agent and manager run on their own time, so
// results that arrive later are polled for up to a deadline.
const fs::path kFakeAgent = (tr_test::source_dir() / "libs/tr-session/tests/fakes") / "fake_acp_agent.py";

// Flattens an item to one string so that a whole chat can be compared as a list of strings. A Done
// without an error or a result becomes "done:ok:-"; a Permission shows its decision only once it
// has one. Kinds not handled here become "?", so they show up in a comparison instead of
// vanishing.
std::string text_of(const chat::ChatItem& item) {
  if (auto* t = std::get_if<chat::Text>(&item)) return "text:" + t->text;
  if (auto* u = std::get_if<chat::User>(&item)) return "user:" + u->text;
  if (auto* n = std::get_if<chat::Notice>(&item)) return "notice:" + n->text;
  if (auto* c = std::get_if<chat::ToolUse>(&item)) return "tool_use:" + c->id;
  if (auto* r = std::get_if<chat::ToolResult>(&item)) return "tool_result:" + r->tool_use_id + ":" + r->content;
  if (auto* p = std::get_if<chat::Permission>(&item))
    return "permission:" + p->request_id + (p->decision ? ":" + std::string(chat::name(*p->decision)) : "");
  if (auto* d = std::get_if<chat::Done>(&item))
    return std::string("done:") + (d->is_error ? "error:" : "ok:") + d->result.value_or("-");
  return "?";
}

// Keeps one script file and one log file per test and turns both sides of the conversation into
// lists of strings. Helpers that read the chat go through manager_, so open() or open_chat() has
// to run before them.
class AcpTabs : public ManagerTest {
 protected:
  // The guards are built from dir_, which the base class has already set up by then, and both
  // variables are in place before a test body opens its manager.
  AcpTabs()
      : agent_log_env_("FAKE_ACP_LOG", (dir_ / "agent.log").string()),
        script_env_("FAKE_ACP_SCRIPT", (dir_ / "script.jsonl").string()) {
    // The script file exists from the start, so a test that never calls script() runs the agent
    // with an empty script.
    tr_test::write_file(dir_ / "script.jsonl", "");
    trust::Folders::open(data(), user()).trust(work());
  }

  // Writes one JSON object per line and replaces the whole file, so nothing is left of an earlier
  // script; script({}) empties it.
  void script(const std::vector<Json>& lines) {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    tr_test::write_file(dir_ / "script.jsonl", text);
  }

  // Opens the manager, then changes a copy of its settings and stores it back, so fields not named
  // here keep their values. An empty `rows` means the fake engine alone. Tabs must be started
  // after this call to run in chat mode.
  Manager& open_chat(grade::Mode permissions = grade::Mode::shadow, const std::vector<engines::Engine>& rows = {}) {
    Manager& m = open();
    Settings s = m.settings();
    s.mode = Mode::chat;
    s.permissions = permissions;
    s.engines = rows.empty() ? std::vector<engines::Engine>{fake_row()} : rows;
    m.set_settings(s);
    return m;
  }
  // Only the first command list is filled; that is the one the chat mode runs. Tests that need a
  // terminal command fill the second list in their own rows.
  static engines::Engine fake_row() { return {"fake", "Fake", {kFakeAgent.string()}, {}, std::nullopt}; }

  // The lines the agent received, in order.
  std::vector<std::string> agent_lines() const {
    std::vector<std::string> out;
    // A missing log counts as no lines, so a polling predicate can run before the agent has
    // written anything, or just after a test has removed the file.
    std::istringstream in(fs::exists(dir_ / "agent.log") ? tr_test::read_file(dir_ / "agent.log") : "");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Lists what reached the agent by method name; a line without "method" is an answer to one of
  // the agent's own requests and counts as "reply".
  std::vector<std::string> agent_methods() const {
    std::vector<std::string> out;
    for (const auto& line : agent_lines()) {
      const Json j = Json::parse(line);
      out.push_back(j.contains("method") ? j["method"].get<std::string>() : "reply");
    }
    return out;
  }
  // The one received line that answers the agent's request `id`.
  std::optional<Json> reply_to(const Json& id) const {
    for (const auto& line : agent_lines()) {
      Json j = Json::parse(line);
      // Both sides number their own requests, so an id alone is not enough: a line with a "method"
      // is a request or notification from the manager and is passed over even if its id matches. A
      // line without an id compares as null.
      if (!j.contains("method") && j.value("id", Json()) == id) return j;
    }
    return std::nullopt;
  }

  std::vector<std::string> items(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& item : manager_->chat_log(id)) out.push_back(text_of(item));
    return out;
  }
  // Polls the manager (never from inside the event sink) until pred holds; false at the deadline.
  bool wait_until(const std::function<bool()>& pred) const {
    // A steady clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep, or
    // while this thread was held up, still counts.
    return pred();
  }
  bool wait_items(const std::string& id, const std::vector<std::string>& expected) const {
    return wait_until([&] { return items(id) == expected; });
  }
  // Looks at the newest item only. A turn that ended with the same text earlier satisfies it at
  // once as long as nothing has been added since, so tests with several turns call it after the
  // next send.
  bool wait_last(const std::string& id, const std::string& last) const {
    return wait_until([&] {
      auto all = items(id);
      return !all.empty() && all.back() == last;
    });
  }
  Status status(const std::string& id) const { return manager_->view(id)->status; }

  // Returns as soon as the tab is created, without waiting for the handshake, which is what the
  // tests of failing or interrupted starts need.
  SessionView start(const std::string& engine = "fake") {
    const SessionView v = manager_->create_engine(std::string("~/work"), engine);
    return v;
  }
  // The returned view is the snapshot from creation; its status and engine session may be older
  // than what m.view() gives after the wait. The check is an EXPECT because a fatal gtest
  // assertion cannot be used in a function that returns a value.
  SessionView start_ready(const std::string& engine = "fake") {
    const SessionView v = start(engine);
    EXPECT_TRUE(log_->wait_status(v.id, Status::ready)) << ::testing::PrintToString(items(v.id));
    return v;
  }

  // The default nlohmann object sorts its keys, so dump() gives a fixed text that can be compared
  // with the logged line character by character.
  static std::string initialize_line(int id) {
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", acp::initialize_params()}}.dump();
  }

  // Members are initialised in this order, after the base class, whose dir_ both initialisers
  // read.
  tr_test::EnvGuard agent_log_env_;
  tr_test::EnvGuard script_env_;
};

// Each case starts a tab, restarts it under another script, and compares the second handshake with
// the first. The saved id decides what the restart asks for, and the agent's answers decide which
// id the tab keeps.
TEST_F(AcpTabs, HandshakeCreatesOrLoadsTheConversationAndKeepsItsId) {
  struct Case {
    std::string name;
    std::vector<Json> second_start;  // the script of the restart; the first start always makes "fake-1"
    std::vector<std::string> methods;
    std::string engine_session;
  };
  // In the second case the script offers "fake-2", yet the tab must keep "fake-1": a loaded
  // conversation retains its id. In the third, loading is announced but answered with an error, so
  // session/new follows and its "fake-3" replaces the old id. Without loadSession no load is tried
  // at all.
  const std::vector<Case> cases = {
      {"no loadSession", {Json{{"config", {{"sessionId", "fake-2"}}}}}, {"initialize", "session/new"}, "fake-2"},
      {"loads the saved id",
       {Json{{"config", {{"loadSession", true}, {"sessionId", "fake-2"}}}}},
       {"initialize", "session/load"},
       "fake-1"},
      {"load fails, then new",
       {Json{{"config", {{"loadSession", true}, {"sessionId", "fake-3"}}}},
        Json{{"on", "session/load"}, {"error", {{"code", -32000}, {"message", "no such session"}}}}},
       {"initialize", "session/load", "session/new"},
       "fake-3"},
  };
  Manager& m = open_chat();
  for (const auto& c : cases) {
    // Clears the script of the previous case, so that the first start makes "fake-1" again.
    script({});
    const SessionView v = start_ready();
    ASSERT_EQ(m.view(v.id)->engine_session, std::optional<std::string>("fake-1")) << c.name;
    // A first handshake is exactly two lines, with request ids counting up from 1.
    const std::vector<std::string> first = agent_lines();
    ASSERT_EQ(first.size(), 2u) << c.name;
    EXPECT_EQ(first[0], initialize_line(1));
    EXPECT_EQ(first[1], (Json{{"id", 2},
                              {"jsonrpc", "2.0"},
                              {"method", "session/new"},
                              {"params", {{"cwd", work().string()}, {"mcpServers", Json::array()}}}})
                            .dump());

    // Emptying the log between the two starts lets agent_methods() and index 1 below refer to the
    // restart alone.
    fs::remove(dir_ / "agent.log");
    script(c.second_start);
    // The first start has already reported ready for this same tab. Searching only from this
    // position makes the wait depend on the restart's own event.
    const std::size_t before = log_->size();
    m.launch(v.id);
    ASSERT_TRUE(log_->wait([&](const auto& ev) {
      for (std::size_t i = before; i < ev.size(); ++i)
        if (auto* s = std::get_if<event::StatusChange>(&ev[i]); s && s->id == v.id && s->status == Status::ready)
          return true;
      return false;
    })) << c.name;
    EXPECT_EQ(agent_methods(), c.methods) << c.name;
    EXPECT_EQ(m.view(v.id)->engine_session, std::optional<std::string>(c.engine_session)) << c.name;
    // The load must name the id from the first start, along with the same folder and server list
    // that a new session gets.
    if (c.methods[1] == "session/load") {
      const Json load = Json::parse(agent_lines()[1]);
      EXPECT_EQ(load["params"],
                (Json{{"cwd", work().string()}, {"mcpServers", Json::array()}, {"sessionId", "fake-1"}}));
    }
    // The id is saved with the tab.
    EXPECT_NE(tr_test::read_file(data() / "sessions.json").find("\"" + c.engine_session + "\""), std::string::npos);
    m.close(v.id);
    fs::remove(dir_ / "agent.log");
  }
}

// Follows the two extras of a new conversation: servers travel in session/new, while the
// instructions travel as an additional text block in front of the first prompt.
TEST_F(AcpTabs, ANewConversationGetsTheServersAndInstructionsALoadedOneDoesNot) {
  Manager& m = open_chat();
  // Both are set before the tab starts, since the servers are already part of the handshake.
  AgentLaunch agent;
  agent.note = "Use the memory.";
  agent.servers = {acp::McpServer{"memory", "/opt/tr", {"mcp"}}};
  m.set_agent(agent);
  m.set_note(std::string("Be brief."));
  script({Json{{"config", {{"loadSession", true}}}}});
  const SessionView v = start_ready();
  const Json created = Json::parse(agent_lines().at(1));
  // The server's environment gains the id of the engine that runs it, here "fake".
  EXPECT_EQ(created["params"]["mcpServers"],
            Json::parse(R"([{"args":["mcp"],"command":"/opt/tr","env":[{"name":"TR_AGENT_ENGINE","value":"fake"}],)"
                        R"("name":"memory"}])"));

  m.send(v.id, "hello");
  ASSERT_TRUE(wait_last(v.id, "done:ok:-"));
  const Json prompt = Json::parse(agent_lines().at(2));
  // The user's note comes first, then the agent's note, joined by a blank line into one block; the
  // typed message stays a block of its own.
  EXPECT_EQ(
      prompt["params"],
      (Json{{"prompt",
             {{{"text", "Be brief.\n\nUse the memory."}, {"type", "text"}}, {{"text", "hello"}, {"type", "text"}}}},
            {"sessionId", "fake-1"}}));

  // After a restart the conversation is loaded and the instructions are not sent again.
  fs::remove(dir_ / "agent.log");
  m.launch(v.id);
  ASSERT_TRUE(log_->wait_status(v.id, Status::ready));
  // The log was removed before the restart, so this list can come only from the new agent, and it
  // proves that the conversation was loaded before the next message goes out.
  ASSERT_TRUE(wait_until([&] { return agent_methods() == std::vector<std::string>{"initialize", "session/load"}; }));
  m.send(v.id, "again");
  ASSERT_TRUE(wait_last(v.id, "done:ok:-"));
  // The prompt now holds a single block, the typed text.
  EXPECT_EQ(Json::parse(agent_lines().at(2))["params"]["prompt"], (Json{{{"text", "again"}, {"type", "text"}}}));
}

// Covers both ways a handshake step can fail, silence and an error, plus an answer that lacks the
// session id. Each must end as an exited tab whose first item names the step or the cause.
TEST_F(AcpTabs, AFailedHandshakeLeavesTheTabExitedWithTheReason) {
  // Only the step that is never answered gets a short limit, so a slow start cannot fail a case.
  const auto slow = 60000ms;
  const auto fast = 300ms;
  struct Case {
    std::vector<Json> script;
    std::chrono::milliseconds init_limit;
    std::chrono::milliseconds session_limit;
    std::string notice;
  };
  // Each row pairs a script with the two limits it needs. An unanswered "initialize" runs into the
  // first limit, an unanswered "session/new" into the second; the last two rows get an answer, so
  // both of their limits stay long.
  const std::vector<Case> cases = {
      {{Json{{"on", "initialize"}, {"noreply", true}}},
       fast,
       slow,
       "notice:Could not start Fake: initialize: no answer from the agent"},
      {{Json{{"on", "session/new"}, {"noreply", true}}},
       slow,
       fast,
       "notice:Could not start Fake: session/new: no answer from the agent"},
      {{Json{{"on", "session/new"}, {"reply", Json::object()}}},
       slow,
       slow,
       "notice:Could not start Fake: the agent gave no session id"},
      {{Json{{"on", "initialize"}, {"error", {{"code", -32000}, {"message", "bad version"}}}}},
       slow,
       slow,
       "notice:Could not start Fake: initialize: bad version"},
  };
  Manager& m = open_chat();
  for (const auto& c : cases) {
    script(c.script);
    // Set before start(), so that the handshake of this case runs under its own limits.
    set_acp_time_limits(c.init_limit, c.session_limit);
    const SessionView v = start();
    ASSERT_TRUE(log_->wait_status(v.id, Status::exited)) << c.notice;
    // The exited status and the notice are waited for separately, because seeing one does not
    // prove that the other is already there.
    ASSERT_TRUE(wait_until([&] {
      const auto all = items(v.id);
      return !all.empty() && all.front() == c.notice;
    })) << ::testing::PrintToString(items(v.id));
    EXPECT_FALSE(m.view(v.id)->engine_session.has_value());
    // A tab whose handshake failed accepts no messages; send throws instead of queueing the text.
    EXPECT_THROW(m.send(v.id, "hello"), tr_core::Error);
    m.close(v.id);
  }
}

// One prompt brings every kind of update in a fixed order, and the chat must come out with chunks
// merged, noise dropped and the turn closed by the reply.
TEST_F(AcpTabs, AWholeTurnStreamsItemsAndEndsWithDone) {
  const auto chunk = [](const char* t) -> Json {
    return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", t}}}};
  };
  // The lines after the "on" line play out once the prompt arrives. "Hel" and "lo" merge into one
  // text item. The line that is not JSON and the unknown update leave no item and do not end the
  // turn. The plan forms an item of its own, so "after" starts a new text instead of growing
  // "Hello".
  script({
      Json{{"on", "session/prompt"}},
      Json{{"update", chunk("Hel")}},
      Json{{"update", chunk("lo")}},
      Json{{"raw", "this is not JSON"}},
      Json{{"update", {{"sessionUpdate", "something_new"}, {"x", 1}}}},
      Json{{"update", Json::parse(R"({"sessionUpdate":"plan","entries":[{"content":"read","status":"completed"},)"
                                  R"({"content":"edit","status":"in_progress"}]})")}},
      Json{{"update", chunk("after")}},
      Json{{"update",
            Json::parse(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read a.txt","kind":"read"})")}},
      Json{{"update", Json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed",)"
                                  R"("content":[{"type":"content","content":{"type":"text","text":"file text"}}]})")}},
      Json{{"reply", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 5}, {"outputTokens", 7}}}}}},
  });
  Manager& m = open_chat();
  const SessionView v = start_ready();
  m.send(v.id, "hello");
  ASSERT_TRUE(wait_last(v.id, "done:ok:-")) << ::testing::PrintToString(items(v.id));
  // Plan entries become a checklist: "completed" gives [x] and "in_progress" gives [~]. The tool's
  // result is tied to its call by the shared id t1.
  EXPECT_EQ(items(v.id),
            (std::vector<std::string>{"user:hello", "text:Hello", "text:Plan:\n- [x] read\n- [~] edit", "text:after",
                                      "tool_use:t1", "tool_result:t1:file text", "done:ok:-"}));
  const auto log = m.chat_log(v.id);
  const auto& done = std::get<chat::Done>(log.back());
  // The counts come from the "usage" object in the reply to the prompt, not from the streamed
  // updates.
  EXPECT_EQ(done.input_tokens, std::optional<std::uint64_t>(5));
  EXPECT_EQ(done.output_tokens, std::optional<std::uint64_t>(7));
  EXPECT_EQ(status(v.id), Status::ready);
  // The first chunk is a new item; the second grows it in place.
  std::vector<std::string> text_events;
  for (const auto& e : log_->all()) {
    // Position 0 in the chat is the user's "hello", so 1 is the streamed text. An update carries
    // the whole text so far, "Hello", and not just the added "lo".
    if (auto* c = std::get_if<event::Chat>(&e); c && c->id == v.id && c->seq == 1) text_events.push_back("chat");
    if (auto* u = std::get_if<event::ChatUpdate>(&e); u && u->id == v.id && u->seq == 1)
      text_events.push_back("update:" + std::get<chat::Text>(u->item).text);
  }
  EXPECT_EQ(text_events, (std::vector<std::string>{"chat", "update:Hello"}));
}

TEST_F(AcpTabs, TheReplyToAPromptBecomesTheTurnsDoneItem) {
  struct Case {
    Json trigger;
    std::string done;
  };
  // A cancelled turn is an ordinary end with the text "Stopped.", while other early stops are
  // errors that show the reason with spaces for underscores: max_turn_requests becomes "max turn
  // requests". A reply without a stop reason counts as a normal end, and an error reply passes on
  // its message unchanged.
  const std::vector<Case> cases = {
      {Json{{"on", "session/prompt"}, {"reply", {{"stopReason", "end_turn"}}}}, "done:ok:-"},
      {Json{{"on", "session/prompt"}, {"reply", {{"stopReason", "cancelled"}}}}, "done:ok:Stopped."},
      {Json{{"on", "session/prompt"}, {"reply", {{"stopReason", "max_turn_requests"}}}},
       "done:error:Stopped: max turn requests"},
      {Json{{"on", "session/prompt"}, {"reply", Json::object()}}, "done:ok:-"},
      {Json{{"on", "session/prompt"}, {"error", {{"code", -32000}, {"message", "over quota"}}}},
       "done:error:over quota"},
  };
  // All triggers go into one script and one tab plays them in order, the first prompt using the
  // first trigger and so on. The cases therefore depend on their order.
  std::vector<Json> lines;
  for (const auto& c : cases) lines.push_back(c.trigger);
  script(lines);
  Manager& m = open_chat();
  const SessionView v = start_ready();
  for (const auto& c : cases) {
    m.send(v.id, "go");
    ASSERT_TRUE(wait_last(v.id, c.done)) << c.done << " " << ::testing::PrintToString(items(v.id));
    // The next send waits for the ready status as well as the done item, so that one turn is fully
    // over before another begins.
    ASSERT_TRUE(wait_until([&] { return status(v.id) == Status::ready; }));
  }
}

// Runs two turns in one tab, one allowed and one denied, and checks that the decision is
// translated into the agent's own option ids.
TEST_F(AcpTabs, APermissionRequestWaitsForTheAnswerAndTheAgentGetsTheChosenOption) {
  struct Case {
    chat::Decision decision;
    Json outcome;
  };
  // The option ids differ from both kinds and names on purpose of the check: allow must find the
  // allow_once entry and answer "yes", deny must find reject_once and answer "no".
  const Json options = Json::parse(R"([{"kind":"allow_once","name":"Allow","optionId":"yes"},)"
                                   R"({"kind":"reject_once","name":"Reject","optionId":"no"}])");
  const std::vector<Case> cases = {
      {chat::Decision::allow, Json::parse(R"({"outcome":{"optionId":"yes","outcome":"selected"}})")},
      {chat::Decision::deny, Json::parse(R"({"outcome":{"optionId":"no","outcome":"selected"}})")},
  };
  std::vector<Json> lines;
  // The two rounds use request ids 100 and 101, so that each answer can be found in the one shared
  // log.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    lines.push_back(Json{{"on", "session/prompt"}});
    lines.push_back(Json{{"update", Json::parse(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run ls",)"
                                                R"("kind":"execute","rawInput":{"command":"ls"}})")}});
    // The request refers to the tool call announced just before it by the same id, t1.
    lines.push_back(Json{{"request", "session/request_permission"},
                         {"id", 100 + i},
                         {"params", Json{{"toolCall", Json{{"toolCallId", "t1"}}}, {"options", options}}}});
    lines.push_back(Json{{"reply", {{"stopReason", "end_turn"}}}});
  }
  script(lines);
  Manager& m = open_chat();
  const SessionView v = start_ready();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    m.send(v.id, "go");
    ASSERT_TRUE(log_->wait_status(v.id, Status::waiting));
    std::string request_id;
    // In the second round the chat still holds the first round's request. That one already has a
    // decision, so only the open request is picked.
    for (const auto& item : m.chat_log(v.id))
      if (auto* p = std::get_if<chat::Permission>(&item); p && !p->decision) request_id = p->request_id;
    ASSERT_FALSE(request_id.empty());
    // The tab's request id is the JSON text of the agent's id: the number 100 becomes the string
    // "100", and parsing it gives the number back. The answer must carry a number again.
    EXPECT_EQ(Json::parse(request_id), Json(100 + i));
    EXPECT_FALSE(reply_to(Json(100 + i)).has_value());  // nothing is answered before the user
    m.respond(v.id, request_id, c.decision);
    ASSERT_TRUE(wait_until([&] { return reply_to(Json(100 + i)).has_value(); }));
    EXPECT_EQ(reply_to(Json(100 + i))->dump(),
              (Json{{"id", 100 + i}, {"jsonrpc", "2.0"}, {"result", c.outcome}}).dump());
    ASSERT_TRUE(wait_last(v.id, "done:ok:-"));
    ASSERT_TRUE(wait_until([&] { return status(v.id) == Status::ready; }));
  }
}

// Interrupts a turn while a permission request is open. Two things have to reach the agent: the
// cancellation of the prompt, and an answer to the request it is still waiting on.
TEST_F(AcpTabs, AnInterruptedTurnCancelsThePromptAndTheOpenPermissionRequest) {
  script({Json{{"on", "session/prompt"}},
          Json{{"update", Json::parse(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run ls"})")}},
          Json{{"request", "session/request_permission"},
               {"id", 300},
               {"params", Json::parse(R"({"toolCall":{"toolCallId":"t1"},"options":[{"kind":"allow_once",)"
                                      R"("name":"Allow","optionId":"yes"}]})")}}});
  Manager& m = open_chat();
  const SessionView v = start_ready();
  m.send(v.id, "go");
  ASSERT_TRUE(log_->wait_status(v.id, Status::waiting));
  m.interrupt(v.id);
  ASSERT_TRUE(wait_last(v.id, "done:ok:Stopped.")) << ::testing::PrintToString(items(v.id));
  ASSERT_TRUE(wait_until([&] { return status(v.id) == Status::ready; }));
  const auto lines = agent_lines();
  // The five lines are initialize, session/new, the prompt, the cancel and the answer to the
  // permission request, so the checks below also fix the order of the last two.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2],
            R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"go","type":"text"}],)"
            R"("sessionId":"fake-1"}})");
  // The cancel is a JSON-RPC notification: it has no id and gets no reply of its own.
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"fake-1"}})");
  // The outcome is "cancelled" and names no option, since the user chose none.
  EXPECT_EQ(lines[4], R"({"id":300,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
}

// One turn sends seven requests, and each reply is compared afterwards. It also checks that
// refused requests neither end the turn nor block the ones that follow.
TEST_F(AcpTabs, ReadsAreHeldToTheSessionsFolderAndWritesNeedAnAbsolutePath) {
  tr_test::write_file(work() / "a.txt", "inside text");
  tr_test::write_file(work() / ".env", "TOKEN=1");
  tr_test::write_file(home() / "outside.txt", "outside text");
  // The link lies inside the work folder but its target does not, so a check of the path's text
  // alone would let it through.
  fs::create_symlink(home() / "outside.txt", work() / "link.txt");
  struct Case {
    std::string method;
    Json params;
    std::string expected;  // "result" JSON text, or "error:<message>"
  };
  const std::string w = work().string();
  const std::string h = home().string();
  // The .env file is refused although it lies inside the folder, because of what it may hold. The
  // error for the link names the path the agent asked for, not the target. The accepted write goes
  // into "new", which does not exist yet and has to be created on the way.
  const std::vector<Case> cases = {
      {"fs/read_text_file", {{"path", w + "/a.txt"}}, R"({"content":"inside text"})"},
      {"fs/read_text_file",
       {{"path", h + "/outside.txt"}},
       "error:reading " + h + "/outside.txt: the path is outside this session's folder"},
      {"fs/read_text_file",
       {{"path", w + "/link.txt"}},
       "error:reading " + w + "/link.txt: the path is outside this session's folder"},
      {"fs/read_text_file", {{"path", w + "/.env"}}, "error:reading " + w + "/.env: this file may hold secrets"},
      {"fs/write_text_file", {{"path", w + "/new/b.txt"}, {"content", "written"}}, "{}"},
      {"fs/write_text_file",
       {{"path", "rel.txt"}, {"content", "x"}},
       "error:Tallowreach refused: rel.txt is not an absolute path"},
      {"terminal/create", {{"command", "ls"}}, "error:terminal/create is not supported"},
  };
  std::vector<Json> lines = {Json{{"on", "session/prompt"}}};
  // Ids run from 200 upward in case order, which is how each reply is matched to its case below.
  for (std::size_t i = 0; i < cases.size(); ++i)
    lines.push_back(Json{{"request", cases[i].method}, {"id", 200 + i}, {"params", cases[i].params}});
  lines.push_back(Json{{"reply", {{"stopReason", "end_turn"}}}});
  script(lines);
  Manager& m = open_chat();
  const SessionView v = start_ready();
  m.send(v.id, "go");
  ASSERT_TRUE(wait_last(v.id, "done:ok:-"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto reply = reply_to(Json(200 + i));
    ASSERT_TRUE(reply.has_value()) << cases[i].expected;
    if (cases[i].expected.starts_with("error:")) {
      // These are JSON-RPC's standard codes: -32603 is an internal error, used when a supported
      // file request fails, and -32601 means that the method is not known.
      const int code = cases[i].method.starts_with("fs/") ? -32603 : -32601;
      // Six characters are cut off, the length of the "error:" marker, which belongs to the table
      // and not to the message.
      EXPECT_EQ((*reply)["error"], (Json{{"code", code}, {"message", cases[i].expected.substr(6)}}));
    } else {
      EXPECT_EQ((*reply)["result"], Json::parse(cases[i].expected)) << cases[i].params;
    }
  }
  EXPECT_EQ(tr_test::read_file(work() / "new" / "b.txt"), "written");
  EXPECT_EQ(tr_test::read_file(home() / "outside.txt"), "outside text");
  // The turn must also have produced a Files event for this tab.
  bool files = false;
  for (const auto& e : log_->all())
    if (auto* f = std::get_if<event::Files>(&e); f && f->id == v.id) files = true;
  EXPECT_TRUE(files);
}

// The refusal texts for each mode: protected places in every mode, writes outside the
// project only in the autonomous mode.
TEST_F(AcpTabs, AWriteIsGradedWhereItLands) {
  // This test calls write_refusal directly, without an agent, so every path can be tried in every
  // one of the listed modes at little cost.
  fs::create_directories(home() / ".ssh");
  // Gives the project a folder "keys" that really leads to the protected .ssh; a write through it
  // must be judged by the target.
  fs::create_directory_symlink(home() / ".ssh", work() / "keys");
  // Refusals show resolved paths, so the expected texts are built from resolved folders too.
  // Otherwise a temporary directory that is itself reached through a link would make them differ.
  const std::string w = fs::canonical(work()).string();
  const std::string h = fs::canonical(home()).string();
  // fs::canonical throws for a path that does not exist, so the data folder has to be made first.
  fs::create_directories(data());
  const std::string d = fs::canonical(data()).string();
  const std::string kProtected = " is protected (agent and Tallowreach settings, keys, memory)";
  struct Case {
    std::string path;
    std::string refusal;  // empty: the write goes ahead
    bool autonomous_only = false;
    fs::path folder;  // the tab's folder; the work folder when empty
  };
  // The path src/../b.txt stays inside the project once resolved and is accepted, while
  // ../outside.txt resolves to the home folder and counts as outside. The write through keys is
  // reported under .ssh, where it lands. A relative path is refused in every mode, because there
  // is no agreed folder to resolve it against.
  const std::vector<Case> cases = {
      {w + "/src/a.txt", "", false, {}},
      {w + "/src/../b.txt", "", false, {}},
      {d + "/sessions.json", d + "/sessions.json" + kProtected, false, {}},
      {h + "/.ssh/authorized_keys", h + "/.ssh/authorized_keys" + kProtected, false, {}},
      {w + "/keys/authorized_keys", h + "/.ssh/authorized_keys" + kProtected, false, {}},
      {h + "/.claude/settings.json", h + "/.claude/settings.json" + kProtected, false, {}},
      {w + "/.git/config", w + "/.git/config" + kProtected, false, {}},
      {h + "/outside.txt", "writes " + h + "/outside.txt outside the project", true, {}},
      {w + "/../outside.txt", "writes " + h + "/outside.txt outside the project", true, {}},
      {"rel.txt", "rel.txt is not an absolute path", false, {}},
      {w + "/a.txt", w + "/a.txt is outside this session's folder", false, "-"},
  };
  for (const grade::Mode mode :
       {grade::Mode::shadow, grade::Mode::careful, grade::Mode::balanced, grade::Mode::autonomous, grade::Mode::yolo}) {
    for (const auto& c : cases) {
      // An empty folder in the table means the work folder, so "-" is used for a tab that has no
      // folder at all. For such a tab even a path in the project is refused.
      const fs::path folder = c.folder.empty() ? work() : c.folder == "-" ? fs::path() : c.folder;
      // For example, outside.txt in the home folder carries a refusal text, but it is expected
      // only in the autonomous mode; in the other four modes the result must be empty.
      const bool refused = !c.refusal.empty() && (!c.autonomous_only || mode == grade::Mode::autonomous);
      const std::optional<std::string> expected = refused ? std::optional(c.refusal) : std::nullopt;
      EXPECT_EQ(write_refusal(c.path, folder, data(), home(), mode), expected) << grade::name(mode) << " " << c.path;
    }
  }
}

// The agent's write request: refused with the grading's text, or written and answered.
TEST_F(AcpTabs, TheAgentsWriteRequestsAreGradedByTheMode) {
  // The protected target exists beforehand, so whether the file is there says nothing about the
  // write; the check below compares content.
  tr_test::write_file(data() / "sessions.json", "{}");
  const std::string w = work().string();
  const std::string h = home().string();
  const std::string d = data().string();
  struct Case {
    grade::Mode mode;
    std::string path;
    std::string refusal;  // empty: written
  };
  const std::string kProtected = " is protected (agent and Tallowreach settings, keys, memory)";
  // The same four targets are tried under two modes, and only the file in the home folder changes
  // its result: balanced writes it, autonomous refuses it.
  const std::vector<Case> cases = {
      {grade::Mode::balanced, w + "/in.txt", ""},
      {grade::Mode::balanced, h + "/out.txt", ""},
      {grade::Mode::balanced, d + "/sessions.json", d + "/sessions.json" + kProtected},
      {grade::Mode::balanced, h + "/.ssh/authorized_keys", h + "/.ssh/authorized_keys" + kProtected},
      {grade::Mode::autonomous, w + "/in.txt", ""},
      {grade::Mode::autonomous, h + "/out.txt", "writes " + h + "/out.txt outside the project"},
      {grade::Mode::autonomous, d + "/sessions.json", d + "/sessions.json" + kProtected},
      {grade::Mode::autonomous, h + "/.ssh/authorized_keys", h + "/.ssh/authorized_keys" + kProtected},
  };
  Manager& m = open_chat();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Autonomous tabs need a working sandbox. The balanced cases come first in the table, so they
    // have already run when a machine without one skips the rest.
    if (c.mode == grade::Mode::autonomous) {
      try {
        sandbox::require(m.login()->path());
      } catch (const tr_core::Error& e) {
        GTEST_SKIP() << "bubblewrap cannot make its namespaces here: " << e.chain();
      }
    }
    // Both files are written in the balanced rounds and tried again in the autonomous ones, so
    // leftovers have to go before each case.
    fs::remove(work() / "in.txt");
    fs::remove(home() / "out.txt");
    // The text contains the case number, which ties a file's content to one round.
    const std::string content = "written " + std::to_string(i);
    script(
        {Json{{"on", "session/prompt"}},
         Json{{"request", "fs/write_text_file"}, {"id", 200 + i}, {"params", {{"path", c.path}, {"content", content}}}},
         Json{{"reply", {{"stopReason", "end_turn"}}}}});
    // The mode is stored before the tab starts, and each case gets a new tab, so the agent runs
    // under the mode being tested from its first line.
    Settings s = m.settings();
    s.permissions = c.mode;
    m.set_settings(s);
    const SessionView v = start_ready();
    m.send(v.id, "go");
    ASSERT_TRUE(wait_last(v.id, "done:ok:-")) << c.path;
    const auto reply = reply_to(Json(200 + i));
    ASSERT_TRUE(reply.has_value()) << c.path;
    // Existing is not enough, as sessions.json is there either way; only this round's exact text
    // counts as written.
    const bool written = fs::exists(c.path) && tr_test::read_file(c.path) == content;
    if (c.refusal.empty()) {
      EXPECT_EQ((*reply)["result"], Json::object()) << grade::name(c.mode) << " " << c.path;
      EXPECT_TRUE(written) << grade::name(c.mode) << " " << c.path;
    } else {
      EXPECT_EQ((*reply)["error"], (Json{{"code", -32603}, {"message", "Tallowreach refused: " + c.refusal}}))
          << grade::name(c.mode) << " " << c.path;
      EXPECT_FALSE(written) << grade::name(c.mode) << " " << c.path;
    }
    m.close(v.id);
  }
}

// The agent stops without answering the prompt, so the tab has two things to report: the turn that
// can no longer finish, and the exit with its code and the last error output.
TEST_F(AcpTabs, AnAgentThatExitsMidTurnLeavesANoticeWithItsErrorOutput) {
  script({Json{{"on", "session/prompt"}}, Json{{"stderr", "panic: out of cheese"}}, Json{{"exit", 3}}});
  Manager& m = open_chat();
  const SessionView v = start_ready();
  m.send(v.id, "go");
  // The failed prompt and the exit are reported by different threads, in either order.
  const std::vector<std::string> expected = {"done:error:the agent exited",
                                             "notice:Fake exited with code 3.\n\npanic: out of cheese", "user:go"};
  ASSERT_TRUE(wait_until([&] {
    auto all = items(v.id);
    std::sort(all.begin(), all.end());
    return all == expected;
  })) << ::testing::PrintToString(items(v.id));
  EXPECT_TRUE(log_->wait_status(v.id, Status::exited));
  EXPECT_EQ(status(v.id), Status::exited);
  EXPECT_THROW(m.send(v.id, "again"), tr_core::Error);
}

// The failed prompt's reply and the exit come from different threads; whichever lands first,
// the tab goes from busy to exited and is never reported ready in between.
TEST_F(AcpTabs, AnAgentThatDiesMidTurnIsNeverReportedReadyAfterTheSend) {
  // The agent exits as soon as the prompt arrives, without a reply, which brings the failed turn
  // and the exit close together.
  script({Json{{"on", "session/prompt"}}, Json{{"exit", 1}}});
  Manager& m = open_chat();
  // The order of the two threads can differ from run to run, so several rounds give both orders a
  // chance to occur.
  for (int round = 0; round < 5; ++round) {
    const SessionView v = start_ready();
    // Taken after the tab is ready and before the send, so the ready event of the start itself is
    // not counted.
    const std::size_t before = log_->size();
    m.send(v.id, "go");
    // The send, the prompt's reply and the exit each report once.
    std::vector<Status> reported;
    ASSERT_TRUE(log_->wait([&](const auto& events) {
      // The predicate may run many times, and each run goes through the events again from
      // `before`, so the list has to start empty to avoid counting an event twice.
      reported.clear();
      for (std::size_t i = before; i < events.size(); ++i)
        if (auto* s = std::get_if<event::StatusChange>(&events[i]); s && s->id == v.id) reported.push_back(s->status);
      return reported.size() >= 3;
    })) << ::testing::PrintToString(items(v.id));
    EXPECT_EQ(std::count(reported.begin(), reported.end(), Status::ready), 0) << "round " << round;
    EXPECT_EQ(reported.back(), Status::exited) << "round " << round;
    EXPECT_EQ(status(v.id), Status::exited) << "round " << round;
    m.close(v.id);
  }
}

// Relaunches a tab while its first agent is still silent, then checks that the old process is gone
// and that the new one owns the tab.
TEST_F(AcpTabs, ARestartDuringTheHandshakeLeavesOnlyTheNewAgent) {
  // Each start records its process id; the first one never answers "initialize".
  const fs::path wrapper = bin() / "slow-agent";
  // The shell records its own process id and then uses exec, so the recorded id is also the
  // agent's. The "started" marker makes only the first run switch to the hanging script; the
  // second finds the marker and keeps the fixture's empty script, so it answers normally.
  write_script(wrapper,
               "echo $$ >> \"$TR_TEST_RECORD/pids\"\n"
               "if [ ! -e \"$TR_TEST_RECORD/started\" ]; then touch \"$TR_TEST_RECORD/started\"; "
               "export FAKE_ACP_SCRIPT=\"$TR_TEST_RECORD/hang.jsonl\"; fi\n"
               "exec " +
                   kFakeAgent.string() + "\n");
  tr_test::write_file(records() / "hang.jsonl", Json{{"on", "initialize"}, {"noreply", true}}.dump() + "\n");
  Manager& m = open_chat(grade::Mode::shadow, {engines::Engine{"slow", "Slow", {wrapper.string()}, {}, std::nullopt}});
  const SessionView v = start("slow");
  // Waiting for this line proves that the first agent is inside the handshake; an earlier relaunch
  // could miss the situation under test.
  ASSERT_TRUE(wait_until([&] { return agent_methods() == std::vector<std::string>{"initialize"}; }));
  m.launch(v.id);
  ASSERT_TRUE(log_->wait_status(v.id, Status::ready));
  // The ids were appended in starting order, so the first line belongs to the replaced agent.
  std::istringstream in(tr_test::read_file(records() / "pids"));
  pid_t first = 0, second = 0;
  in >> first >> second;
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // Signal 0 sends nothing and only tests whether the process exists. A child that has ended still
  // exists until its parent collects it, so this also waits for that.
  EXPECT_TRUE(wait_until([&] { return ::kill(first, 0) != 0; }));
  EXPECT_EQ(::kill(second, 0), 0);
  EXPECT_EQ(status(v.id), Status::ready);
  EXPECT_EQ(m.view(v.id)->engine_session, std::optional<std::string>("fake-1"));
  // The old start's failure never reaches the restarted tab.
  EXPECT_TRUE(items(v.id).empty()) << ::testing::PrintToString(items(v.id));
}

// Fake programs named like each built-in engine's record their arguments; in chat mode they go
// on as the fake agent, in terminal mode they wait for input.
TEST_F(AcpTabs, EachBuiltInEngineRunsItsOwnCommandLine) {
  for (const char* name : {"agy", "opencode", "kiro-cli", "npx", "grok", "codex"})
    write_script(bin() / name, std::string("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$TR_TEST_RECORD/") +
                                   name +
                                   ".$TR_MODE\"\n"
                                   "if [ \"$TR_MODE\" = chat ]; then exec " +
                                   kFakeAgent.string() +
                                   "; fi\n"
                                   "echo running\nwhile IFS= read -r line; do :; done\n");
  struct Case {
    std::string engine;
    std::string program;
    std::string chat_args;
    std::string terminal_args;
  };
  const std::vector<Case> cases = {
      // Antigravity gets the workbench's agent, whose plugin is written before each start.
      {"antigravity", "agy", "acp\n--agent\ntallowreach\n", "--agent\ntallowreach\n"},
      {"opencode", "opencode", "acp\n", ""},
      {"kiro", "kiro-cli", "acp\n", "chat\n"},
      {"codex", "codex", "", ""},
      {"grok", "grok", "agent\nstdio\n", ""},
  };
  // Uses open() and leaves the engine rows alone, so the built-in command lines are the ones being
  // run.
  Manager& m = open();
  for (Mode mode : {Mode::chat, Mode::terminal}) {
    const tr_test::EnvGuard mode_env("TR_MODE", mode == Mode::chat ? "chat" : "terminal");
    Settings s = m.settings();
    s.mode = mode;
    m.set_settings(s);
    for (const auto& c : cases) {
      // One engine is run through npx in chat mode and by its own program in terminal mode, so
      // both the record's name and the expected arguments are switched for it.
      const std::string program = mode == Mode::chat && c.engine == "codex" ? "npx" : c.program;
      const fs::path record = records() / (program + (mode == Mode::chat ? ".chat" : ".terminal"));
      const SessionView v = start(c.engine);
      ASSERT_TRUE(wait_until([&] { return fs::exists(record); })) << c.engine;
      const std::string expected = mode == Mode::chat
                                       ? (c.engine == "codex" ? "-y\n@zed-industries/codex-acp\n" : c.chat_args)
                                       : c.terminal_args;
      // The shell creates the record before it fills it, so finding the file is not enough and the
      // content is waited for as well.
      EXPECT_TRUE(wait_until([&] { return tr_test::read_file(record) == expected; }))
          << c.engine << ": " << tr_test::read_file(record);
      EXPECT_TRUE(log_->wait_status(v.id, Status::ready)) << c.engine;
      m.close(v.id);
    }
  }
}

// A start that fails before any process exists still yields a tab, so the user can read the reason
// in it. Only an unknown engine is refused with no tab.
TEST_F(AcpTabs, AStartThatCannotRunShowsTheReasonInTheTab) {
  Manager& m = open_chat(grade::Mode::shadow, {fake_row(), engines::Engine{"empty", "Empty", {}, {}, std::nullopt}});
  struct Case {
    std::string engine;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"opencode", "notice:Could not start the agent: OpenCode is not installed (opencode not found)"},
      {"empty", "notice:Could not start the agent: the agent has no command"},
  };
  for (const auto& c : cases) {
    const SessionView v = start(c.engine);
    // The status is read from the returned view without waiting: this kind of failure is already
    // known when create_engine returns.
    EXPECT_EQ(v.status, Status::exited) << c.engine;
    EXPECT_EQ(items(v.id), std::vector<std::string>{c.notice});
    // Launching such a tab again throws to the caller, unlike the first start, which put the
    // reason into the chat.
    EXPECT_THROW(m.launch(v.id), tr_core::Error);
  }
  EXPECT_EQ(message_of([&] { m.create_engine(std::string("~/work"), "nope"); }), "no coding agent called nope");
}

// In the autonomous mode the agent runs confined: a protected folder takes no writes.
TEST_F(AcpTabs, TheAutonomousModeRunsTheAgentInTheSandbox) {
  // The folder has to exist, or the probe would fail in every mode for want of a directory and not
  // because of the sandbox.
  fs::create_directories(home() / ".ssh");
  const fs::path wrapper = bin() / "probing-agent";
  // The wrapper tries two writes before it becomes the agent: one into .ssh, one into the
  // project's git hooks. It joins the results, so "refused,refused" means that both failed. The
  // record itself is written from inside the sandbox too, so the sandbox must leave that folder
  // writable.
  write_script(wrapper,
               "if echo x > \"$HOME/.ssh/probe-$TR_MODE\" 2>/dev/null; then r=wrote; else r=refused; fi\n"
               "if mkdir -p .git/hooks 2>/dev/null && echo x > .git/hooks/post-checkout; then r=$r,wrote; "
               "else r=$r,refused; fi\n"
               "echo $r > \"$TR_TEST_RECORD/$TR_MODE\"\n"
               "exec " +
                   kFakeAgent.string() + "\n");
  struct Case {
    grade::Mode mode;
    std::string name;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {grade::Mode::shadow, "shadow", "wrote,wrote\n"},
      {grade::Mode::yolo, "yolo", "wrote,wrote\n"},
      {grade::Mode::autonomous, "autonomous", "refused,refused\n"},
  };
  Manager& m = open_chat();
  // Without usable namespaces the autonomous case cannot run, so the whole test is skipped before
  // any case starts.
  try {
    sandbox::require(m.login()->path());
  } catch (const tr_core::Error& e) {
    GTEST_SKIP() << "bubblewrap cannot make its namespaces here: " << e.chain();
  }
  for (const auto& c : cases) {
    // The mode's name goes into the record's and the probe's file names, so a file from one round
    // cannot be taken for another's.
    const tr_test::EnvGuard mode_env("TR_MODE", c.name);
    Settings s = m.settings();
    s.permissions = c.mode;
    s.engines = {engines::Engine{"probe", "Probe", {wrapper.string()}, {}, std::nullopt}};
    m.set_settings(s);
    const SessionView v = start_ready("probe");
    // The probes run before the wrapper turns into the agent, so once the tab is ready the record
    // is complete and needs no further wait.
    EXPECT_EQ(tr_test::read_file(records() / c.name), c.outcome) << c.name;
    const bool wrote = c.outcome == "wrote,wrote\n";
    // The disk is checked as well as the wrapper's own report: a write that seemed to work in the
    // sandbox must not have reached the real folder, and the reverse.
    EXPECT_EQ(fs::exists(home() / ".ssh" / ("probe-" + c.name)), wrote) << c.name;
    EXPECT_EQ(fs::exists(work() / ".git" / "hooks" / "post-checkout"), wrote) << c.name;
    m.close(v.id);
    // The working folder had no ".git"; the sandbox's stand-in goes once the agent has ended.
    if (wrote) fs::remove_all(work() / ".git");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(work() / ".git"); })) << c.name;
  }
}

TEST_F(AcpTabs, WithoutBubblewrapTheAutonomousModeDoesNotStartTheAgent) {
  // A login PATH without bwrap.
  const tr_test::EnvGuard path_env("PATH", bin().string());
  const fs::path marker = records() / "agent-ran";
  const fs::path wrapper = bin() / "marking-agent";
  write_script(wrapper, "touch \"" + marker.string() + "\"\nexec " + kFakeAgent.string() + "\n");
  // The row gives the wrapper's full path, so the narrowed PATH does not stop the engine itself
  // from being found and the sandbox remains the cause of the failure.
  open_chat(grade::Mode::autonomous, {engines::Engine{"mark", "Mark", {wrapper.string()}, {}, std::nullopt}});
  const SessionView v = start("mark");
  EXPECT_EQ(v.status, Status::exited);
  EXPECT_EQ(items(v.id),
            std::vector<std::string>{
                "notice:Could not start the agent: the sandbox cannot start: bwrap was not found on PATH"});
  EXPECT_FALSE(fs::exists(marker));
}

// Checks how the user's rows are merged with the built-in ones, and when an engine counts as
// installed.
TEST_F(AcpTabs, EnginesListClaudeFirstAndFollowTheUsersRows) {
  write_script(bin() / "opencode", "exit 0\n");
  write_script(bin() / "mine", "exit 0\n");
  write_script(bin() / "kiro-term", "exit 0\n");
  Manager& m = open();
  Settings s = m.settings();
  // The first row reuses a built-in id, so it replaces that engine's label and command but keeps
  // its place in the list; new ids go to the end in the order given. "kiro" is not installed
  // because its first command is missing, although its second exists, and "term-only" has no first
  // command at all.
  s.engines = {engines::Engine{"kiro", "Kiro Mine", {"kiro-missing"}, {"kiro-term"}, std::nullopt},
               engines::Engine{"mine", "Mine", {"mine", "acp"}, {}, std::nullopt},
               engines::Engine{"term-only", "Term", {}, {"kiro-term"}, std::nullopt}};
  m.set_settings(s);
  const std::vector<engines::EngineView> expected = {
      {"claude", "Claude Code", true}, {"antigravity", "Antigravity", false},
      {"opencode", "OpenCode", true},  {"kiro", "Kiro Mine", false},
      {"codex", "Codex", false},       {"grok", "Grok", false},
      {"mine", "Mine", true},          {"term-only", "Term", false}};
  // npx may be installed on this machine; the row is listed either way.
  auto views = m.engines();
  ASSERT_EQ(views.size(), expected.size());
  // Index 4 is the row that depends on npx. Its flag is set to a fixed value after the size check,
  // so the rest of the list can be compared as a whole.
  views[4].installed = false;
  EXPECT_EQ(views, expected);

  // The same list through the command interface: the count must agree, and the first entry shows
  // the field names a client receives.
  const Json reply = api::dispatch(m, "engines", Json::object());
  ASSERT_EQ(reply["engines"].size(), expected.size());
  EXPECT_EQ(reply["engines"][0], Json::parse(R"({"id":"claude","installed":true,"label":"Claude Code"})"));
}

// Goes through the command interface for bad arguments and through both interfaces for good ones,
// to check that a refused request leaves nothing behind.
TEST_F(AcpTabs, CreatingEngineAndCommandTabsChecksTheirRows) {
  Manager& m = open();
  Settings s = m.settings();
  // The "blank" command holds only spaces and a tab, which must count as empty. The sleep keeps
  // "serve" running after it has printed its line.
  s.custom_commands = {CustomCommand{"serve", "Serve", "echo serving; sleep 30", (home() / "site").string()},
                       CustomCommand{"blank", "Blank", "  \t ", std::nullopt}};
  s.engines = {engines::Engine{"mine", "Mine", {"mine"}, {"mine-term"}, std::nullopt}};
  m.set_settings(s);
  fs::create_directories(home() / "site");

  struct Case {
    std::string command;
    Json args;
    std::string error;  // empty: succeeds
  };
  // Engine ids are matched with case, so "Mine", which is the label, does not find "mine". A
  // missing id and a folder given as a number are both reported by argument name, the latter even
  // though its engine exists.
  const std::vector<Case> cases = {
      {"create_engine", {{"engine", "nope"}}, "no coding agent called nope"},
      {"create_engine", {{"engine", "Mine"}}, "no coding agent called Mine"},
      {"create_command", {{"id", "missing"}}, "no custom command called missing"},
      {"create_command", {{"id", "blank"}}, "custom command `Blank` is empty"},
      {"create_command", Json::object(), "bad `id`"},
      {"create_engine", {{"cwd", 3}, {"engine", "mine"}}, "bad `cwd`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { api::dispatch(m, c.command, c.args); }), c.error) << c.args;
    // The list is checked after each failure, so no refused request may leave a half-made tab.
    EXPECT_TRUE(m.list().empty()) << c.args;
  }

  const Json claude = api::dispatch(m, "create_engine", {{"engine", "claude"}, {"cwd", "~/work"}});
  EXPECT_TRUE(claude["session"]["agent"].get<bool>());
  // The first engine is marked as an agent but carries no engine id in its session, unlike the tab
  // made from a row below.
  EXPECT_FALSE(claude["session"].contains("engine"));
  const Json mine = api::dispatch(m, "create_engine", {{"engine", "mine"}, {"cwd", "~/work"}});
  EXPECT_EQ(mine["session"]["engine"], "mine");
  EXPECT_TRUE(mine["session"]["agent"].get<bool>());

  // A blank folder falls back to the command's own; a given one wins.
  const SessionView own = m.create_command(std::string("  "), "serve");
  EXPECT_EQ(own.cwd, (home() / "site").string());
  EXPECT_EQ(own.custom_command, std::optional<std::string>("serve"));
  EXPECT_FALSE(own.agent);
  // Seeing the text in the output shows that the command line really ran, not just that a tab was
  // made.
  EXPECT_TRUE(log_->wait_output(own.id, "serving"));
  // The same command may be opened a second time while the first tab is still there, here with a
  // folder that takes the place of its own.
  const SessionView given = m.create_command(std::string("~/work"), "serve");
  EXPECT_EQ(given.cwd, work().string());
}

}  // namespace
