/*
 * Tests Conn, the JSON-RPC connection to an agent process, against a fake agent in Python that
 * follows a script of JSON lines, and against an agent built on the ACP SDK. The fixture writes
 * the script and starts the fake with the paths of script and log in its environment. A test then
 * compares three things: the replies to its requests, the messages that a Recorder or Client
 * collected in the handler, and the lines the agent logged as received. Handlers run beside the
 * test's thread, so what they collect is kept under a mutex.
 */
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/version.hpp"
#include "tr_session/agents/acp.hpp"
#include "tr_test.hpp"

namespace tr_session::acp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Long enough for a loaded machine; reached only when something is broken.
constexpr auto kDeadline = 30s;

// The fakes are run from the source tree, so the tests need it at run time.
const fs::path kFakes = tr_test::source_dir() / "libs/tr-session/tests/fakes";

// The fallback keeps `env` and `python3` findable when the test runs without a PATH.
std::string system_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

// A file that is missing or can't be opened gives an empty list, so a test sees that as a wrong
// line count.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the handler was given, in order.
class Recorder {
 public:
  // The returned handler keeps a pointer to this Recorder, which must therefore outlive the
  // handler's last call. `also` is copied into it.
  Handler handler(const std::function<void(const std::shared_ptr<Conn>&, const Incoming&)>& also = {}) {
    return [this, also](const std::shared_ptr<Conn>& conn, Incoming in) {
      // Runs before the message is recorded and without the lock, so it may answer through `conn`
      // freely. When it throws, the message is not recorded.
      if (also) also(conn, in);
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(in));
      cv_.notify_all();
    };
  }
  // Waits until Exited arrived; the messages before it.
  std::vector<Incoming> until_exit() {
    // Looks at the last message only, so a Recorder that has already seen one agent end would
    // return at once. On success the returned copy has Exited as its last element; on a timeout
    // the test is marked as failed and gets whatever had arrived.
    std::unique_lock lock(mu_);
    const bool ended =
        cv_.wait_for(lock, kDeadline, [&] { return !seen_.empty() && std::holds_alternative<Exited>(seen_.back()); });
    EXPECT_TRUE(ended) << "the agent's end was not reported";
    return seen_;
  }
  // After a failed wait a default Exited is returned, so the test goes on to its own checks and
  // does not throw from std::get.
  Exited exit() {
    auto seen = until_exit();
    if (seen.empty() || !std::holds_alternative<Exited>(seen.back())) return {};
    return std::get<Exited>(seen.back());
  }

 private:
  // Guards `seen_`, which the handler fills while the test waits on `cv_`.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Incoming> seen_;
};

// Gives each test its own temporary folder and Recorder. Tests that start several agents make a
// further Recorder for each one.
class AcpConn : public ::testing::Test {
 protected:
  // Starts the fake agent with these script lines.
  std::shared_ptr<Conn> start(const std::vector<std::string>& script, Handler handler) {
    std::string text;
    for (const auto& line : script) text += line + "\n";
    tr_test::write_file(dir_ / "script.jsonl", text);
    fs::create_directories(dir_ / "work");
    // The variables are set through the `env` program, so only the agent gets them and the test's
    // own environment stays as it is.
    return Conn::spawn({"env", "FAKE_ACP_SCRIPT=" + (dir_ / "script.jsonl").string(), "FAKE_ACP_LOG=" + log().string(),
                        "python3", (kFakes / "fake_acp_agent.py").string()},
                       dir_ / "work", system_path(), std::move(handler));
  }
  // The fake agent writes here the lines it received, which lets a test check the exact bytes that
  // Conn sent.
  fs::path log() const { return dir_ / "received.log"; }
  std::vector<std::string> received() const { return lines_of(log()); }

  tr_test::TempDir dir_;
  Recorder recorder_;
};

TEST_F(AcpConn, RequestsCountFromOneAndGoOutAsSortedCompactLines) {
  // With an empty script the fake agent answers "initialize" and "session/new" by itself and
  // rejects unknown methods.
  auto conn = start({}, recorder_.handler());
  const json init = conn->request("initialize", initialize_params(), kDeadline);
  EXPECT_EQ(init["protocolVersion"], 1);
  EXPECT_EQ(conn->request("session/new", {{"cwd", "/w"}, {"mcpServers", json::array()}}, kDeadline),
            json({{"sessionId", "fake-1"}}));
  conn->notify("session/cancel", {{"sessionId", "fake-1"}});
  // The error text is the method's name followed by the message from the agent's error reply.
  EXPECT_EQ(tr_test::error_of([&] { conn->request("x/unknown", nullptr, kDeadline); }),
            "x/unknown: Method not found: x/unknown");

  // Concurrent callers get distinct ids.
  std::vector<std::thread> threads;
  // Guards `errors`, which the six threads append to.
  std::mutex mu;
  std::vector<std::string> errors;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      const std::string e = tr_test::error_of([&] { conn->request("x/more", json::object(), kDeadline); });
      std::lock_guard lock(mu);
      errors.push_back(e);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "x/more: Method not found: x/more");
  // Every line sent so far was answered or came before one that was, so the agent has read them
  // all and the log is complete.
  conn->kill();
  recorder_.until_exit();

  const auto lines = received();
  // Three requests and one notification from this thread, then six requests from the others: 4 + 6
  // = 10.
  ASSERT_EQ(lines.size(), 10u);
  // Keys come out sorted and without blanks, which makes whole lines comparable. The doubled
  // braces are fmt's escape for single ones.
  EXPECT_EQ(lines[0],
            fmt::format(
                R"({{"id":1,"jsonrpc":"2.0","method":"initialize","params":{{"clientCapabilities":{{"fs":{{)"
                R"("readTextFile":true,"writeTextFile":true}},"terminal":false}},"clientInfo":{{"name":"tallowreach",)"
                R"("version":"{}"}},"protocolVersion":1}}}})",
                tr_core::kVersion));
  EXPECT_EQ(lines[1], R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/w","mcpServers":[]}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"fake-1"}})");
  EXPECT_EQ(lines[3], R"({"id":3,"jsonrpc":"2.0","method":"x/unknown","params":null})");
  // The threads' lines may arrive in any order, so the ids are compared as a set. Six calls took 4
  // to 9 after 1, 2 and 3; an id used twice would leave the set one short.
  std::set<std::uint64_t> ids;
  for (std::size_t i = 4; i < lines.size(); ++i) ids.insert(json::parse(lines[i])["id"].get<std::uint64_t>());
  EXPECT_EQ(ids, (std::set<std::uint64_t>{4, 5, 6, 7, 8, 9}));
}

// Each case starts a new agent, so the probe is request 1 again and the lines in the table can
// name that id.
TEST_F(AcpConn, RepliesAreMatchedByTheirNumericId) {
  struct Case {
    std::vector<std::string> lines;  // what the agent writes after request 1 arrived
    std::string outcome;             // the result as JSON, or the error chain
  };
  // In order: an error without a message is shown as its whole JSON; one with a message shows only
  // that; a reply with neither result nor error counts as null; blanks around a line are ignored.
  // The last two cases put replies with a wrong or non-integer id, then lines that are no JSON
  // object, before the good reply: they must be skipped and the request must go on waiting, until
  // 7 and 2 arrive.
  const Case cases[] = {
      {{R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})"}, R"(probe: {"code":-1})"},
      {{R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom","data":1}})"}, "probe: boom"},
      {{R"({"jsonrpc":"2.0","id":1})"}, "null"},
      {{R"(  {"jsonrpc":"2.0","id":1,"result":{"a":[1]}}  )"}, R"({"a":[1]})"},
      {{R"({"jsonrpc":"2.0","id":"1","result":1})", R"({"jsonrpc":"2.0","id":-1,"result":2})",
        R"({"jsonrpc":"2.0","id":1.0,"result":3})", R"({"jsonrpc":"2.0","id":null,"result":4})",
        R"({"jsonrpc":"2.0","id":99,"result":5})", R"({"jsonrpc":"2.0","result":6})",
        R"({"jsonrpc":"2.0","id":1,"result":7})"},
       "7"},
      {{R"({"jsonrpc":"2.0","id":1,"result":1} trailing)", "", "not json", "[1,2]", "\"text\"",
        R"({"jsonrpc":"2.0","id":1,"result":2})"},
       "2"},
  };
  for (const auto& c : cases) {
    // Keeps the fake agent from answering the probe itself, so the outcome comes from the raw
    // lines alone.
    std::vector<std::string> script = {R"({"on":"probe","noreply":true})"};
    // The line travels as a JSON string inside the script, so text that is not valid JSON can be
    // sent unchanged too.
    for (const auto& line : c.lines) script.push_back(json{{"raw", line}}.dump());
    // A Recorder per case: one that already ended with Exited would satisfy the wait for the next
    // agent immediately.
    Recorder recorder;
    auto conn = start(script, recorder.handler());
    std::string outcome;
    try {
      outcome = conn->request("probe", json::object(), kDeadline).dump();
    } catch (const tr_core::Error& e) {
      outcome = e.chain();
    }
    EXPECT_EQ(outcome, c.outcome) << c.lines.back();
    conn->kill();
    recorder.until_exit();
  }
}

TEST_F(AcpConn, AgentMessagesReachTheHandlerAndAnswersCarryTheirIds) {
  // Covers the borderline messages: a method with a null id counts as a notification, a method
  // that is a number is dropped, and a carriage return at the end of a line does no harm.
  const std::vector<std::string> script = {
      R"({"on":"probe","noreply":true})",
      R"({"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{}}}})",
      R"({"send":{"jsonrpc":"2.0","method":"session/update","id":null}})",
      R"({"send":{"jsonrpc":"2.0","method":7,"id":4}})",
      R"({"request":"fs/read_text_file","id":7,"params":{"path":"a"}})",
      R"({"request":"x/other","id":"k-1"})",
      R"({"raw":"{\"jsonrpc\":\"2.0\",\"method\":\"tick\"}\r"})",
      R"({"reply":"done"})",
  };
  // Answers from inside the handler, through the connection it is given, because `conn` may not be
  // assigned yet when a message arrives.
  auto conn = start(script, recorder_.handler([](const std::shared_ptr<Conn>& c, const Incoming& in) {
    if (const auto* r = std::get_if<Request>(&in)) {
      if (r->method == "fs/read_text_file") {
        c->respond(r->id, {{"content", "x"}});
      } else {
        c->respond_error(r->id, -32601, r->method + " is not supported");
      }
    }
  }));
  EXPECT_EQ(conn->request("probe", json::object(), kDeadline), "done");
  conn->kill();
  const auto seen = recorder_.until_exit();

  // Each message becomes one string, so a single comparison checks kind, id, parameters and order
  // together.
  std::vector<std::string> described;
  for (const auto& in : seen) {
    if (const auto* n = std::get_if<Notification>(&in)) described.push_back("n " + n->method + " " + n->params.dump());
    if (const auto* r = std::get_if<Request>(&in))
      described.push_back("r " + r->id.dump() + " " + r->method + " " + r->params.dump());
    if (std::holds_alternative<Exited>(in)) described.push_back("exited");
  }
  // The message with the numeric method is absent. The "sessionId" in the two requests was added
  // by the fake agent; the script doesn't have it and no session was opened here.
  EXPECT_EQ(described, (std::vector<std::string>{
                           R"(n session/update {"sessionId":"s","update":{}})",
                           "n session/update null",
                           R"(r 7 fs/read_text_file {"path":"a","sessionId":"fake-1"})",
                           R"(r "k-1" x/other {"sessionId":"fake-1"})",
                           "n tick null",
                           "exited",
                       }));
  // The first line is the probe itself. The answers give the ids back in their own type, 7 as a
  // number and "k-1" as a string.
  const auto lines = received();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"id":7,"jsonrpc":"2.0","result":{"content":"x"}})");
  EXPECT_EQ(lines[2], R"({"error":{"code":-32601,"message":"x/other is not supported"},"id":"k-1","jsonrpc":"2.0"})");
}

TEST_F(AcpConn, WaitingRequestsFailBeforeTheEndIsReported) {
  // The agent leaves two "first" requests open and exits with 3 once "second" arrives, so three
  // requests are waiting at that moment, one for each way of sending: a future, a callback and a
  // blocking call.
  const std::vector<std::string> script = {
      R"({"on":"first","noreply":true})", R"({"on":"first","noreply":true})", R"({"on":"second","noreply":true})",
      R"({"stderr":"warming up"})",       R"({"stderr":"  going away  "})",   R"({"exit":3})",
  };
  // Declared before the handler that captures it by reference, and filled only after the
  // connection exists.
  std::future<Reply> first;
  // Guards `first` and `first_ready_at_exit`, which the handler uses from another thread.
  std::mutex mu;
  bool first_ready_at_exit = false;
  auto conn = start(script, recorder_.handler([&](const std::shared_ptr<Conn>&, const Incoming& in) {
    if (!std::holds_alternative<Exited>(in)) return;
    std::lock_guard lock(mu);
    // A wait of zero only asks for the state. Ready here means the reply was settled before Exited
    // was handed over.
    first_ready_at_exit = first.wait_for(0s) == std::future_status::ready;
  }));
  std::promise<Reply> later;
  {
    std::lock_guard lock(mu);
    first = conn->send_request("first", json::object());
  }
  conn->request_then("first", json::object(), [&](Reply r) { later.set_value(std::move(r)); });
  EXPECT_EQ(tr_test::error_of([&] { conn->request("second", json::object(), kDeadline); }), "second: the agent exited");

  const Exited exit = recorder_.exit();
  EXPECT_EQ(exit.code, 3);
  // The line feed and blanks at the end are trimmed; the blanks before "going" lie inside the text
  // and stay.
  EXPECT_EQ(exit.stderr_text, "warming up\n  going away");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(first_ready_at_exit);
    // get() may be called once on a future, so the reply is kept in a local for both checks.
    const Reply r = first.get();
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.error, "the agent exited");
  }
  auto callback = later.get_future();
  // Nothing here fixes the callback's order against Exited, so the test waits for it with the
  // usual limit.
  ASSERT_EQ(callback.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(callback.get().error, "the agent exited");

  // After the end a request fails at once and nothing waits for ever.
  EXPECT_TRUE(conn->ended());
  // A request made after the end fails without the method's name in front, unlike "second" above,
  // which was already waiting.
  EXPECT_EQ(tr_test::error_of([&] { conn->request("third", json::object(), kDeadline); }), "the agent exited");
  EXPECT_EQ(tr_test::error_of([&] { conn->request_then("third", json::object(), [](const Reply&) {}); }),
            "the agent exited");
  // Only the beginning is compared; the rest of the text after the colon is left open.
  EXPECT_TRUE(tr_test::error_of([&] {
                conn->notify("session/cancel", json::object());
              }).starts_with("the agent is not reading input: "));
  EXPECT_TRUE(
      tr_test::error_of([&] { conn->respond(1, json::object()); }).starts_with("the agent is not reading input: "));
}

TEST_F(AcpConn, TheErrorTailKeepsTheLastBytesOnWholeCharacters) {
  struct Case {
    const char* text;
    int repeat;
    std::string tail;
  };
  // 5000 two-byte characters and the line feed make 10001 bytes. Keeping the last 4096 drops 5905,
  // an odd number, so the cut splits a character. Its leftover byte goes as well, leaving 4095
  // bytes: 2047 characters and the line feed, which is trimmed.
  std::string accents;
  for (int i = 0; i < 2047; ++i) accents += "\xc3\xa9";
  const Case cases[] = {
      {"x", 10000, std::string(4095, 'x')},
      // 10001 bytes with the line feed: the cut falls inside a two-byte character.
      {"\xc3\xa9", 5000, accents},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    auto conn =
        start({R"({"on":"go","noreply":true})", json{{"stderr", c.text}, {"repeat", c.repeat}}.dump(), R"({"exit":0})"},
              recorder.handler());
    // The script waits for "go", and a notification is enough to set it off since no reply is
    // needed.
    conn->notify("go", nullptr);
    const Exited exit = recorder.exit();
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.stderr_text, c.tail);
  }
}

TEST_F(AcpConn, ALineThatIsNotUtf8StopsTheAgent) {
  // A proper reply to request 1 follows the bad line, yet the request must fail: nothing after
  // that line counts. The script ends in a hang, so the agent would not stop by itself and its end
  // has to come from Conn.
  auto conn = start({R"({"on":"probe","noreply":true})", R"({"raw_hex":"7b22ff220a"})",
                     R"({"raw":"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}"})", R"({"hang":true})"},
                    recorder_.handler());
  EXPECT_EQ(tr_test::error_of([&] { conn->request("probe", json::object(), kDeadline); }), "probe: the agent exited");
  // Killed, so no exit code.
  EXPECT_EQ(recorder_.exit().code, std::nullopt);
}

TEST_F(AcpConn, KillEndsTheAgentWithoutACode) {
  // The script holds back the answer to the handshake, so the short limit below is certain to be
  // reached.
  auto conn = start({R"({"on":"initialize","noreply":true})"}, recorder_.handler());
  // An agent that never answers the handshake runs into the caller's limit.
  EXPECT_EQ(tr_test::error_of([&] { conn->request("initialize", initialize_params(), 100ms); }),
            "initialize: no answer from the agent");
  // Running out of time fails the one request only; the agent goes on until it is killed.
  EXPECT_FALSE(conn->ended());
  conn->kill();
  EXPECT_EQ(recorder_.exit().code, std::nullopt);
  conn->kill();  // a second kill after the end does nothing
}

TEST_F(AcpConn, StartFailures) {
  // Both failures are thrown by spawn itself, so there is no connection to kill and no Exited to
  // wait for.
  EXPECT_EQ(tr_test::error_of([&] { Conn::spawn({}, dir_.path(), system_path(), recorder_.handler()); }),
            "the agent has no command");
  EXPECT_EQ(
      tr_test::error_of([&] { Conn::spawn({"no-such-agent-here"}, dir_.path(), "/nonexistent", recorder_.handler()); }),
      "running no-such-agent-here: No such file or directory");
}

TEST_F(AcpConn, TheAgentRunsInItsFolderWithThePathGivenAndNoClaudeVariables) {
  // The program is found on the PATH given, not the test's own.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::create_directories(dir_ / "work");
  // Prints its surroundings as one notification and ends. The "${NAME-}" form gives an empty text
  // for an unset variable, and the three Claude values are joined, so "claude" is empty only when
  // none of them has a value.
  tr_test::write_file(bin / "env-agent",
                      "#!/bin/sh\n"
                      "printf '{\"jsonrpc\":\"2.0\",\"method\":\"env\",\"params\":{\"path\":\"%s\",\"cwd\":\"%s\","
                      "\"claude\":\"%s%s%s\",\"other\":\"%s\"}}\\n' \"$PATH\" \"$(pwd)\" \"${CLAUDECODE-}\" "
                      "\"${CLAUDE_CODE_SESSION_ID-}\" \"${CLAUDE_EFFORT-}\" \"${TR_ACP_TEST_KEEP-}\"\n");
  // The file has to be executable before it can be started by name.
  ASSERT_EQ(::chmod((bin / "env-agent").c_str(), 0755), 0);
  // Set in the test's own environment, from which the agent's is derived. The fourth one shows
  // that other variables are still passed on, so an empty environment would not pass.
  tr_test::EnvGuard a("CLAUDECODE", "1");
  tr_test::EnvGuard b("CLAUDE_CODE_SESSION_ID", "abc");
  tr_test::EnvGuard c("CLAUDE_EFFORT", "high");
  tr_test::EnvGuard d("TR_ACP_TEST_KEEP", "kept");
  const std::string path = bin.string() + ":/usr/bin:/bin";
  auto conn = Conn::spawn({"env-agent"}, dir_ / "work", path, recorder_.handler());
  const auto seen = recorder_.until_exit();
  // The notification and Exited. The agent ends by itself, so no kill is needed and its code is 0.
  ASSERT_EQ(seen.size(), 2u);
  const auto* n = std::get_if<Notification>(&seen[0]);
  ASSERT_NE(n, nullptr);
  // The folder is compared in canonical form because the shell may report it with links resolved.
  EXPECT_EQ(n->params,
            json({{"path", path}, {"cwd", fs::canonical(dir_ / "work").string()}, {"claude", ""}, {"other", "kept"}}));
  EXPECT_EQ(std::get<Exited>(seen[1]).code, 0);
}

// Answers an agent's requests the way the session manager does, and keeps what it showed.
class Client {
 public:
  // `decision` is the answer given to every permission request of this client.
  explicit Client(fs::path folder, chat::Decision decision) : folder_(std::move(folder)), decision_(decision) {}

  // Updates are turned into items and kept in `shown_`; requests are answered on the spot. The
  // Recorder then stores the message as well, so waiting for Exited works as in the other tests.
  // The handler keeps a pointer to this Client, which must outlive it.
  Handler handler() {
    return recorder_.handler([this](const std::shared_ptr<Conn>& conn, const Incoming& in) {
      if (const auto* n = std::get_if<Notification>(&in)) {
        if (n->method != "session/update") return;
        std::lock_guard lock(mu_);
        // One update can yield several changes. Only items and agent text are kept; other kinds
        // are passed over.
        for (const Change& c : update_items(n->params)) {
          if (const auto* item = std::get_if<ItemChange>(&c)) shown_.push_back(chat::to_json(item->item).dump());
          if (const auto* t = std::get_if<AgentText>(&c)) shown_.push_back("agent: " + t->text);
        }
        return;
      }
      const auto* r = std::get_if<Request>(&in);
      if (r == nullptr) return;
      // A tr_core::Error from any branch becomes an error reply, so the agent gets an answer and
      // doesn't wait for one that never comes.
      try {
        if (r->method == "session/request_permission") {
          const chat::Permission item = permission_item(r->id, r->params, std::nullopt);
          {
            // The lock covers the list only and is released before the answer is written.
            std::lock_guard lock(mu_);
            shown_.push_back("permission " + item.tool_name + " " + item.input.dump());
          }
          // The outcome is picked from the options the agent offered: allowing selects "ok" and
          // denying "no" in the scripted turn below.
          conn->respond(r->id, permission_outcome(decision_, item.suggestions));
        } else if (r->method == "fs/read_text_file") {
          conn->respond(r->id, read_text_file(r->params, folder_));
        } else if (r->method == "fs/write_text_file") {
          write_text_file(r->params);
          conn->respond(r->id, json::object());
        } else {
          // -32601 is JSON-RPC's code for an unknown method, and -32603 below the one for an
          // internal error.
          conn->respond_error(r->id, -32601, r->method + " is not supported");
        }
      } catch (const tr_core::Error& e) {
        conn->respond_error(r->id, -32603, e.chain());
      }
    });
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  Recorder& recorder() { return recorder_; }

 private:
  // Handed to read_text_file along with the request; the scripted turn asks for plain "notes.txt"
  // in it.
  fs::path folder_;
  chat::Decision decision_;
  Recorder recorder_;
  // Guards `shown_` alone; the Recorder has a lock of its own.
  std::mutex mu_;
  std::vector<std::string> shown_;
};

TEST(AcpSdk, ATurnWithTheOfficialSdkAgent) {
  const fs::path node = "/usr/bin/node";
  const fs::path sdk = tr_test::source_dir() / "third_party/acp-sdk";
  // A machine without Node.js or the SDK skips the test and doesn't fail it.
  if (!fs::exists(node)) GTEST_SKIP() << "no Node.js at /usr/bin/node (scripts/bootstrap installs it)";
  if (!fs::exists(sdk / "node_modules/@agentclientprotocol/sdk/package.json"))
    GTEST_SKIP() << "no ACP SDK in " << sdk.string() << " (scripts/bootstrap installs it)";

  tr_test::TempDir dir;
  // Resolved first, so that the paths in the expected items match even when the temporary folder
  // is reached through a link.
  const fs::path folder = fs::canonical(dir.path());
  tr_test::write_file(folder / "notes.txt", "one\ntwo\nthree\n");
  Client client(folder, chat::Decision::allow);
  auto conn = Conn::spawn({node.string(), (kFakes / "sdk_agent.mjs").string(), sdk.string()}, folder, system_path(),
                          client.handler());
  EXPECT_EQ(conn->request("initialize", initialize_params(), kDeadline)["agentCapabilities"]["loadSession"], false);
  const json created = conn->request(
      "session/new",
      {{"cwd", folder.string()}, {"mcpServers", mcp_servers_json({{"memory", "/usr/bin/tr", {"mcp"}}}, "codex")}},
      kDeadline);
  ASSERT_EQ(created["sessionId"], "sdk-1");
  const json done = conn->request(
      "session/prompt", {{"sessionId", "sdk-1"}, {"prompt", json::array({{{"type", "text"}, {"text", "Summarise"}}})}},
      kDeadline);
  EXPECT_EQ(done, json({{"stopReason", "end_turn"}}));
  conn->notify("session/cancel", {{"sessionId", "sdk-1"}});
  // "two" is the second line of notes.txt, so the summary depends on what was read. The test
  // itself makes no "out" folder.
  EXPECT_EQ(tr_test::read_file(folder / "out/summary.txt"), "summary of two");

  const std::string notes = (folder / "notes.txt").string();
  // The tool's own input is joined by "_kind" and "_locations" from the update; the permission
  // item further down has "_kind" alone.
  const json read_input = {{"path", notes}, {"_kind", "read"}, {"_locations", json::array({{{"path", notes}}})}};
  EXPECT_EQ(
      client.shown(),
      (std::vector<std::string>{
          "agent: Reading the notes.",
          json{{"kind", "text"}, {"text", "Plan:\n- [~] read notes\n- [ ] write summary"}}.dump(),
          json{{"kind", "tool_use"}, {"id", "call-1"}, {"name", "Read notes.txt"}, {"input", read_input}}.dump(),
          R"(permission Read notes.txt {"_kind":"read"})",
          json{{"kind", "tool_result"}, {"tool_use_id", "call-1"}, {"content", "two"}, {"is_error", false}}.dump(),
          "agent:  Done.",
      }));
  conn->kill();
  client.recorder().until_exit();
}

TEST_F(AcpConn, AScriptedTurnWithAPermissionAnswerAndAnInterruptedTurn) {
  // The first prompt runs to its reply: text, a tool call, a permission request and a file read.
  // The second sends some text and then waits for the cancel. "config" replaces the default
  // session id, "fake-1", by "s-9".
  const std::vector<std::string> script = {
      R"({"config":{"sessionId":"s-9"}})",
      R"({"on":"session/prompt","noreply":true})",
      R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}})",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line written in two pieces
      R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run ls","kind":"execute",)"
      R"("status":"pending","rawInput":{"command":"ls"}}})",
      R"({"request":"session/request_permission","params":{"toolCall":{"toolCallId":"c1","title":"Run ls"},)"
      R"("options":[{"optionId":"ok","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"no","name":"Reject","kind":"reject_once"}]}})",
      R"({"request":"fs/read_text_file","params":{"path":"notes.txt","line":2}})",
      R"({"reply":{"stopReason":"end_turn"}})",
      R"({"on":"session/prompt","noreply":true})",
      R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Working"}}})",
      R"({"wait_cancel":true})",
  };
  // Both decisions run the same script and differ only in the option chosen in the answer.
  struct Case {
    chat::Decision decision;
    const char* answer;  // the line written back for the permission request
  };
  // Id 0 is the agent's own: its requests are numbered separately from Conn's, and the file read
  // that follows has id 1.
  const Case cases[] = {
      {chat::Decision::allow,
       R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})"},
      {chat::Decision::deny, R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"no","outcome":"selected"}}})"},
  };
  for (const auto& c : cases) {
    // Both cases use the same log path, so lines of the first could otherwise be counted in the
    // second.
    fs::remove(log());
    fs::create_directories(dir_ / "work");
    tr_test::write_file(dir_ / "work/notes.txt", "a\nb\n");
    Client client(dir_ / "work", c.decision);
    auto conn = start(script, client.handler());
    EXPECT_EQ(conn->request("initialize", initialize_params(), kDeadline)["agentCapabilities"]["loadSession"], false);
    EXPECT_EQ(conn->request("session/new", {{"cwd", "/w"}, {"mcpServers", json::array()}}, kDeadline),
              json({{"sessionId", "s-9"}}));
    const json prompt = {{"sessionId", "s-9"}, {"prompt", json::array({{{"type", "text"}, {"text", "go"}}})}};
    EXPECT_EQ(conn->request("session/prompt", prompt, kDeadline), json({{"stopReason", "end_turn"}}));

    std::promise<Reply> second;
    // Returns without waiting for the reply, which lets the cancel go out while the prompt is
    // still open.
    conn->request_then("session/prompt", prompt, [&](Reply r) { second.set_value(std::move(r)); });
    conn->notify("session/cancel", {{"sessionId", "s-9"}});
    auto reply = second.get_future();
    ASSERT_EQ(reply.wait_for(kDeadline), std::future_status::ready);
    // A cancelled turn ends with an ordinary result, not with an error.
    EXPECT_EQ(reply.get().result, json({{"stopReason", "cancelled"}}));

    // The permission's input is empty because the request's tool call has only an id and a title;
    // it is not filled in from the earlier tool call.
    EXPECT_EQ(client.shown(), (std::vector<std::string>{
                                  "agent: Hi",
                                  R"({"id":"c1","input":{"_kind":"execute","command":"ls"},"kind":"tool_use",)"
                                  R"("name":"Run ls"})",
                                  R"(permission Run ls {})",
                                  "agent: Working",
                              }));
    // Read while the agent is still running: the cancelled reply shows that it has received the
    // last line, the cancel.
    const auto lines = received();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2], R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":)"
                        R"({"prompt":[{"text":"go","type":"text"}],"sessionId":"s-9"}})");
    EXPECT_EQ(lines[3], c.answer);
    EXPECT_EQ(lines[4], R"({"id":1,"jsonrpc":"2.0","result":{"content":"b\n"}})");
    EXPECT_EQ(lines[5], R"({"id":4,"jsonrpc":"2.0","method":"session/prompt","params":)"
                        R"({"prompt":[{"text":"go","type":"text"}],"sessionId":"s-9"}})");
    EXPECT_EQ(lines[6], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-9"}})");
    conn->kill();
    client.recorder().until_exit();
  }
}

TEST(AcpSdk, TheFakeAgentSpeaksTheProtocol) {
  const fs::path node = "/usr/bin/node";
  const fs::path sdk = tr_test::source_dir() / "third_party/acp-sdk";
  if (!fs::exists(node)) GTEST_SKIP() << "no Node.js at /usr/bin/node (scripts/bootstrap installs it)";
  if (!fs::exists(sdk / "node_modules/@agentclientprotocol/sdk/package.json"))
    GTEST_SKIP() << "no ACP SDK in " << sdk.string() << " (scripts/bootstrap installs it)";
  tr_test::TempDir dir;
  // Runs the fake agent under a checker that uses the SDK, so the script-driven tests rest on a
  // fake that follows the protocol. Both the exit status and the exact output must match.
  const auto r = tr_test::run({node.string(), (kFakes / "check_fake_agent.mjs").string(), sdk.string(),
                               (kFakes / "fake_acp_agent.py").string(), dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok 14\n");
}

TEST_F(AcpConn, AHandlerThatThrowsLosesOnlyItsMessage) {
  auto conn = start({R"({"on":"probe","noreply":true})",
                     R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})",
                     R"({"reply":"still here"})"},
                    recorder_.handler([](const std::shared_ptr<Conn>&, const Incoming& in) {
                      // Thrown for notifications only; Exited still gets through to the Recorder,
                      // which the wait at the end needs.
                      if (std::holds_alternative<Notification>(in)) throw tr_core::Error("handler failed");
                    }));
  // The reply comes after the message whose handler threw, so it shows that the connection goes on
  // reading.
  EXPECT_EQ(conn->request("probe", json::object(), kDeadline), "still here");
  conn->kill();
  EXPECT_EQ(recorder_.exit().code, std::nullopt);
}

TEST_F(AcpConn, ErrorOutputThatIsNotUtf8IsKeptAsTextAndReadOn) {
  // "caf\xe9", then a line long enough to fill a pipe that nobody reads.
  auto conn = start({R"({"on":"go","noreply":true})", R"({"stderr_hex":"636166e90a"})",
                     R"({"stderr":"y","repeat":100000})", R"({"stderr":"last line"})", R"({"exit":2})"},
                    recorder_.handler());
  conn->notify("go", nullptr);
  // The agent gets to its exit only if its error output is read on past the bad byte; otherwise it
  // would block on the long line and the wait would time out.
  const Exited exit = recorder_.exit();
  EXPECT_EQ(exit.code, 2);
  EXPECT_TRUE(exit.stderr_text.ends_with("yyy\nlast line")) << exit.stderr_text.substr(exit.stderr_text.size() - 20);
  // The limit holds for the text after replacement, where one bad byte has grown to three.
  EXPECT_LE(exit.stderr_text.size(), 4096u);
  // A short tail keeps the replaced character.
  Recorder short_tail;
  auto other =
      start({R"({"on":"go","noreply":true})", R"({"stderr_hex":"636166e90a"})", R"({"exit":1})"}, short_tail.handler());
  other->notify("go", nullptr);
  // The bad byte is replaced by U+FFFD, which is the three bytes EF BF BD in UTF-8.
  EXPECT_EQ(short_tail.exit().stderr_text, "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace tr_session::acp
