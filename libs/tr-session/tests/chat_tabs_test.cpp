// Claude Code chat tabs: the streamed-JSON child driven by a scripted fake and by the real
// program against a fake model service; messages, interruptions, permission answers, the
// exit notice, chat logs read back from transcripts, lessons, and the session commands.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "manager_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/api.hpp"
#include "tr_session/trust.hpp"

namespace {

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
  Manager& open_chat(const std::optional<std::string>& claude_path) {
    trust::Folders::open(data()).trust(work());
    Manager& m = open();
    Settings s = m.settings();
    s.mode = Mode::chat;
    s.claude_path = claude_path;
    m.set_settings(s);
    return m;
  }
};

// The native Claude Code program that the bootstrap keeps in the user's cache folder.
std::optional<fs::path> claude_code() {
  fs::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
    cache = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    cache = fs::path(home) / ".cache";
  else
    return std::nullopt;
  fs::path program = cache / "tallowreach-agents" / "claude-code" / "node_modules" / "@anthropic-ai" /
                     "claude-code-linux-x64" / "claude";
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

// A fake Anthropic Messages API on the loopback address. A request with tools whose last
// message holds no tool result gets one Bash call of `command`; after the tool's result it
// answers `reply`; requests without tools (titles and the like) get a short text.
class FakeModel {
 public:
  FakeModel(std::string command, std::string reply) : command_(std::move(command)), reply_(std::move(reply)) {
    server_.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      Json body = tr_core::json::try_parse(req.body).value_or(Json::object());
      Json blocks;
      std::string stop = "end_turn";
      if (!body.contains("tools") || body["tools"].empty()) {
        blocks = Json::array({{{"type", "text"}, {"text", "Chat"}}});
      } else if (last_has_tool_result(body)) {
        ++after_tool;
        blocks = Json::array({{{"type", "text"}, {"text", reply_}}});
      } else {
        ++tool_calls;
        blocks = Json::array({{{"type", "tool_use"},
                               {"id", "toolu_fake_1"},
                               {"name", "Bash"},
                               {"input", {{"command", command_}, {"description", "Make a file"}}}}});
        stop = "tool_use";
      }
      Json message = {{"id", "msg_fake"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", body.value("model", "claude-test")},
                      {"stop_reason", nullptr},
                      {"stop_sequence", nullptr},
                      {"content", Json::array()},
                      {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
      if (!body.value("stream", false)) {
        message["content"] = blocks;
        message["stop_reason"] = stop;
        res.set_content(tr_core::json::write(message), "application/json");
        return;
      }
      std::string sse;
      auto event = [&](const std::string& type, Json data) {
        data["type"] = type;
        sse += "event: " + type + "\ndata: " + tr_core::json::write(data) + "\n\n";
      };
      event("message_start", {{"message", message}});
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Json& b = blocks[i];
        if (b["type"] == "text") {
          event("content_block_start", {{"index", i}, {"content_block", {{"type", "text"}, {"text", ""}}}});
          event("content_block_delta", {{"index", i}, {"delta", {{"type", "text_delta"}, {"text", b["text"]}}}});
        } else {
          event("content_block_start",
                {{"index", i},
                 {"content_block", {{"type", "tool_use"}, {"id", b["id"]}, {"name", b["name"]}, {"input", Json::object()}}}});
          event("content_block_delta",
                {{"index", i},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", tr_core::json::write(b["input"])}}}});
        }
        event("content_block_stop", {{"index", i}});
      }
      event("message_delta",
            {{"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}}, {"usage", {{"output_tokens", 5}}}});
      event("message_stop", Json::object());
      res.set_content(sse, "text/event-stream");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeModel() {
    server_.stop();
    thread_.join();
  }
  int port = 0;
  std::atomic<int> tool_calls{0};
  std::atomic<int> after_tool{0};

 private:
  static bool last_has_tool_result(const Json& body) {
    const Json& messages = body.value("messages", Json::array());
    if (messages.empty()) return false;
    const Json& content = messages.back().value("content", Json());
    if (!content.is_array()) return false;
    return std::any_of(content.begin(), content.end(),
                       [](const Json& b) { return b.is_object() && b.value("type", "") == "tool_result"; });
  }

  std::string command_;
  std::string reply_;
  httplib::Server server_;
  std::thread thread_;
};

TEST_F(ChatTabs, RealClaudeCodeAsksBeforeItsToolRunsAndFinishesTheTurn) {
  auto program = claude_code();
  if (!program) GTEST_SKIP() << "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
  FakeModel model("touch made-by-the-tool", "FINISHED-AFTER-THE-TOOL");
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
  tr_test::EnvGuard base("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(model.port));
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
  EXPECT_EQ(model.tool_calls.load(), 1);
  EXPECT_GE(model.after_tool.load(), 1);

  const std::vector<chat::ChatItem> after = m.chat_log(id);
  auto* user = std::get_if<chat::User>(&after.at(0));
  ASSERT_NE(user, nullptr) << tr_core::json::write(chat::to_json(after.at(0)));
  EXPECT_EQ(user->text, "make the file");
  EXPECT_TRUE(has_text(after, "FINISHED-AFTER-THE-TOOL"));
  EXPECT_EQ(last_of<chat::Permission>(after)->decision, chat::Decision::allow);
  EXPECT_FALSE(last_of<chat::Done>(after)->is_error);
  EXPECT_EQ(items_of(log_->all(), id).size(), after.size());
}

}  // namespace
