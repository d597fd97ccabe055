/*
 * Runs the functions that translate between the agent protocol's JSON messages and the chat's
 * items, and checks exact results for well-formed, partial and wrongly typed input. The first
 * tests need no files: they feed literal JSON through update_items, first_update, fill_call,
 * kind_of, permission_item and permission_outcome, mostly from tables of cases, and compare JSON
 * forms. The FileRequests tests work on real files in a temporary folder that the fixture prepares
 * before each test, and compare returned content or the text of the thrown error. Failures of file
 * requests are expected as exceptions, while malformed updates are expected to give an empty
 * result.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

// Wraps the inner update in the envelope the tested functions take. A typo in a table's JSON makes
// json::parse throw, so it fails the test instead of passing as an ignored update.
json update(const char* text) { return json{{"sessionId", "s"}, {"update", json::parse(text)}}; }

// Each change written as one JSON text, so a table can hold the expected lists.
std::vector<std::string> describe(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) {
    // The prefixes "agent:" and "user:" keep streamed text apart from items, whose text starts
    // with a brace. Order is kept, so a tool_use listed after its tool_result would not match.
    if (const auto* item = std::get_if<ItemChange>(&c)) out.push_back(chat::to_json(item->item).dump());
    if (const auto* t = std::get_if<AgentText>(&c)) out.push_back("agent:" + t->text);
    if (const auto* t = std::get_if<UserText>(&c)) out.push_back("user:" + t->text);
  }
  return out;
}

// The keys of a json object are sorted, so the dump doesn't depend on the order in which a case
// lists its fields or on "kind" being added last.
std::string item(const char* kind, json fields) {
  fields["kind"] = kind;
  return fields.dump();
}

TEST(AcpUpdates, UpdatesBecomeChanges) {
  struct Case {
    const char* update;
    std::vector<std::string> changes;
  };
  // A plan entry without string content gives no line, and a plan with no lines gives no item. A
  // call is named by its title, else its kind, else "tool". When rawInput isn't an object, the
  // input holds marks instead: "ls" with kind "execute" gives _kind and _locations, while [1] with
  // empty locations gives {}. A result appears only once the status is completed or failed, so a
  // completed tool_call yields two items and an in_progress update none. Unknown content parts,
  // such as audio, add nothing to the joined text.
  const Case cases[] = {
      {R"({"sessionUpdate":"plan","entries":[{"status":"completed","content":"a"},{"status":"in_progress","content":"b"},
           {"status":"pending","content":"c"},{"status":"completed"},{"content":"d"}]})",
       {item("text", {{"text", "Plan:\n- [x] a\n- [~] b\n- [ ] c\n- [ ] d"}})}},
      {R"({"sessionUpdate":"plan","entries":[{"status":"completed","content":7}]})", {}},
      {R"({"sessionUpdate":"plan","entries":"none"})", {}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read a","status":"completed","rawInput":{"path":"a"},
           "content":[{"type":"content","content":{"type":"text","text":"body"}}]})",
       {item("tool_use", {{"id", "t1"}, {"name", "Read a"}, {"input", {{"path", "a"}}}}),
        item("tool_result", {{"tool_use_id", "t1"}, {"content", "body"}, {"is_error", false}})}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t2"})",
       {item("tool_use", {{"id", "t2"}, {"name", "tool"}, {"input", json::object()}})}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t3","kind":"read"})",
       {item("tool_use", {{"id", "t3"}, {"name", "read"}, {"input", {{"_kind", "read"}}}})}},
      {R"({"sessionUpdate":"tool_call","rawInput":"ls","kind":"execute","locations":[{"path":"/w/a"}]})",
       {item("tool_use", {{"id", ""},
                          {"name", "execute"},
                          {"input", {{"_kind", "execute"}, {"_locations", json::array({{{"path", "/w/a"}}})}}}})}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t4","rawInput":[1],"locations":[]})",
       {item("tool_use", {{"id", "t4"}, {"name", "tool"}, {"input", json::object()}})}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress"})", {}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed",
           "content":[{"type":"terminal","terminalId":"x"},{"type":"diff","path":"file:///w/a.txt"},
                      {"type":"diff","path":"/w/b.txt"},{"type":"diff"},{"type":"content","content":{"type":"image"}},
                      {"type":"content","content":{"type":"resource","resource":{"text":"res"}}},
                      {"type":"content","content":{"type":"resource_link","uri":"file:///w/c"}},
                      {"type":"content","content":{"type":"audio"}},{"type":"other"}]})",
       {item("tool_result", {{"tool_use_id", "t1"},
                             {"content", "[terminal]\nedited /w/a.txt\nedited /w/b.txt\n[image]\nres\n[file:///w/c]"},
                             {"is_error", true}})}},
      {R"({"sessionUpdate":"tool_call_update","status":"completed","content":"x"})",
       {item("tool_result", {{"tool_use_id", ""}, {"content", ""}, {"is_error", false}})}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}})", {"agent:Hel"}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":7}})", {}},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"image","data":"AA=="}})", {"user:[image]"}},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})", {}},
      {R"({"sessionUpdate":7})", {}},
      {R"({"status":"completed"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(update_items(update(c.update))), c.changes) << c.update;
  // Parentheses matter here: json{"..."} would build an array with one string. Neither a bare
  // string nor an "update" that isn't an object may throw.
  EXPECT_TRUE(update_items(json("not an object")).empty());
  EXPECT_TRUE(update_items(json{{"update", "x"}}).empty());
}

TEST(AcpUpdates, CallIdAndFirstUpdate) {
  EXPECT_EQ(call_id(update(R"({"sessionUpdate":"tool_call","toolCallId":"t1"})")), "t1");
  // Only a string counts as an id: the number 1 is not converted to "1".
  EXPECT_EQ(call_id(update(R"({"sessionUpdate":"tool_call","toolCallId":1})")), std::nullopt);
  EXPECT_EQ(call_id(json(nullptr)), std::nullopt);

  // Only an update of a call not seen before makes a new item.
  EXPECT_FALSE(first_update(update(R"({"sessionUpdate":"tool_call","toolCallId":"t1"})")));
  const auto use = first_update(update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t9","kind":"edit"})"));
  // Stops the test here if there is no value, since the lines below dereference the optional.
  ASSERT_TRUE(use);
  EXPECT_EQ(use->id, "t9");
  EXPECT_EQ(use->name, "edit");
  EXPECT_EQ(use->input, json({{"_kind", "edit"}}));
}

// An agent may announce a call before its input or title is known, and fill_call completes the
// stored item from a later update. It edits the item in place and returns whether it did.
TEST(AcpUpdates, FillCallAddsTheInputOnceAndNamesUnnamedCalls) {
  struct Case {
    chat::ChatItem item;
    const char* update;
    // The expected return value. In the false cases below, "after" equals the item passed in, so a
    // change that goes unreported is caught too.
    bool changed;
    chat::ChatItem after;
  };
  // Two starting points: an input holding nothing but the _kind mark still counts as unfilled,
  // while one with a real key such as "path" is final.
  const chat::ToolUse marks{"t1", "read", {{"_kind", "read"}}};
  const chat::ToolUse full{"t1", "read", {{"path", "a"}}};
  // The new input is merged with the marks, so {_kind: read} plus {path: b} keeps both keys. An
  // empty or non-object rawInput changes nothing. Name and input are decided separately: the call
  // named "tool" with path "a" takes the title "Read a" but keeps its path. Only the placeholder
  // "tool" is replaced, so "Read" stays, and a kind that supplies the name is not added to a real
  // input as a mark.
  const Case cases[] = {
      {marks, R"({"rawInput":{"path":"b"}})", true, chat::ToolUse{"t1", "read", {{"_kind", "read"}, {"path", "b"}}}},
      {chat::ToolUse{"t1", "read", json::object()}, R"({"rawInput":{"path":"b"}})", true,
       chat::ToolUse{"t1", "read", {{"path", "b"}}}},
      {full, R"({"rawInput":{"path":"b"}})", false, full},
      {marks, R"({"rawInput":{}})", false, marks},
      {marks, R"({"rawInput":"path"})", false, marks},
      {chat::ToolUse{"t1", "tool", {{"path", "a"}}}, R"({"rawInput":{"path":"b"},"title":"Read a"})", true,
       chat::ToolUse{"t1", "Read a", {{"path", "a"}}}},
      {chat::ToolUse{"t1", "tool", {{"path", "a"}}}, R"({"kind":"read"})", true,
       chat::ToolUse{"t1", "read", {{"path", "a"}}}},
      {chat::ToolUse{"t1", "Read", {{"path", "a"}}}, R"({"title":"Other"})", false,
       chat::ToolUse{"t1", "Read", {{"path", "a"}}}},
      {chat::Text{"hi"}, R"({"rawInput":{"path":"b"},"title":"x"})", false, chat::Text{"hi"}},
  };
  for (const auto& c : cases) {
    // A copy, because the table is const and fill_call writes to its argument.
    chat::ChatItem item = c.item;
    EXPECT_EQ(fill_call(item, update(c.update)), c.changed) << c.update;
    EXPECT_EQ(chat::to_json(item), chat::to_json(c.after)) << c.update;
  }
}

TEST(AcpUpdates, KindsOfToolNames) {
  // The kind can't be read off one word of the name: web_search counts as "fetch", not "search",
  // and str_replace as "edit".
  const std::pair<const char*, const char*> cases[] = {
      {"read", "read"},        {"fs_read", "read"},    {"grep", "search"},         {"glob", "search"},
      {"code", "search"},      {"write", "edit"},      {"fs_write", "edit"},       {"str_replace", "edit"},
      {"shell", "execute"},    {"execute", "execute"}, {"run_command", "execute"}, {"execute_bash", "execute"},
      {"fetch", "fetch"},      {"web_fetch", "fetch"}, {"web_search", "fetch"},    {"delete", "delete"},
      {"fs_delete", "delete"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(kind_of(std::string(name)), kind) << name;
  // Matching is case-sensitive, and a name that fits no group gives no kind rather than a default.
  EXPECT_EQ(kind_of(std::string("Read")), std::nullopt);
  EXPECT_EQ(kind_of(std::string("think")), std::nullopt);
  EXPECT_EQ(kind_of(std::nullopt), std::nullopt);
}

TEST(AcpUpdates, PermissionItems) {
  struct Case {
    // A request id may be a number or a string. The item stores its JSON text, so 7 becomes 7
    // while "r-1" keeps its quotes, which keeps the number 7 and the string "7" distinct.
    json id;
    const char* params;
    // The input from the call's earlier announcement, if there was one. It stands in when the
    // request carries no rawInput, as in case "r-1", and is ignored when it isn't an object.
    std::optional<json> known;
    json expected;  // the item's JSON form without "kind" and "decision"
  };
  const json options = json::parse(R"([{"optionId":"a","kind":"allow_once","name":"Allow"}])");
  // The tool name falls back from title to kind to "a tool", but the description comes from the
  // title alone. A relative consent resource is joined to the workspace root: "src/a.txt" under
  // "/w" gives "/w/src/a.txt", while "/etc/hosts" stays as it is, and so does "c" when no root is
  // given. Without a kind in the call, the Kiro tool id or capability supplies it. Options that
  // are missing or not an array become an empty list.
  const Case cases[] = {
      {7,
       R"({"toolCall":{"toolCallId":"t1","title":"Run ls","kind":"execute","rawInput":{"command":"ls"}},
           "options":[{"optionId":"a","kind":"allow_once","name":"Allow"}]})",
       std::nullopt,
       {{"request_id", "7"},
        {"tool_use_id", "t1"},
        {"tool_name", "Run ls"},
        {"description", "Run ls"},
        {"input", {{"command", "ls"}, {"_kind", "execute"}}},
        {"suggestions", options}}},
      // The input of the call announced earlier; the kind from the Kiro tool id; no path for commands.
      {"r-1",
       R"({"toolCall":{"toolCallId":"t1"},"_meta":{"kiro":{"toolId":"execute_bash",
           "consent":{"resource":"a.txt","workspaceRoot":"/w"}}}})",
       json{{"command", "make"}},
       {{"request_id", "\"r-1\""},
        {"tool_use_id", "t1"},
        {"tool_name", "a tool"},
        {"description", nullptr},
        {"input", {{"command", "make"}, {"_kind", "execute"}}},
        {"suggestions", json::array()}}},
      {1,
       R"({"toolCall":{"kind":"edit","rawInput":{}},"_meta":{"kiro":{"command":"touch a",
           "consent":{"resource":"src/a.txt","workspaceRoot":"/w"}}},"options":"x"})",
       json("not an object"),
       {{"request_id", "1"},
        {"tool_use_id", nullptr},
        {"tool_name", "edit"},
        {"description", nullptr},
        {"input", {{"_kind", "edit"}, {"command", "touch a"}, {"path", "/w/src/a.txt"}}},
        {"suggestions", json::array()}}},
      {2,
       R"({"toolCall":{"title":"Edit"},"_meta":{"kiro":{"consent":{"capability":"fs_write",
           "resource":"/etc/hosts","workspaceRoot":"/w"}}}})",
       std::nullopt,
       {{"request_id", "2"},
        {"tool_use_id", nullptr},
        {"tool_name", "Edit"},
        {"description", "Edit"},
        {"input", {{"_kind", "edit"}, {"path", "/etc/hosts"}}},
        {"suggestions", json::array()}}},
      // A path the input already names, or a kind already given, stays.
      {3,
       R"({"toolCall":{"rawInput":{"file_path":"b","_kind":"read","command":null}},
           "_meta":{"kiro":{"toolId":"fs_write","command":"cat","consent":{"resource":"c"}}}})",
       std::nullopt,
       {{"request_id", "3"},
        {"tool_use_id", nullptr},
        {"tool_name", "a tool"},
        {"description", nullptr},
        {"input", {{"file_path", "b"}, {"_kind", "read"}, {"command", "cat"}}},
        {"suggestions", json::array()}}},
      {4,
       R"({"_meta":{"kiro":{"consent":{"resource":"c"}}}})",
       std::nullopt,
       {{"request_id", "4"},
        {"tool_use_id", nullptr},
        {"tool_name", "a tool"},
        {"description", nullptr},
        {"input", {{"path", "c"}}},
        {"suggestions", json::array()}}},
  };
  for (const auto& c : cases) {
    json got = chat::to_json(permission_item(c.id, json::parse(c.params), c.known));
    EXPECT_EQ(got["kind"], "permission");
    EXPECT_EQ(got["decision"], nullptr);
    // These two fields are the same for each case, so they are checked once above and removed
    // before the comparison with the table.
    got.erase("kind");
    got.erase("decision");
    EXPECT_EQ(got, c.expected) << c.params;
  }
}

TEST(AcpUpdates, PermissionOutcomes) {
  // The array is parsed once into a local because both iterators must come from the same object.
  const auto opts = [](const char* text) {
    const json list = json::parse(text);
    return std::vector<json>(list.begin(), list.end());
  };
  const json cancelled = json::parse(R"({"outcome":{"outcome":"cancelled"}})");
  const auto selected = [](const char* id) { return json{{"outcome", {{"optionId", id}, {"outcome", "selected"}}}}; };
  // The order is mixed on purpose of the checks: an answer has to be found by its kind, since
  // taking the first option would pick "ro" even for an allow.
  const char* all = R"([{"optionId":"ro","kind":"reject_once"},{"optionId":"aa","kind":"allow_always"},
                        {"optionId":"ao","kind":"allow_once"},{"optionId":"ra","kind":"reject_always"}])";
  struct Case {
    std::optional<chat::Decision> decision;
    const char* options;
    json expected;
  };
  // Each decision prefers its own kind, then the other kind on the same side: allow takes
  // allow_always if allow_once is absent, and deny takes the first of two reject_always options.
  // It doesn't cross sides, so a deny offered only allow options is cancelled. The search doesn't
  // move on past a chosen option with an unusable id: with ids 5 and "b" under allow_once the
  // outcome is cancelled, not "b".
  const Case cases[] = {
      {chat::Decision::allow, all, selected("ao")},
      {chat::Decision::allow_session, all, selected("aa")},
      {chat::Decision::deny, all, selected("ro")},
      {chat::Decision::allow, R"([{"optionId":"r","kind":"reject_once"},{"optionId":"a","kind":"allow_always"}])",
       selected("a")},
      {chat::Decision::allow_session, R"([{"optionId":"a","kind":"allow_once"}])", selected("a")},
      {chat::Decision::deny, R"([{"optionId":"r","kind":"reject_always"},{"optionId":"r2","kind":"reject_always"}])",
       selected("r")},
      {chat::Decision::deny, R"([{"optionId":"a","kind":"allow_once"},{"optionId":"b","kind":"allow_always"}])",
       cancelled},
      {std::nullopt, all, cancelled},
      {chat::Decision::allow, "[]", cancelled},
      {chat::Decision::allow, R"([{"optionId":5,"kind":"allow_once"},{"optionId":"b","kind":"allow_once"}])",
       cancelled},
      {chat::Decision::allow, R"(["allow_once",{"kind":"allow_once"}])", cancelled},
  };
  for (const auto& c : cases) EXPECT_EQ(permission_outcome(c.decision, opts(c.options)), c.expected) << c.options;
}

TEST(AcpUpdates, FixedParameters) {
  // The whole text is compared, so an added or renamed capability shows up here. Doubled braces
  // are fmt's escape for single ones, and the version comes from the constant so that a new
  // release needs no edit.
  EXPECT_EQ(
      initialize_params().dump(),
      fmt::format(R"({{"clientCapabilities":{{"fs":{{"readTextFile":true,"writeTextFile":true}},"terminal":false}},)"
                  R"("clientInfo":{{"name":"tallowreach","version":"{}"}},"protocolVersion":1}})",
                  tr_core::kVersion));
  // Each server gets the engine's name through its environment. Empty arguments must appear as [],
  // not null or a missing key.
  EXPECT_EQ(mcp_servers_json({{"memory", "/bin/tr", {"mcp", "--x"}}, {"b", "b", {}}}, "codex").dump(),
            R"([{"args":["mcp","--x"],"command":"/bin/tr","env":[{"name":"TR_AGENT_ENGINE","value":"codex"}],)"
            R"("name":"memory"},{"args":[],"command":"b","env":[{"name":"TR_AGENT_ENGINE","value":"codex"}],)"
            R"("name":"b"}])");
  EXPECT_EQ(mcp_servers_json({{"m", "c", {}}}, "")[0]["env"][0]["value"], "");
  // No servers must give an empty array; a default-constructed json would be null and compare
  // unequal.
  EXPECT_EQ(mcp_servers_json({}, "x"), json::array());
}

// The session's folder is a subfolder of the temporary one, so a test can place files outside the
// session's reach and still have them in its own directory. GoogleTest builds a new fixture for
// each test, so files don't carry over.
class FileRequests : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "work"; }
  void SetUp() override {
    fs::create_directories(folder());
    tr_test::write_file(folder() / "abc.txt", "a\nb\nc\n");
  }
  json read(json params) { return read_text_file(params, folder()); }
  tr_test::TempDir dir_;
};

TEST_F(FileRequests, ReadsLinesOfAFile) {
  const std::string file = (folder() / "abc.txt").string();
  struct Case {
    json line;
    json limit;
    const char* content;
  };
  const Case cases[] = {
      {2, 2, "b\nc"},
      {3, nullptr, "c\n"},
      {0, nullptr, "a\nb\nc\n"},
      {1, nullptr, "a\nb\nc\n"},
      {nullptr, 0, ""},
      {nullptr, 1, "a"},
      {4, nullptr, ""},
      {9, 3, ""},
      {-2, 1, "a"},
      {"2", "1", "a\nb\nc\n"},
      {1.0, nullptr, "a\nb\nc\n"},
      {2, 100, "b\nc\n"},
  };
  for (const auto& c : cases) {
    json params = {{"sessionId", "s"}, {"path", file}};
    // Null in the table means the key is left out of the request.
    if (!c.line.is_null()) params["line"] = c.line;
    if (!c.limit.is_null()) params["limit"] = c.limit;
    EXPECT_EQ(read(params), json({{"content", c.content}})) << params.dump();
  }
  // A relative path is taken against the session's folder; carriage returns stay.
  tr_test::write_file(folder() / "crlf.txt", "x\r\ny\r\n");
  EXPECT_EQ(read({{"path", "crlf.txt"}, {"line", 2}}), json({{"content", "y\r\n"}}));
}

TEST_F(FileRequests, RefusesPathsOutsideTheFolderSecretsAndLargeFiles) {
  tr_test::write_file(dir_.path() / "outside.txt", "x");
  // Two ways out through symlinks: a link to the file itself, and a linked folder in the middle of
  // a path. Comparing path text alone would accept both.
  fs::create_symlink(dir_.path() / "outside.txt", folder() / "link.txt");
  fs::create_symlink(dir_.path(), folder() / "up");
  for (const char* name : {".env", ".env.local", "id_rsa", "id_ed25519", "server.pem", "tls.KEY", "cert.p12", "a.pfx",
                           ".netrc", ".npmrc", ".pypirc", "credentials", "credentials.json"}) {
    tr_test::write_file(folder() / name, "secret");
  }
  fs::create_directories(folder() / "home/.ssh");
  fs::create_directories(folder() / ".aws");
  fs::create_directories(folder() / "g/.gnupg");
  tr_test::write_file(folder() / "home/.ssh/config", "secret");
  tr_test::write_file(folder() / ".aws/config", "secret");
  tr_test::write_file(folder() / "g/.gnupg/pubring.kbx", "secret");
  // A harmless name pointing at a refused file: the name check has to look at the link's target as
  // well.
  fs::create_symlink(folder() / ".env", folder() / "notes.txt");
  const std::string big = (folder() / "big.txt").string();
  {
    std::FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Sets the size to one byte over the limit without writing any data, which tests the boundary
    // cheaply.
    ASSERT_EQ(::ftruncate(fileno(f), static_cast<off_t>(kReadLimit) + 1), 0);
    std::fclose(f);
  }
  // Opening a pipe for an ordinary blocking read waits for a writer, so the refusal must come
  // without such a wait or the test would hang.
  ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0600), 0);
  // A lone 0xE9 byte starts a multi-byte UTF-8 sequence that never continues. Text like this can't
  // go into a JSON reply, as nlohmann's dump throws on it by default.
  tr_test::write_file(folder() / "latin1.txt", "caf\xe9");

  const std::string outside = "the path is outside this session's folder";
  const std::string secret = "this file may hold secrets";
  struct Case {
    std::string path;
    std::string error;
  };
  // Apart from missing.txt, the targets below the temporary folder exist, so a refusal there can't
  // be mistaken for a failed lookup. "tls.KEY" shows that the ending is matched regardless of
  // case, and the .ssh, .aws and .gnupg cases that a folder name in the path is enough, whatever
  // the file is called.
  const std::vector<Case> cases = {
      {(dir_.path() / "outside.txt").string(), outside},
      {"../outside.txt", outside},
      {"link.txt", outside},
      {"up/outside.txt", outside},
      {"/etc/passwd", outside},
      {".env", secret},
      {".env.local", secret},
      {"id_rsa", secret},
      {"id_ed25519", secret},
      {"server.pem", secret},
      {"tls.KEY", secret},
      {"cert.p12", secret},
      {"a.pfx", secret},
      {".netrc", secret},
      {".npmrc", secret},
      {".pypirc", secret},
      {"credentials", secret},
      {"credentials.json", secret},
      {"home/.ssh/config", secret},
      {".aws/config", secret},
      {"g/.gnupg/pubring.kbx", secret},
      {"notes.txt", secret},
      {big, "the file is larger than 16 MiB"},
      {"pipe", "the path is not a regular file"},
      {"missing.txt", "No such file or directory"},
      {"home", "Is a directory"},
      {"latin1.txt", "the file is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    // The message repeats the path as it was requested, not as resolved: the link is reported as
    // notes.txt, without revealing its target.
    EXPECT_EQ(tr_test::error_of([&] { read({{"path", c.path}}); }), "reading " + c.path + ": " + c.error);
  }
  EXPECT_EQ(tr_test::error_of([&] { read({{"line", 1}}); }), "no path");
  EXPECT_EQ(tr_test::error_of([&] { read({{"path", 5}}); }), "no path");
  // Ordinary look-alikes are read.
  for (const char* name : {".env.example", ".env.sample", "id_rsa.pub", "environment.txt", "keys.md"}) {
    // These mark the limits of the name rules: .env.local is refused but .env.example is read, and
    // id_rsa is refused but id_rsa.pub is read, so a plain prefix match would be too broad.
    tr_test::write_file(folder() / name, "ok");
    EXPECT_EQ(read({{"path", name}}), json({{"content", "ok"}})) << name;
  }
}

TEST_F(FileRequests, WritesFilesWholeCreatingFolders) {
  const fs::path file = folder() / "new/deeper/a.txt";
  // Neither "new" nor "new/deeper" exists yet, so the write has to create both. The path written
  // is returned.
  EXPECT_EQ(write_text_file({{"path", file.string()}, {"content", "one\n"}}), file.string());
  EXPECT_EQ(tr_test::read_file(file), "one\n");
  // Sets a mode that a newly created file would not normally have, so the check below shows
  // whether a rewrite keeps it.
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  EXPECT_EQ(write_text_file({{"path", file.string()}, {"content", "two"}}), file.string());
  // The new text is shorter than the old "one\n", so leftover bytes from the first write would
  // show.
  EXPECT_EQ(tr_test::read_file(file), "two");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  EXPECT_EQ(tr_test::error_of([&] { write_text_file({{"content", "x"}}); }), "no path");
  // Missing and wrongly typed content give the same error, so a request without content can't
  // empty an existing file by accident.
  EXPECT_EQ(tr_test::error_of([&] { write_text_file({{"path", file.string()}}); }), "no content");
  EXPECT_EQ(tr_test::error_of([&] { write_text_file({{"path", file.string()}, {"content", 3}}); }), "no content");
  // A folder where a file is in the way is not made, and nothing is written.
  tr_test::write_file(folder() / "plain", "x");
  const std::string blocked = (folder() / "plain/sub/b.txt").string();
  // Only the fact of an error is checked, not its wording. "plain" is a regular file, so no folder
  // can be made below it.
  EXPECT_NE(tr_test::error_of([&] { write_text_file({{"path", blocked}, {"content", "x"}}); }), "(no error)");
  EXPECT_EQ(tr_test::read_file(folder() / "plain"), "x");
  const std::string onto_folder = (folder() / "new").string();
  EXPECT_EQ(tr_test::error_of([&] {
              write_text_file({{"path", onto_folder}, {"content", "x"}});
            }),
            "writing " + onto_folder + ": Is a directory");
}

}  // namespace
}  // namespace tr_session::acp
