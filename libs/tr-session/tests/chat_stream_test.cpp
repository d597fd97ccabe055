#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/chat_blocks.hpp"
#include "chat_items.hpp"
#include "tr_core/base/error.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/platform/proc.hpp"
#include "tr_test.hpp"

namespace tr_session::chat {
namespace {

using nlohmann::json;

struct LineCase {
  const char* name;
  std::string line;
  const char* items;  // JSON array of the items' written forms
  bool init = false;
  bool result = false;
  bool permission = false;
};

TEST(StreamLines, EachLineGivesItsItemsAndMarkers) {
  const std::vector<LineCase> cases = {
      {"not json", "{\"type\":", "[]"},
      {"not an object", "[1,2]", "[]"},
      {"type not a string", R"({"type":7})", "[]"},
      {"unknown type", R"({"type":"stream_event","event":{}})", "[]"},
      {"init", R"({"type":"system","subtype":"init","session_id":"s","tools":[]})", "[]", true},
      {"other system line", R"({"type":"system","subtype":"compact_boundary"})", "[]"},
      {"text blocks, leading spaces kept, blank dropped",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"  hello"},)"
       R"({"type":"text","text":"  \u3000\n"}]}})",
       R"([{"kind":"text","text":"  hello"}])"},
      {"content is a string", R"({"type":"assistant","message":{"content":"hello"}})", "[]"},
      {"tool_use blocks",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":5,"name":"Bash","input":{}},)"
       R"({"type":"tool_use","id":"t1","name":"Read"},{"type":"thinking","thinking":"hm"},)"
       R"({"type":"tool_use","id":"t2","name":"Bash","input":{"command":"ls"}}]}})",
       R"([{"kind":"tool_use","id":"t1","name":"Read","input":null},)"
       R"({"kind":"tool_use","id":"t2","name":"Bash","input":{"command":"ls"}}])"},
      {"user line: tool results only, in order",
       R"({"type":"user","message":{"content":[{"type":"text","text":"hi"},)"
       R"({"type":"tool_result","tool_use_id":"t1","content":"one","is_error":true},)"
       R"({"type":"tool_result","tool_use_id":9,"content":"two","is_error":"yes"}]}})",
       R"([{"kind":"tool_result","tool_use_id":"t1","content":"one","is_error":true},)"
       R"({"kind":"tool_result","tool_use_id":"","content":"two","is_error":false}])"},
      {"tool result content flattened",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":[)"
       R"({"type":"text","text":"first"},{"type":"image","source":{}},{"type":"other"},)"
       R"({"type":"text","text":"second"}]},{"type":"tool_result","tool_use_id":"b","content":{"x":1}}]}})",
       R"([{"kind":"tool_result","tool_use_id":"a","content":"first\n[image]\nsecond","is_error":false},)"
       R"({"kind":"tool_result","tool_use_id":"b","content":"","is_error":false}])"},
      {"result with usage",
       R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","duration_ms":1200,)"
       R"("usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":7},)"
       R"("permission_denials":[{"tool_name":"Bash"},{"tool_name":3},{"tool_use_id":"x"},{"tool_name":"Write"}]})",
       R"([{"kind":"done","is_error":false,"result":"Done.","input_tokens":15,"output_tokens":7,)"
       R"("duration_ms":1200,"denied":["Bash","Write"]}])",
       false, true},
      {"result with an error, no usage",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"duration_ms":-4})",
       R"([{"kind":"done","is_error":true,"result":null,"input_tokens":null,"output_tokens":null,)"
       R"("duration_ms":null,"denied":[]}])",
       false, true},
      {"result with fractional and negative counts",
       R"({"type":"result","result":5,"duration_ms":2.5,"usage":{"input_tokens":-1,)"
       R"("cache_creation_input_tokens":3,"output_tokens":1.5}})",
       R"([{"kind":"done","is_error":false,"result":null,"input_tokens":3,"output_tokens":null,)"
       R"("duration_ms":null,"denied":[]}])",
       false, true},
      {"result whose token counts overflow",
       R"({"type":"result","usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":2}})",
       R"([{"kind":"done","is_error":false,"result":null,"input_tokens":18446744073709551615,)"
       R"("output_tokens":null,"duration_ms":null,"denied":[]}])",
       false, true},
      {"permission request",
       R"({"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool",)"
       R"("tool_name":"Bash","input":{"command":"rm -rf build"},"tool_use_id":"toolu_1",)"
       R"("description":"Remove the build folder","permission_suggestions":[{"type":"addRules"}]}})",
       R"([{"kind":"permission","request_id":"req-1","tool_use_id":"toolu_1","tool_name":"Bash",)"
       R"("description":"Remove the build folder","input":{"command":"rm -rf build"},)"
       R"("suggestions":[{"type":"addRules"}],"decision":null}])",
       false, false, true},
      {"permission request without names",
       R"({"type":"control_request","request":{"subtype":"can_use_tool","tool_use_id":1,)"
       R"("permission_suggestions":{}}})",
       R"([{"kind":"permission","request_id":"","tool_use_id":null,"tool_name":"a tool","description":null,)"
       R"("input":null,"suggestions":[],"decision":null}])",
       false, false, true},
      {"interrupt request", R"({"type":"control_request","request_id":"r","request":{"subtype":"interrupt"}})", "[]"},
  };
  for (const auto& c : cases) {
    StreamLine got = parse_stream_line(c.line);
    EXPECT_EQ(items_json(got.items), json::parse(c.items)) << c.name;
    EXPECT_EQ(got.init, c.init) << c.name;
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(got.permission, c.permission) << c.name;
  }
}

TEST(StreamLines, ContentTextFlattensStringsAndLists) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"("as is\n")", "as is\n"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":5},{"type":"text","text":"b"}])",
       "a\n[image]\nb"},
      {"[]", ""},
      {"null", ""},
      {"12", ""},
      {R"({"type":"text","text":"a"})", ""},
  };
  for (const auto& [content, text] : cases) EXPECT_EQ(content_text(json::parse(content)), text) << content;
}

TEST(StreamLines, ToolResultItemsReadOnlyToolResultBlocks) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([{"type":"text","text":"hi"},{"type":"tool_result","content":"a"},)"
       R"({"type":"tool_result","tool_use_id":"t2","content":"b","is_error":true}])",
       R"([{"kind":"tool_result","tool_use_id":"","content":"a","is_error":false},)"
       R"({"kind":"tool_result","tool_use_id":"t2","content":"b","is_error":true}])"},
      {R"([{"type":"tool_result","tool_use_id":"t","is_error":"true"},{"type":"tool_result","is_error":1}])",
       R"([{"kind":"tool_result","tool_use_id":"t","content":"","is_error":false},)"
       R"({"kind":"tool_result","tool_use_id":"","content":"","is_error":false}])"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"out"},{"type":"image"}]}])",
       R"([{"kind":"tool_result","tool_use_id":"t","content":"out\n[image]","is_error":false}])"},
      {R"([{"type":"Tool_result","tool_use_id":"a"},{"type":"tool_results","tool_use_id":"b"},)"
       R"({"type":"tool_resul"},"tool_result",null,[{"type":"tool_result"}]])",
       "[]"},
      {R"({"type":"tool_result","tool_use_id":"t"})", "[]"},
  };
  for (const auto& [elements, items] : cases) {
    EXPECT_EQ(items_json(tool_result_items(json::parse(elements))), json::parse(items)) << elements;
  }
}

TEST(StreamLines, DeniedToolNamesAreTheStringNames) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {R"([{"tool_name":3},"Bash",{"tool_name":"Write"}])", {"Write"}},
      {R"([{"tool_name":"B"},{"tool_name":null},{"tool_name":"A"},{"tool_name":"B"}])", {"B", "A", "B"}},
      {R"({"tool_name":"Bash"})", {}},
      {"null", {}},
  };
  for (const auto& [elements, names] : cases) {
    EXPECT_EQ(denied_tool_names(json::parse(elements)), names) << elements;
  }
}

TEST(StreamLines, PermissionAnswersCarryTheDecision) {
  json input = {{"command", "ls"}};
  std::vector<json> suggestions = {{{"type", "addRules"}, {"rules", json::array()}}};
  struct Case {
    Decision decision;
    std::vector<json> suggestions;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {Decision::allow, suggestions, R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
      {Decision::allow_session, suggestions,
       R"({"behavior":"allow","updatedInput":{"command":"ls"},)"
       R"("updatedPermissions":[{"type":"addRules","rules":[]}]})"},
      {Decision::allow_session, {}, R"({"behavior":"allow","updatedInput":{"command":"ls"},"updatedPermissions":[]})"},
      {Decision::deny, suggestions, R"({"behavior":"deny","message":"The user declined this in Tallowreach."})"},
  };
  for (const auto& c : cases) {
    json expected = {
        {"type", "control_response"},
        {"response", {{"subtype", "success"}, {"request_id", "req-7"}, {"response", json::parse(c.answer)}}}};
    EXPECT_EQ(permission_response("req-7", c.decision, input, c.suggestions), expected) << c.answer;
  }
}

TEST(StreamLines, DecisionsReadFromAStringOrANamedObject) {
  const std::vector<std::pair<const char*, Decision>> good = {
      {R"("allow")", Decision::allow},
      {R"("allow_session")", Decision::allow_session},
      {R"({"deny":null})", Decision::deny},
  };
  for (const auto& [text, decision] : good) EXPECT_EQ(decision_from_json(json::parse(text)), decision) << text;
  const std::vector<std::pair<const char*, const char*>> bad = {
      {R"("maybe")", "invalid Decision: maybe"},
      {R"("Allow")", "invalid Decision: Allow"},
      {R"({"deny":1})", R"(invalid Decision: {"deny":1})"},
      {R"({"deny":null,"allow":null})", R"(invalid Decision: {"allow":null,"deny":null})"},
      {"3", "invalid Decision: 3"},
      {"null", "invalid Decision: null"},
  };
  for (const auto& [text, message] : bad) {
    try {
      decision_from_json(json::parse(text));
      ADD_FAILURE() << text << " was read";
    } catch (const tr_core::Error& e) {
      EXPECT_EQ(e.message(), message);
      EXPECT_EQ(e.kind(), tr_core::Error::Kind::invalid);
    }
  }
}

// Claude Code's side of a turn played by the fake: the lines it prints read back as chat
// items, and the answers written to it arrive exactly as sent.
TEST(StreamLines, AWholeTurnWithTheFakeClaude) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "script.jsonl", R"({"init": {}}
{"wait": {"type": "user"}}
{"init": {}}
{"tool": {"id": "toolu_a", "input": {"command": "make"}, "output": "make: *** no rule", "is_error": true}}
{"ask": {"request_id": "req-1", "tool_use_id": "toolu_b", "input": {"command": "make all"}}}
{"wait": {"type": "control_response"}}
{"raw": "{not json"}
{"emit": {"type": "stream_event", "event": {}}}
{"reply": "Built it.", "result": {"permission_denials": [{"tool_name": "Write"}]}}
{"wait": {"subtype": "interrupt"}}
{"emit": {"type": "control_response", "response": {"subtype": "success", "request_id": "$last.request_id", "response": {"still_queued": []}}}}
{"exit": 4}
)");
  proc::Command command{
      (tr_test::source_dir() / "libs/tr-session/tests/fakes/fake_claude.py").string(),
      {"-p", "--input-format", "stream-json", "--session-id", "s-1"},
      dir.path(),
      {{"FAKE_CLAUDE_SCRIPT", (dir / "script.jsonl").string()}, {"FAKE_CLAUDE_LOG", (dir / "log").string()}}};
  auto child = proc::spawn(command);
  const std::string user = R"({"type":"user","message":{"role":"user","content":"build it"}})";
  child.in.write_all(user + "\n");

  std::vector<ChatItem> items;
  int inits = 0;
  int results = 0;
  std::string answer;
  const std::string interrupt = R"({"type":"control_request","request_id":"int-1","request":{"subtype":"interrupt"}})";
  std::vector<std::string> ignored;
  while (auto line = child.out.next_line()) {
    StreamLine parsed = parse_stream_line(*line);
    if (parsed.items.empty() && !parsed.init) ignored.push_back(*line);
    inits += parsed.init;
    items.insert(items.end(), parsed.items.begin(), parsed.items.end());
    if (parsed.permission) {
      const auto& p = std::get<Permission>(parsed.items.front());
      answer = permission_response(p.request_id, Decision::allow_session, p.input, p.suggestions).dump() + "\n";
      child.in.write_all(answer);
    }
    if (parsed.result) {
      ++results;
      child.in.write_all(interrupt + "\n");
    }
  }
  EXPECT_EQ(child.child->wait(), 4);
  EXPECT_EQ(inits, 2);
  EXPECT_EQ(results, 1);
  EXPECT_EQ(items_json(items), json::parse(R"([
    {"kind":"tool_use","id":"toolu_a","name":"Bash","input":{"command":"make"}},
    {"kind":"tool_result","tool_use_id":"toolu_a","content":"make: *** no rule","is_error":true},
    {"kind":"permission","request_id":"req-1","tool_use_id":"toolu_b","tool_name":"Bash","description":"List files",
     "input":{"command":"make all"},"decision":null,"suggestions":[{"type":"addRules",
     "rules":[{"toolName":"Bash","ruleContent":"ls"}],"behavior":"allow","destination":"localSettings"}]},
    {"kind":"text","text":"Built it."},
    {"kind":"done","is_error":false,"result":"Built it.","input_tokens":3112,"output_tokens":5,"duration_ms":1234,
     "denied":["Write"]}
  ])"));
  EXPECT_THAT(ignored, ::testing::ElementsAre(
                           "{not json", R"({"type":"stream_event","event":{}})",
                           R"({"type":"control_response","response":{"subtype":"success","request_id":"int-1",)"
                           R"("response":{"still_queued":[]}}})"));
  // The log: the arguments, then every line written, byte for byte.
  std::string log = tr_test::read_file(dir / "log");
  auto first_end = log.find('\n');
  EXPECT_EQ(json::parse(log.substr(0, first_end))["argv"],
            json::parse(R"(["-p","--input-format","stream-json","--session-id","s-1"])"));
  EXPECT_EQ(log.substr(first_end + 1), user + "\n" + answer + interrupt + "\n");
  EXPECT_EQ(json::parse(answer)["response"]["response"]["updatedPermissions"][0]["type"], "addRules");
}

TEST(StreamLines, TheFakeClaudeEndsAsItsScriptSays) {
  struct Case {
    const char* script;
    bool close_input;
    std::optional<int> code;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const std::vector<Case> cases = {
      {R"({"stderr": "warming up"})"
       "\n"
       R"({"exit": 3})",
       false,
       3,
       {},
       {"warming up"}},
      {R"({"raw": "half"})"
       "\n"
       R"({"signal": "KILL"})",
       false,
       std::nullopt,
       {"half"},
       {}},
      {R"({"wait": {"type": "user"}})"
       "\n"
       R"({"raw": "never"})",
       true,
       0,
       {},
       {}},
      {R"({"bytes": "ff0a6f6b"})", true, 0, {"\xff", "ok"}, {}},
  };
  for (const auto& c : cases) {
    tr_test::TempDir dir;
    tr_test::write_file(dir / "script.jsonl", c.script);
    auto child = proc::spawn({(tr_test::source_dir() / "libs/tr-session/tests/fakes/fake_claude.py").string(),
                              {},
                              dir.path(),
                              {{"FAKE_CLAUDE_SCRIPT", (dir / "script.jsonl").string()}}});
    if (c.close_input) child.in.close();
    std::vector<std::string> out;
    while (auto line = child.out.next_line()) out.push_back(*line);
    std::vector<std::string> err;
    while (auto line = child.err.next_line()) err.push_back(*line);
    EXPECT_EQ(child.child->wait(), c.code) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
    EXPECT_EQ(err, c.err) << c.script;
  }
}

}  // namespace
}  // namespace tr_session::chat
