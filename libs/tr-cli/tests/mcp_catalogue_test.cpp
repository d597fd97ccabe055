// The tool table, tool results and the helpers the tool bodies share.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

using tr_cli::mcp::Json;
namespace mcp = tr_cli::mcp;

// Pins down what an MCP client gets to see: the tool table with its input schemas, the JSON text
// of results and errors, and the rules for reading arguments. The functions are called directly in
// this process, without a server, and each test builds its own input. Results are compared as
// complete JSON text where the exact form matters, so an added, missing or reordered member makes
// the test fail.
TEST(McpCatalogue, EveryToolHasAClosedObjectSchema) {
  auto tools = mcp::tools();
  ASSERT_EQ(tools.size(), 18u);
  std::set<std::string> names;
  for (const auto& t : tools) {
    const std::string name = t["name"];
    names.insert(name);
    // Name, description and inputSchema, and nothing else; the schema below likewise has exactly
    // its four members.
    EXPECT_EQ(t.size(), 3u) << name;
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << name;
    const Json& schema = t["inputSchema"];
    EXPECT_EQ(schema.size(), 4u) << name;
    EXPECT_EQ(schema["type"], "object") << name;
    EXPECT_EQ(schema["additionalProperties"], false) << name;
    ASSERT_TRUE(schema["properties"].is_object()) << name;
    ASSERT_TRUE(schema["required"].is_array()) << name;
    // A required argument must also be declared: undeclared ones are excluded by
    // additionalProperties being false, so such a tool could never be called correctly.
    for (const auto& r : schema["required"]) EXPECT_TRUE(schema["properties"].contains(r)) << name << " " << r;
    for (const auto& [key, prop] : schema["properties"].items()) {
      // The schema keywords a property may use. A tool that needs another one has to extend this
      // list.
      static const std::set<std::string> allowed = {"type",    "description", "enum", "default",
                                                    "minimum", "maximum",     "items"};
      for (const auto& [member, v] : prop.items()) EXPECT_TRUE(allowed.count(member)) << name << "." << key;
      if (prop.contains("default") && prop.contains("enum")) {
        bool listed = false;
        // Collects over all enum values, so a default passes if it equals any one of them.
        for (const auto& e : prop["enum"]) listed |= e == prop["default"];
        EXPECT_TRUE(listed) << name << "." << key;
      }
    }
  }
  // A set drops duplicates, so 18 names for 18 tools means that no name is used twice.
  EXPECT_EQ(names.size(), 18u);
  // Built anew each time, and the same each time.
  EXPECT_EQ(mcp::tools(), tools);
}

TEST(McpCatalogue, SchemasOfNote) {
  std::map<std::string, Json> by_name;
  for (auto& t : mcp::tools()) by_name[t["name"]] = t;
  // Tools that can be called without any argument; library_list does not even declare one.
  for (std::string name : {"list_goals", "get_next_task", "run_web_test", "library_list"})
    EXPECT_EQ(by_name[name]["inputSchema"]["required"], Json::array()) << name;
  EXPECT_EQ(by_name["library_list"]["inputSchema"]["properties"], Json::object());
  // A braced list of plain strings becomes a JSON array, whereas the braced key and value pair in
  // the next check becomes an object.
  EXPECT_EQ(by_name["complete_task"]["inputSchema"]["required"], Json({"task_id", "result"}));
  EXPECT_EQ(by_name["memory_record"]["inputSchema"]["properties"]["supersedes"]["items"], Json({{"type", "string"}}));
  EXPECT_EQ(by_name["run_web_test"]["inputSchema"]["properties"]["target"]["enum"],
            Json({"microbrowser", "headless", "remote", "android", "ios"}));
  EXPECT_EQ(by_name["get_next_task"]["inputSchema"]["properties"]["count"],
            Json::parse(R"({"default":1,"maximum":20,"minimum":1,"type":"integer"})"));
  EXPECT_EQ(by_name["get_task"]["inputSchema"]["properties"]["task_id"], mcp::id_prop("Task"));
  EXPECT_EQ(mcp::id_prop("Goal"), Json::parse(R"({"description":"Goal id, e.g. k3x9qa","type":"string"})"));

  // Arguments are scalars apart from one array and one object in the whole table. A new tool with
  // a structured argument has to change these counts.
  int arrays = 0, objects = 0;
  for (const auto& [name, t] : by_name)
    for (const auto& [key, prop] : t["inputSchema"]["properties"].items()) {
      arrays += prop["type"] == "array";
      objects += prop["type"] == "object";
    }
  EXPECT_EQ(arrays, 1);
  EXPECT_EQ(objects, 1);
  EXPECT_EQ(by_name["remote_browser"]["inputSchema"]["properties"]["args"]["type"], "object");
}

TEST(McpCatalogue, DeferMarkReplacesAnyMetaExceptOnTheMemoryPair) {
  Json t = {{"name", "get_task"}, {"_meta", {{"x", 1}}}};
  // The old _meta is replaced as a whole and not merged: the member "x" is gone.
  EXPECT_EQ(mcp::defer_unless_memory(t)["_meta"], Json({{"anthropic/alwaysLoad", false}}));
  Json m = {{"name", "memory_search"}, {"_meta", {{"x", 1}}}};
  // For memory_search the tool comes back unchanged, including a _meta it already had.
  EXPECT_EQ(mcp::defer_unless_memory(m), m);
  // The trailing space makes this a different name, so the comparison has to be exact, without
  // trimming or prefix matching.
  Json close = {{"name", "memory_search "}};
  EXPECT_TRUE(mcp::defer_unless_memory(close).contains("_meta"));
}

TEST(McpResults, ValueImageAndErrorShapes) {
  Json value = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}};
  // The value appears twice, as JSON text inside a string and as structuredContent. Keys come out
  // sorted, so "a" precedes "b" although it was given second.
  EXPECT_EQ(tr_core::json::write(mcp::tool_result(value)),
            R"({"content":[{"text":"{\"a\":{\"y\":null,\"z\":true},\"b\":1}","type":"text"}],"isError":false,)"
            R"("structuredContent":{"a":{"y":null,"z":true},"b":1}})");

  Json list = Json::array({3, "x"});
  EXPECT_EQ(tr_core::json::write(mcp::tool_result(list)),
            R"({"content":[{"text":"[3,\"x\"]","type":"text"}],"isError":false,"structuredContent":[3,"x"]})");

  // `_image` is taken out of the value and becomes the first content item; the remaining members
  // follow as text. Such a result has no structuredContent.
  Json shot = {{"path", "/tmp/s.png"}, {"_image", {{"data", "aGk="}, {"mimeType", "image/png"}}}};
  EXPECT_EQ(tr_core::json::write(mcp::tool_result(shot)),
            R"({"content":[{"data":"aGk=","mimeType":"image/png","type":"image"},)"
            R"({"text":"{\"path\":\"/tmp/s.png\"}","type":"text"}],"isError":false})");

  // A missing mimeType is written as null and does not raise an error. With nothing left besides
  // the image, the text is an empty object.
  Json broken = {{"_image", {{"data", "aGk="}}}};
  EXPECT_EQ(
      tr_core::json::write(mcp::tool_result(broken)),
      R"({"content":[{"data":"aGk=","mimeType":null,"type":"image"},{"text":"{}","type":"text"}],"isError":false})");

  // Context is added from the inside out and printed from the outside in, so the last one added,
  // "get_task", comes first.
  tr_core::Error e = tr_core::Error("no task with id \"x\"").context("loading").context("get_task");
  EXPECT_EQ(tr_core::json::write(mcp::tool_error(e.chain())),
            R"({"content":[{"text":"get_task: loading: no task with id \"x\"","type":"text"}],"isError":true})");
}

TEST(McpResults, ErrorReply) {
  // The id is sent back as given, here a string, so the client can match the reply to its request.
  EXPECT_EQ(tr_core::json::write(mcp::error(Json("a"), -32601, "method not found: x")),
            R"({"error":{"code":-32601,"message":"method not found: x"},"id":"a","jsonrpc":"2.0"})");
}

TEST(McpHelpers, MergeOnlyObjects) {
  Json target = {{"a", 1}, {"b", 2}};
  // Existing keys are overwritten and new ones added: b changes from 2 to 3, c appears, a stays.
  mcp::merge(target, {{"b", 3}, {"c", 4}});
  EXPECT_EQ(target, Json({{"a", 1}, {"b", 3}, {"c", 4}}));
  // If either side is not an object, the target is left as it was and no error is raised.
  mcp::merge(target, Json::array({1}));
  EXPECT_EQ(target, Json({{"a", 1}, {"b", 3}, {"c", 4}}));
  Json list = Json::array({1});
  mcp::merge(list, {{"a", 1}});
  EXPECT_EQ(list, Json::array({1}));
}

TEST(McpHelpers, ArgumentReaders) {
  // One argument for each case the readers tell apart. The last key contains a quotation mark, to
  // test how names are written in messages.
  Json args = Json::parse(R"({"s":" a ","blank":"   ","empty":"","n":null,"num":5,"b":true,"quote\"d":1})");
  // Spaces around a value are kept; they matter only when nothing else is there.
  EXPECT_EQ(mcp::req_str(args, "s"), " a ");
  EXPECT_EQ(mcp::opt_str(args, "s"), " a ");
  EXPECT_EQ(mcp::opt_str(args, "absent"), std::nullopt);
  EXPECT_EQ(mcp::opt_str(args, "n"), std::nullopt);
  // The optional reader returns a blank string as it is, while the required one below treats it as
  // missing.
  EXPECT_EQ(mcp::opt_str(args, "blank"), "   ");
  EXPECT_EQ(mcp::opt_bool(args, "b"), true);
  EXPECT_EQ(mcp::opt_bool(args, "n"), std::nullopt);
  EXPECT_EQ(mcp::opt_bool(args, "absent"), std::nullopt);

  EXPECT_EQ(tr_test::error_of([&] { mcp::req_str(args, "blank"); }), "missing required argument \"blank\"");
  EXPECT_EQ(tr_test::error_of([&] { mcp::req_str(args, "empty"); }), "missing required argument \"empty\"");
  EXPECT_EQ(tr_test::error_of([&] { mcp::req_str(args, "absent"); }), "missing required argument \"absent\"");
  // For a required argument null is a wrong type, not a missing value; the optional readers take
  // null as absent.
  EXPECT_EQ(tr_test::error_of([&] { mcp::req_str(args, "n"); }), "argument \"n\" must be a string");
  EXPECT_EQ(tr_test::error_of([&] { mcp::req_str(args, "num"); }), "argument \"num\" must be a string");
  EXPECT_EQ(tr_test::error_of([&] { mcp::opt_str(args, "b"); }), "argument \"b\" must be a string");
  EXPECT_EQ(tr_test::error_of([&] { mcp::opt_bool(args, "s"); }), "argument \"s\" must be a boolean");
  // The name is escaped in the message, so the quotation mark inside it cannot be taken for the
  // end of the name.
  EXPECT_EQ(tr_test::error_of([&] { mcp::opt_str(args, "quote\"d"); }), "argument \"quote\\\"d\" must be a string");
}

TEST(McpHelpers, PositiveIntegerRule) {
  struct Case {
    std::string value;
    std::int64_t expected;  // -1: refused
  };
  // Values above the maximum are lowered to it: 50 gives 20, and so does 18446744073709551615, the
  // largest unsigned 64-bit number, which would turn negative if it were converted to a signed
  // one. Numbers written as 1.0 or 1e1 are refused although they are whole, and null is refused
  // instead of giving the default.
  const std::vector<Case> cases = {
      {"1", 1},      {"7", 7},     {"20", 20},   {"50", 20},  {"18446744073709551615", 20},
      {"0", -1},     {"-1", -1},   {"2.5", -1},  {"1.0", -1}, {"1e1", -1},
      {"\"3\"", -1}, {"null", -1}, {"true", -1}, {"[1]", -1},
  };
  for (const auto& c : cases) {
    // Parsed from text, so the spelling of the number reaches the reader; a C++ literal would not
    // keep 1e1 apart from other ways to write it.
    Json args = tr_core::json::parse(R"({"count":)" + c.value + "}");
    if (c.expected < 0)
      EXPECT_EQ(tr_test::error_of([&] { mcp::positive_int(args, "count", 1, 20); }), "count must be a positive integer")
          << c.value;
    else
      EXPECT_EQ(mcp::positive_int(args, "count", 1, 20), static_cast<std::uint64_t>(c.expected)) << c.value;
  }
  // Only an absent argument gives the default, here 5.
  EXPECT_EQ(mcp::positive_int(Json::object(), "limit", 5, 20), 5u);
}

}  // namespace
