// Antigravity transcripts in Claude's line form, and the pieces of its hook adapter, over
// files in a temporary folder.
#include "tr_memory/hooks/antigravity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_test.hpp"

namespace tr_memory::antigravity {
namespace {

using Json = nlohmann::json;

// Writes one JSON object per line, and the last line ends in a newline too. Text appended to the
// result, such as `{broken`, therefore forms a line of its own.
std::string step_lines(const std::vector<Json>& steps) {
  std::string out;
  for (const Json& step : steps) out += step.dump() + "\n";
  return out;
}

// Splits at newlines and parses each piece. `Json::parse` throws on an empty piece, so a blank
// line or a closing newline in the output of `normalize_transcript` fails the calling test as
// well.
std::vector<Json> parsed_lines(const std::string& text) {
  std::vector<Json> out;
  std::size_t start = 0;
  // With `<=`, the empty piece after a closing newline is still reached: for `{}\n` the second
  // round starts at 3, the size of the text, and parsing the empty rest throws.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(Json::parse(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// This is the one step builder that sets `created_at`. Lines made from user steps are therefore
// expected with timestamp `t0`, and those from the other builders with an empty one.
Json user_step(std::uint64_t step, std::string content) {
  return {{"type", "USER_INPUT"}, {"step_index", step}, {"content", std::move(content)}, {"created_at", "t0"}};
}
// The default content is blank, which yields no text item, so the tool calls start at index 0 of
// the converted content. With real text, as in `Plan`, a text item comes first and the calls move
// up by one.
Json planner(std::uint64_t step, Json calls, std::string content = " ") {
  return {{"type", "PLANNER_RESPONSE"}, {"step_index", step}, {"content", content}, {"tool_calls", std::move(calls)}};
}
Json generic(std::uint64_t step, std::string content) {
  return {{"type", "GENERIC"}, {"step_index", step}, {"content", std::move(content)}};
}
Json call(std::string name, Json args) { return {{"name", std::move(name)}, {"args", std::move(args)}}; }

// Checks that text already in Claude's form is handed through by move, not copied or parsed and
// written again. The request is long because a short string lives inside the string object itself,
// and moving that gives a new address even when nothing went wrong.
TEST(AntigravityTranscript, AClaudeTranscriptComesBackAsTheSameText) {
  std::string claude =
      Json{{"type", "user"}, {"message", {{"content", "a long enough request to be on the heap"}}}}.dump();
  // The address has to be read before the move, since `claude` no longer owns the buffer
  // afterwards.
  const char* buffer = claude.data();
  const std::string out = normalize_transcript(std::move(claude));
  EXPECT_EQ(out.data(), buffer);
  EXPECT_TRUE(Json::parse(out).contains("message"));
}

TEST(AntigravityTranscript, RecognisedByItsFirstNonBlankLineWithinFive) {
  const std::string step = R"({"type":"GENERIC","content":"x"})";
  struct Case {
    std::string text;
    bool antigravity;
  };
  const std::vector<Case> cases = {
      {step, true},
      {R"({"step_index":3})", true},
      {"\n  \n\r\n" + step, true},
      {"\n\n\n\n\n" + step, false},
      {R"({"type":"user","message":{"content":"hi"}})", false},
      {"not json\n" + step, false},
      {R"(["step_index"])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_antigravity_transcript(c.text), c.antigravity) << c.text;
}

// Results carry no call id, so they are matched first in, first out: step 8 answers `agy_7_0` and
// step 9 answers `agy_7_1`. Step 10 finds no open call and gets an id from its own number,
// `agy_res_10`. The request in step 11 is empty once cleaned and produces no line, so six steps
// give five lines.
TEST(AntigravityTranscript, StepsBecomeClaudeLinesWithResultsPairedInOrder) {
  // The `CommandLine` value is a string that itself holds a quoted JSON literal, and one level of
  // quoting must come off to give `make "all"`. `Path` is plain text and passes through unchanged.
  const std::string text = step_lines({
      user_step(1, "<USER_REQUEST>\n  fix the build \n</USER_REQUEST><ADDITIONAL_METADATA>time</ADDITIONAL_METADATA>"),
      planner(7, Json::array({call("run_command", {{"CommandLine", "\"make \\\"all\\\"\""}}),
                              call("read_file", {{"Path", "src/a.cpp"}})})),
      generic(8, "Created At: now\nCommand exited with code 1."),
      generic(9, "int main() {}"),
      generic(10, "left over"),
      user_step(11, "<USER_REQUEST>  </USER_REQUEST>"),
  });
  const std::vector<Json> out = parsed_lines(normalize_transcript(text));
  // Lines and content items are compared in order, while the order of keys within an object makes
  // no difference to the comparison.
  const std::vector<Json> expected = {
      {{"type", "user"}, {"timestamp", "t0"}, {"message", {{"content", "fix the build"}}}},
      {{"type", "assistant"},
       {"timestamp", ""},
       {"message",
        {{"content",
          {{{"type", "tool_use"}, {"id", "agy_7_0"}, {"name", "Bash"}, {"input", {{"command", "make \"all\""}}}},
           {{"type", "tool_use"}, {"id", "agy_7_1"}, {"name", "Read"}, {"input", {{"file_path", "src/a.cpp"}}}}}}}}},
      {{"type", "user"},
       {"timestamp", ""},
       {"message",
        {{"content",
          {{{"type", "tool_result"},
            {"tool_use_id", "agy_7_0"},
            {"is_error", true},
            {"content", "Created At: now\nCommand exited with code 1."}}}}}}},
      {{"type", "user"},
       {"timestamp", ""},
       {"message",
        {{"content",
          {{{"type", "tool_result"},
            {"tool_use_id", "agy_7_1"},
            {"is_error", false},
            {"content", "int main() {}"}}}}}}},
      {{"type", "user"},
       {"timestamp", ""},
       {"message",
        {{"content",
          {{{"type", "tool_result"}, {"tool_use_id", "agy_res_10"}, {"is_error", false}, {"content", "left over"}}}}}}},
  };
  EXPECT_EQ(out, expected);
}

// An id is built from the step number and the position of the call, and a missing step number
// reads as 0. The second answer thus arrives at `agy_0_0`, which is taken, and becomes
// `agy_0_0_2`. Two calls with one id would make it unclear which of them a result belongs to.
TEST(AntigravityTranscript, CallsOfStepsWithoutDistinctNumbersKeepDistinctIds) {
  // Two answers without a step number, then one numbered 1 whose first call would read
  // like the second call of step 0 under a sum of step and position.
  const std::string text = step_lines({planner(0, Json::array({call("x", {}), call("y", {})})),
                                       {{"type", "PLANNER_RESPONSE"}, {"tool_calls", Json::array({call("z", {})})}},
                                       planner(1, Json::array({call("w", {})}))});
  std::vector<std::string> ids;
  // Reading `id` from each item works because the answers here have blank or no content. A text
  // item has no such key.
  for (const Json& line : parsed_lines(normalize_transcript(text)))
    for (const Json& item : line["message"]["content"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"agy_0_0", "agy_0_1", "agy_0_0_2", "agy_1_0"}));
}

// For a tool the table doesn't know, the arguments stay exactly as they came: `"quoted"` keeps its
// quotes, where a known tool's value would be decoded. A call without name and arguments still
// yields an item, with an empty name and null input, so the positions of the calls are kept.
TEST(AntigravityTranscript, ToolsOutsideTheTableKeepTheirNameAndArguments) {
  const Json args = {{"Path", "\"quoted\""}, {"n", 3}};
  const std::string text = step_lines({planner(2, Json::array({call("manage_task", args), Json{{"id", 1}}}), "Plan")});
  // The line is copied into `line`, because the vector that `at(0)` reads from is a temporary and
  // ends with this statement.
  const Json line = parsed_lines(normalize_transcript(text)).at(0);
  const Json& items = line["message"]["content"];
  // An assertion that stops the test, since the checks below index three items.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (Json{{"type", "text"}, {"text", "Plan"}}));
  EXPECT_EQ(items[1]["name"], "manage_task");
  EXPECT_EQ(items[1]["input"], args);
  EXPECT_EQ(items[2]["name"], "");
  EXPECT_TRUE(items[2]["input"].is_null());
}

// A generic step counts as an error when a line near its start reports an exit code other than
// zero. A code that can't be read is no error.
TEST(AntigravityTranscript, ExitLinesDecideTheError) {
  struct Case {
    std::string content;
    bool error;
  };
  // Ten lines put the exit line at place 11, beyond the part that is searched.
  std::string late;
  for (int i = 0; i < 10; ++i) late += "line\n";
  // Surrounding blanks and closing dots are ignored, a sign is accepted, and `+0` is still zero.
  // `99999999999` doesn't fit in 32 bits and counts as unreadable. An unreadable line doesn't end
  // the search: after `code x`, the `code 3` on the next line still decides.
  const std::vector<Case> cases = {
      {"Command exited with code 1.", true},
      {"Command exited with code 0", false},
      {"  Command exited with code -2...  ", true},
      {"Command exited with code +0", false},
      {late + "Command exited with code 1", false},
      {"Command exited with code one", false},
      {"Command exited with code 99999999999", false},
      {"Command exited with code x\nCommand exited with code 3", true},
      {"output\n", false},
  };
  for (const auto& c : cases) {
    // No call comes before this step, so its result is unmatched, yet it still becomes a line with
    // the error flag to check.
    const std::string text = step_lines({generic(1, c.content)});
    const Json line = parsed_lines(normalize_transcript(text)).at(0);
    EXPECT_EQ(line["message"]["content"][0]["is_error"], c.error) << c.content;
  }
}

TEST(AntigravityTranscript, DecodeQuotedTakesOnlyOneWholeLiteral) {
  struct Case {
    Json in;
    Json out;
  };
  // Starting and ending with a quote isn't enough: `"a" "b"` does so but is two literals, and a
  // lone quote is its own first and last character, so both stay as they are. `""` is a whole
  // literal and becomes the empty text. Values that aren't strings come back unchanged.
  const std::vector<Case> cases = {
      {"\"a\\nb\"", "a\nb"},
      {"\"a\" \"b\"", "\"a\" \"b\""},
      {"plain", "plain"},
      {"\"", "\""},
      {7, 7},
      {nullptr, nullptr},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_quoted(c.in), c.out) << c.in;
}

TEST(AntigravityTranscript, CleanUserRequest) {
  struct Case {
    std::string in;
    std::string out;
  };
  // With an opening tag, the text runs to the closing tag, or to the end if there is none. Without
  // one, whatever stands before the metadata tag is used. The result is trimmed in each case, so a
  // tag with nothing after it gives an empty text.
  const std::vector<Case> cases = {
      {"<USER_REQUEST>\n  go  \n</USER_REQUEST>\n<ADDITIONAL_METADATA>x", "go"},
      {"before <ADDITIONAL_METADATA>after", "before"},
      {"<USER_REQUEST>", ""},
      {"<USER_REQUEST> open ended", "open ended"},
      {"  just text ", "just text"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_user_request(c.in), c.out) << c.in;
}

TEST(AntigravityTranscript, LastUserInputIsTheLastOneAndSkipsBrokenLines) {
  tr_test::TempDir dir;
  const fs::path file = dir / "t.jsonl";
  // The broken text lands on a last line of its own. It must be passed over without hiding step 4,
  // the last readable user input.
  tr_test::write_file(file, step_lines({user_step(1, "first"),
                                        generic(2, "x"),
                                        {{"type", "USER_INPUT"}, {"content", 5}},
                                        user_step(4, "<USER_REQUEST>second</USER_REQUEST>")}) +
                                "{broken");
  EXPECT_EQ(last_user_input(file.string()), (std::pair<std::uint64_t, std::string>{4, "second"}));
  // The last user input wins even when its content isn't text: the answer is `{0, ""}` and not a
  // fall back to step 1. A file that can't be found gives `nullopt` instead, so callers can tell
  // the two apart.
  tr_test::write_file(file, step_lines({user_step(1, "first"), {{"type", "USER_INPUT"}, {"content", 5}}}));
  EXPECT_EQ(last_user_input(file.string()), (std::pair<std::uint64_t, std::string>{0, ""}));
  EXPECT_EQ(last_user_input((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(last_user_input(std::nullopt), std::nullopt);
}

// Works on the folder that holds the app folders first, then on a user's home, where
// `find_transcript` looks below `.gemini`. Once both files exist, the one in `antigravity` is
// chosen over the one in `antigravity-ide`.
TEST(AntigravityTranscript, FoundInTheFirstAppFolderThatHasIt) {
  tr_test::TempDir dir;
  auto in = [&](const char* app) {
    return dir / app / "brain" / "c1" / ".system_generated" / "logs" / "transcript.jsonl";
  };
  EXPECT_EQ(find_transcript_in(dir.path(), "c1"), std::nullopt);
  tr_test::write_file(in("antigravity-ide"), "{}");
  EXPECT_EQ(find_transcript_in(dir.path(), "c1"), in("antigravity-ide"));
  tr_test::write_file(in("antigravity"), "{}");
  EXPECT_EQ(find_transcript_in(dir.path(), "c1"), in("antigravity"));
  fs::create_directories(in("antigravity-cli"));  // a folder is no transcript
  EXPECT_EQ(find_transcript_in(dir.path(), "c1"), in("antigravity"));
  // The conversation id serves as a folder name in the path, so an empty id and ids with a slash
  // or `..` give no transcript.
  for (const char* unsafe : {"", "a/b", "x..y", ".."}) EXPECT_EQ(find_transcript_in(dir.path(), unsafe), std::nullopt);

  tr_core::UserFolders user;
  user.home = dir.path();
  tr_test::write_file(
      dir / ".gemini" / "antigravity-cli" / "brain" / "c2" / ".system_generated" / "logs" / "transcript.jsonl", "{}");
  EXPECT_TRUE(find_transcript(user, "c2"));
  // Without a home folder there is no place to search, and the result is empty.
  EXPECT_FALSE(find_transcript(tr_core::UserFolders{}, "c2"));
}

// ---- hook adapter ----

class AntigravityHooks : public testing::Test {
 protected:
  // Each call replaces the same file, so a test can let a conversation grow while the path in its
  // `HookInput` stays valid.
  fs::path transcript(const std::vector<Json>& steps) const {
    const fs::path file = dir / "transcript.jsonl";
    tr_test::write_file(file, step_lines(steps));
    return file;
  }

  // Must stay above `settings`, whose initializer uses it: members are set up in the order they
  // are declared. Each test gets a fresh fixture, so hints and turns recorded by one don't reach
  // another.
  tr_test::TempDir dir;
  config::Config settings = config::Config::from_vars(dir / "memory", dir / "memory" / "memory.env", {});
};

TEST_F(AntigravityHooks, PayloadsAreKnownByTheirKeys) {
  struct Case {
    Json payload;
    bool antigravity;
  };
  // The presence of a key decides, whatever its value: null and a number both count. `session_id`
  // and `transcript_path` are no sign of this form, and a key's name inside an array isn't a key.
  const std::vector<Case> cases = {
      {{{"hookEventName", nullptr}}, true},
      {{{"conversationId", 5}}, true},
      {{{"toolCall", {}}}, true},
      {{{"session_id", "s"}, {"transcript_path", "/t"}}, false},
      {Json::array({"conversationId"}), false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_antigravity_payload(c.payload), c.antigravity) << c.payload;
}

TEST_F(AntigravityHooks, HookInputFromAPayload) {
  // A generic step follows the user's, so the prompt has to come from the last user input and not
  // from the last line.
  const fs::path file =
      transcript({user_step(3, "<USER_REQUEST>from the transcript</USER_REQUEST>"), generic(4, "ok")});
  struct Case {
    Json payload;
    hooks::HookInput input;
  };
  const std::vector<Case> cases = {
      {{{"conversationId", "c1"},
        {"session_id", "s1"},
        {"cwd", "/w"},
        {"lastUserInput", "<USER_REQUEST>hi</USER_REQUEST>"}},
       {"c1", std::nullopt, "/w", "hi", std::nullopt}},
      {{{"conversationId", 7},
        {"session_id", "s1"},
        {"cwd", ""},
        {"workspacePaths", Json::array({"file:///home/me/proj"})}},
       {"s1", std::nullopt, "/home/me/proj", std::nullopt, std::nullopt}},
      {{{"conversationId", 7}, {"workspacePaths", Json::array({"file://"})}},
       {"", std::nullopt, "", std::nullopt, std::nullopt}},
      {{{"workspacePaths", Json::array({1, "/b"})}}, {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {{{"transcriptPath", file.string()},
        {"transcript_path", "/other"},
        {"lastUserInput", "<USER_REQUEST> </USER_REQUEST>"}},
       {"", file.string(), std::nullopt, "from the transcript", std::nullopt}},
      {{{"transcriptPath", 1}, {"transcript_path", "/missing"}},
       {"", "/missing", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hook_input(c.payload), c.input) << c.payload;
}

// Parts that are blank after trimming are dropped before joining, so they leave no extra blank
// lines. If none remain there is no reply at all, rather than one with an empty message.
TEST_F(AntigravityHooks, StepsReplyJoinsTheTrimmedParts) {
  EXPECT_EQ(inject_steps_json({" ", "\n one \n", "two"}),
            R"({"injectSteps":[{"systemMessage":{"systemMessage":"one\n\ntwo"}}]})");
  EXPECT_EQ(inject_steps_json({"", " \n"}), std::nullopt);
  EXPECT_EQ(inject_steps_json({}), std::nullopt);
}

// Saves all hints before taking any, so ids that ended up sharing a file would overwrite each
// other and show here. Taking a hint uses it up. A blank hint or an empty id leaves nothing to
// take.
TEST_F(AntigravityHooks, APendingHintIsTakenOnceAndKeptApartByExactId) {
  save_pending_hint(settings, "Conv-1", " first hint \n");
  save_pending_hint(settings, "conv-1", "second hint");
  save_pending_hint(settings, "conv.1", "third hint");
  save_pending_hint(settings, "conv-2", "   ");
  save_pending_hint(settings, "", "lost");
  EXPECT_EQ(take_pending_hint(settings, "Conv-1"), "first hint");
  EXPECT_EQ(take_pending_hint(settings, "Conv-1"), std::nullopt);
  EXPECT_EQ(take_pending_hint(settings, "conv.1"), "third hint");
  EXPECT_EQ(take_pending_hint(settings, "conv-1"), "second hint");
  EXPECT_EQ(take_pending_hint(settings, "conv-2"), std::nullopt);
  EXPECT_EQ(take_pending_hint(settings, ""), std::nullopt);
  // An id of small letters, digits and dashes is used as the file name unchanged. The id with a
  // capital letter needs another path.
  EXPECT_EQ(hint_path(settings.home, "conv-1"), settings.home / "cache" / "agy-hint" / "conv-1.txt");
  EXPECT_NE(hint_path(settings.home, "Conv-1"), hint_path(settings.home, "conv-1"));
}

// A call that returns true also records the turn, so the order of these checks matters and
// repeating one changes the answer. With a transcript, the number of the last user step marks the
// turn, which is why `invocationNum` 2 is accepted here.
TEST_F(AntigravityHooks, PromptRecallRunsOncePerUserTurn) {
  const fs::path file = transcript({user_step(3, "one")});
  hooks::HookInput input{"c1", file.string(), std::nullopt, std::nullopt, std::nullopt};
  const Json later = {{"invocationNum", 2}};
  EXPECT_TRUE(should_run_prompt(settings, input, later));
  EXPECT_FALSE(should_run_prompt(settings, input, later));
  // Another conversation differing only in case has a turn of its own.
  hooks::HookInput other = input;
  other.session_id = "C1";
  EXPECT_TRUE(should_run_prompt(settings, other, later));
  // Rewrites the file that `input` already points to. The last user step moves from 3 to 5, which
  // opens a new turn.
  transcript({user_step(3, "one"), generic(4, "x"), user_step(5, "two")});
  EXPECT_TRUE(should_run_prompt(settings, input, later));
  EXPECT_FALSE(should_run_prompt(settings, input, later));

  // Without a transcript: the first invocation of each turn, told by steps and prompt.
  hooks::HookInput bare{"c2", std::nullopt, std::nullopt, "fix it", std::nullopt};
  // A later invocation is refused without using up the turn, so the first one below still runs.
  EXPECT_FALSE(should_run_prompt(settings, bare, later));
  const Json first = {{"invocationNum", 1}, {"initialNumSteps", 4}};
  EXPECT_TRUE(should_run_prompt(settings, bare, first));
  EXPECT_FALSE(should_run_prompt(settings, bare, first));
  // A step count of 9 instead of 4 marks a new turn although the prompt is the same. Below, a new
  // prompt does so at an unchanged count.
  EXPECT_TRUE(should_run_prompt(settings, bare, Json{{"invocationNum", 1}, {"initialNumSteps", 9}}));
  bare.prompt = "another";
  EXPECT_TRUE(should_run_prompt(settings, bare, Json{{"invocationNum", 1}, {"initialNumSteps", 9}}));

  // Without a session id there is nothing to record the turn under, so the answer is no despite a
  // readable transcript.
  hooks::HookInput nobody{"", file.string(), std::nullopt, std::nullopt, std::nullopt};
  EXPECT_FALSE(should_run_prompt(settings, nobody, first));
}

TEST_F(AntigravityHooks, ToolCallsInClaudesForm) {
  // An empty environment, so that a permission mode set in the real one can't change the expected
  // `default`.
  const tr_core::Environment plain;
  struct Case {
    Json payload;
    std::optional<Json> call;
    bool command = false;
  };
  // A missing call id becomes `agy_call`, while one that is present but empty stays empty. A
  // number where a known tool expects text turns into an empty text. An unknown tool keeps its
  // name, and missing arguments become null. No result comes back if the name isn't text or there
  // is no tool call.
  const std::vector<Case> cases = {
      {{{"conversationId", "c"},
        {"cwd", "/w"},
        {"toolCall", {{"name", "run_command"}, {"id", "t1"}, {"args", {{"CommandLine", "ls"}}}}}},
       Json{{"session_id", "c"},
            {"cwd", "/w"},
            {"tool_use_id", "t1"},
            {"tool_name", "Bash"},
            {"tool_input", {{"command", "ls"}}},
            {"permission_mode", "default"}},
       true},
      {{{"permission_mode", "bypassPermissions"}, {"toolCall", {{"name", "search_web"}, {"args", {{"query", 4}}}}}},
       Json{{"session_id", ""},
            {"cwd", ""},
            {"tool_use_id", "agy_call"},
            {"tool_name", "WebSearch"},
            {"tool_input", {{"query", ""}}},
            {"permission_mode", "bypassPermissions"}}},
      {{{"toolCall", {{"name", "invoke_subagent"}, {"id", ""}, {"args", {{"Prompt", "p"}, {"TypeName", "t"}}}}}},
       Json{{"session_id", ""},
            {"cwd", ""},
            {"tool_use_id", ""},
            {"tool_name", "Agent"},
            {"tool_input", {{"prompt", "p"}, {"subagent_type", "t"}}},
            {"permission_mode", "default"}}},
      {{{"toolCall", {{"name", "view_file"}}}},
       Json{{"session_id", ""},
            {"cwd", ""},
            {"tool_use_id", "agy_call"},
            {"tool_name", "view_file"},
            {"tool_input", nullptr},
            {"permission_mode", "default"}}},
      {{{"toolCall", {{"name", 3}}}}, std::nullopt},
      {{{"conversationId", "c"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = normalize_tool_call(c.payload, plain);
    // Stops the test if only one side has a value, so past the `continue` both can be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.call.has_value()) << c.payload;
    if (!got) continue;
    EXPECT_EQ(got->call, *c.call);
    EXPECT_EQ(got->command, c.command) << c.payload;
  }
  // The first case names no permission mode of its own, so the one from the environment shows
  // through.
  const auto bypass = tr_core::Environment::from({"TR_PERMISSION_MODE=bypassPermissions"});
  EXPECT_EQ(normalize_tool_call(cases[0].payload, bypass)->call["permission_mode"], "bypassPermissions");
}

TEST_F(AntigravityHooks, DecisionRepliesFromClaudeStyleReplies) {
  auto hso = [](Json inner) { return Json{{"hookSpecificOutput", std::move(inner)}}; };
  struct Case {
    Json reply;
    bool command;
    Json decision;
  };
  const Json everything =
      hso({{"permissionDecision", "deny"}, {"updatedInput", {{"command", "x"}}}, {"additionalContext", "c"}});
  const Json rewritten = hso({{"updatedInput", {{"command", "make 2>&1 | tail"}}}, {"additionalContext", "c"}});
  // A denial wins over rewritten input, and its reason is empty if none was given. Rewritten input
  // is passed on only for a command, under `CommandLine`, and the added context is then left out.
  // The same reply for another tool loses the rewrite and gives the context as its reason. A null
  // reply allows the call.
  const std::vector<Case> cases = {
      {everything, true, {{"decision", "deny"}, {"reason", ""}}},
      {hso({{"permissionDecision", "deny"}, {"permissionDecisionReason", "known"}}),
       false,
       {{"decision", "deny"}, {"reason", "known"}}},
      {rewritten, true, {{"decision", "allow"}, {"overwrite", {{"CommandLine", "make 2>&1 | tail"}}}}},
      {rewritten, false, {{"decision", "allow"}, {"reason", "c"}}},
      {hso({{"permissionDecision", "allow"}}), false, {{"decision", "allow"}}},
      {nullptr, true, {{"decision", "allow"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(format_pre_tool_reply(c.reply, c.command), c.decision) << c.reply;
}

}  // namespace
}  // namespace tr_memory::antigravity
