// The model router: backend order per mode and purpose, switching on the local
// model's logged record, and the call loop with its log rows, against fake
// Ollama and Claude services on 127.0.0.1 and a real store file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"
#include "tr_test.hpp"

namespace answer {

// A small answer type for the call loop.
struct Verdict {
  std::string verdict;
  std::vector<std::string> issues;
};

// Lives in the namespace of Verdict so that the JSON reader can find it by its argument type. Both
// fields are required: a missing or wrongly typed one throws, and the router takes that as a
// failed try.
void decode(const tr_core::json::Node& n, Verdict& out) {
  tr_core::json::Fields f(n, "Verdict", {"verdict", "issues"});
  out.verdict = f.required<std::string>("verdict");
  out.issues = f.required<std::vector<std::string>>("issues");
}

}  // namespace answer

namespace {

using namespace std::chrono_literals;
using answer::Verdict;
using tr_core::config::LlmMode;
using tr_core::json::Value;
using tr_core::llm::Backend;
using tr_core::llm::BackendKind;
using tr_core::llm::Purpose;
using tr_core::llm::Request;
using tr_core::llm::Router;
using Canned = tr_test::FakeModelService::Canned;
using tr_test::FakeModelService;

// The fake service echoes this key in one error reply, and the tests then look for it in messages
// and log rows.
constexpr const char* kRouterKey = "sk-router-test-key-42";
// The two paths also tell the backends apart: which one was requested shows which backend was
// asked.
constexpr const char* kChat = "/api/chat";
constexpr const char* kMessages = "/v1/messages";

// The order matters, as the expected results for an empty log are matched to these purposes by
// index.
const Purpose kAllPurposes[] = {Purpose::plan,      Purpose::reflect,   Purpose::classify,
                                Purpose::summarize, Purpose::test_plan, Purpose::visual_check};

// One row of the call log as stored. The optional columns may be NULL: the error on success, the
// token counts on failure.
struct Row {
  std::string purpose, backend, model;
  int ok = 0;
  std::optional<std::string> error;
  std::optional<std::int64_t> input_tokens, output_tokens;
  std::int64_t duration_ms = 0;
};

class RouterTest : public ::testing::Test {
 protected:
  // Each test gets a database file of its own, so the router's statistics start from an empty log.
  RouterTest() : store_(tr_core::store::Store::open(home_ / "tallowreach.db")) {}

  // Backends that talk to `fake` (or to a closed port when no server is given).
  static std::string base(const FakeModelService* fake) {
    // Picked once and shared by all backends without a server, so that tests which only ask for an
    // order need no service.
    static const int closed = tr_test::closed_port();
    return fake ? fake->url() : "http://127.0.0.1:" + std::to_string(closed);
  }
  Backend local(const FakeModelService* fake = nullptr) {
    tr_core::llm::ollama::Options o;
    o.timeout = 5s;
    return Backend(std::in_place_type<tr_core::llm::ollama::OllamaClient>, base(fake), "qwen3:30b-a3b", o);
  }
  Backend claude(const FakeModelService* fake = nullptr) {
    tr_core::llm::claude::Options o;
    o.base_url = base(fake);
    o.timeout = 5s;
    // Waiting between tries is replaced by nothing, so that a test with failing replies does not
    // slow down.
    o.sleep = [](std::chrono::milliseconds) {};
    return Backend(std::in_place_type<tr_core::llm::claude::ClaudeClient>, kRouterKey, "claude-sonnet-5-5",
                   "claude-haiku-5-5", o);
  }
  Router both(LlmMode mode, const FakeModelService* fake = nullptr) { return Router(local(fake), claude(fake), mode); }

  // Writes earlier calls straight into the log to give the router a history without asking a
  // model. With zero times nothing is written, which the case tables rely on.
  void log(Purpose purpose, BackendKind backend, bool ok, int times = 1) {
    for (int i = 0; i < times; ++i) {
      tr_core::store::LlmCall call;
      call.purpose = tr_core::llm::to_string(purpose);
      call.backend = tr_core::llm::to_string(backend);
      call.ok = ok;
      if (!ok) call.error = "earlier failure";
      store_.record_llm_call(call);
    }
  }

  // Reads the log by plain SQL in the order of insertion, so the index of a row is the position of
  // its try.
  std::vector<Row> rows() {
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(store_.handle(),
                       "SELECT purpose, backend, model, ok, error, input_tokens, output_tokens, duration_ms "
                       "FROM llm_calls ORDER BY id",
                       -1, &st, nullptr);
    // The column type is asked first, because NULL has to stay distinct from an empty text here
    // and from 0 in the next helper.
    auto text = [&](int i) -> std::optional<std::string> {
      if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    };
    auto integer = [&](int i) -> std::optional<std::int64_t> {
      if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
      return sqlite3_column_int64(st, i);
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Five columns are dereferenced without a test and so have to hold a value. A failed try
      // meets this by storing an empty model name and not NULL.
      out.push_back(Row{*text(0), *text(1), *text(2), static_cast<int>(*integer(3)), text(4), integer(5), integer(6),
                        *integer(7)});
    }
    sqlite3_finalize(st);
    return out;
  }

  // From here on, reading the statistics and writing a row both fail with "no such table". The
  // assertion needs a function returning void and, if it fails, leaves only this helper and not
  // the test.
  void drop_log() {
    ASSERT_EQ(sqlite3_exec(store_.handle(), "DROP TABLE llm_calls", nullptr, nullptr, nullptr), SQLITE_OK);
  }

  static Request request(Purpose purpose = Purpose::plan) {
    Request r;
    r.purpose = purpose;
    r.system = "system";
    r.prompt = "prompt";
    r.schema = Value{{"type", "object"}};
    r.max_tokens = 2000;
    return r;
  }

  // The reply as Ollama sends it: the model's answer is a string inside the JSON, to be parsed a
  // second time, with the token counts next to it.
  static std::string chat(const std::string& content) {
    return tr_core::json::write(
        Value{{"message", {{"content", content}}}, {"prompt_eval_count", 11}, {"eval_count", 3}});
  }
  // The reply as Claude's API sends it. Its model name is longer than the one the client was set
  // up with, so tests can see that the reported name is used.
  static std::string message(const std::string& text) {
    return tr_core::json::write(Value{{"model", "claude-sonnet-5-5-20270101"},
                                      {"content", Value::array({Value{{"type", "text"}, {"text", text}}})},
                                      {"stop_reason", "end_turn"},
                                      {"usage", {{"input_tokens", 120}, {"output_tokens", 40}}}});
  }

  // Returns the whole chain with its causes. Ending without an error is itself a test failure, and
  // an exception of another type is not caught here.
  static std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const tr_core::Error& e) {
      return e.chain();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  // Declared before the store, as members are built in this order and destroyed in reverse: the
  // folder must exist when the database is opened and must outlast it.
  tr_test::TempDir home_;
  tr_core::store::Store store_;
};

using Order = std::vector<BackendKind>;
constexpr BackendKind L = BackendKind::local;
constexpr BackendKind C = BackendKind::claude;

TEST_F(RouterTest, OrderOnAnEmptyLog) {
  // One entry for each purpose in the order of kAllPurposes; a new purpose needs an entry in both
  // lists. In hybrid mode reflect and classify start with Claude, while plan, summarize and
  // test_plan start with the local model.
  const Order hybrid[] = {{L, C}, {C, L}, {C, L}, {L, C}, {L, C}, {C}};
  for (std::size_t i = 0; i < std::size(kAllPurposes); ++i) {
    const Purpose p = kAllPurposes[i];
    SCOPED_TRACE(std::string(tr_core::llm::to_string(p)));
    EXPECT_EQ(both(LlmMode::hybrid).order(store_, p), hybrid[i]);
    EXPECT_EQ(both(LlmMode::claude).order(store_, p), Order{C});
    // Only Claude serves this purpose, so local mode has no backend to offer and throws instead of
    // returning an empty order.
    if (p == Purpose::visual_check) {
      EXPECT_EQ(error_of([&] { both(LlmMode::local).order(store_, p); }),
                "visual_check needs Claude, but llm.mode is \"local\"");
    } else {
      EXPECT_EQ(both(LlmMode::local).order(store_, p), Order{L});
    }
  }
}

// Claude moves to the front once there are at least 5 local tries and under 60% of the recent ones
// were good. When the number of rows for the purpose is a multiple of ten, the local model goes
// first all the same, so it can show that it has recovered.
TEST_F(RouterTest, OrderFollowsTheLocalRecord) {
  struct Case {
    const char* name;
    int local_ok, local_failed, claude_rows;
    Order expected;
  };
  // 2 good of 5 is 40%, so with 25 rows Claude leads, while 30 rows make it a tenth call and the
  // local model leads. 3 of 5 is 60% and not under it, so the order stays. The fifth case has 0%
  // and 11 rows, which is no multiple of ten.
  const Case cases[] = {
      {"four failed local tries: too few to judge", 0, 4, 0, {L, C}},
      {"2 of 5 recent local tries good, 25 rows in all", 2, 3, 20, {C, L}},
      {"the same with 30 rows in all: every tenth call goes local", 2, 3, 25, {L, C}},
      {"3 of 5 good is exactly 60%", 3, 2, 0, {L, C}},
      {"5 failures, 11 rows in all", 0, 5, 6, {C, L}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case states its full history, so the rows of the one before have to go.
    ASSERT_EQ(sqlite3_exec(store_.handle(), "DELETE FROM llm_calls", nullptr, nullptr, nullptr), SQLITE_OK);
    // Good tries first, so the newest rows are the failures.
    log(Purpose::plan, L, true, c.local_ok);
    log(Purpose::plan, L, false, c.local_failed);
    log(Purpose::plan, C, true, c.claude_rows);
    EXPECT_EQ(both(LlmMode::hybrid).order(store_, Purpose::plan), c.expected);
    // Other modes never look at the record.
    EXPECT_EQ(both(LlmMode::local).order(store_, Purpose::plan), Order{L});
    EXPECT_EQ(both(LlmMode::claude).order(store_, Purpose::plan), Order{C});
  }
}

// Counted over all 43 rows, 30 good ones would be about 70% and keep the local model in front; the
// newest 20 have 7 good, or 35%. The later success pushes an old one out of the window, so the
// count stays at 7. Neither 43 nor 44 rows is a multiple of ten, so that rule does not interfere.
TEST_F(RouterTest, OnlyTheNewest20LocalTriesCount) {
  log(Purpose::plan, L, true, 30);   // old successes
  log(Purpose::plan, L, false, 13);  // the last 20: 7 good, 13 failed
  EXPECT_EQ(both(LlmMode::hybrid).order(store_, Purpose::plan), (Order{C, L}));
  log(Purpose::plan, L, true, 1);  // the last 20: 7 good of 20 is still under 60%
  EXPECT_EQ(both(LlmMode::hybrid).order(store_, Purpose::plan), (Order{C, L}));
}

// The record is kept per purpose, and cached answers are no model tries. For test_plan this leaves
// 5 rows, all of them failures, so Claude leads; plan has no rows and keeps its usual order.
TEST_F(RouterTest, OtherPurposesAndTheCacheDoNotCount) {
  log(Purpose::test_plan, L, false, 5);
  log(Purpose::test_plan, BackendKind::cache, true, 5);  // would make 10 rows, an every-tenth call
  log(Purpose::summarize, L, true, 20);                  // would lift the success rate
  EXPECT_EQ(both(LlmMode::hybrid).order(store_, Purpose::test_plan), (Order{C, L}));
  EXPECT_EQ(both(LlmMode::hybrid).order(store_, Purpose::summarize), (Order{L, C}));
  EXPECT_EQ(both(LlmMode::hybrid).order(store_, Purpose::plan), (Order{L, C}));
}

// In hybrid mode the missing backend simply drops out of the order, even where the record of nine
// failures would have put it first.
TEST_F(RouterTest, MissingClaude) {
  Router hybrid(local(), std::nullopt, LlmMode::hybrid);
  log(Purpose::plan, L, false, 9);
  EXPECT_EQ(hybrid.order(store_, Purpose::plan), Order{L});
  EXPECT_EQ(hybrid.order(store_, Purpose::reflect), Order{L});
  EXPECT_EQ(error_of([&] { hybrid.order(store_, Purpose::visual_check); }),
            "no LLM backend available for visual_check: set ANTHROPIC_API_KEY or run `tr auth set-key`");

  // Claude mode does not fall back on the local model: with no Claude every purpose is refused,
  // although a local backend is there.
  Router claude_only(local(), std::nullopt, LlmMode::claude);
  for (Purpose p : kAllPurposes) {
    EXPECT_EQ(error_of([&] { claude_only.order(store_, p); }),
              fmt::format("no LLM backend available for {}: set ANTHROPIC_API_KEY or run `tr auth set-key`",
                          tr_core::llm::to_string(p)));
  }
}

TEST_F(RouterTest, StoreErrorWhileReadingTheRecord) {
  FakeModelService fake;
  Router hybrid(local(&fake), std::nullopt, LlmMode::hybrid);
  drop_log();
  // The statistics are read even with one backend; the error comes before any try.
  const std::string e = error_of([&] { hybrid.ask<Verdict>(store_, request(), [](const Verdict&) {}); });
  EXPECT_NE(e.find("no such table: llm_calls"), std::string::npos) << e;
  // No request reached the service, so the order is worked out in full before the first try.
  EXPECT_TRUE(fake.seen().empty());
  // Purposes and modes that do not read it still work out an order.
  EXPECT_EQ(hybrid.order(store_, Purpose::reflect), Order{L});
}

// Follows a call whose first backend gives unusable text and whose second answers, through the
// returned answer and the two log rows.
TEST_F(RouterTest, FirstFailsSecondAnswers) {
  FakeModelService fake;
  // The object is never closed, so no JSON can be taken from this text. The reply below is wrapped
  // in a code fence and is still accepted.
  fake.reply_json(kChat, chat("I think the answer is {\"verdict\": \"pass\""));
  fake.reply(
      kMessages,
      Canned{200, message("```json\n{\"verdict\": \"pass\", \"issues\": [\"x\"]}\n```"), "application/json", {}, 30ms});
  auto answer = both(LlmMode::hybrid, &fake).ask<Verdict>(store_, request(), [](const Verdict&) {});

  EXPECT_EQ(answer.value.verdict, "pass");
  EXPECT_EQ(answer.value.issues, std::vector<std::string>{"x"});
  EXPECT_EQ(answer.backend, C);
  // The name from the reply, not the one that was asked for.
  EXPECT_EQ(answer.model, "claude-sonnet-5-5-20270101");
  ASSERT_EQ(answer.failures.size(), 1u);
  EXPECT_EQ(answer.failures[0].first, L);
  // A search that may match only at position 0, which makes it a test for the prefix; the parser's
  // own words follow.
  EXPECT_EQ(answer.failures[0].second.rfind("model output is not valid JSON: ", 0), 0u);

  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].purpose, "plan");
  EXPECT_EQ(r[0].backend, "local");
  EXPECT_EQ(r[0].model, "");
  EXPECT_EQ(r[0].ok, 0);
  // The caller and the log get the same text for a failed try.
  EXPECT_EQ(r[0].error, answer.failures[0].second);
  EXPECT_FALSE(r[0].input_tokens);
  EXPECT_FALSE(r[0].output_tokens);
  EXPECT_EQ(r[1].backend, "claude");
  EXPECT_EQ(r[1].model, "claude-sonnet-5-5-20270101");
  EXPECT_EQ(r[1].ok, 1);
  EXPECT_FALSE(r[1].error);
  EXPECT_EQ(r[1].input_tokens, 120);
  EXPECT_EQ(r[1].output_tokens, 40);
  EXPECT_GE(r[1].duration_ms, 30);  // the request itself counts
}

// Two ways to fail after a good HTTP reply: the value 5 does not fit a string field, and "fail"
// decodes well but is refused by the caller's check.
TEST_F(RouterTest, ConversionAndCheckFailuresAreFailedTries) {
  FakeModelService fake;
  fake.reply_json(kChat, chat(R"({"verdict": 5, "issues": []})"));
  fake.reply_json(kMessages, message(R"({"verdict": "fail", "issues": []})"));
  // Throwing is how a check refuses an answer; returning accepts it.
  auto refuse_fail = [](const Verdict& v) {
    if (v.verdict == "fail") tr_core::fail("verdict {} is not allowed", v.verdict);
  };
  const std::string e = error_of([&] { both(LlmMode::local, &fake).ask<Verdict>(store_, request(), refuse_fail); });
  EXPECT_EQ(e,
            "all LLM backends failed for plan:\n  local: output did not match schema: invalid type: integer `5`, "
            "expected a string");

  const std::string e2 = error_of([&] { both(LlmMode::claude, &fake).ask<Verdict>(store_, request(), refuse_fail); });
  EXPECT_EQ(e2, "all LLM backends failed for plan:\n  claude: verdict fail is not allowed");

  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].error, "output did not match schema: invalid type: integer `5`, expected a string");
  EXPECT_EQ(r[1].error, "verdict fail is not allowed");
  // The reply did name a model and token counts, but a try refused by the check is logged without
  // them.
  EXPECT_EQ(r[1].model, "");
  EXPECT_FALSE(r[1].input_tokens);
}

TEST_F(RouterTest, AllBackendsFail) {
  FakeModelService fake;
  fake.reply(kChat, Canned{500, "boom", "text/plain"});
  // The service repeats the key in its error text, as the redaction has to work on words that come
  // from outside.
  fake.reply_json(kMessages, std::string(R"({"error":{"message":"invalid x-api-key )") + kRouterKey + "\"}}", 401);
  const std::string e =
      error_of([&] { both(LlmMode::hybrid, &fake).ask<Verdict>(store_, request(), [](const Verdict&) {}); });
  // Backends are listed in the order they were tried, one to a line.
  EXPECT_EQ(e,
            "all LLM backends failed for plan:\n"
            "  local: Ollama returned 500 Internal Server Error: boom\n"
            "  claude: Claude API returned 401 Unauthorized: invalid x-api-key [redacted]");
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].backend, "local");
  EXPECT_EQ(r[1].backend, "claude");
  for (const auto& row : r) {
    EXPECT_EQ(row.ok, 0);
    EXPECT_EQ(row.model, "");
    // The log is stored on disk, so the key must be gone there as well and not only from the
    // thrown error.
    EXPECT_EQ(row.error->find(kRouterKey), std::string::npos);
  }
}

TEST_F(RouterTest, ErrorsKeepTheirCauses) {
  const int port = tr_test::closed_port();
  tr_core::llm::ollama::Options o;
  Router router(Backend(std::in_place_type<tr_core::llm::ollama::OllamaClient>,
                        "http://127.0.0.1:" + std::to_string(port), "m", o),
                std::nullopt, LlmMode::local);
  const std::string e = error_of([&] { router.ask<Verdict>(store_, request(), [](const Verdict&) {}); });
  // Only the beginning is compared, as the words for a refused connection come from the transport.
  const std::string prefix = fmt::format("cannot reach Ollama at http://127.0.0.1:{} (is it running?): ", port);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0].error);
  EXPECT_EQ(r[0].error->rfind(prefix, 0), 0u) << *r[0].error;
  EXPECT_GT(r[0].error->size(), prefix.size());  // the transport's own text follows
  EXPECT_EQ(e, "all LLM backends failed for plan:\n  local: " + *r[0].error);
}

// A try that cannot be logged ends the call with the store's error, since the order of later calls
// depends on a complete log.
TEST_F(RouterTest, LoggingFailureStopsTheCall) {
  FakeModelService fake;
  fake.reply_json(kMessages, R"({"error":{"message":"bad"}})", 400);
  fake.reply_json(kChat, chat(R"({"verdict":"pass","issues":[]})"));
  drop_log();
  // reflect in hybrid mode reads no statistics: claude, then local.
  const std::string e = error_of(
      [&] { both(LlmMode::hybrid, &fake).ask<Verdict>(store_, request(Purpose::reflect), [](const Verdict&) {}); });
  EXPECT_NE(e.find("no such table: llm_calls"), std::string::npos) << e;
  EXPECT_EQ(fake.count(kMessages), 1u);
  EXPECT_EQ(fake.count(kChat), 0u);  // not tried after the log failed

  // The same holds for a good answer: it is not returned if its row cannot be written.
  FakeModelService good;
  good.reply_json(kMessages, message(R"({"verdict":"pass","issues":[]})"));
  const std::string e2 = error_of(
      [&] { both(LlmMode::claude, &good).ask<Verdict>(store_, request(Purpose::reflect), [](const Verdict&) {}); });
  EXPECT_NE(e2.find("no such table: llm_calls"), std::string::npos) << e2;
}

TEST_F(RouterTest, HybridSwitchesAwayFromAFailingLocalModelAndBack) {
  FakeModelService fake;
  fake.reply(kChat, Canned{500, "model crashed", "text/plain"});
  fake.reply_json(kMessages, message(R"({"verdict":"pass","issues":[]})"));
  Router router = both(LlmMode::hybrid, &fake);

  std::vector<BackendKind> first;
  for (int call = 0; call < 16; ++call) {
    // The number of requests so far is the index of the first one this call will make, whatever
    // follows it.
    const std::size_t before = fake.seen().size();
    auto a = router.ask<Verdict>(store_, request(), [](const Verdict&) {});
    // The local model fails each time, so Claude answers whether it is asked first or second.
    EXPECT_EQ(a.backend, C);
    first.push_back(fake.seen().at(before).path == kChat ? L : C);
  }
  // Calls 1-6 try the local model first: fewer than 5 local tries, then the 6th
  // call sees 10 earlier rows (every tenth). From call 7 (5+ failures, 12 rows)
  // Claude goes first, until the log holds 20 rows before call 15.
  const std::vector<BackendKind> expected = {L, L, L, L, L, L, C, C, C, C, C, C, C, C, L, C};
  EXPECT_EQ(first, expected);
  // Seven calls began with the local model and wrote two rows each, the other nine wrote one: 14 +
  // 9 = 23.
  EXPECT_EQ(rows().size(), 23u);
}

TEST_F(RouterTest, FromConfig) {
  FakeModelService fake;
  fake.reply_json(kMessages, message(R"({"verdict":"pass","issues":[]})"));
  tr_core::config::LlmConfig settings;
  settings.mode = LlmMode::claude;
  // The closing slash is there to be dropped; the client's host is compared without it below.
  settings.ollama_host = fake.url() + "/";
  settings.claude_model = "claude-opus-x";
  {
    // Blanks and the line break around the key, as a pasted value may have them, must not end up
    // in the request header.
    tr_test::EnvGuard key("ANTHROPIC_API_KEY", std::string("  ") + kRouterKey + "\n");
    tr_test::EnvGuard base("TR_ANTHROPIC_BASE_URL", fake.url());
    Router router = Router::from_config(settings, tr_core::Environment::from_process());
    ASSERT_TRUE(router.local());
    ASSERT_TRUE(router.claude());
    EXPECT_EQ(std::get<tr_core::llm::ollama::OllamaClient>(*router.local()).host(), fake.url());
    auto a = router.ask<Verdict>(store_, request(), [](const Verdict&) {});
    EXPECT_EQ(a.backend, C);
    EXPECT_EQ(fake.seen().at(0).header("x-api-key"), kRouterKey);
    // The configured model name reaches the request body.
    EXPECT_EQ(tr_core::json::parse(fake.seen().at(0).body)["model"], "claude-opus-x");
  }
  {
    // No key anywhere: the keychain is out of reach too.
    tr_test::EnvGuard key("ANTHROPIC_API_KEY", std::nullopt);
    // Points the session bus at a path that does not exist, so a key stored on the machine running
    // the test cannot be picked up.
    tr_test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    Router router = Router::from_config(settings, tr_core::Environment::from_process());
    EXPECT_TRUE(router.local());
    EXPECT_FALSE(router.claude());
    EXPECT_EQ(error_of([&] { router.ask<Verdict>(store_, request(), [](const Verdict&) {}); }),
              "no LLM backend available for plan: set ANTHROPIC_API_KEY or run `tr auth set-key`");
  }
  EXPECT_EQ(rows().size(), 1u);  // the refused call logged nothing
}

}  // namespace
