// The request loop and the JSON-RPC envelope of the MCP server.
#include <string>
#include <vector>

#include "mcp_fixture.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/version.hpp"

namespace {

using mcp_test::Json;
using mcp_test::McpTest;

// Gives `depth` opening brackets followed by as many closing ones, so nested(2) is "[[]]". It is
// valid JSON for any depth from 1 up.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// No white space outside the strings of a JSON text.
bool compact(const std::string& line) {
  // Follows whether the scan is inside a string, since spaces there belong to the value and are
  // allowed.
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      return false;
    }
  }
  // A line that ends inside a string isn't complete JSON and counts as not compact.
  return !in_string;
}

TEST_F(McpTest, AnswersEachRequestLineWithOneCompactLine) {
  // The three lines differ in the order of their keys, in how they end (a line feed, a carriage
  // return and line feed, the end of input) and in their id. An id that is present but null still
  // makes a request, so it gets a reply, unlike a message with no id.
  std::string out = exchange(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\"method\":\"ping\",\"id\":\"abc\",\"jsonrpc\":\"2.0\"}\r\n"
      "{\"id\":null,\"method\":\"ping\"}");
  EXPECT_EQ(out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":\"abc\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(McpTest, InitializeChoosesTheProtocolVersion) {
  struct Case {
    std::string params;
    std::string version;
  };
  // Three versions are given back as asked. Anything else gets 2025-06-18: a newer version, one
  // with a trailing space, a number, an empty object and null. The match is thus on the exact
  // string, and an unknown version is no error.
  const std::vector<Case> cases = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{}})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05 "})", "2025-06-18"},
      {R"({"protocolVersion":20241105})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"(null)", "2025-06-18"},
  };
  for (const auto& c : cases) {
    // `params` is pasted into the request as raw JSON text, which lets a case give a number or
    // null in place of an object.
    auto r = replies(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}\n");
    ASSERT_EQ(r.size(), 1u) << c.params;
    EXPECT_EQ(r[0]["result"]["protocolVersion"], c.version) << c.params;
  }
}

TEST_F(McpTest, InitializeResultNamesTheServerAndItsInstructions) {
  // There are no params at all here, and the id is 0, which must count as an id and not as a
  // missing one.
  auto r = replies(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
                   "\n");
  ASSERT_EQ(r.size(), 1u);
  const Json& result = r[0]["result"];
  EXPECT_EQ(result["serverInfo"], Json({{"name", "tallowreach"}, {"version", tr_core::kVersion}}));
  EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  const std::string instructions = result["instructions"];
  // The length in bytes and the opening words pin the text without repeating it, so any edit that
  // changes its length has to be matched here.
  EXPECT_EQ(instructions.size(), 305u);
  EXPECT_EQ(instructions.rfind("Tallowreach tracks goals broken into tasks", 0), 0u);

  // Switching goals off in the settings file takes effect on the next request.
  settings("TR_AGENT_GOALS=off\n");
  r = replies(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
              "\n");
  // With goals off the key stays in the reply and holds an empty string.
  EXPECT_EQ(r[0]["result"]["instructions"], "");
}

TEST_F(McpTest, BadLinesGetTheirErrorAndTheLoopGoesOn) {
  struct Case {
    std::string line;
    std::string reply;  // empty: no reply at all
  };
  // Text that isn't a JSON value gives -32700 with a null id, an unknown method -32601 and an
  // unknown tool -32602, both with the request's own id, even when that is an array. Columns count
  // from 1: the first object of the two-object line fills columns 1 to 24, the space is 25, and
  // the second brace is reported at 26. A missing or non-string method reads as an empty name.
  // Arrays, bare strings, messages without an id and blank lines get no reply.
  const std::vector<Case> cases = {
      {"{",
       R"({"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"},
      {"not json",
       R"({"error":{"code":-32700,"message":"parse error: expected ident at line 1 column 2"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 26"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1})", R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":[1],"method":5})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":[1],"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"Get_Task"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: Get_Task"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"get_task "}})",
       R"({"error":{"code":-32602,"message":"unknown tool: get_task "},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"unknown tool: "},"id":6,"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"ping"}])", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"method":"no/such/method"})", ""},
      {"\"ping\"", ""},
      {"   \t ", ""},
      {"", ""},
      {"\xE3\x80\x80", ""},  // ideographic space only
  };
  for (const auto& c : cases) {
    // The ping after each line proves that the loop is still running. For the lines without a
    // reply it also marks the end of the wait: the output must be the ping's answer and nothing
    // before it.
    std::string out = exchange(c.line + "\n" + R"({"id":99,"method":"ping"})" + "\n");
    std::string expected = (c.reply.empty() ? "" : c.reply + "\n") + R"({"id":99,"jsonrpc":"2.0","result":{}})" + "\n";
    EXPECT_EQ(out, expected) << c.line;
  }
}

TEST_F(McpTest, DeepNestingIsAParseError) {
  // The object is one level, so 126 arrays inside it make 127.
  auto ok = replies(R"({"id":1,"method":"ping","params":)" + nested(126) + "}\n");
  // The reply is a normal result, so 127 levels are still accepted.
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["result"], Json::object());

  // 127 arrays inside the object make 128 levels: refused at the 127th bracket.
  const std::string prefix = R"({"id":1,"method":"ping","params":)";
  // The prefix is 33 characters long, so the 127th bracket stands at column 33 + 127 = 160, and
  // the message has to name that column.
  auto limit = replies(prefix + nested(127) + "}\n");
  ASSERT_EQ(limit.size(), 1u);
  // The id had been passed by the time the limit was hit, but a failed parse yields no request to
  // take it from, so the reply carries null.
  EXPECT_EQ(limit[0]["id"], nullptr);
  EXPECT_EQ(limit[0]["error"]["code"], -32700);
  EXPECT_EQ(limit[0]["error"]["message"],
            "parse error: recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));

  // Input far beyond the limit has to end in the same error and not exhaust the stack.
  auto deep = replies(R"({"id":1,"method":"ping","params":)" + nested(200) + "}\n");
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0]["id"], nullptr);
  const std::string message = deep[0]["error"]["message"];
  EXPECT_EQ(message.rfind("parse error: recursion limit exceeded at line 1 column ", 0), 0u) << message;
}

TEST_F(McpTest, NotificationsRunNothing) {
  // A tools/call without an id is a notification. Nothing is written back for it, so the store is
  // where one sees that the tool didn't run.
  exchange(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"create_goal","arguments":{"title":"x"}}})"
           "\n");
  EXPECT_TRUE(store().goals(true).empty());
  // The same call with an id does run.
  exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_goal","arguments":{"title":"x"}}})"
           "\n");
  EXPECT_EQ(store().goals(true).size(), 1u);
}

TEST_F(McpTest, InputThatIsNotUtf8GetsTheParseErrorAndTheLoopGoesOn) {
  // 0xC3 opens a two-byte UTF-8 sequence and must be followed by a byte from 0x80 to 0xBF; the "("
  // is not one. Raw literals know no escapes, so the byte needs an ordinary literal between them.
  const std::string in_string = R"({"id":1,"method":"ping","params":{"x":"a)"
                                "\xC3("
                                R"("}})";
  // A complete request of 24 characters. With the stray byte behind it the fault is at column 25,
  // and the request in front of it must not be answered.
  const std::string after_value = R"({"id":2,"method":"ping"})";
  struct Case {
    std::string line;
    std::string fault;
  };
  // The expected columns count bytes from 1. In `in_string` the last quote is at index 42, which
  // makes column 43: the fault is reported at the end of the string and not at the bad byte in
  // column 41.
  const std::vector<Case> cases = {
      {"\xFF\xFE", "expected value at line 1 column 1"},
      // Reading stops after the string's closing quote.
      {in_string, "invalid unicode code point at line 1 column " + std::to_string(in_string.rfind('"') + 1)},
      {after_value + "\x80", "trailing characters at line 1 column " + std::to_string(after_value.size() + 1)},
      {"\xE2\x82", "expected value at line 1 column 1"},  // a sequence cut short
  };
  for (const auto& c : cases) {
    // One ping goes before the bad line and one after it, so the test sees that the error takes
    // its place in the order of the replies and that reading goes on after it.
    std::string out = exchange(R"({"id":0,"method":"ping"})"
                               "\n" +
                               c.line +
                               "\n"
                               R"({"id":9,"method":"ping"})"
                               "\n");
    EXPECT_EQ(out, R"({"id":0,"jsonrpc":"2.0","result":{}})"
                   "\n"
                   R"({"error":{"code":-32700,"message":"parse error: )" +
                       c.fault +
                       R"("},"id":null,"jsonrpc":"2.0"})"
                       "\n"
                       R"({"id":9,"jsonrpc":"2.0","result":{}})"
                       "\n")
        << c.line;
  }
}

TEST_F(McpTest, EveryReplyListsObjectKeysInAscendingByteOrder) {
  // The requests cover the different shapes of reply: results of several tools, a tool's own
  // error, an unknown method and a line that isn't JSON. All seven have something to answer.
  std::string out = exchange(
      R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n"
      R"({"id":2,"method":"tools/list"})"
      "\n"
      R"({"id":3,"method":"tools/call","params":{"name":"create_goal","arguments":{"title":"Ship it","description":"d"}}})"
      "\n"
      R"({"id":4,"method":"tools/call","params":{"name":"list_goals","arguments":{}}})"
      "\n"
      R"({"id":5,"method":"tools/call","params":{"name":"get_task","arguments":{}}})"
      "\n"
      R"({"id":6,"method":"nope"})"
      "\n"
      "{oops\n");
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(compact(line)) << line.substr(0, 200);
    // ordered_json keeps the keys in the order of the text. The library's default type sorts them
    // while parsing and would hide a reply written in the wrong order.
    EXPECT_TRUE(mcp_test::keys_ascending(nlohmann::ordered_json::parse(line))) << line.substr(0, 200);
  }
  // Without this count a lost reply would go unnoticed, as the loop checks just the lines that are
  // there.
  EXPECT_EQ(count, 7);
}

TEST_F(McpTest, ToolsListFollowsTheFeatureSwitches) {
  // Asks the running server again each time, so the changes to the settings file and the
  // environment below must take effect without a restart.
  auto names = [&] {
    auto r = replies(R"({"id":1,"method":"tools/list"})"
                     "\n");
    std::vector<std::string> out;
    for (const auto& t : r.at(0)["result"]["tools"]) out.push_back(t["name"]);
    return out;
  };
  // The comparison is between vectors, so the order of the tools is fixed as well as their names.
  const std::vector<std::string> all = {
      "create_goal",   "plan_goal",      "list_goals",   "get_next_task",   "get_task",       "set_task_status",
      "complete_task", "add_pattern",    "run_web_test", "search_patterns", "memory_record",  "memory_search",
      "prior_work",    "library_search", "library_read", "library_list",    "remote_browser", "notify_user"};
  EXPECT_EQ(names(), all);

  // Turning goals off hides nine of the 18 tools: the seven for goals and tasks and also
  // add_pattern and search_patterns.
  settings("TR_AGENT_GOALS=off\n");
  EXPECT_EQ(names(),
            (std::vector<std::string>{"run_web_test", "memory_record", "memory_search", "prior_work", "library_search",
                                      "library_read", "library_list", "remote_browser", "notify_user"}));

  // The process environment wins over the file.
  guard("TR_AGENT_GOALS", "on");
  // "0", "No" and "false" are three more ways to say off beside "off" itself, and the capital
  // letter in "No" makes no difference.
  guard("TR_AGENT_WEB_TESTS", "0");
  guard("TR_AGENT_MEMORY_TOOLS", "No");
  guard("TR_AGENT_LIBRARY", "false");
  EXPECT_EQ(names(), (std::vector<std::string>{"create_goal", "plan_goal", "list_goals", "get_next_task", "get_task",
                                               "set_task_status", "complete_task", "add_pattern", "search_patterns",
                                               "notify_user"}));

  // Switches that gate no tool hide nothing.
  guard("TR_AGENT_RECALL", "off");
  guard("TR_AGENT_MEMORY_GRAPH", "on");
  guard("TR_AGENT_GOALS", "off");
  // With every gated group off, notify_user is what remains; turning the memory graph on brings no
  // tool back.
  EXPECT_EQ(names(), std::vector<std::string>{"notify_user"});
}

TEST_F(McpTest, ListedToolsCarryTheDeferMarkExceptTheMemoryPair) {
  auto r = replies(R"({"id":1,"method":"tools/list"})"
                   "\n");
  for (const auto& t : r.at(0)["result"]["tools"]) {
    const std::string name = t["name"];
    // The two memory tools must lack the key altogether; a mark with some other value would not
    // do.
    if (name == "memory_record" || name == "memory_search")
      EXPECT_FALSE(t.contains("_meta")) << name;
    else
      EXPECT_EQ(t["_meta"], Json({{"anthropic/alwaysLoad", false}})) << name;
    // The mark is the fourth key of a tool, so the pair without it has three. A further key on any
    // tool fails here.
    EXPECT_EQ(t.size(), name == "memory_record" || name == "memory_search" ? 3u : 4u) << name;
  }
}

TEST_F(McpTest, SwitchedOffToolsAreRefusedBeforeTheirArgumentsAreRead) {
  // All four switches are off at once, so each case below also shows that the message names the
  // tool's own feature and not just some feature that is off.
  guard("TR_AGENT_GOALS", "off");
  guard("TR_AGENT_WEB_TESTS", "off");
  guard("TR_AGENT_MEMORY_TOOLS", "off");
  guard("TR_AGENT_LIBRARY", "off");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get_task", "goals"},          {"create_goal", "goals"},        {"search_patterns", "goals"},
      {"run_web_test", "web_tests"},  {"remote_browser", "web_tests"}, {"memory_record", "memory_tools"},
      {"prior_work", "memory_tools"}, {"library_list", "library"},
  };
  // The tools are called without arguments on purpose. With goals on, get_task would complain
  // about its missing task_id, so getting the message about the switch shows which check comes
  // first.
  for (const auto& [tool, feature] : cases)
    EXPECT_EQ(failure(tool),
              "`" + tool + "` is turned off in Tallowreach (turn it on with `tr agent on " + feature + "`)");
  // notify_user has no switch: it gets as far as its own body.
  EXPECT_EQ(failure("notify_user"), "missing required argument \"message\"");
}

TEST_F(McpTest, ToolsCallWithArgumentsThatAreNotAnObjectRunsWithNone) {
  // The string "x" is treated like an empty set of arguments. The tool therefore runs and reports
  // its first missing argument as a result with isError, and no JSON-RPC error is sent.
  auto r = replies(R"({"id":1,"method":"tools/call","params":{"name":"get_task","arguments":"x"}})"
                   "\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(
      r[0]["result"],
      Json::parse(R"({"content":[{"text":"missing required argument \"task_id\"","type":"text"}],"isError":true})"));
}

TEST_F(McpTest, ToolsThatCannotRunFailAsToolErrors) {
  // Clears the variable so that a test run started from inside a session behaves the same as any
  // other.
  guard("CLAUDE_CODE_SESSION_ID", std::nullopt);
  EXPECT_EQ(failure("notify_user", {{"message", "m"}}), "notifications work only in sessions started in Tallowreach");
  // Without a run, any action but start and stop says so, an unknown one too.
  for (const auto& args : {Json{{"query", "q"}}, Json{{"action", "info"}}, Json{{"action", "zoom"}}})
    EXPECT_EQ(failure("remote_browser", args), "no run is open in a remote browser; use start first");
  // A code made of spaces counts as no code, so the answer explains how to get one and no
  // connection is tried.
  EXPECT_EQ(failure("remote_browser", {{"action", "start"}, {"args", {{"code", "  "}}}}),
            "which browser? In that Chrome, install the Tallowreach Browser Link extension, click its icon, copy the "
            "connection code, and pass it with --browser <code> (or set TALLOWREACH_BROWSER_CODE)");
}

}  // namespace
