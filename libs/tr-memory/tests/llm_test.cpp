// The summary model clients: the two HTTP API forms against services of the tests' own
// on 127.0.0.1, the real Claude Code in print mode, and reading replies.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_model.hpp"
#include "llm/llm.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/version.hpp"
#include "tr_memory/config.hpp"
#include "tr_test.hpp"

namespace {

using tr_test::error_of;

namespace fs = std::filesystem;
namespace llm = tr_memory::llm;
using Json = nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using tr_memory::config::Config;

// Tests look for this key in request headers and for its first eight characters in error texts, so
// it has to stay longer than that and unlike any other text they use.
constexpr const char* kKey = "sk-test-4f2a9c81d0e7b3";

// ---- an HTTP model API on 127.0.0.1 ----

// A Messages API answer as the service writes it.
std::string messages_answer(const Json& content) {
  // Only the content varies. It is taken as JSON, so a caller can pass text blocks, a tool call
  // among them, or a block whose text is empty.
  return tr_core::json::write(Json{{"id", "msg_01"},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", "claude-haiku-5-5"},
                                   {"content", content},
                                   {"stop_reason", "end_turn"},
                                   {"stop_sequence", nullptr},
                                   {"usage", {{"input_tokens", 12}, {"output_tokens", 4}}}});
}

// A chat-completions answer as the service writes it.
std::string chat_answer(const Json& content) {
  // The content is JSON rather than a string so that a test can also pass null, which is expected
  // to count as no text, while an empty string counts as an answer.
  return tr_core::json::write(Json{{"id", "chatcmpl-1"},
                                   {"object", "chat.completion"},
                                   {"created", 1766000000},
                                   {"model", "gpt-test"},
                                   {"choices", Json::array({{{"index", 0},
                                                             {"message", {{"role", "assistant"}, {"content", content}}},
                                                             {"finish_reason", "stop"}}})},
                                   {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 4}, {"total_tokens", 16}}}});
}

// The failure tests expect this whole body, braces and all, behind the HTTP status in the error,
// because the client quotes it as raw text and does not pick out the message.
std::string anthropic_error(std::string_view type, std::string_view message) {
  return tr_core::json::write(Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

using Canned = tr_test::FakeModelService::Canned;
using Seen = tr_test::FakeModelService::Seen;

// The settings of the memory home, in the test process's environment as it is now.
Config settings(const fs::path& home, const tr_memory::config::Vars& vars) {
  // The variables are handed over directly, but the environment is taken at this call. Any
  // EnvGuard that should affect the configuration must therefore be set up before settings() is
  // called.
  Config c = Config::from_vars(home, home / ".env", vars);
  c.app = tr_test::in_process_environment(c.app);
  return c;
}

TEST(SummaryApi, EachProviderSpeaksItsFormToTheBaseUrl) {
  struct Case {
    std::string provider;
    std::string base_path;  // of LLM_BASE_URL after the host, trailing slashes included
    std::string reply;
    std::string path;
    std::string text;
  };
  // The expected text joins the two text blocks with nothing between them and skips the tool call:
  // "Use " and "pnpm." give "Use pnpm.".
  const Json blocks = Json::array({{{"type", "text"}, {"text", "Use "}},
                                   {{"type", "tool_use"}, {"id", "t1"}, {"name", "x"}, {"input", Json::object()}},
                                   {{"type", "text"}, {"text", "pnpm."}}});
  // The provider's name is matched without regard to case, and a name the client does not know,
  // such as Local-Server, gets the chat-completions form. Trailing slashes are dropped before the
  // form's own path is added: "/v1///" becomes "/v1/chat/completions", and "//" leaves just
  // "/v1/messages". The last row also shows that an empty chat string is returned as it is, with
  // no second try.
  const std::vector<Case> cases = {
      {"ANTHROPIC", "//", messages_answer(blocks), "/v1/messages", "Use pnpm."},
      {"anthropic", "/proxy/", messages_answer(blocks), "/proxy/v1/messages", "Use pnpm."},
      {"gemini", "/v1beta/openai/", chat_answer("Use pnpm."), "/v1beta/openai/chat/completions", "Use pnpm."},
      {"groq", "/openai/v1", chat_answer("Use pnpm."), "/openai/v1/chat/completions", "Use pnpm."},
      {"Local-Server", "/v1///", chat_answer(""), "/v1/chat/completions", ""},
  };
  tr_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + c.base_path);
    // A new service for each case keeps seen() down to the requests of that case.
    tr_test::FakeModelService api;
    api.script({{200, c.reply}});
    // Docker's alias for the host machine reaches the service on 127.0.0.1.
    const Config s = settings(
        dir.path(), {{"LLM_PROVIDER", c.provider},
                     {"LLM_MODEL", "model-x"},
                     {"LLM_API_KEY", kKey},
                     {"LLM_BASE_URL", "http://host.docker.internal:" + std::to_string(api.port()) + c.base_path}});
    EXPECT_EQ(llm::complete(s, "You keep learnings.", "The turn's text"), c.text);
    const auto seen = api.seen();
    // This has to be an ASSERT, since seen[0] below would read past the end if no request had
    // come. It also shows that a good answer is not asked for twice.
    ASSERT_EQ(seen.size(), 1u);
    const Seen& r = seen[0];
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("user-agent"), std::string("tallowreach-memory/") + tr_core::kVersion);
    // The path decides which headers and body to expect. Each form must carry the key in its own
    // header and leave the other form's header out.
    if (c.path.ends_with("/v1/messages")) {
      EXPECT_EQ(r.header("x-api-key"), kKey);
      EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(r.has_header("authorization"));
      // The whole body is compared, so an added or missing field fails the test. This form has the
      // system prompt as a top-level field and carries a token limit.
      EXPECT_EQ(r.json(), (Json{{"model", "model-x"},
                                {"max_tokens", 2000},
                                {"system", "You keep learnings."},
                                {"messages", Json::array({{{"role", "user"}, {"content", "The turn's text"}}})}}));
    } else {
      EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
      EXPECT_FALSE(r.has_header("x-api-key"));
      // Here the system prompt travels as the first message, ahead of the user's, and no token
      // limit is sent.
      EXPECT_EQ(r.json(), (Json{{"model", "model-x"},
                                {"messages", Json::array({{{"role", "system"}, {"content", "You keep learnings."}},
                                                          {{"role", "user"}, {"content", "The turn's text"}}})}}));
    }
  }
}

TEST(SummaryApi, DefaultBaseUrlsAndHostAlias) {
  struct Case {
    tr_memory::config::Vars vars;
    std::string base;
  };
  // With no provider set, the Anthropic address is used. An unknown name such as mistral falls
  // back to the OpenAI one. The last row has the alias twice, as host and inside the path, to show
  // that each occurrence is replaced and the port kept.
  const std::vector<Case> cases = {
      {{}, "https://api.anthropic.com"},
      {{{"LLM_PROVIDER", "Gemini"}}, "https://generativelanguage.googleapis.com/v1beta/openai"},
      {{{"LLM_PROVIDER", "groq"}}, "https://api.groq.com/openai/v1"},
      {{{"LLM_PROVIDER", "openai"}}, "https://api.openai.com/v1"},
      {{{"LLM_PROVIDER", "mistral"}}, "https://api.openai.com/v1"},
      {{{"LLM_BASE_URL", "http://host.docker.internal:11434/host.docker.internal/v1//"}},
       "http://127.0.0.1:11434/127.0.0.1/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::base_url(settings("h", c.vars)), c.base);
}

TEST(SummaryApi, FailuresAreTriedAgainOnlyWhenWorthIt) {
  // Error bodies are quoted up to 300 characters, so 400 is long enough to show the cut.
  const std::string long_body(400, 'e');
  // The limit counts characters, not bytes. These 400 characters take 800 bytes, and the excerpt
  // keeps 300 of them, or 600 bytes. A cut at 300 bytes would leave just 150 characters.
  std::string wide_body;
  for (int i = 0; i < 400; ++i) wide_body += "\xc3\xa9";  // é, two bytes each
  std::string wide_300;
  for (int i = 0; i < 300; ++i) wide_300 += "\xc3\xa9";
  const std::string rate = anthropic_error("rate_limit_error", "slow down");
  const std::string overloaded = anthropic_error("api_error", "Internal server error");
  struct Case {
    std::string name;
    std::string provider;
    std::vector<Canned> replies;
    // How many requests the service must have received, which tells an error reported at once from
    // one reported after a second try.
    std::size_t requests;
    std::string outcome;  // the text, or the error's chain
  };
  // 401 and 403 end the call after one request, and their error has no "failed twice" prefix. 408,
  // 429, 500, 503 and a 200 without usable text lead to one more request. If that fails too, the
  // second error comes first and the first follows in parentheses, as in the 503 then 400 row,
  // where the 400 leads.
  const std::vector<Case> cases = {
      {"401 at once", "anthropic", {{401, wide_body}}, 1, "LLM: HTTP 401 Unauthorized: " + wide_300},
      {"403 at once", "openai", {{403, long_body}}, 1, "LLM: HTTP 403 Forbidden: " + std::string(300, 'e')},
      {"429 then an answer",
       "anthropic",
       {{429, rate}, {200, messages_answer(Json::array({{{"type", "text"}, {"text", "ok"}}}))}},
       2,
       "ok"},
      {"408 then an answer", "openai", {{408, "{}"}, {200, chat_answer("fine")}}, 2, "fine"},
      {"500 twice",
       "anthropic",
       {{500, overloaded}},
       2,
       "summary llm failed twice: LLM: HTTP 500 Internal Server Error: " + overloaded +
           " (first: LLM: HTTP 500 Internal Server Error: " + overloaded + ")"},
      {"a 503 then a 400",
       "openai",
       {{503, "busy"}, {400, "bad"}},
       2,
       "summary llm failed twice: LLM: HTTP 400 Bad Request: bad (first: LLM: HTTP 503 Service Unavailable: busy)"},
      {"empty text blocks",
       "anthropic",
       {{200, messages_answer(Json::array({{{"type", "text"}, {"text", ""}}}))}},
       2,
       "summary llm failed twice: LLM returned no text (first: LLM returned no text)"},
      {"content not a list",
       "anthropic",
       {{200, R"({"content":"hi"})"}},
       2,
       "summary llm failed twice: LLM returned no text (first: LLM returned no text)"},
      {"null chat content",
       "openai",
       {{200, chat_answer(nullptr)}},
       2,
       "summary llm failed twice: LLM returned no text (first: LLM returned no text)"},
      {"no choices",
       "openai",
       {{200, R"({"choices":[]})"}},
       2,
       "summary llm failed twice: LLM returned no text (first: LLM returned no text)"},
  };
  tr_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::FakeModelService api;
    // Rows that list one reply but expect two requests rely on the service giving its last
    // scripted reply again.
    api.script(c.replies);
    const Config s =
        settings(dir.path(), {{"LLM_PROVIDER", c.provider}, {"LLM_API_KEY", kKey}, {"LLM_BASE_URL", api.url()}});
    std::string outcome;
    // Text and error go into the same string, so a call that answers where it should fail, or the
    // other way round, shows up as a plain mismatch.
    try {
      outcome = llm::complete(s, "system", "prompt");
    } catch (const tr_core::Error& e) {
      outcome = e.chain();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(api.seen().size(), c.requests);
  }
}

TEST(SummaryApi, UnreadableAnswerUnreachableServiceAndTimeOut) {
  tr_test::TempDir dir;
  {
    tr_test::FakeModelService api;
    // The status is 200 but the body is not JSON. That must be reported as a reading error,
    // distinct from "LLM returned no text", and is still worth a second try.
    api.script({{200, "<html>gateway</html>"}});
    const Config s = settings(dir.path(), {{"LLM_API_KEY", kKey}, {"LLM_BASE_URL", api.url()}});
    const std::string e = error_of([&] { llm::complete(s, "s", "p"); });
    EXPECT_THAT(e, testing::StartsWith("summary llm failed twice: "));
    EXPECT_THAT(e, HasSubstr("(first: "));
    EXPECT_THAT(e, Not(HasSubstr("LLM returned no text")));
    EXPECT_EQ(api.seen().size(), 2u);
  }
  {
    // Nothing listens on this port, so the connection itself fails and there is no HTTP status to
    // report.
    const Config s = settings(
        dir.path(),
        {{"LLM_API_KEY", kKey}, {"LLM_BASE_URL", "http://127.0.0.1:" + std::to_string(tr_test::closed_port())}});
    const std::string e = error_of([&] { llm::complete(s, "s", "p"); });
    // The regular expression has to match the whole error. The reason after "unreachable" is left
    // open because its wording comes from below the client.
    EXPECT_THAT(
        e, testing::MatchesRegex("summary llm failed twice: LLM unreachable: .+ \\(first: LLM unreachable: .+\\)"));
  }
  {
    // The answer comes after the model time-out, on both tries.
    tr_test::FakeModelService api;
    // The reply is held back for 8 seconds against a time-out of 1 second, a margin wide enough
    // that a slow machine does not let the answer in.
    api.script({{200,
                 messages_answer(Json::array({{{"type", "text"}, {"text", "late"}}})),
                 "application/json",
                 {},
                 std::chrono::milliseconds(8000)}});
    const Config s =
        settings(dir.path(), {{"LLM_API_KEY", kKey}, {"LLM_BASE_URL", api.url()}, {"TR_MEMORY_LLM_TIMEOUT_SECS", "1"}});
    const std::string e = error_of([&] { llm::complete(s, "s", "p"); });
    EXPECT_THAT(
        e, testing::MatchesRegex("summary llm failed twice: LLM unreachable: .+ \\(first: LLM unreachable: .+\\)"));
    // Both requests did arrive, which tells this failure from the refused connection above
    // although the error has the same form.
    EXPECT_EQ(api.seen().size(), 2u);
  }
}

TEST(SummaryApi, KeyNeverShowsInErrors) {
  const std::string key(kKey);
  struct Case {
    std::string name;
    Canned reply;
    std::string shown;
  };
  // The second row needs the key replaced before the excerpt is cut. 290 dots leave ten places, so
  // cutting first would leave ten characters of the key, too few to be recognised as the key but
  // still part of it. Replaced first, 290 dots and the ten characters of "[redacted]" make exactly
  // 300. In the third row the key stands unquoted in the JSON, and the parser's own error text may
  // quote what it read.
  const std::vector<Case> cases = {
      {"echoed in an error",
       {401, anthropic_error("authentication_error", "invalid x-api-key " + key)},
       "invalid x-api-key [redacted]"},
      // Cut at 300 characters, the key would show its first half.
      {"across the excerpt's end", {403, std::string(290, '.') + key}, std::string(290, '.') + "[redacted]"},
      {"quoted by the JSON reader", {200, "{\"content\": " + key + "}"}, "summary llm failed twice: "},
  };
  tr_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::FakeModelService api;
    api.script({c.reply});
    const Config s = settings(dir.path(), {{"LLM_API_KEY", key}, {"LLM_BASE_URL", api.url()}});
    const std::string e = error_of([&] { llm::summarise(s, "s", "p"); });
    EXPECT_THAT(e, HasSubstr(c.shown));
    // Looking for the first eight characters also catches a key that was cut short, which a search
    // for the whole key would miss.
    EXPECT_THAT(e, Not(HasSubstr(key.substr(0, 8))));
  }
}

TEST(SummaryApi, KeySelectsTheApiOverTheProgram) {
  tr_test::TempDir dir;
  // A named program that does not exist rules out the other places too, so a Claude Code installed
  // on the test machine cannot change the result. The guard must come before settings(), which
  // takes in the environment.
  tr_test::EnvGuard no_program("TR_CLAUDE_BIN", (dir / "missing-claude").string());
  const Config without = settings(dir.path(), {});
  // With neither a key nor a program there is nothing to ask.
  EXPECT_FALSE(llm::available(without));
  EXPECT_EQ(error_of([&] {
              llm::claude_cli(tr_core::UserFolders{}, tr_core::Environment::from_process(), "haiku", "s", "p",
                              std::chrono::seconds(5));
            }),
            "Claude Code is not installed");

  tr_test::FakeModelService api;
  api.script({{200, messages_answer(Json::array({{{"type", "text"}, {"text", "from the API"}}}))}});
  // The program is still missing here, so the key alone must make the model available and carry
  // the request.
  const Config with = settings(dir.path(), {{"LLM_API_KEY", kKey}, {"LLM_BASE_URL", api.url()}});
  EXPECT_TRUE(llm::available(with));
  EXPECT_EQ(llm::summarise(with, "s", "p"), "from the API");
  // Only the program's runs are counted in the usage log.
  EXPECT_FALSE(fs::exists(dir / "usage.jsonl"));
}

// ---- reading replies and settings ----

TEST(ExtractJson, FirstObjectAfterTheReasoning) {
  struct Case {
    std::string text;
    std::string outcome;  // the object's compact JSON, or the error's chain
  };
  // A think block is dropped with any object inside it. After that the first object counts, up to
  // its matching brace, so nested braces are kept and a stray closing brace or a later object is
  // ignored. If that first object is malformed, the call fails and does not move on to the next
  // one: "{"a": tru}" is an error even though a good object follows.
  const std::vector<Case> cases = {
      {R"(<think>maybe {"a": 0}</think> Here it is: {"a": {"b": [1, 2]}} and that's all {"c": 3})",
       R"({"a":{"b":[1,2]}})"},
      {R"({"x": "y"}})", R"({"x":"y"})"},
      {"<think>{\"only\": 1}</think> none here", "no JSON object in reply"},
      {"plain words", "no JSON object in reply"},
      {R"(first {"a": tru} then {"a": true})", "bad JSON in reply: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string outcome;
    try {
      // Writing the object back out removes differences in spacing: {"b": [1, 2]} is compared as
      // {"b":[1,2]}.
      outcome = tr_core::json::write(llm::extract_json(c.text));
    } catch (const tr_core::Error& e) {
      outcome = e.chain();
    }
    // An expected outcome that ends in a colon and a space is only the start of the error, as the
    // rest is the JSON parser's wording.
    if (c.outcome.ends_with(": "))
      EXPECT_THAT(outcome, testing::StartsWith(c.outcome));
    else
      EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(SummaryModel, BlankOrInvalidGivesHaiku) {
  // No value stands for an unset variable, and "\xff\xfe" is not valid UTF-8. A value that is not
  // blank is passed on untouched, so " sonnet " keeps its spaces.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "haiku"}, {" \t ", "haiku"}, {"\xff\xfe", "haiku"}, {" sonnet ", " sonnet "}, {"opus", "opus"}};
  for (const auto& [value, model] : cases) {
    tr_test::EnvGuard env("TR_SUMMARY_MODEL", value);
    EXPECT_EQ(llm::summary_model(tr_core::Environment::from_process()), model);
  }
}

// The owner's execute permission matters: without it, starting the file fails with "Permission
// denied", as the last test shows.
void make_program(const fs::path& path, std::string_view script = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(path.parent_path());
  tr_test::write_file(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(ClaudeBin, LooksInOrderAndNeverPastTheNamedProgram) {
  tr_test::TempDir dir;
  const fs::path on_path = dir / "path" / "claude";
  const fs::path user_local = dir / "home" / ".local" / "bin" / "claude";
  const fs::path user_claude = dir / "home" / ".claude" / "local" / "claude";
  const fs::path named = dir / "named-claude";
  make_program(on_path);
  make_program(user_local);
  make_program(user_claude);
  make_program(named);
  struct Case {
    std::optional<std::string> bin;
    std::optional<std::string> path;
    std::optional<fs::path> found;
  };
  // All four programs exist at this point, so each row shows which one wins. A path in
  // TR_CLAUDE_BIN is final: if the file is missing, nothing is found, even with the others in
  // place. Without it the search goes through PATH and then the user's .local/bin, also when PATH
  // is not set at all.
  const std::vector<Case> cases = {
      {named.string(), (dir / "path").string(), named},
      {(dir / "missing").string(), (dir / "path").string(), std::nullopt},
      {std::nullopt, (dir / "path").string(), on_path},
      {std::nullopt, (dir / "empty").string(), user_local},
      {std::nullopt, std::nullopt, user_local},
  };
  tr_core::UserFolders user;
  // The home folder is passed in here, so these lookups do not depend on HOME.
  user.home = dir / "home";
  for (const auto& c : cases) {
    tr_test::EnvGuard bin("TR_CLAUDE_BIN", c.bin);
    tr_test::EnvGuard path("PATH", c.path);
    EXPECT_EQ(llm::claude_bin(user, tr_core::Environment::from_process()), c.found);
  }
  // The last place is reached only once the earlier ones have nothing to offer, so the .local/bin
  // program has to go first.
  fs::remove(user_local);
  tr_test::EnvGuard bin("TR_CLAUDE_BIN", std::nullopt);
  tr_test::EnvGuard path("PATH", (dir / "empty").string());
  EXPECT_EQ(llm::claude_bin(user, tr_core::Environment::from_process()), user_claude);
}

// ---- the claude program ----

// The environment that points the real Claude Code at a model service, inside the test's folder.
struct ClaudeEnv {
  // HOME and TMPDIR lie in the test's folder and CLAUDE_CONFIG_DIR is unset, so the program's
  // settings and sessions end up below "user" and not in the real user's folder. The object must
  // stay alive for as long as the program runs.
  ClaudeEnv(const fs::path& program, const fs::path& dir, const std::string& base_url)
      : bin("TR_CLAUDE_BIN", program.string()),
        home("HOME", (dir / "user").string()),
        config_dir("CLAUDE_CONFIG_DIR", std::nullopt),
        tmp("TMPDIR", (dir / "tmp").string()),
        url("ANTHROPIC_BASE_URL", base_url),
        key("ANTHROPIC_API_KEY", kKey),
        traffic("DISABLE_TELEMETRY", "1"),
        errors("DISABLE_ERROR_REPORTING", "1"),
        model("TR_SUMMARY_MODEL", std::nullopt) {
    // The variables only name these folders, so they are created here, before a test starts the
    // program.
    fs::create_directories(dir / "user");
    fs::create_directories(dir / "tmp");
  }
  tr_test::EnvGuard bin, home, config_dir, tmp, url, key, traffic, errors, model;
};

// The text of the messages' user turns and the system prompt of one request.
std::string request_text(const Json& body) {
  // Each part is written out as JSON, so the search works whether a prompt was sent as a plain
  // string or as a list of blocks. A missing field adds "null" or nothing.
  std::string out = tr_core::json::write(body.value("system", Json()));
  for (const auto& m : body.value("messages", Json::array())) out += tr_core::json::write(m.value("content", Json()));
  return out;
}

TEST(ClaudeCli, RealProgramAnswersAndItsUsageIsLogged) {
  const auto program = tr_test::claude_code_program();
  if (!program) GTEST_SKIP() << "Claude Code is not installed in the agents' cache folder";
  tr_test::TempDir dir;
  // The handler runs while the test thread waits in summarise(), hence on another thread, so the
  // flag needs a lock.
  std::mutex mu;
  bool saw_prompts = false;
  tr_test::FakeModelService service([&](const Json& body) {
    const std::string text = request_text(body);
    // Both texts must be in the same request. The flag is only ever set, so another request
    // without them cannot clear it.
    if (text.find("You turn transcripts into learnings.") != std::string::npos &&
        text.find("The turn ran npm test twice.") != std::string::npos) {
      std::lock_guard lock(mu);
      saw_prompts = true;
    }
    // The spaces and the line break around the text are there to show that summarise() trims the
    // reply.
    return tr_test::FakeModelService::Reply{
        Json::array({{{"type", "text"}, {"text", "  Learned: run npm ci first.\n"}}})};
  });
  ClaudeEnv env(*program, dir.path(), service.base_url());
  // Claude Code's own session variables never reach the child: with them it would
  // act as a nested session and look for a cloud provider.
  tr_test::EnvGuard nested("CLAUDECODE", "1");
  tr_test::EnvGuard bedrock("CLAUDE_CODE_USE_BEDROCK", "1");
  // This takes the place of the unset value from ClaudeEnv, and the usage log below must name this
  // model.
  tr_test::EnvGuard model("TR_SUMMARY_MODEL", "sonnet");

  // No LLM_API_KEY is given, so summarise() has to go through the program. The key in
  // ANTHROPIC_API_KEY is meant for the program itself.
  const Config s = settings(dir / "memory", {});
  EXPECT_TRUE(llm::available(s));
  EXPECT_EQ(llm::summarise(s, "You turn transcripts into learnings.", "The turn ran npm test twice."),
            "Learned: run npm ci first.");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(saw_prompts);
  }
  const std::string log = tr_test::read_file(dir / "memory" / "usage.jsonl");
  // One run writes one line, ended by a line break. The check is an ASSERT because parsing the log
  // as a single JSON value below depends on it.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  const Json line = tr_core::json::parse(log);
  EXPECT_EQ(line["mode"], "sonnet");
  EXPECT_THAT(line["at"].get<std::string>(), testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  EXPECT_TRUE(line["usage"].contains("input_tokens")) << log;

  // No session of its own was kept in the user's Claude folder.
  EXPECT_FALSE(fs::exists(dir / "user" / ".claude" / "projects"));
}

// Children of this process that have not been reaped.
int live_children() {
  // Linux lists each process as a folder in /proc. A child that has ended but was not waited for
  // keeps its entry there, so it is still counted.
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes have no readable stat file, and a process can end during the
    // scan. Both are passed over.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so fields are counted from the last one. From "12 (a b) S 7 ..." the text after it gives
    // state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    n += ppid == ::getpid();
  }
  return n;
}

TEST(ClaudeCli, RealProgramFailingAndTimingOut) {
  const auto program = tr_test::claude_code_program();
  if (!program) GTEST_SKIP() << "Claude Code is not installed in the agents' cache folder";
  tr_test::TempDir dir;
  {
    // Claude Code tries a 401 again for a while; a 400 ends the run at once.
    tr_test::FakeModelService api;
    api.script({{400, anthropic_error("invalid_request_error", "model: unknown")}});
    ClaudeEnv env(*program, dir.path(), api.url());
    const std::string e = error_of([] {
      llm::claude_cli(tr_core::UserFolders{}, tr_core::Environment::from_process(), "haiku", "s", "p",
                      std::chrono::seconds(120));
    });
    // The space at the end matters: what follows is the program's own error output, whose wording
    // is left open.
    EXPECT_THAT(e, testing::StartsWith("claude failed: exit status: 1 "));
  }
  {
    tr_test::FakeModelService api;
    // The service would take two minutes to answer, far beyond the 3 seconds allowed below, so
    // only the time limit can end the run.
    api.script({{200,
                 messages_answer(Json::array({{{"type", "text"}, {"text", "late"}}})),
                 "application/json",
                 {},
                 std::chrono::milliseconds(120000)}});
    ClaudeEnv env(*program, dir.path(), api.url());
    EXPECT_EQ(error_of([] {
                llm::claude_cli(tr_core::UserFolders{}, tr_core::Environment::from_process(), "haiku", "s", "p",
                                std::chrono::seconds(3));
              }),
              "claude did not answer within 3s");
    // The program was stopped and reaped.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The child may be gone only shortly after the error is reported, so the test looks again
    // every 50 ms for up to 30 seconds. The check after the loop fails if a child is left at the
    // deadline.
    while (live_children() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(live_children(), 0);
  }
}

// Replies the real program never gives.
TEST(ClaudeCli, RepliesOfOtherPrograms) {
  tr_test::TempDir dir;
  const std::string stderr_text(400, 'w');
  struct Case {
    std::string name;
    std::string script;
    std::string outcome;  // "text|usage" or the error
  };
  // Plain output is taken as the text, with null usage. JSON output needs a string result: the
  // number 42 counts as a failure even with exit status 0. A failing exit status outweighs a valid
  // result, and error output is cut at 300 characters. The last three scripts quit without reading
  // their input, and their own status must still be what is reported.
  const std::vector<Case> cases = {
      {"plain text", "#!/bin/sh\ncat >/dev/null\nprintf '  plain answer \\n'\n", "plain answer|null"},
      {"result and usage", "#!/bin/sh\ncat >/dev/null\necho '{\"result\":\" x \",\"usage\":{\"input_tokens\":3}}'\n",
       "x|{\"input_tokens\":3}"},
      {"result a number", "#!/bin/sh\ncat >/dev/null\necho '{\"result\":42}'\n", "claude failed: exit status: 0 "},
      {"exit code", "#!/bin/sh\nprintf '" + stderr_text + "' >&2\necho '{\"result\":\"x\"}'\nexit 3\n",
       "claude failed: exit status: 3 " + std::string(300, 'w')},
      {"signal", "#!/bin/sh\nkill -9 $$\n", "claude failed: signal: 9 "},
      {"key on its error output", "#!/bin/sh\necho \"bad key $ANTHROPIC_API_KEY\" >&2\nexit 1\n",
       "claude failed: exit status: 1 bad key [redacted]\n"},
  };
  // The script can print the key because it inherits this variable, and the error must still hide
  // it.
  tr_test::EnvGuard key("ANTHROPIC_API_KEY", kKey);
  tr_test::EnvGuard model("TR_SUMMARY_MODEL", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance of c from the start of the vector is its index, so each case gets a file of its
    // own, such as "0-claude".
    const fs::path program = dir / "bin" / (std::to_string(&c - cases.data()) + "-claude");
    make_program(program, c.script);
    tr_test::EnvGuard bin("TR_CLAUDE_BIN", program.string());
    std::string outcome;
    try {
      // The prompt has 200000 characters, more than the 128 KiB Linux accepts in a single program
      // argument, so it has to reach the program some other way.
      const auto reply = llm::claude_cli(tr_core::UserFolders{}, tr_core::Environment::from_process(), "haiku", "s",
                                         std::string(200000, 'p'), std::chrono::seconds(60));
      outcome = reply.text + "|" + tr_core::json::write(reply.usage);
    } catch (const tr_core::Error& e) {
      outcome = e.chain();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
  // A file that cannot be run.
  tr_test::write_file(dir / "not-a-program", "text");
  tr_test::EnvGuard bin("TR_CLAUDE_BIN", (dir / "not-a-program").string());
  EXPECT_EQ(error_of([] {
              llm::claude_cli(tr_core::UserFolders{}, tr_core::Environment::from_process(), "haiku", "s", "p",
                              std::chrono::seconds(5));
            }),
            "start claude: Permission denied");
}

}  // namespace
