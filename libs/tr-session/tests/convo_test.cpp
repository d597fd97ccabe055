// The agents' conversation files: the tail reader, Kiro's message lines and where each
// agent's conversation is read from.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_items.hpp"
#include "tr_session/agents/cli.hpp"
#include "tr_test.hpp"

namespace tr_session::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The text a parser was given, as one item.
std::vector<chat::ChatItem> echo(std::string_view text) { return {chat::User{std::string(text)}}; }

// Takes back the text that echo wrapped. Both at(0) and std::get throw on an unexpected shape, so
// a tail with no item, or with another kind of item, fails the test instead of reading outside the
// vector.
std::string echoed(const chat::Tail& tail) { return std::get<chat::User>(tail.items.at(0)).text; }

// These builders go through chat::to_json, so the expected values have the form that
// chat::items_json gives for parsed items, and whole lists can be compared with one EXPECT_EQ that
// prints both sides.
Json user(std::string text) { return chat::to_json(chat::User{std::move(text)}); }
Json text(std::string text) { return chat::to_json(chat::Text{std::move(text)}); }
Json tool_use(std::string id, std::string name, Json input) {
  return chat::to_json(chat::ToolUse{std::move(id), std::move(name), std::move(input)});
}
// is_error defaults to false because the table of line types looks at ids and contents. The
// failure flag has a table of its own further down.
Json tool_result(std::string id, std::string content, bool is_error = false) {
  return chat::to_json(chat::ToolResult{std::move(id), std::move(content), is_error});
}

// One line of a Kiro "messages.jsonl" with this payload.
std::string kiro_line(const Json& payload) { return Json{{"payload", payload}}.dump() + "\n"; }

// The tail starts at file size minus budget. Unless that is the start of the file, the text up to
// the first line feed is dropped as a partial line. With 12 bytes and a budget of 6 the tail is
// "b\nccc\n", and "ccc\n" remains. If the tail holds no line feed there is nothing to drop up to,
// so the last 5 bytes of "aaa\nbbbbbbbb" arrive as "bbbbb".
TEST(ConvoTail, KeepsTheWholeLinesOfTheLastBytes) {
  struct Case {
    const char* name;
    std::string file;
    // Counted in bytes of the file, not of the parsed text. Replacing invalid bytes can make the
    // text longer than the file: the 4 bytes "ok\xff\n" reach the parser as 6, because U+FFFD
    // takes three bytes in UTF-8.
    std::uint64_t budget;
    std::string parsed;
    // True when the tail did not begin at the start of the file, even if nothing is left to parse:
    // a budget of 0 gives an empty text that is truncated, an empty file an empty text that is
    // not.
    bool truncated;
  };
  const std::string lines = "aaa\nbbb\nccc\n";  // 12 bytes
  const std::vector<Case> cases = {
      {"cut in the middle of a line", lines, 6, "ccc\n", true},
      {"cut one byte into the first line", lines, 11, "bbb\nccc\n", true},
      {"shorter than the budget", lines, 100, lines, false},
      {"exactly the budget", lines, 12, lines, false},
      {"no line feed in the tail", "aaa\nbbbbbbbb", 5, "bbbbb", true},
      {"no budget", lines, 0, "", true},
      {"empty file", "", 0, "", false},
      {"the first line stays when nothing is cut", "only", 4, "only", false},
      {"bytes that are not UTF-8", "ok\xff\n", 10, "ok\xEF\xBF\xBD\n", false},
      {"carriage returns are the parser's", "a\r\nb\r\n", 4, "b\r\n", true},
  };
  tr_test::TempDir dir;
  for (const Case& c : cases) {
    // The cases share one path, so write_file has to replace the old content. The empty file case
    // would otherwise still see the lines of the case before it.
    const fs::path file = dir / "conversation.jsonl";
    tr_test::write_file(file, c.file);
    // With echo as the parser, the test sees exactly the text that read_tail cut out, independent
    // of any agent's line format.
    const auto tail = read_tail(file, c.budget, echo);
    ASSERT_TRUE(tail.has_value()) << c.name;
    EXPECT_EQ(echoed(*tail), c.parsed) << c.name;
    EXPECT_EQ(tail->truncated, c.truncated) << c.name;
  }
}

// No value means the file could not be read. An empty file, as in the table above, does give a
// tail, with empty text, so callers can tell the two apart.
TEST(ConvoTail, AFileThatCannotBeReadGivesNothing) {
  tr_test::TempDir dir;
  EXPECT_EQ(read_tail(dir / "missing.jsonl", 100, echo), std::nullopt);
  // On POSIX systems a folder can often be opened for reading and fails only at the read itself,
  // so a successful open does not yet prove that there is a file.
  fs::create_directories(dir / "folder.jsonl");
  EXPECT_EQ(read_tail(dir / "folder.jsonl", 100, echo), std::nullopt);
}

// A line counts when it is a JSON object whose "payload" is an object with a known "type" string.
// Other lines are skipped without ending the parse, and the items come out in line order.
TEST(ParseKiro, EachLineTypeGivesItsItem) {
  struct Case {
    const char* name;
    // The whole file text, which may hold several lines. A blank user text gives no item, and
    // U+3000 (the bytes E3 80 80) counts as blank too, but a text that is kept is not trimmed: "
    // fix it  " keeps its spaces.
    std::string text;
    // For tool calls a non-empty title wins over toolName, and "tool" stands in when both are
    // missing. Args that are no object become an empty one, and a kind known for the toolName
    // overwrites "_kind", so "mine" turns into "edit" for fs_write. Result content stays as it is
    // when it is a string, is empty for null, and is otherwise written as compact JSON with sorted
    // keys. An id that is no string becomes "".
    Json items;
  };
  // Used twice: alone, and after seven lines that give nothing, to show that a readable line still
  // counts after unreadable ones.
  const Json say = {{"type", "assistant"}, {"operationType", "Say"}, {"content", "Hello"}};
  // nlohmann::json turns a braced list into an object only if its elements are all pairs that
  // begin with a string. So {1, 2} is an array, while {{"text", "x"}} is an object and not a list
  // of texts. An empty result is spelled Json::array() because plain {} would be null.
  const std::vector<Case> cases = {
      {"user text", kiro_line({{"type", "user"}, {"content", "  fix it  "}}), {user("  fix it  ")}},
      {"user texts joined",
       kiro_line(
           {{"type", "user"}, {"content", {{{"text", "one"}}, {{"image", "x"}}, {{"text", 2}}, {{"text", "two"}}}}}),
       {user("one\ntwo")}},
      {"user array without texts", kiro_line({{"type", "user"}, {"content", {{{"image", "x"}}, "loose"}}}),
       Json::array()},
      {"user blank, Unicode spaces too", kiro_line({{"type", "user"}, {"content", " \n\xE3\x80\x80"}}), Json::array()},
      {"user content of another type", kiro_line({{"type", "user"}, {"content", 7}}), Json::array()},
      {"assistant Say", kiro_line(say), {text("Hello")}},
      {"assistant other operation", kiro_line({{"type", "assistant"}, {"operationType", "Think"}, {"content", "hm"}}),
       Json::array()},
      {"assistant blank", kiro_line({{"type", "assistant"}, {"operationType", "Say"}, {"content", "\t "}}),
       Json::array()},
      {"assistant content not a text",
       kiro_line({{"type", "assistant"}, {"operationType", "Say"}, {"content", {{"text", "x"}}}}), Json::array()},
      {"tool call with title",
       kiro_line({{"type", "tool_call"},
                  {"toolCallId", "c1"},
                  {"toolName", "fs_write"},
                  {"title", "Write a.txt"},
                  {"args", {{"path", "a.txt"}, {"_kind", "mine"}}}}),
       {tool_use("c1", "Write a.txt", {{"path", "a.txt"}, {"_kind", "edit"}})}},
      {"tool call with defaults",
       kiro_line({{"type", "tool_call"}, {"title", ""}, {"args", {1, 2}}}),
       {tool_use("", "tool", Json::object())}},
      {"every category of the table",
       kiro_line({{"type", "tool_call"}, {"toolCallId", "a"}, {"toolName", "fs_read"}}) +
           kiro_line({{"type", "tool_call"}, {"toolCallId", "b"}, {"toolName", "execute_bash"}}) +
           kiro_line({{"type", "tool_call"}, {"toolCallId", "c"}, {"toolName", "fs_delete"}}) +
           kiro_line({{"type", "tool_call"}, {"toolCallId", "d"}, {"toolName", "grep_search"}}) +
           kiro_line({{"type", "tool_call"}, {"toolCallId", "e"}, {"toolName", "Shell"}}),
       {tool_use("a", "fs_read", {{"_kind", "read"}}), tool_use("b", "execute_bash", {{"_kind", "execute"}}),
        tool_use("c", "fs_delete", {{"_kind", "delete"}}), tool_use("d", "grep_search", {{"_kind", "search"}}),
        tool_use("e", "Shell", Json::object())}},
      {"result content forms",
       kiro_line({{"type", "tool_result"}, {"toolCallId", "c1"}, {"content", "done"}}) +
           kiro_line({{"type", "tool_result"}, {"toolCallId", "c2"}, {"content", {{"b", {1, "x y"}}, {"a", true}}}}) +
           kiro_line({{"type", "tool_result"}, {"toolCallId", "c3"}, {"content", {1, {{"k", nullptr}}}}}) +
           kiro_line({{"type", "tool_result"}, {"toolCallId", "c4"}, {"content", nullptr}}) +
           kiro_line({{"type", "tool_result"}, {"toolCallId", 5}, {"content", 2.5}}),
       {tool_result("c1", "done"), tool_result("c2", R"({"a":true,"b":[1,"x y"]})"),
        tool_result("c3", R"([1,{"k":null}])"), tool_result("c4", ""), tool_result("", "2.5")}},
      {"lines that are not read",
       "not json\n\n[1,2]\n" + Json{{"other", 1}}.dump() + "\n" + kiro_line({{"type", 3}}) +
           kiro_line({{"type", "summary"}, {"content", "x"}}) + Json{{"payload", "text"}}.dump() + "\n" +
           kiro_line(say),
       {text("Hello")}},
      {"Windows line ends and no last line feed",
       Json{{"payload", {{"type", "user"}, {"content", "a"}}}}.dump() + "\r\n" +
           Json{{"payload", {{"type", "user"}, {"content", "b"}}}}.dump() + "\r\n" +
           Json{{"payload", {{"type", "user"}, {"content", "c"}}}}.dump(),
       {user("a"), user("b"), user("c")}},
  };
  // EXPECT rather than ASSERT, so one wrong case does not hide the ones after it.
  for (const Case& c : cases) EXPECT_EQ(chat::items_json(parse_kiro(c.text)), c.items) << c.name;
}

// A tool_result can carry a "kind" that belongs to the call it answers. The parser writes it back
// into the input of the earlier item with the same toolCallId, so items already produced can still
// change while later lines are read.
TEST(ParseKiro, AResultFillsInTheKindOfItsCallOnlyWhenItHasNone) {
  const std::string text =
      kiro_line({{"type", "tool_call"}, {"toolCallId", "u1"}, {"toolName", "custom"}, {"args", {{"q", 1}}}}) +
      kiro_line({{"type", "tool_call"}, {"toolCallId", "u2"}, {"toolName", "custom"}, {"args", {{"_kind", "mine"}}}}) +
      kiro_line({{"type", "tool_call"}, {"toolCallId", "u3"}, {"toolName", "custom"}}) +
      kiro_line({{"type", "tool_call"}, {"toolCallId", "u4"}, {"toolName", "custom"}}) +
      kiro_line({{"type", "tool_call"}, {"toolCallId", "u4"}, {"toolName", "custom"}}) +
      kiro_line({{"type", "tool_call"}, {"toolCallId", "u5"}, {"toolName", "read"}}) +
      kiro_line({{"type", "tool_result"}, {"toolCallId", "u1"}, {"kind", "fetch"}}) +
      kiro_line({{"type", "tool_result"}, {"toolCallId", "u2"}, {"kind", "search"}}) +
      kiro_line({{"type", "tool_result"}, {"toolCallId", "u3"}, {"kind", "other"}}) +
      kiro_line({{"type", "tool_result"}, {"toolCallId", "u4"}, {"kind", "execute"}}) +
      kiro_line({{"type", "tool_result"}, {"toolCallId", "u5"}, {"kind", "edit"}}) +
      kiro_line({{"type", "tool_result"}, {"toolCallId", "nobody"}, {"kind", "edit"}}) +
      kiro_line({{"type", "tool_call"}, {"toolCallId", "late"}, {"toolName", "custom"}});
  const Json items = chat::items_json(parse_kiro(text));
  // Six calls, six results and one more call, in line order: indexes 0 to 5 are the first calls
  // and 12 is the last one. This has to hold before indexing, since operator[] on a const array
  // does not check the range.
  ASSERT_EQ(items.size(), 13u);
  // The kind is added beside the existing arguments; "q" is kept.
  EXPECT_EQ(items[0]["input"], (Json{{"q", 1}, {"_kind", "fetch"}}));
  // "custom" gets no kind from its name, so the "_kind" in the args survives, and the "search" of
  // the result does not replace it.
  EXPECT_EQ(items[1]["input"], (Json{{"_kind", "mine"}}));
  EXPECT_EQ(items[2]["input"], Json::object()) << "other is no kind";
  EXPECT_EQ(items[3]["input"], Json::object()) << "only the last call of that id";
  // Two calls share the id u4. The result goes to the later one, at index 4, and the one at index
  // 3 stays without a kind.
  EXPECT_EQ(items[4]["input"], (Json{{"_kind", "execute"}}));
  EXPECT_EQ(items[5]["input"], (Json{{"_kind", "read"}})) << "the table's kind stays";
  EXPECT_EQ(items[12]["input"], Json::object()) << "a call after its result";
}

// Either sign is enough: "success" as the boolean false, or "status" as exactly "failed". So
// success true with status "failed" is an error, while the string "false", the number 0 and
// "Failed" are not.
TEST(ParseKiro, AResultFailsOnSuccessFalseOrStatusFailed) {
  struct Case {
    Json success;
    Json status;
    bool is_error;
  };
  // A default Json is null. The loop below takes null as "leave this member out", so absent stands
  // for a missing key and not for a key with the value null.
  const Json absent;
  const std::vector<Case> cases = {
      {absent, absent, false},  {true, absent, false},  {false, absent, true}, {false, "ok", true},
      {absent, "failed", true}, {true, "failed", true}, {true, "ok", false},   {absent, "Failed", false},
      {"false", absent, false}, {0, absent, false},     {absent, true, false},
  };
  for (const Case& c : cases) {
    Json payload = {{"type", "tool_result"}, {"toolCallId", "t"}};
    if (!c.success.is_null()) payload["success"] = c.success;
    if (!c.status.is_null()) payload["status"] = c.status;
    const auto items = parse_kiro(kiro_line(payload));
    // items[0] is read next, so the count must be right first. The payload is printed because
    // these cases have no names.
    ASSERT_EQ(items.size(), 1u) << payload.dump();
    EXPECT_EQ(std::get<chat::ToolResult>(items[0]).is_error, c.is_error) << payload.dump();
  }
}

// A home folder of the test's own, with Claude's folder inside it.
class ConvoFiles : public ::testing::Test {
 protected:
  // The group is part of the path but not of a Convo, which holds just an engine and an id.
  // Convo::path therefore has to find the group folder that contains the id.
  fs::path kiro_file(const std::string& group, const std::string& id) const {
    return dir_ / ".kiro" / "sessions" / group / id / "messages.jsonl";
  }
  // The variant is likewise unknown to a Convo; the tests below use "antigravity" and
  // "antigravity-cli".
  fs::path antigravity_file(const std::string& variant, const std::string& id) const {
    return dir_ / ".gemini" / variant / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl";
  }

  tr_test::TempDir dir_;
  // Has to stay below dir_: members are initialized in the order of their declaration, and this
  // one reads dir_.path(). It is not const because the last test replaces it.
  tr_core::UserFolders user_ =
      tr_test::user_folders({"HOME=" + dir_.path().string(), "CLAUDE_CONFIG_DIR=" + (dir_ / ".claude").string()});
};

// The three conversations lie under the same home and have different texts, so reading another
// engine's file, or using another engine's parser, shows up in the items.
TEST_F(ConvoFiles, EachEngineReadsItsOwnFile) {
  const std::string kiro = kiro_line({{"type", "user"}, {"content", "kiro question"}}) +
                           kiro_line({{"type", "assistant"}, {"operationType", "Say"}, {"content", "kiro answer"}});
  tr_test::write_file(kiro_file("g1", "k1"), kiro);
  // Here the type stands at the top level of the line, without the "payload" that Kiro puts around
  // it.
  const std::string agy = Json{{"type", "USER_INPUT"}, {"step_index", 0}, {"content", "agy question"}}.dump() + "\n" +
                          Json{{"type", "PLANNER_RESPONSE"}, {"step_index", 1}, {"content", "agy answer"}}.dump() +
                          "\n";
  tr_test::write_file(antigravity_file("antigravity", "a1"), agy);
  const std::string claude =
      Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "claude question"}}}}.dump() + "\n" +
      Json{{"type", "assistant"},
           {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "claude answer"}}}}}}}
          .dump() +
      "\n";
  tr_test::write_file(dir_ / ".claude" / "projects" / "-work" / "c1.jsonl", claude);

  struct Case {
    Convo convo;
    fs::path file;
    Json items;
  };
  const std::vector<Case> cases = {
      {{Engine::kiro, "k1"}, kiro_file("g1", "k1"), {user("kiro question"), text("kiro answer")}},
      {{Engine::antigravity, "a1"}, antigravity_file("antigravity", "a1"), {user("agy question"), text("agy answer")}},
      {{Engine::claude, "c1"},
       dir_ / ".claude" / "projects" / "-work" / "c1.jsonl",
       {user("claude question"), text("claude answer")}},
  };
  for (const Case& c : cases) {
    const std::string label(name(c.convo.engine));
    EXPECT_EQ(c.convo.path(user_), c.file) << label;
    EXPECT_EQ(chat::items_json(c.convo.load(user_)), c.items) << label;
    // 4194304 bytes (4 MiB) is far more than these files hold, so the tail must equal the whole
    // load and not be marked as cut.
    const auto whole = c.convo.load_tail(user_, 4194304);
    ASSERT_TRUE(whole.has_value()) << label;
    EXPECT_EQ(chat::items_json(whole->items), c.items) << label;
    EXPECT_FALSE(whole->truncated) << label;
    // A budget that reaches only into the last line keeps nothing of the first.
    const auto tail = c.convo.load_tail(user_, fs::file_size(c.file) - 5);
    ASSERT_TRUE(tail.has_value()) << label;
    EXPECT_TRUE(tail->truncated) << label;
    // The tail starts at byte 5, inside the first line, so the rest of that line is dropped and
    // the second line stays whole. Each file holds one question and one answer, which leaves the
    // last item.
    EXPECT_EQ(chat::items_json(tail->items), Json::array({c.items.back()})) << label;
  }
}

TEST_F(ConvoFiles, AConversationThatCannotBeFoundOrReadIsEmpty) {
  // The invalid byte is added outside kiro_line because dump() throws on strings that are not
  // UTF-8. The é in the first line is valid and must come through unchanged.
  tr_test::write_file(kiro_file("g1", "bad"), kiro_line({{"type", "user"}, {"content", "caf\xC3\xA9"}}) +
                                                  kiro_line({{"type", "user"}, {"content", "x"}}) + "\xff\n");
  // The whole load refuses text that is not UTF-8; the tail reads it with replacements.
  const Convo bad{Engine::kiro, "bad"};
  // One bad byte in the last line is enough to empty the whole load, although the two lines before
  // it are sound.
  EXPECT_TRUE(bad.load(user_).empty());
  const auto tail = bad.load_tail(user_, 1000);
  ASSERT_TRUE(tail.has_value());
  // With the replacement character the third line is still no JSON, so the parser skips it and the
  // two questions remain.
  EXPECT_EQ(chat::items_json(tail->items), (Json{user("caf\xC3\xA9"), user("x")}));

  // An id must not act as a path: below the group g1, "../g1/bad" would spell the file written
  // above, which exists. It has to count as not found, like an empty id.
  for (const Convo& missing : {Convo{Engine::kiro, "none"}, Convo{Engine::kiro, ""}, Convo{Engine::kiro, "../g1/bad"},
                               Convo{Engine::claude, "none"}}) {
    EXPECT_TRUE(missing.load(user_).empty()) << missing.id;
    EXPECT_EQ(missing.load_tail(user_, 100), std::nullopt) << missing.id;
  }
  // Antigravity names its first folder's file even when there is none.
  const Convo agy{Engine::antigravity, "none"};
  // So a path from Convo::path is no proof that the file exists. The load then gives an empty list
  // and the tail no value.
  EXPECT_EQ(agy.path(user_), antigravity_file("antigravity-cli", "none"));
  EXPECT_TRUE(agy.load(user_).empty());
  EXPECT_EQ(agy.load_tail(user_, 100), std::nullopt);
  // The fallback does not cover an id with a slash, which gives no path at all.
  EXPECT_EQ((Convo{Engine::antigravity, "a/b"}.path(user_)), std::nullopt);

  // Without known folders even the conversation that was found above has no path. This step comes
  // last because the lines before it need the real folders; gtest builds a new fixture for the
  // next test.
  user_ = tr_core::UserFolders{};
  EXPECT_EQ(bad.path(user_), std::nullopt);
  EXPECT_TRUE(bad.load(user_).empty());
  EXPECT_EQ(bad.load_tail(user_, 100), std::nullopt);
}

}  // namespace
}  // namespace tr_session::cli
