// Claude Code chat tabs: the streamed-JSON child driven by a scripted fake and by the real
// program against a fake model service; messages, interruptions, permission answers, the
// exit notice, chat logs read back from transcripts, lessons, and the session commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "fake_model.hpp"
#include "manager_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/agents/trust.hpp"
#include "tr_session/manager/api.hpp"
#include "tr_test.hpp"

namespace {

namespace grade = tr_grade::grade;
using namespace session_test;
using namespace tr_session;
using Json = nlohmann::json;

// The chat items of the tab's current run as the events announced them: appended items by
// seq, updates applied, a chat_reset starting over.
std::vector<chat::ChatItem> items_of(const std::vector<SessionEvent>& events, const std::string& id) {
  std::vector<chat::ChatItem> items;
  for (const auto& e : events) {
    if (auto* r = std::get_if<event::ChatReset>(&e); r && r->id == id) items.clear();
    if (auto* c = std::get_if<event::Chat>(&e); c && c->id == id) {
      if (c->seq != items.size()) throw std::runtime_error("chat event out of order: " + write_event(e));
      items.push_back(c->item);
    }
    if (auto* u = std::get_if<event::ChatUpdate>(&e); u && u->id == id) items.at(u->seq) = u->item;
  }
  return items;
}

std::vector<std::string> kinds(const std::vector<chat::ChatItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(chat::to_json(item)["kind"]);
  return out;
}

template <class T>
const T* last_of(const std::vector<chat::ChatItem>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (auto* v = std::get_if<T>(&*it)) return v;
  return nullptr;
}

bool has_text(const std::vector<chat::ChatItem>& items, const std::string& text) {
  return std::any_of(items.begin(), items.end(), [&](const chat::ChatItem& i) {
    auto* t = std::get_if<chat::Text>(&i);
    return t && t->text == text;
  });
}

class ChatTabs : public ManagerTest {
 protected:
  ~ChatTabs() override { stop(); }

  Manager& open_chat(const std::optional<std::string>& claude_path) {
    trust::Folders::open(data(), user()).trust(work());
    Manager& m = open();
    Settings s = m.settings();
    s.mode = Mode::chat;
    s.claude_path = claude_path;
    m.set_settings(s);
    return m;
  }
  Manager& open_fake() {
    return open_chat(((tr_test::source_dir() / "libs/tr-session/tests/fakes") / "fake_claude.py").string());
  }

  fs::path script_path() const { return dir_ / "claude-script.jsonl"; }
  fs::path claude_log() const { return dir_ / "claude-log.jsonl"; }
  // The fake's script for its next start.
  void script(const std::vector<Json>& steps) {
    std::string text;
    for (const auto& step : steps) text += tr_core::json::write(step) + "\n";
    tr_test::write_file(script_path(), text);
  }
  // The fake's log: for each start, its command line and then the lines it read.
  struct Run {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  std::vector<Run> runs() {
    std::vector<Run> out;
    const std::string text = fs::exists(claude_log()) ? tr_test::read_file(claude_log()) : std::string();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      if (line.starts_with(R"({"argv":)"))
        out.push_back(Run{tr_core::json::parse(line)["argv"].get<std::vector<std::string>>(), {}});
      else if (!out.empty())
        out.back().lines.push_back(line);
    }
    return out;
  }
  // The lines the fake's start number `run` (from 0) received on its standard input, once
  // there are `count`.
  std::vector<std::string> received(std::size_t count, std::size_t run = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      const std::vector<Run> all = runs();
      if ((all.size() > run && all[run].lines.size() >= count) || std::chrono::steady_clock::now() > deadline)
        return all.size() > run ? all[run].lines : std::vector<std::string>{};
      std::this_thread::sleep_for(10ms);
    }
  }
  // The command line of the fake's start number `run`.
  std::vector<std::string> fake_args(std::size_t run = 0) {
    received(0, run);
    const std::vector<Run> all = runs();
    return all.size() > run ? all[run].args : std::vector<std::string>{};
  }
  // Waits until the agent's text was announced.
  bool wait_text(const std::string& id, const std::string& text) {
    return log_->wait([&](const auto& ev) {
      return std::any_of(ev.begin(), ev.end(), [&](const SessionEvent& e) {
        auto* c = std::get_if<event::Chat>(&e);
        auto* t = c && c->id == id ? std::get_if<chat::Text>(&c->item) : nullptr;
        return t && t->text == text;
      });
    });
  }
  // Waits until the tab's status was reported `count` times as `status`.
  bool wait_reports(const std::string& id, Status status, std::size_t count) {
    return log_->wait([&](const auto& ev) {
      return static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [&](const SessionEvent& e) {
               auto* st = std::get_if<event::StatusChange>(&e);
               return st && st->id == id && st->status == status;
             })) >= count;
    });
  }
  std::vector<chat::ChatItem> items(const std::string& id) { return items_of(log_->all(), id); }
  bool wait_items(const std::string& id, std::size_t count) {
    return log_->wait([&](const auto& ev) { return items_of(ev, id).size() >= count; });
  }
  Json chat_log_json(Manager& m, const std::string& id) { return api::dispatch(m, "chat_log", Json{{"id", id}}); }

  tr_test::EnvGuard script_env_{"FAKE_CLAUDE_SCRIPT", script_path().string()};
  tr_test::EnvGuard log_env_{"FAKE_CLAUDE_LOG", claude_log().string()};
};

// Steps of the fake's script.
Json emit(Json line) { return Json{{"emit", std::move(line)}}; }
Json raw(std::string text) { return Json{{"raw", std::move(text)}}; }
// A line of bytes that need not be UTF-8.
Json raw_bytes(std::string_view bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return Json{{"bytes", hex + "0a"}};
}
Json to_stderr(std::string text) { return Json{{"stderr", std::move(text)}}; }
Json wait_for(std::string type) { return Json{{"wait", {{"type", std::move(type)}}}}; }
Json exit_with(int code) { return Json{{"exit", code}}; }
Json kill_with(std::string signal) { return Json{{"signal", std::move(signal)}}; }

// Lines of Claude Code's streamed JSON.
Json init_line() {
  return Json{{"type", "system"}, {"subtype", "init"}, {"session_id", "s"}, {"tools", Json::array({"Bash"})}};
}
Json assistant(Json blocks) {
  return Json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", std::move(blocks)}}}};
}
Json text_line(const std::string& text) { return assistant(Json::array({{{"type", "text"}, {"text", text}}})); }
Json tool_use_line(const std::string& id, const std::string& command) {
  return assistant(
      Json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", command}}}}}));
}
Json tool_result_line(const std::string& id, const std::string& content, bool is_error) {
  return Json{
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content",
         Json::array(
             {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}, {"is_error", is_error}}})}}}};
}
Json result_line() {
  return Json{{"type", "result"}, {"subtype", "success"}, {"is_error", false},
              {"result", "ok"},   {"duration_ms", 12},    {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}};
}
Json permission_line(const std::string& request_id, const Json& input, const Json& suggestions) {
  return Json{{"type", "control_request"},
              {"request_id", request_id},
              {"request",
               {{"subtype", "can_use_tool"},
                {"tool_name", "Bash"},
                {"input", input},
                {"permission_suggestions", suggestions},
                {"tool_use_id", "toolu_" + request_id}}}};
}

// A short form of the tab's events from `from` on: "chat 0 user", "update 1", "reset", "status busy".
std::vector<std::string> outline(const std::vector<SessionEvent>& events, const std::string& id, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < events.size(); ++i) {
    const SessionEvent& e = events[i];
    if (auto* c = std::get_if<event::Chat>(&e); c && c->id == id)
      out.push_back(fmt::format("chat {} {}", c->seq, chat::to_json(c->item)["kind"].get<std::string>()));
    if (auto* u = std::get_if<event::ChatUpdate>(&e); u && u->id == id) out.push_back(fmt::format("update {}", u->seq));
    if (auto* r = std::get_if<event::ChatReset>(&e); r && r->id == id) out.push_back("reset");
    if (auto* st = std::get_if<event::StatusChange>(&e); st && st->id == id)
      out.push_back(fmt::format("status {}", name(st->status)));
  }
  return out;
}

TEST_F(ChatTabs, AWholeTurnStreamsItsItemsInOrderAndEndsReady) {
  script({emit(init_line()), wait_for("user"), emit(text_line("Hello from the fake")), emit(tool_use_line("t1", "ls")),
          emit(tool_result_line("t1", "a\nb", false)), emit(result_line()), wait_for("user"), emit(result_line()),
          emit(result_line()), emit(text_line("marker")), wait_for("user")});
  Manager& m = open_fake();
  const std::string id = m.create_agent(work().string()).id;
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  EXPECT_EQ(fake_args(), (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format",
                                                   "stream-json", "--verbose", "--permission-prompt-tool", "stdio",
                                                   "--session-id", id, "--permission-mode", "default"}));

  const std::size_t from = log_->size();
  EXPECT_EQ(api::dispatch(m, "send", Json{{"id", id}, {"text", "  hello  "}}), Json::object());
  EXPECT_EQ(received(1), (std::vector<std::string>{R"({"message":{"content":"hello","role":"user"},"type":"user"})"}));
  ASSERT_TRUE(wait_items(id, 5));
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  EXPECT_EQ(outline(log_->all(), id, from),
            (std::vector<std::string>{"chat 0 user", "status busy", "chat 1 text", "chat 2 tool_use",
                                      "chat 3 tool_result", "chat 4 done", "status ready"}));

  const std::vector<chat::ChatItem> log = m.chat_log(id);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(std::get<chat::User>(log[0]).text, "hello");
  EXPECT_EQ(std::get<chat::Text>(log[1]).text, "Hello from the fake");
  EXPECT_EQ(std::get<chat::ToolResult>(log[3]).content, "a\nb");
  EXPECT_EQ(std::get<chat::Done>(log[4]).output_tokens, 4u);
  Json listed = Json::array();
  for (const auto& item : log) listed.push_back(chat::to_json(item));
  EXPECT_EQ(chat_log_json(m, id), (Json{{"items", listed}, {"truncated", false}}));
  EXPECT_EQ(api::dispatch(m, "chat_log", Json{{"id", id}, {"full", true}}),
            (Json{{"items", listed}, {"truncated", false}}));

  // A result line while the tab is ready changes no status: the agent's next item follows it
  // without a status report between them.
  const std::size_t next = log_->size();
  m.send(id, "more");
  ASSERT_TRUE(wait_text(id, "marker"));
  EXPECT_EQ(outline(log_->all(), id, next), (std::vector<std::string>{"chat 5 user", "status busy", "chat 6 done",
                                                                      "status ready", "chat 7 done", "chat 8 text"}));
}

// {"request":{"subtype":"interrupt"},"request_id":<a version 4 UUID, lower case>,"type":"control_request"}
bool is_interrupt_line(const std::string& line) {
  const std::string head = R"({"request":{"subtype":"interrupt"},"request_id":")";
  const std::string tail = R"(","type":"control_request"})";
  if (line.size() != head.size() + 36 + tail.size() || !line.starts_with(head) || !line.ends_with(tail)) return false;
  const std::string uuid = line.substr(head.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : std::string_view("0123456789abcdef").find(uuid[i]) == std::string_view::npos)
      return false;
  }
  return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

TEST_F(ChatTabs, InterruptingATurnWritesOneControlRequestAndClosesItsOpenPermissions) {
  script({emit(init_line()), wait_for("user"),
          emit(permission_line("req-1", {{"command", "rm -rf build"}}, Json::array())),
          emit(permission_line("req-2", {{"command", "ls"}}, Json::array())), wait_for("control_request"),
          emit(result_line()), wait_for("user"), wait_for("control_request"), emit(result_line()), wait_for("user")});
  Manager& m = open_fake();
  const std::string id = m.create_agent(work().string()).id;
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  m.send(id, "stop me");
  ASSERT_TRUE(wait_items(id, 3));
  ASSERT_TRUE(wait_reports(id, Status::waiting, 2));  // one report per request

  const std::size_t from = log_->size();
  EXPECT_EQ(api::dispatch(m, "interrupt", Json{{"id", id}}), Json::object());
  const std::vector<std::string> lines = received(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(is_interrupt_line(lines[1])) << lines[1];
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  // The items close at once; the status waits for the agent's end of the turn.
  EXPECT_EQ(outline(log_->all(), id, from),
            (std::vector<std::string>{"update 1", "update 2", "chat 3 notice", "chat 4 done", "status ready"}));
  const auto items = m.chat_log(id);
  EXPECT_EQ(std::get<chat::Permission>(items[1]).decision, chat::Decision::deny);
  EXPECT_EQ(std::get<chat::Permission>(items[2]).decision, chat::Decision::deny);
  EXPECT_EQ(std::get<chat::Notice>(items[3]).text, "Stopped.");
  EXPECT_EQ(message_of([&] { m.respond(id, "req-1", chat::Decision::allow); }), "no open permission request req-1");

  // An idle tab: nothing is written and nothing added; the next line the agent reads is the
  // next message.
  const std::size_t idle = log_->size();
  m.interrupt(id);
  EXPECT_EQ(log_->size(), idle);
  m.send(id, "again");
  EXPECT_EQ(received(3).at(2), R"({"message":{"content":"again","role":"user"},"type":"user"})");
  // A fresh id every time.
  m.interrupt(id);
  const std::vector<std::string> later = received(4);
  ASSERT_EQ(later.size(), 4u);
  EXPECT_TRUE(is_interrupt_line(later[3])) << later[3];
  EXPECT_NE(later[3], lines[1]);
}

TEST_F(ChatTabs, PermissionRequestsAreAnsweredWithTheExactLines) {
  const Json suggestions = Json::array(
      {{{"type", "addRules"}, {"rules", {{{"toolName", "Bash"}, {"ruleContent", "ls *"}}}}, {"behavior", "allow"}}});
  script({emit(init_line()), wait_for("user"), emit(permission_line("req-a", {{"command", "ls"}}, suggestions)),
          emit(permission_line("req-b", {{"command", "rm x"}}, Json::array())),
          emit(permission_line("req-c", {{"command", "ls -l"}}, suggestions)), wait_for("control_response"),
          wait_for("control_response"), wait_for("control_response"), emit(result_line()), wait_for("user")});
  Manager& m = open_fake();
  const std::string id = m.create_agent(work().string()).id;
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  m.send(id, "go");
  ASSERT_TRUE(wait_items(id, 4));
  ASSERT_TRUE(wait_reports(id, Status::waiting, 3));  // one report per request

  struct Case {
    std::string request;
    std::string decision;
    std::string line;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"req-a", "allow",
       R"({"response":{"request_id":"req-a","response":{"behavior":"allow","updatedInput":{"command":"ls"}},"subtype":"success"},"type":"control_response"})",
       "status waiting"},
      {"req-b", "deny",
       R"({"response":{"request_id":"req-b","response":{"behavior":"deny","message":"The user declined this in Tallowreach."},"subtype":"success"},"type":"control_response"})",
       "status waiting"},
      {"req-c", "allow_session",
       R"({"response":{"request_id":"req-c","response":{"behavior":"allow","updatedInput":{"command":"ls -l"},"updatedPermissions":[{"behavior":"allow","rules":[{"ruleContent":"ls *","toolName":"Bash"}],"type":"addRules"}]},"subtype":"success"},"type":"control_response"})",
       "status busy"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::size_t from = log_->size();
    EXPECT_EQ(api::dispatch(m, "respond", Json{{"id", id}, {"request_id", c.request}, {"decision", c.decision}}),
              Json::object());
    EXPECT_EQ(received(2 + i).at(1 + i), c.line) << c.request;
    // The agent may already go on after the last answer.
    const std::vector<std::string> events = outline(log_->all(), id, from);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + std::min<std::size_t>(events.size(), 2)),
              (std::vector<std::string>{fmt::format("update {}", i + 1), c.status}))
        << c.request;
    EXPECT_EQ(chat::name(*std::get<chat::Permission>(m.chat_log(id).at(i + 1)).decision), c.decision);
  }
  EXPECT_EQ(message_of([&] { m.respond(id, "req-a", chat::Decision::deny); }), "no open permission request req-a");
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  EXPECT_EQ(kinds(m.chat_log(id)),
            (std::vector<std::string>{"user", "permission", "permission", "permission", "done"}));
}

TEST_F(ChatTabs, BadOutputIsSkippedAndTheExitIsToldWithTheErrorOutput) {
  // 10 KB of error output in numbered lines; the notice keeps its last 4096 bytes, trimmed.
  std::string errors;
  for (int i = 0; errors.size() < 10240; ++i) errors += fmt::format("{}error line {:05}", i ? "\n" : "", i);
  const std::string written = errors + "\n";
  const std::string kept(tr_core::text::trim_unicode(std::string_view(written).substr(written.size() - 4096)));
  struct Case {
    std::string name;
    std::vector<Json> steps;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"code and error output",
       {raw("this is not json"), emit(Json{{"type", "mystery"}, {"x", 1}}), emit(text_line("still here")),
        to_stderr(errors), exit_with(1)},
       "Claude exited with code 1.\n\n" + kept},
      {"short error output",
       {emit(text_line("still here")), to_stderr("  boom\n"), exit_with(3)},
       "Claude exited with code 3.\n\nboom"},
      {"killed mid-turn", {emit(text_line("still here")), kill_with("KILL")}, "Claude exited."},
      {"a line that is not UTF-8",
       {emit(text_line("still here")), raw_bytes("bad \xff\xfe line"), wait_for("user")},
       "Claude exited."},
  };
  Manager& m = open_fake();
  for (const Case& c : cases) {
    std::vector<Json> steps = {emit(init_line()), wait_for("user")};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    script(steps);
    const std::string id = m.create_agent(work().string()).id;
    ASSERT_TRUE(log_->wait_status(id, Status::ready)) << c.name;
    m.send(id, "work");
    ASSERT_TRUE(log_->wait_status(id, Status::exited)) << c.name;
    const std::vector<chat::ChatItem> items = m.chat_log(id);
    EXPECT_EQ(kinds(items), (std::vector<std::string>{"user", "text", "notice"})) << c.name;
    EXPECT_EQ(std::get<chat::Text>(items.at(1)).text, "still here") << c.name;
    EXPECT_EQ(std::get<chat::Notice>(items.at(2)).text, c.notice) << c.name;
    EXPECT_EQ(items_of(log_->all(), id).size(), items.size()) << c.name;
    EXPECT_EQ(message_of([&] { m.send(id, "more"); }), "session is not running in chat mode") << c.name;
    EXPECT_EQ(message_of([&] { m.interrupt(id); }), "session is not running") << c.name;
    m.close(id);
  }
}

TEST_F(ChatTabs, ARelaunchSilencesTheOldChildsReader) {
  // The old child keeps writing after its input ends, until it is killed.
  std::vector<Json> chatty = {emit(init_line())};
  for (int i = 0; i < 40; ++i) {
    chatty.push_back(emit(text_line(fmt::format("old {}", i))));
    chatty.push_back(Json{{"sleep_ms", 50}});
  }
  script(chatty);
  Manager& m = open_fake();
  const std::string id = m.create_agent(work().string()).id;
  ASSERT_TRUE(wait_items(id, 2));

  const fs::path second = dir_ / "second-script.jsonl";
  tr_test::EnvGuard next("FAKE_CLAUDE_SCRIPT", second.string());
  tr_test::write_file(
      second, tr_core::json::write(emit(init_line())) + "\n" + tr_core::json::write(emit(text_line("new"))) + "\n");
  const std::size_t from = log_->size();
  m.launch(id);
  ASSERT_TRUE(log_->wait([&](const auto& ev) { return has_text(items_of(ev, id), "new"); }));
  // Nothing of the old child after the relaunch's reset: the new run holds only its own item.
  const std::vector<std::string> after = outline(log_->all(), id, from);
  const auto reset = std::find(after.begin(), after.end(), "reset");
  ASSERT_NE(reset, after.end());
  EXPECT_EQ(std::vector<std::string>(reset, after.end()),
            (std::vector<std::string>{"reset", "status ready", "chat 0 text"}));
  EXPECT_EQ(kinds(m.chat_log(id)), (std::vector<std::string>{"text"}));
  EXPECT_EQ(m.view(id)->status, Status::ready);
}

TEST_F(ChatTabs, AStoppedTabReadsItsTranscriptUntilItRuns) {
  script({emit(init_line())});
  Manager& first = open_fake();
  const std::string id = first.create_agent(work().string()).id;
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  manager_->shutdown();

  // The conversation on disk, its last line cut short by a crash.
  const std::string question = R"({"type":"user","message":{"role":"user","content":"first question"}})";
  const std::string answer =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"first answer"}]}})";
  const fs::path transcript = home() / ".claude" / "projects" / "-work" / (id + ".jsonl");
  fs::create_directories(transcript.parent_path());
  const std::string cut = R"({"type":"assistant","message":{"ro)";
  tr_test::write_file(transcript, question + "\n" + answer + "\n" + cut);

  Manager& m = open();
  ASSERT_EQ(m.view(id)->status, Status::stopped);
  EXPECT_EQ(kinds(m.chat_log(id)), (std::vector<std::string>{"user", "text"}));
  EXPECT_EQ(std::get<chat::Text>(m.chat_log(id).at(1)).text, "first answer");
  const Json whole = Json{
      {"items", Json::array({chat::to_json(chat::User{"first question"}), chat::to_json(chat::Text{"first answer"})})},
      {"truncated", false}};
  EXPECT_EQ(chat_log_json(m, id), whole);
  EXPECT_EQ(api::dispatch(m, "chat_log", Json{{"id", id}, {"full", true}}), whole);
  // A budget that reaches into the question's line keeps the whole lines after the cut.
  const chat::Tail tail = m.chat_log_tail(id, answer.size() + 1 + cut.size() + 5);
  EXPECT_TRUE(tail.truncated);
  EXPECT_EQ(kinds(tail.items), (std::vector<std::string>{"text"}));

  // Once it runs, the conversation is the list in memory: loaded, then what the agent adds.
  script({emit(init_line()), emit(text_line("live"))});
  m.launch(id);
  EXPECT_EQ(fake_args(1).at(8), "--resume");
  ASSERT_TRUE(wait_text(id, "live"));
  EXPECT_EQ(kinds(m.chat_log(id)), (std::vector<std::string>{"user", "text", "text"}));
  EXPECT_EQ(m.chat_log_tail(id, 10).truncated, false);
  EXPECT_EQ(m.chat_log_tail(id, 10).items.size(), 3u);
}

TEST_F(ChatTabs, LessonsOfATurnGoWithTheNextMessageOnlyAndSurviveAFailedSend) {
  script({emit(init_line()), wait_for("user"),
          Json{{"tool",
                {{"id", "t1"},
                 {"name", "Bash"},
                 {"input", {{"command", "cd app && npm test"}}},
                 {"output", "Error: missing script\nnpm ERR! code 1"},
                 {"is_error", true}}}},
          Json{{"tool",
                {{"id", "t2"},
                 {"name", "Bash"},
                 {"input", {{"command", "npm test --watch=false"}}},
                 {"output", "ok"},
                 {"is_error", false}}}},
          emit(result_line()), exit_with(0)});
  Manager& m = open_fake();
  const std::string id = m.create_agent(work().string()).id;
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  m.send(id, "test it");
  ASSERT_TRUE(log_->wait_status(id, Status::exited));
  const std::string lesson =
      "`cd app && npm test` failed (Error: missing script / npm ERR! code 1); then "
      "`npm test --watch=false` worked";
  const std::vector<chat::ChatItem> first = m.chat_log(id);
  EXPECT_EQ(kinds(first), (std::vector<std::string>{"user", "tool_use", "tool_result", "tool_use", "tool_result",
                                                    "done", "notice", "notice"}));
  EXPECT_EQ(std::get<chat::Notice>(first.at(6)).text, "Tallowreach noticed: " + lesson);

  // The agent has gone: the message fails and the lessons wait for the next one that goes out.
  EXPECT_EQ(message_of([&] { m.send(id, "next"); }), "session is not running in chat mode");
  script({emit(init_line()), wait_for("user"), emit(result_line()), wait_for("user"), emit(result_line())});
  m.launch(id);
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  m.send(id, "  next one ");
  const std::string note = "Tallowreach noticed in your last turn:\n- " + lesson +
                           "\nIf any is worth keeping, record it with the memory_record tool (kind failed, with "
                           "why and instead) in your own words. Then carry on with the message below.";
  const std::vector<std::string> lines = received(1, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(tr_core::json::parse(lines[0]),
            (Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", note + "\n\nnext one"}}}}));
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  // The user item shows the message alone.
  const std::vector<chat::ChatItem> second = m.chat_log(id);
  auto user = std::find_if(second.rbegin(), second.rend(),
                           [](const chat::ChatItem& i) { return std::holds_alternative<chat::User>(i); });
  ASSERT_NE(user, second.rend());
  EXPECT_EQ(std::get<chat::User>(*user).text, "next one");
  m.send(id, "third");
  EXPECT_EQ(received(2, 1).at(1), R"({"message":{"content":"third","role":"user"},"type":"user"})");
}

TEST_F(ChatTabs, ATerminalClaudeTabGetsPastedMessagesAndEscapeAndReadsItsTranscript) {
  // A Claude that reads keys, as the real one does, and shows what its terminal gives it.
  write_script(bin() / "claude", "stty raw -echo icrnl opost onlcr\nexec cat -v\n");
  Manager& m = open_chat(std::nullopt);
  Settings s = m.settings();
  s.mode = Mode::terminal;
  m.set_settings(s);
  const std::string id = m.create_agent(work().string()).id;
  const fs::path transcript = home() / ".claude" / "projects" / "-work" / (id + ".jsonl");
  fs::create_directories(transcript.parent_path());
  tr_test::write_file(transcript, R"({"type":"user","message":{"role":"user","content":"from the file"}})"
                                  "\n");
  ASSERT_TRUE(log_->wait_status(id, Status::ready));

  m.send(id, " look here ");
  ASSERT_TRUE(log_->wait_output(id, "^[[200~look here^[[201~\r\n"));
  const std::size_t pasted = EventLog::output(log_->all(), id).size();
  m.interrupt(id);
  ASSERT_TRUE(
      log_->wait([&](const auto& ev) { return EventLog::output(ev, id).find("^[", pasted) != std::string::npos; }));
  // Neither is a chat item; the conversation is the transcript's, while the tab runs.
  EXPECT_EQ(m.view(id)->status, Status::ready);
  const std::vector<chat::ChatItem> log = m.chat_log(id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(std::get<chat::User>(log[0]).text, "from the file");
  EXPECT_FALSE(m.chat_log_tail(id, 4194304).truncated);
  EXPECT_EQ(message_of([&] { m.respond(id, "r", chat::Decision::allow); }), "no open permission request r");
}

TEST_F(ChatTabs, OnlyFullTrueReadsTheWholeLogThroughTheCommand) {
  write_script(bin() / "claude", "exec cat\n");
  Manager& m = open_chat(std::nullopt);
  Settings s = m.settings();
  s.mode = Mode::terminal;
  m.set_settings(s);
  const std::string id = m.create_agent(work().string()).id;
  // A conversation file a little over the 4 MiB the command reads by default.
  const fs::path transcript = home() / ".claude" / "projects" / "-work" / (id + ".jsonl");
  fs::create_directories(transcript.parent_path());
  const std::string filler(1000, 'x');
  std::string text;
  std::size_t lines = 0;
  for (; text.size() < 4194304 + 50000; ++lines)
    text += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
            std::to_string(lines) + filler + "\"}]}}\n";
  tr_test::write_file(transcript, text);

  struct Case {
    std::string name;
    Json args;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"true", Json{{"id", id}, {"full", true}}, true},
      {"absent", Json{{"id", id}}, false},
      {"null", Json{{"id", id}, {"full", nullptr}}, false},
      {"false", Json{{"id", id}, {"full", false}}, false},
      {"the text true", Json{{"id", id}, {"full", "true"}}, false},
      {"the number 1", Json{{"id", id}, {"full", 1}}, false},
  };
  for (const Case& c : cases) {
    const Json reply = api::dispatch(m, "chat_log", c.args);
    EXPECT_EQ(reply["truncated"], !c.whole) << c.name;
    if (c.whole) {
      EXPECT_EQ(reply["items"].size(), lines) << c.name;
    } else {
      EXPECT_LT(reply["items"].size(), lines) << c.name;
      EXPECT_GT(reply["items"].size(), 0u) << c.name;
      EXPECT_EQ(reply["items"].back(), chat::to_json(chat::Text{std::to_string(lines - 1) + filler})) << c.name;
    }
  }
}

// The last message of a request to the model holds a tool's result.
bool last_has_tool_result(const Json& body) {
  const Json& messages = body.value("messages", Json::array());
  if (messages.empty()) return false;
  const Json& content = messages.back().value("content", Json());
  if (!content.is_array()) return false;
  return std::any_of(content.begin(), content.end(),
                     [](const Json& b) { return b.is_object() && b.value("type", "") == "tool_result"; });
}

TEST_F(ChatTabs, RealClaudeCodeAsksBeforeItsToolRunsAndFinishesTheTurn) {
  auto program = tr_test::claude_code_program();
  if (!program) GTEST_SKIP() << "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
  // With tools and no tool result yet the model calls Bash once; after the result it finishes.
  // Requests without tools (titles and the like) get a short text.
  std::atomic<int> tool_calls{0};
  std::atomic<int> after_tool{0};
  tr_test::FakeModelService model([&](const Json& body) -> tr_test::FakeModelService::Reply {
    if (!body.contains("tools") || body["tools"].empty()) return {Json::array({{{"type", "text"}, {"text", "Chat"}}})};
    if (last_has_tool_result(body)) {
      ++after_tool;
      return {Json::array({{{"type", "text"}, {"text", "FINISHED-AFTER-THE-TOOL"}}})};
    }
    ++tool_calls;
    return {Json::array({{{"type", "tool_use"},
                          {"id", "toolu_fake_1"},
                          {"name", "Bash"},
                          {"input", {{"command", "touch made-by-the-tool"}, {"description", "Make a file"}}}}}),
            "tool_use"};
  });
  const std::string key = "sk-ant-test-0123456789abcdefghij";
  // A user who has been through Claude Code's first start, approved this key and trusts
  // the project folder.
  const std::string config = tr_core::json::write(
      Json{{"hasCompletedOnboarding", true},
           {"theme", "dark"},
           {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", Json::array()}}},
           {"projects", {{work().string(), {{"hasTrustDialogAccepted", true}}}}}});
  tr_test::write_file(home() / ".claude.json", config);
  tr_test::write_file(home() / ".claude" / ".claude.json", config);
  tr_test::EnvGuard base("ANTHROPIC_BASE_URL", model.base_url());
  tr_test::EnvGuard api_key("ANTHROPIC_API_KEY", key);
  tr_test::EnvGuard quiet("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");

  Manager& m = open_chat(program->string());
  const std::string id = m.create_agent(work().string()).id;
  ASSERT_TRUE(log_->wait_status(id, Status::ready));

  m.send(id, "  make the file  ");
  ASSERT_TRUE(log_->wait([&](const auto& ev) { return last_of<chat::Permission>(items_of(ev, id)) != nullptr; }))
      << tr_core::json::write(api::dispatch(m, "chat_log", Json{{"id", id}}));
  const std::vector<chat::ChatItem> before = m.chat_log(id);
  const auto* permission = last_of<chat::Permission>(before);
  ASSERT_NE(permission, nullptr);
  EXPECT_EQ(permission->tool_name, "Bash");
  EXPECT_EQ(permission->input.value("command", ""), "touch made-by-the-tool");
  EXPECT_FALSE(permission->decision.has_value());
  ASSERT_TRUE(log_->wait_status(id, Status::waiting));
  EXPECT_FALSE(fs::exists(work() / "made-by-the-tool"));

  api::dispatch(m, "respond", Json{{"id", id}, {"request_id", permission->request_id}, {"decision", "allow"}});
  ASSERT_TRUE(log_->wait([&](const auto& ev) {
    const auto items = items_of(ev, id);
    return last_of<chat::Done>(items) != nullptr;
  })) << tr_core::json::write(api::dispatch(m, "chat_log", Json{{"id", id}}));
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  EXPECT_TRUE(fs::exists(work() / "made-by-the-tool"));
  EXPECT_EQ(tool_calls.load(), 1);
  EXPECT_GE(after_tool.load(), 1);

  const std::vector<chat::ChatItem> after = m.chat_log(id);
  auto* user = std::get_if<chat::User>(&after.at(0));
  ASSERT_NE(user, nullptr) << tr_core::json::write(chat::to_json(after.at(0)));
  EXPECT_EQ(user->text, "make the file");
  EXPECT_TRUE(has_text(after, "FINISHED-AFTER-THE-TOOL"));
  EXPECT_EQ(last_of<chat::Permission>(after)->decision, chat::Decision::allow);
  EXPECT_FALSE(last_of<chat::Done>(after)->is_error);
  EXPECT_EQ(items_of(log_->all(), id).size(), after.size());
}

TEST_F(ChatTabs, AsRootAllowEverythingSaysWhyClaudeCodeDoesNotStart) {
  auto program = tr_test::claude_code_program();
  if (!program) GTEST_SKIP() << "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
  if (::geteuid() != 0) GTEST_SKIP() << "Claude Code refuses this only to the root user";
  Manager& m = open_chat(program->string());
  m.set_as_root(true);
  const std::string refused =
      "Could not start claude: Claude Code refuses \"Allow everything\" for the root user; choose another "
      "permission mode in Settings or run Tallowreach as another user";
  struct Case {
    std::optional<std::string> permission_mode;
    grade::Mode permissions;
  };
  for (const Case& c : {Case{"bypassPermissions", grade::Mode::shadow}, Case{std::nullopt, grade::Mode::yolo}}) {
    SCOPED_TRACE(c.permission_mode.value_or("yolo"));
    Settings s = m.settings();
    s.permission_mode = c.permission_mode;
    s.permissions = c.permissions;
    m.set_settings(s);
    const std::string id = m.create_agent(work().string()).id;
    ASSERT_TRUE(log_->wait_status(id, Status::exited));
    const std::vector<chat::ChatItem> items = m.chat_log(id);
    const auto* notice = last_of<chat::Notice>(items);
    ASSERT_NE(notice, nullptr) << tr_core::json::write(api::dispatch(m, "chat_log", Json{{"id", id}}));
    EXPECT_EQ(notice->text, refused);
    m.close(id);
  }
}

// ---- Chat logs read from the agents' own files ----

class ChatLogs : public ManagerTest {
 protected:
  void put_state(const Json& sessions) {
    fs::create_directories(data());
    tr_test::write_file(data() / "sessions.json",
                        tr_core::json::write(Json{{"sessions", sessions}, {"recent", Json::array()}}));
  }
  static std::string kiro_line(const Json& payload) { return tr_core::json::write(Json{{"payload", payload}}) + "\n"; }
  fs::path kiro_file(const std::string& id) const {
    return home() / ".kiro" / "sessions" / "g1" / id / "messages.jsonl";
  }
  fs::path antigravity_file(const std::string& id) const {
    return home() / ".gemini" / "antigravity-cli" / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl";
  }
  fs::path claude_file(const std::string& id) const {
    return home() / ".claude" / "projects" / "-work" / (id + ".jsonl");
  }
  static std::string claude_question(const std::string& text) {
    return tr_core::json::write(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}) + "\n";
  }
  static Json tab(const std::string& id, std::optional<std::string> engine, std::optional<std::string> session) {
    Json t = {{"id", id}, {"title", id}, {"cwd", "/tmp"}, {"agent", true}};
    if (engine) t["engine"] = *engine;
    if (session) t["engine_session"] = *session;
    return t;
  }
};

TEST_F(ChatLogs, EachTabReadsTheConversationOfItsAgent) {
  tr_test::write_file(kiro_file("k1"),
                      kiro_line({{"type", "user"}, {"content", "kiro question"}}) +
                          kiro_line({{"type", "tool_call"}, {"toolCallId", "t1"}, {"toolName", "fs_read"}}) +
                          kiro_line({{"type", "tool_result"}, {"toolCallId", "t1"}, {"content", {{"lines", 3}}}}));
  tr_test::write_file(
      antigravity_file("a1"),
      tr_core::json::write(Json{{"type", "USER_INPUT"}, {"step_index", 0}, {"content", "agy question"}}) + "\n" +
          tr_core::json::write(Json{{"type", "PLANNER_RESPONSE"},
                                    {"step_index", 1},
                                    {"content", "agy answer"},
                                    {"tool_calls", {{{"name", "run_command"}}}}}) +
          "\n" + tr_core::json::write(Json{{"type", "GENERIC"}, {"step_index", 2}, {"content", "ok"}}) + "\n");
  // Transcripts under the tabs' own ids, which only a Claude tab may read.
  for (const char* id : {"kiro-tab", "kiro-unknown", "agy-tab", "other-engine", "command-tab"})
    tr_test::write_file(claude_file(id), claude_question(std::string("claude question of ") + id));
  Json command = tab("command-tab", std::nullopt, std::nullopt);
  command["custom_command"] = "make";
  put_state(Json::array({tab("kiro-tab", "kiro", "k1"), tab("kiro-unknown", "kiro", std::nullopt),
                         tab("agy-tab", "antigravity", "a1"), tab("other-engine", "gemini", "g1"), command}));

  struct Case {
    const char* id;
    Json items;
  };
  const std::vector<Case> cases = {
      {"kiro-tab",
       {chat::to_json(chat::User{"kiro question"}), chat::to_json(chat::ToolUse{"t1", "fs_read", {{"_kind", "read"}}}),
        chat::to_json(chat::ToolResult{"t1", R"({"lines":3})", false})}},
      {"kiro-unknown", Json::array()},
      {"agy-tab",
       {chat::to_json(chat::User{"agy question"}), chat::to_json(chat::Text{"agy answer"}),
        chat::to_json(chat::ToolUse{"agy_1_0", "run_command", {{"_kind", "execute"}}}),
        chat::to_json(chat::ToolResult{"agy_1_0", "ok", false})}},
      {"other-engine", {chat::to_json(chat::User{"claude question of other-engine"})}},
      {"command-tab", Json::array()},
  };
  Manager& m = open();
  for (const Case& c : cases) {
    Json log = Json::array();
    for (const auto& item : m.chat_log(c.id)) log.push_back(chat::to_json(item));
    EXPECT_EQ(log, c.items) << c.id;
    EXPECT_EQ(api::dispatch(m, "chat_log", Json{{"id", c.id}}), (Json{{"items", c.items}, {"truncated", false}}))
        << c.id;
  }
  // The tail of a file longer than the budget: the cut line is dropped.
  const std::uint64_t last_line =
      kiro_line({{"type", "tool_result"}, {"toolCallId", "t1"}, {"content", {{"lines", 3}}}}).size();
  const chat::Tail tail = m.chat_log_tail("kiro-tab", last_line + 3);
  EXPECT_TRUE(tail.truncated);
  ASSERT_EQ(tail.items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<chat::ToolResult>(tail.items[0]));
  EXPECT_EQ(message_of([&] { m.chat_log("nope"); }), "no session nope");
  EXPECT_EQ(message_of([&] { m.chat_log_tail("nope", 10); }), "no session nope");
}

TEST_F(ChatLogs, AShellTabReadsTheConversationOfTheAgentRunInIt) {
  write_fake_shell(true);
  const fs::path program = dir_ / "agents" / "kiro-cli-chat";
  fs::create_directories(program.parent_path());
  write_script(program, "echo kiro-started\nread x\n");
  tr_test::write_file(kiro_file("k2"),
                      kiro_line({{"type", "user"}, {"content", "asked in a shell"}}) +
                          kiro_line({{"type", "assistant"}, {"operationType", "Say"}, {"content", "answered"}}));
  tr_test::write_file(claude_file("unused"), claude_question("not this one"));

  Manager& m = open();
  const SessionView v = m.create_shell(std::string("~/work"));
  ASSERT_TRUE(log_->wait_output(v.id, "$ "));
  EXPECT_TRUE(m.chat_log(v.id).empty()) << "a plain shell has no conversation";
  m.write(v.id, program.string() + " --resume-id k2\n");
  // The watcher looks for programs in shell tabs every few rounds.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (m.view(v.id)->cli_agent != CliAgent{cli::Engine::kiro, "k2"} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(m.view(v.id)->cli_agent, (CliAgent{cli::Engine::kiro, "k2"}));
  const Json expected = {chat::to_json(chat::User{"asked in a shell"}), chat::to_json(chat::Text{"answered"})};
  Json log = Json::array();
  for (const auto& item : m.chat_log(v.id)) log.push_back(chat::to_json(item));
  EXPECT_EQ(log, expected);
  EXPECT_EQ(api::dispatch(m, "chat_log", Json{{"id", v.id}}), (Json{{"items", expected}, {"truncated", false}}));
}

}  // namespace

TEST_F(ChatTabs, SettingsThatCannotRestartTheOpenTabsChangeNothing) {
  script({emit(init_line()), wait_for("user")});
  Manager& m = open_fake();
  const std::string id = m.create_agent(work().string()).id;
  ASSERT_TRUE(log_->wait_status(id, Status::ready));
  const Json before = to_json(m.settings());
  const std::string saved = tr_test::read_file(data() / "sessions.json");

  const std::string missing = (dir_ / "no-such-claude").string();
  Settings s = m.settings();
  s.mode = Mode::terminal;
  s.claude_path = missing;
  s.theme = Theme::dark;
  s.permissions = grade::Mode::careful;
  EXPECT_EQ(message_of([&] {
              api::dispatch(m, "set_settings", Json{{"settings", to_json(s)}});
            }),
            "claude not found at " + missing);

  EXPECT_EQ(to_json(m.settings()), before);
  EXPECT_EQ(tr_test::read_file(data() / "sessions.json"), saved);
  EXPECT_EQ(api::dispatch(m, "permissions", Json::object())["mode"], "shadow");
  // The tab still runs its first agent, in chat.
  EXPECT_EQ(m.view(id)->status, Status::ready);
  EXPECT_EQ(m.view(id)->mode, Mode::chat);
  EXPECT_FALSE(fake_args().empty());
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(ChatTabs, AClaudePathThatNamesNoProgramIsRefusedWithNoTabOpen) {
  Manager& m = open_fake();
  const fs::path plain = dir_ / "plain-file";
  tr_test::write_file(plain, "#!/bin/sh\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path program = dir_ / "claude-here";
  tr_test::write_file(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  struct Case {
    std::string path, error;
  };
  for (const Case& c :
       {Case{(dir_ / "no-such-claude").string(), "claude not found at " + (dir_ / "no-such-claude").string()},
        Case{dir_.path().string(), "claude not found at " + dir_.path().string()},
        Case{plain.string(), "claude at " + plain.string() + " is not an executable program"}}) {
    SCOPED_TRACE(c.path);
    const Json before = to_json(m.settings());
    const std::string saved = tr_test::read_file(data() / "sessions.json");
    Settings s = m.settings();
    s.claude_path = c.path;
    s.theme = Theme::dark;
    EXPECT_EQ(message_of([&] { api::dispatch(m, "set_settings", Json{{"settings", to_json(s)}}); }), c.error);
    EXPECT_EQ(to_json(m.settings()), before);
    EXPECT_EQ(tr_test::read_file(data() / "sessions.json"), saved);
  }
  Settings s = m.settings();
  s.claude_path = program.string();
  api::dispatch(m, "set_settings", Json{{"settings", to_json(s)}});
  EXPECT_EQ(m.settings().claude_path, program.string());
}
