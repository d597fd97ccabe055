/*
 * Checks how the text of an Antigravity transcript turns into chat items, and where that
 * transcript is looked for under a home folder. Small builders make single steps as JSON,
 * transcript() joins them into lines, and parse_transcript reads the result. The outcome is
 * compared either whole, as JSON, or cut down to the ids of tool calls and results when the
 * pairing is what matters. The two text helpers, output_lines for tool results and user_request
 * for prompts, also have tables of their own. The tests share no state, so they can run in any
 * order.
 */
#include "tr_session/agents/antigravity.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat_items.hpp"
#include "tr_test.hpp"

namespace tr_session::antigravity {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The transcript of these steps, one JSON line each.
std::string transcript(const std::vector<Json>& steps) {
  std::string out;
  for (const Json& step : steps) out += step.dump() + "\n";
  return out;
}

Json planner(std::uint64_t step, Json calls, std::string content = "") {
  return {{"type", "PLANNER_RESPONSE"}, {"step_index", step}, {"content", content}, {"tool_calls", std::move(calls)}};
}
// The step that carries a tool's output. The status has to be given to get an error or a step that
// is still pending.
Json generic(std::uint64_t step, std::string content, std::string status = "DONE") {
  return {{"type", "GENERIC"}, {"step_index", step}, {"content", content}, {"status", status}};
}
Json call(std::string name, Json args = Json::object()) {
  return {{"name", std::move(name)}, {"args", std::move(args)}};
}

// Leaves out user and text items, so what remains is the order of calls and results and which
// belongs to which.
std::vector<std::string> ids(const std::vector<chat::ChatItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* use = std::get_if<chat::ToolUse>(&item)) out.push_back("use " + use->id);
    if (const auto* result = std::get_if<chat::ToolResult>(&item)) out.push_back("result " + result->tool_use_id);
  }
  return out;
}

// output_lines gives views, not strings, so the lines are copied before they are compared.
std::vector<std::string> owned(const std::vector<std::string_view>& lines) { return {lines.begin(), lines.end()}; }

TEST(AntigravitySteps, StepBodyDropsOnlyTheLeadingTimeLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A time line counts only at the start, in either order, and with the exact spelling including
  // the blank after the colon. Once a body line has come, a later Completed At is output like the
  // rest. A final line feed ends the last line and does not open an empty one, and a carriage
  // return inside a line stays.
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"Created At: 2025-01-01\nCompleted At: 2025-01-02\n", {}},
      {"Completed At: x\nCreated At: y", {}},
      {"Created At:2025\nbody", {"Created At:2025", "body"}},
      {"created at: 2025\nbody", {"created at: 2025", "body"}},
      {"Created At: a\nCompleted At: b\nbody\nmore\nCompleted At: c\n", {"body", "more", "Completed At: c"}},
      {"Created At: a\n\nbody", {"", "body"}},
      {"body\rtext\n", {"body\rtext"}},
  };
  for (const auto& c : cases) EXPECT_EQ(owned(output_lines(c.text)), c.lines) << c.text;
}

TEST(AntigravitySteps, WindowsLineEndsGiveTheSameLines) {
  const std::string unix_text = "Created At: a\nCompleted At: b\nbody\n\nlast: line\nCompleted At: c\n";
  std::string windows_text;
  for (char c : unix_text) {
    // Puts a carriage return before each line feed, so both texts differ in nothing but their line
    // ends.
    if (c == '\n') windows_text += '\r';
    windows_text += c;
  }
  EXPECT_EQ(owned(output_lines(windows_text)), owned(output_lines(unix_text)));
  EXPECT_EQ(owned(output_lines("Created At: a\r\nbody\r\n")), std::vector<std::string>{"body"});
}

TEST(AntigravityFiles, TranscriptPathTriesEachVariantThenTheFirst) {
  tr_test::TempDir home;
  const tr_core::UserFolders user = tr_test::user_folders({"HOME=" + home.path().string()});
  const auto path = [&](const char* variant, const char* id) {
    return home / ".gemini" / variant / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl";
  };
  // With no transcript anywhere the answer is still a path, the one in the first data folder, so a
  // caller cannot take a path as proof that the file exists.
  EXPECT_EQ(transcript_path(user, "c1"), path("antigravity-cli", "c1"));  // none exists yet
  // The files are added from the last choice to the first, so each new one has to take over from
  // the one before. The order of preference is antigravity-cli, antigravity, antigravity-ide.
  tr_test::write_file(path("antigravity-ide", "c1"), "");
  EXPECT_EQ(transcript_path(user, "c1"), path("antigravity-ide", "c1"));
  tr_test::write_file(path("antigravity", "c1"), "");
  EXPECT_EQ(transcript_path(user, "c1"), path("antigravity", "c1"));
  tr_test::write_file(path("antigravity-cli", "c1"), "");
  EXPECT_EQ(transcript_path(user, "c1"), path("antigravity-cli", "c1"));

  for (const char* unsafe : {"", "a/b", "..", "c1/..", "x..y"})
    EXPECT_EQ(transcript_path(user, unsafe), std::nullopt) << unsafe;

  // Without a home folder, whether HOME is unset or empty, there is no path to give.
  EXPECT_EQ(transcript_path(tr_test::user_folders({}), "c1"), std::nullopt);
  EXPECT_EQ(transcript_path(tr_test::user_folders({"HOME="}), "c1"), std::nullopt);
}

TEST(AntigravityTranscript, UserRequestIsTheTaggedPartOfTheStep) {
  // Without a request tag the text before the metadata is used. With one, the text up to its end
  // tag is used, or up to the end of the content if that tag is missing. The first request wins,
  // and it is found even behind an opened metadata tag.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a<USER_REQUEST>fix</USER_REQUEST>b", "fix"},
      {"<USER_REQUEST>no end", "no end"},
      {"<USER_REQUEST>one</USER_REQUEST><USER_REQUEST>two</USER_REQUEST>", "one"},
      {"ask this<ADDITIONAL_METADATA>time</ADDITIONAL_METADATA>", "ask this"},
      {"<ADDITIONAL_METADATA>x<USER_REQUEST>inner</USER_REQUEST>", "inner"},
      {"", ""},
  };
  for (const auto& [content, request] : cases) EXPECT_EQ(user_request(content), request) << content;
}

TEST(AntigravityTranscript, StepsBecomeChatItems) {
  const std::string request = "<USER_REQUEST>\n  fix   the   build \n</USER_REQUEST><ADDITIONAL_METADATA>now";
  // Step 3 makes six calls, and each keeps its place in the list as the second number of its id,
  // even the bare 7 and the call without a name. Steps 4 and 5 answer the first two, the second as
  // an error. The pending step and the checkpoint give no item, and the last step, which has no
  // status, answers the third call.
  const std::string text = transcript({
      {{"type", "USER_INPUT"}, {"step_index", 0}, {"content", request}},
      {{"type", "USER_INPUT"}, {"step_index", 1}, {"content", "<USER_REQUEST> \t</USER_REQUEST>"}},
      planner(2, Json::array(), "Looking.\n"),
      planner(3,
              {call("run_command", {{"CommandLine", "ls -la"}, {"toolSummary", "List files"}}),
               call("read_file", {{"Path", "a.txt"}, {"Limit", "3"}, {"Flags", "[true, null]"}, {"Note", "hi"}}), 7,
               call(""), call("edit_file", {{"toolSummary", ""}}), call("write_file", {{"toolSummary", 5}})},
              "   "),
      generic(4, "Created At: 2025-01-01\nCompleted At: 2025-01-01\nok\nCreated At: later"),
      generic(5, "", "ERROR"),
      generic(6, "waiting", "PENDING"),
      {{"type", "CHECKPOINT"}, {"step_index", 7}, {"content", "x"}},
      {{"type", "GENERIC"}, {"step_index", 6}, {"content", "Completed At: x\r\nwritten\r\n"}},
  });
  // A call's title is its toolSummary if that is a non-empty string, else its name, else the word
  // tool. Arguments that are strings holding JSON are decoded, so "3" becomes the number 3 while
  // "hi" stays text. Blank planner text gives no item, but other planner text keeps its line feed.
  const Json expected = {
      chat::to_json(chat::User{"fix   the   build"}),
      chat::to_json(chat::Text{"Looking.\n"}),
      chat::to_json(chat::ToolUse{
          "agy_3_0", "List files", {{"_kind", "execute"}, {"command", "ls -la"}, {"toolSummary", "List files"}}}),
      chat::to_json(chat::ToolUse{
          "agy_3_1",
          "read_file",
          {{"_kind", "read"}, {"path", "a.txt"}, {"Limit", 3}, {"Flags", {true, nullptr}}, {"Note", "hi"}}}),
      chat::to_json(chat::ToolUse{"agy_3_2", "tool", Json::object()}),
      chat::to_json(chat::ToolUse{"agy_3_3", "tool", Json::object()}),
      chat::to_json(chat::ToolUse{"agy_3_4", "edit_file", {{"_kind", "edit"}, {"toolSummary", ""}}}),
      chat::to_json(chat::ToolUse{"agy_3_5", "write_file", {{"_kind", "edit"}, {"toolSummary", 5}}}),
      chat::to_json(chat::ToolResult{"agy_3_0", "ok\nCreated At: later", false}),
      chat::to_json(chat::ToolResult{"agy_3_1", "", true}),
      chat::to_json(chat::ToolResult{"agy_3_2", "written", false}),
  };
  EXPECT_EQ(chat::items_json(parse_transcript(text)), expected);
  // The input's members come in the byte order of their keys.
  const auto items = parse_transcript(text);
  EXPECT_EQ(std::get<chat::ToolUse>(items.at(2)).input.dump(),
            R"({"_kind":"execute","command":"ls -la","toolSummary":"List files"})");
}

TEST(AntigravityTranscript, ToolCallIdsNeverCollideAndResultsTakeTheOldestWaitingCall) {
  struct Case {
    const char* name;
    std::vector<Json> steps;
    std::vector<std::string> ids;
  };
  // Call i of step n is answered at step n + 1 + i: the calls of step 7 wait for steps 8 and 9.
  // When step 8 is a planner step, agy_7_0 stays open. The three results at step 9 then go to
  // agy_7_1, next to agy_8_0, which waits for the same step, and last to an id of their own,
  // agy_res_9. A step number that comes back adds _2 to the call's id, so two calls never share
  // one.
  const std::vector<Case> cases = {
      {"each result at the step after its call",
       {planner(7, {call("a"), call("b")}), generic(8, "one"), generic(9, "two")},
       {"use agy_7_0", "use agy_7_1", "result agy_7_0", "result agy_7_1"}},
      {"a planner step where a result was expected",
       {planner(7, {call("a"), call("b")}), planner(8, {call("c")}), generic(9, "x"), generic(9, "y"), generic(9, "z")},
       {"use agy_7_0", "use agy_7_1", "use agy_8_0", "result agy_7_1", "result agy_8_0", "result agy_res_9"}},
      {"a result whose call lies before the tail",
       {generic(12, "x"), planner(12, {call("a")}), generic(13, "y")},
       {"result agy_res_12", "use agy_12_0", "result agy_12_0"}},
      {"a pending step answers nothing",
       {planner(1, {call("a")}), generic(2, "", "PENDING"), generic(2, "done")},
       {"use agy_1_0", "result agy_1_0"}},
      {"a step number seen twice",
       {planner(4, {call("a")}), generic(5, "x"), planner(4, {call("b")}), generic(5, "y")},
       {"use agy_4_0", "result agy_4_0", "use agy_4_0_2", "result agy_4_0_2"}},
      {"no step numbers",
       {{{"type", "PLANNER_RESPONSE"}, {"tool_calls", {call("a"), call("b")}}}, {{"type", "GENERIC"}}},
       {"use agy_0_0", "use agy_0_1", "result agy_res_0"}},
      {"step numbers that are not whole and non-negative read as 0",
       {{{"type", "PLANNER_RESPONSE"}, {"step_index", -1}, {"tool_calls", {call("a")}}},
        {{"type", "GENERIC"}, {"step_index", "1"}},
        {{"type", "GENERIC"}, {"step_index", 1.0}},
        {{"type", "GENERIC"}, {"step_index", 1}}},
       {"use agy_0_0", "result agy_res_0", "result agy_res_0", "result agy_0_0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(parse_transcript(transcript(c.steps))), c.ids) << c.name;
}

TEST(AntigravityTranscript, LinesThatCannotBeReadArePassedOver) {
  // Passed over are text that is no JSON, an array, an empty line, a type that is a number and
  // content that is not text. Tool calls given as a string are dropped while the text of the same
  // step stays. The last line has no line feed and is read all the same.
  const std::string text = "not json\n[1]\n\n{\"type\": 3}\n" + Json{{"type", "USER_INPUT"}, {"content", 42}}.dump() +
                           "\n" + Json{{"type", "PLANNER_RESPONSE"}, {"content", "hi"}, {"tool_calls", "none"}}.dump() +
                           "\r\n{\"type\": \"USER_INPUT\", \"content\": \"last\"}";
  EXPECT_EQ(chat::items_json(parse_transcript(text)),
            (Json{chat::to_json(chat::Text{"hi"}), chat::to_json(chat::User{"last"})}));
  EXPECT_TRUE(parse_transcript("").empty());
}

}  // namespace
}  // namespace tr_session::antigravity
