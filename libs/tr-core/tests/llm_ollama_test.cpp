// The Ollama client against a fake Ollama server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/llm/ollama.hpp"

namespace {

using namespace std::chrono_literals;
using tr_core::json::Value;
using tr_core::llm::Purpose;
using tr_core::llm::Request;
using tr_core::llm::ollama::OllamaClient;
using Canned = tr_test::FakeModelService::Canned;
using tr_test::FakeModelService;

// Used for the client and in the scripted chat replies. The IsReady cases spell the name out
// again, so change them together.
constexpr const char* kModel = "qwen3:30b-a3b";

// The image and the empty system text are there on purpose: the expected body below shows that the
// image is left out and the empty system message is still sent.
Request plan_request() {
  Request r;
  r.purpose = Purpose::plan;
  r.system = "";
  r.prompt = "Plan it.";
  r.images = {"aW1n"};
  r.schema = Value{{"type", "object"}, {"required", Value::array({"tasks"})}};
  r.max_tokens = 16000;
  return r;
}

// With counts false the two keys are absent altogether, not null or 0.
std::string chat_reply(const std::string& content, bool counts = true) {
  Value body = {{"model", kModel}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
  if (counts) {
    body["prompt_eval_count"] = 31;
    body["eval_count"] = 7;
  }
  return tr_core::json::write(body);
}

// One timeout serves both the chat and the readiness check. The other options keep their defaults,
// on which the expected request body relies.
OllamaClient client(const std::string& host, std::chrono::milliseconds timeout = 5s) {
  tr_core::llm::ollama::Options o;
  o.timeout = timeout;
  o.ready_timeout = timeout;
  return OllamaClient(host, kModel, o);
}

// Returns a copy of the error so that the caller can check both its message and its causes. If the
// chat succeeds, the test is marked as failed and an empty error keeps it running.
tr_core::Error chat_error(const OllamaClient& c) {
  try {
    c.chat(plan_request());
  } catch (const tr_core::Error& e) {
    return e;
  }
  ADD_FAILURE() << "chat succeeded";
  return tr_core::Error("");
}

TEST(OllamaClient, SendsTheChatAndReadsTheReply) {
  FakeModelService fake;
  // The thinking part holds a stray "{", so looking for the first brace would start in the wrong
  // place; the whole part has to go.
  fake.reply_json("/api/chat", chat_reply("<think>\nhmm {\n</think>\n{\"tasks\": []}"));
  // The trailing slashes must be dropped from the host, or the request path would no longer be
  // plain /api/chat.
  auto c = client(fake.url() + "//");
  EXPECT_EQ(c.host(), fake.url());
  auto reply = c.chat(plan_request());
  EXPECT_EQ(reply.value, (Value{{"tasks", Value::array()}}));
  EXPECT_EQ(reply.model, kModel);
  EXPECT_EQ(reply.input_tokens, 31);
  EXPECT_EQ(reply.output_tokens, 7);

  auto seen = fake.seen();
  // Must be an ASSERT, since the lines below index into the list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/chat");
  Value body = tr_core::json::parse(seen[0].body);
  // num_predict carries the request's max_tokens, 16000. num_ctx is set neither by the request nor
  // by client(), so 16384 comes from the client's own side.
  Value expected = {
      {"model", kModel},
      {"messages",
       Value::array({Value{{"role", "system"}, {"content", ""}}, Value{{"role", "user"}, {"content", "Plan it."}}})},
      {"stream", false},
      {"think", false},
      {"format", plan_request().schema},
      {"options", {{"temperature", 0}, {"num_predict", 16000}, {"num_ctx", 16384}}},
  };
  EXPECT_EQ(body, expected);  // no images, temperature the integer 0
  // Checks the kind of number separately, so 0.0 would fail here whatever the comparison above
  // makes of it.
  EXPECT_TRUE(body["options"]["temperature"].is_number_integer());
}

TEST(OllamaClient, ReplyWithoutCounts) {
  FakeModelService fake;
  fake.reply_json("/api/chat", chat_reply("[1]", false));
  auto reply = client(fake.url()).chat(plan_request());
  EXPECT_EQ(reply.value, Value::array({1}));
  // Missing counts stay empty and are not reported as 0.
  EXPECT_FALSE(reply.input_tokens);
  EXPECT_FALSE(reply.output_tokens);
}

TEST(OllamaClient, Errors) {
  std::string long_body;
  // The quoted body is cut by characters, not bytes: 300 of these take 600 bytes, while a cut at
  // 300 bytes would leave only 150.
  for (int i = 0; i < 1000; ++i) long_body += "\xC3\xA9";  // 1,000 two-byte characters
  std::string first_300;
  for (int i = 0; i < 300; ++i) first_300 += "\xC3\xA9";

  struct Case {
    Canned reply;
    // A trailing space marks a message whose rest is left open, here the parser's own text; any
    // other must match exactly.
    std::string message;
    // Empty means that the causes are not checked.
    std::string cause_prefix;
  };
  const Case cases[] = {
      {{500, long_body, "text/plain"}, "Ollama returned 500 Internal Server Error: " + first_300, ""},
      {{404, R"({"error":"model 'x' not found"})"},
       R"(Ollama returned 404 Not Found: {"error":"model 'x' not found"})",
       ""},
      {{200, R"({"done":true})"}, "unexpected Ollama response", "missing field `message` at line 1 column "},
      {{200, "<html>"}, "unexpected Ollama response", "expected value at line 1 column 1"},
      {{200, chat_reply("Here you go: {\"a\":1}")}, "model output is not valid JSON: ", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    // A new server for each case keeps the request count at the end of the loop to this case
    // alone.
    FakeModelService fake;
    fake.reply("/api/chat", k.reply);
    auto e = chat_error(client(fake.url()));
    EXPECT_EQ(e.message().substr(0, k.message.size()), k.message);
    if (k.message.back() != ' ') {
      EXPECT_EQ(e.message(), k.message);
    }
    if (!k.cause_prefix.empty()) {
      ASSERT_EQ(e.causes().size(), 1u);
      EXPECT_EQ(e.causes()[0].substr(0, k.cause_prefix.size()), k.cause_prefix);
    }
    EXPECT_EQ(fake.count("/api/chat"), 1u);  // never retried
  }
}

TEST(OllamaClient, UnreachableServer) {
  const std::string host = "http://127.0.0.1:" + std::to_string(tr_test::closed_port());
  auto refused = chat_error(client(host));
  EXPECT_EQ(refused.message(), "cannot reach Ollama at " + host + " (is it running?)");
  EXPECT_EQ(refused.causes().size(), 1u);

  FakeModelService slow;
  // The reply takes 3 s and the client waits 300 ms, so the timeout comes well before the answer.
  slow.reply("/api/chat", Canned{200, chat_reply("{}"), "application/json", {}, 3s});
  auto timed_out = chat_error(client(slow.url(), 300ms));
  // The message is the same as for a refused connection; only the cause tells the two apart.
  EXPECT_EQ(timed_out.message(), "cannot reach Ollama at " + slow.url() + " (is it running?)");
  ASSERT_EQ(timed_out.causes().size(), 1u);
  EXPECT_NE(timed_out.causes()[0].find("timed out"), std::string::npos) << timed_out.causes()[0];
}

TEST(OllamaClient, IsReady) {
  struct Case {
    Canned reply;
    bool ready;
  };
  // The name must match exactly: a longer tag, the name without its tag and another letter case
  // all fail. A reply without a list, or one that is not JSON, means not ready and does not throw.
  const Case cases[] = {
      {{200, R"({"models":[{"name":"llama3:8b"},{"name":"qwen3:30b-a3b","size":1}]})"}, true},
      {{200, R"({"models":[{"name":"qwen3:30b-a3b-q4"},{"name":"qwen3"},{"name":"QWEN3:30B-A3B"}]})"}, false},
      {{200, R"({"models":[]})"}, false},
      {{200, R"({})"}, false},
      {{502, "<html><body>Bad gateway</body></html>", "text/html"}, false},
      // The status is not looked at: a readable list counts.
      {{500, R"({"models":[{"name":"qwen3:30b-a3b"}]})"}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reply.body);
    FakeModelService fake;
    fake.reply("/api/tags", k.reply);
    EXPECT_EQ(client(fake.url()).is_ready(), k.ready);
    EXPECT_EQ(fake.seen().at(0).method, "GET");
  }
  // An unreachable server also gives false here, where chat() throws.
  EXPECT_FALSE(client("http://127.0.0.1:" + std::to_string(tr_test::closed_port())).is_ready());
}

}  // namespace
