/*
 * Checks how chat items turn into JSON and how they are rebuilt from JSONL transcripts on disk.
 * The fixture writes files into a temporary configuration folder, and lookups then find them by id
 * alone, through the folders object built from that location. On top of that lookup sit the
 * readers: a whole history, a byte-limited tail, the first prompt, a conversation check and the
 * last modification time. Parsing is also tested directly on text, without files. Many tests are
 * tables of cases, so a new rule usually means a new row.
 */
#include "tr_session/agents/chat.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "chat_items.hpp"
#include "tr_test.hpp"

namespace tr_session::chat {
namespace {

namespace fs = std::filesystem;

// Each expected string serves twice: compared as text it pins the key order of the ordered form,
// and parsed it pins the values of the plain form, whose objects sort their keys.
TEST(ChatItems, FormsInDeclaredOrderAndAsSortedTrees) {
  // Unset optionals must appear as explicit null and empty suggestions as [], so a reader of the
  // JSON finds every key present.
  Permission open{"r1", std::nullopt, "Bash", std::nullopt, {{"command", "ls"}}, {}, std::nullopt};
  // The opposite case: each optional is filled, while the input is a JSON null rather than an
  // empty object.
  Permission answered{
      "r2", "t9", "Edit", "edit a file", nullptr, {nlohmann::json{{"rule", "x"}}}, Decision::allow_session};
  struct Case {
    ChatItem item;
    const char* ordered;
  };
  const Case cases[] = {
      {User{"hi"}, R"({"kind":"user","text":"hi"})"},
      {Text{"yo"}, R"({"kind":"text","text":"yo"})"},
      {ToolUse{"t1", "Read", {{"path", "a"}}}, R"({"kind":"tool_use","id":"t1","name":"Read","input":{"path":"a"}})"},
      {ToolResult{"t1", "ok", true}, R"({"kind":"tool_result","tool_use_id":"t1","content":"ok","is_error":true})"},
      {Done{}, R"({"kind":"done","is_error":false,"result":null,"input_tokens":null,"output_tokens":null,)"
               R"("duration_ms":null,"denied":[]})"},
      {Done{true, "r", 10, 20, 30, {"Bash"}}, R"({"kind":"done","is_error":true,"result":"r","input_tokens":10,)"
                                              R"("output_tokens":20,"duration_ms":30,"denied":["Bash"]})"},
      {open, R"({"kind":"permission","request_id":"r1","tool_use_id":null,"tool_name":"Bash","description":null,)"
             R"("input":{"command":"ls"},"suggestions":[],"decision":null})"},
      {answered,
       R"({"kind":"permission","request_id":"r2","tool_use_id":"t9","tool_name":"Edit",)"
       R"("description":"edit a file","input":null,"suggestions":[{"rule":"x"}],"decision":"allow_session"})"},
      {Notice{"Stopped."}, R"({"kind":"notice","text":"Stopped."})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_ordered_json(c.item).dump(), c.ordered);
    EXPECT_EQ(to_json(c.item), nlohmann::json::parse(c.ordered)) << c.ordered;
  }
  EXPECT_EQ(name(Decision::allow), "allow");
  EXPECT_EQ(name(Decision::deny), "deny");
}

// Gives each test its own configuration folder with two project folders, so finding an id means
// searching the projects instead of being told which one.
class Transcripts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "projects/-other");
    fs::create_directories(dir_ / "projects/-work-app");
  }
  // Replaces the file if the id was written before; the growing-file test relies on this to swap a
  // half-written line for the finished one.
  void write(const std::string& id, const std::string& text) {
    tr_test::write_file(dir_ / "projects/-work-app" / (id + ".jsonl"), text);
  }
  // Must stay declared before user_, whose initializer reads this path; members are initialized in
  // declaration order.
  tr_test::TempDir dir_;
  tr_core::UserFolders user_ =
      tr_core::UserFolders::from(tr_core::Environment::from({"CLAUDE_CONFIG_DIR=" + dir_.path().string()}));
};

// An empty file is enough, since the lookup goes by file name and not by content.
TEST_F(Transcripts, FoundInAnyProjectFolder) {
  write("abc", "");
  EXPECT_EQ(transcript_path(user_, "abc"), dir_ / "projects/-work-app/abc.jsonl");
  EXPECT_EQ(transcript_path(user_, "missing"), std::nullopt);
}

TEST(ClaudeDir, TheNamedFolderElseTheOneInTheHome) {
  // Here nullopt stands for a variable that is not set and "" for one that is set but empty, two
  // states the cases below tell apart.
  const auto dir = [](std::optional<std::string> config, std::optional<std::string> home) {
    return claude_dir(tr_core::UserFolders::from(
        [&](std::string_view name) -> std::optional<std::string> {
          if (name == "HOME") return home;
          return name == "CLAUDE_CONFIG_DIR" ? config : std::nullopt;
        },
        ""));
  };
  EXPECT_EQ(dir("/c", "/home/u"), fs::path("/c"));
  EXPECT_EQ(dir(std::nullopt, "/home/u"), fs::path("/home/u/.claude"));
  // An empty variable names no folder.
  EXPECT_EQ(dir("", "/home/u"), fs::path("/home/u/.claude"));
  EXPECT_EQ(dir(std::nullopt, std::nullopt), std::nullopt);
  // An empty HOME must not yield a relative ".claude", which would depend on the working
  // directory.
  EXPECT_EQ(dir("", ""), std::nullopt);
}

TEST_F(Transcripts, AnEmptyConfigVariableLooksInTheHome) {
  write("abc", "");
  tr_test::TempDir home;
  tr_test::write_file(home / ".claude/projects/-h/in-home.jsonl", "");
  const std::string home_entry = "HOME=" + home.path().string();
  const auto user = [](const std::vector<std::string>& entries) {
    return tr_core::UserFolders::from(tr_core::Environment::from(entries));
  };
  EXPECT_EQ(transcript_path(user({home_entry, "CLAUDE_CONFIG_DIR=" + dir_.path().string()}), "abc"),
            dir_ / "projects/-work-app/abc.jsonl");
  // "abc" exists under dir_ but not under the home, so finding nothing shows that the empty
  // variable really moved the search to the home.
  EXPECT_EQ(transcript_path(user({home_entry, "CLAUDE_CONFIG_DIR="}), "abc"), std::nullopt);
  EXPECT_EQ(transcript_path(user({home_entry, "CLAUDE_CONFIG_DIR="}), "in-home"),
            home / ".claude/projects/-h/in-home.jsonl");
}

TEST_F(Transcripts, AConversationNeedsAUserOrAssistantLine) {
  write("empty", "");
  write("summary", "{\"type\":\"summary\"}\nnot json\n");
  // The assistant line comes last, so the scan has to get past both broken JSON and an unrelated
  // record type.
  write("talk", "not json\n{\"type\":\"summary\"}\n{\"type\":\"assistant\",\"message\":{}}\n");
  // The byte 0xff cannot occur in UTF-8. The record says "user", yet a line that does not decode
  // does not count.
  write("bad-utf8", "{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}\n");
  EXPECT_FALSE(has_conversation(user_, "empty"));
  EXPECT_FALSE(has_conversation(user_, "summary"));
  EXPECT_TRUE(has_conversation(user_, "talk"));
  EXPECT_FALSE(has_conversation(user_, "bad-utf8"));
  EXPECT_FALSE(has_conversation(user_, "none"));
}

TEST_F(Transcripts, FirstPromptSkipsWhatTheUserDidNotType) {
  std::string long_words;
  std::string cut;
  // Each source word is followed by a space, an escaped tab and another space, which must collapse
  // to one space. The 40 words then make 4 + 39 * 5 = 199 characters, enough to be cut.
  for (int i = 0; i < 40; ++i) {
    long_words += "word \\t ";
    cut += i ? " word" : "word";
  }
  // 160 characters are exactly 32 times "word ", so the expected prompt has a space before the
  // ellipsis: the cut text is not trimmed again.
  cut = cut.substr(0, 160) + "\u2026";
  struct Case {
    std::string lines;
    std::optional<std::string> prompt;
  };
  // The rows cover trimming and collapsing of whitespace, flags that count only as boolean true,
  // and skipped texts: command tags, caveats, interrupts and blank blocks. A record with just a
  // tool result has no prompt, so the result is nullopt and not an empty string.
  const Case cases[] = {
      {R"({"type":"user","message":{"content":"  fix\n the   bug "}})", "fix the bug"},
      {R"({"type":"user","isMeta":true,"message":{"content":"meta"}})"
       "\n"
       R"({"type":"user","isSidechain":"true","message":{"content":"string flag"}})",
       "string flag"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"not the user"}]}})"
       "\n"
       R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})"
       "\n"
       R"({"type":"user","message":{"content":"Caveat: the messages below"}})"
       "\n"
       R"({"type":"user","message":{"content":"[Request interrupted by user]"}})"
       "\n"
       R"({"type":"user","message":{"content":[{"type":"text","text":"  "},{"type":"text","text":"real"}]}})",
       "real"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}})",
       std::nullopt},
      {R"({"type":"user","message":{"content":")" + long_words + R"("}})", cut},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate id per case (t0, t1 and so on) keeps one case's lines out of the next one's file.
    std::string id = "t" + std::to_string(n++);
    write(id, c.lines + "\n");
    EXPECT_EQ(first_prompt(user_, id), c.prompt) << c.lines;
  }
  EXPECT_EQ(first_prompt(user_, "none"), std::nullopt);
}

// One transcript line per record.
std::string lines(std::initializer_list<std::string_view> records) {
  std::string out;
  for (auto r : records) {
    out += r;
    out += '\n';
  }
  return out;
}

// Items are compared as parsed JSON, so key order is ignored while the order of the items counts.
TEST(TranscriptRecords, BecomeChatItemsInFileOrder) {
  struct Case {
    const char* name;
    std::string text;
    const char* items;
  };
  // Unlike the first prompt, a user text keeps its spaces here, and an interrupt becomes a
  // "Stopped." notice instead of vanishing. A tool result without is_error counts as false. A last
  // line lacking its line feed is kept if it is complete JSON and dropped if it breaks off.
  const std::vector<Case> cases = {
      {"sidechain and meta records are skipped only for the boolean true",
       lines({R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"side"}]}})",
              R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
              R"({"type":"user","isMeta":"true","message":{"content":"string flag"}})",
              R"({"type":"assistant","isSidechain":false,"message":{"content":[{"type":"text","text":"shown"}]}})"}),
       R"([{"kind":"user","text":"string flag"},{"kind":"text","text":"shown"}])"},
      {"user texts the user did not type",
       lines({R"({"type":"user","message":{"content":" \n <command-name>/clear</command-name>"}})",
              R"({"type":"user","message":{"content":"Caveat: the messages below were generated"}})",
              R"({"type":"user","message":{"content":"   "}})",
              R"({"type":"user","message":{"content":"[Request interrupted by user for tool use]"}})",
              R"({"type":"user","message":{"content":"  keep my spaces"}})"}),
       R"([{"kind":"notice","text":"Stopped."},{"kind":"user","text":"  keep my spaces"}])"},
      {"the user's text comes before the tool results of its record",
       lines({R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out"},)"
              R"({"type":"text","text":"<system-reminder>x</system-reminder>"},{"type":"text","text":"and now"}]}})"}),
       R"([{"kind":"user","text":"and now"},)"
       R"({"kind":"tool_result","tool_use_id":"t1","content":"out","is_error":false}])"},
      {"assistant blocks, other types and broken lines",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Bash\","
       "\"input\":{\"command\":\"ls\"}},{\"type\":\"text\",\"text\":\" \"}]}}\r\n"
       "{\"type\":\"summary\",\"summary\":\"s\",\"message\":{\"content\":\"x\"}}\n"
       "not json\n"
       "{\"type\":\"assistant\",\"message\":{\"content\":\"a string\"}}\n"
       "{\"type\":\"user\",\"message\":{\"content\":\"last, still being writ",
       R"([{"kind":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}])"},
      {"a last line without its line feed", R"({"type":"user","message":{"content":"done"}})",
       R"([{"kind":"user","text":"done"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(items_json(parse_transcript(c.text)), nlohmann::json::parse(c.items)) << c.name;
}

TEST_F(Transcripts, HistoryIsReadWholeAndAGrowingLastLineIsPickedUpLater) {
  std::string first = lines({R"({"type":"user","message":{"content":"hello"}})",
                             R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi ☃"}]}})"});
  const char* written = R"({"type":"assistant","message":{"content":[{"type":"text","text":"more ☃"}]}})";
  // Cut inside the snowman's three bytes, as a read may find it while Claude Code writes.
  std::string partial(written, std::string_view(written).find("☃") + 1);
  // The file now ends in an incomplete character, which must cost just that last line and not the
  // two finished records before it.
  write("grow", first + partial);
  EXPECT_EQ(items_json(load_history(user_, "grow")),
            nlohmann::json::parse(R"([{"kind":"user","text":"hello"},{"kind":"text","text":"hi ☃"}])"));
  // 1 << 20 bytes is far more than the file holds, so the tail covers everything and is not marked
  // as truncated.
  auto tail = load_history_tail(user_, "grow", 1 << 20);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->items.size(), 2u);
  EXPECT_FALSE(tail->truncated);

  write("grow", first + written + "\n");
  EXPECT_EQ(load_history(user_, "grow").size(), 3u);

  // Here the bad byte sits in a finished line in the middle, and the whole history is given up
  // instead of that one line being skipped.
  write("broken", first + "{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}\n" + written + "\n");
  EXPECT_TRUE(load_history(user_, "broken").empty());
  // The tail reports failure as nullopt, which callers can tell from a tail with no items;
  // load_history returns an empty list for a broken and for a missing file alike.
  EXPECT_EQ(load_history_tail(user_, "broken", 1 << 20), std::nullopt);
  EXPECT_TRUE(load_history(user_, "none").empty());
  EXPECT_EQ(load_history_tail(user_, "none", 10), std::nullopt);
}

TEST_F(Transcripts, TheTailReadsOnlyTheLastBytes) {
  std::string a = R"({"type":"user","message":{"content":"first"}})";
  std::string b = R"({"type":"user","message":{"content":"Ünïcödé second"}})";
  std::string c = R"({"type":"user","message":{"content":"third"}})";
  std::string text = a + "\n" + b + "\n" + c + "\n";
  write("t", text);
  struct Case {
    // Counted in bytes, not characters; the accented letters in b take two bytes each, and size()
    // counts them that way too.
    std::uint64_t limit;
    std::vector<std::string> users;
    bool truncated;
  };
  // A cut tail drops everything up to its first line feed, as it cannot know whether it began on a
  // line boundary. The last b.size() + c.size() + 2 bytes start exactly at b, so b is lost; one
  // byte more takes in the line feed that ends a, and dropping that leaves b whole.
  const std::vector<Case> cases = {
      {text.size(), {"first", "Ünïcödé second", "third"}, false},
      {text.size() + 100, {"first", "Ünïcödé second", "third"}, false},
      {text.size() - 1, {"Ünïcödé second", "third"}, true},
      {b.size() + c.size() + 2, {"third"}, true},  // starts right at b: the first line is dropped all the same
      {b.size() + c.size() + 3, {"Ünïcödé second", "third"}, true},
      {c.size() + 2, {"third"}, true},
      {c.size() + 1, {}, true},  // the only line feed ends the last line: nothing is left
      {c.size() - 5, {}, true},
  };
  for (const auto& k : cases) {
    auto tail = load_history_tail(user_, "t", k.limit);
    // Stops the test here on nullopt, because the lines below dereference the tail.
    ASSERT_TRUE(tail) << k.limit;
    std::vector<std::string> users;
    // std::get throws if an item is not a User, so a record parsed as another kind fails the test
    // as well.
    for (const auto& item : tail->items) users.push_back(std::get<User>(item).text);
    EXPECT_EQ(users, k.users) << k.limit;
    EXPECT_EQ(tail->truncated, k.truncated) << k.limit;
  }
}

TEST_F(Transcripts, ACutTailIsDecodedLeniently) {
  // 0xc3 opens a two-byte character, but a quote follows. Just that byte becomes U+FFFD; the quote
  // must survive or the JSON would no longer parse.
  std::string bad = "{\"type\":\"user\",\"message\":{\"content\":\"caf\xc3\"}}";
  std::string c = R"({"type":"user","message":{"content":"last"}})";
  write("t", "{\"type\":\"user\",\"message\":{\"content\":\"x\"}}\n" + bad + "\n" + c + "\n");
  // The limit covers both lines with their line feeds plus the one before them, so the bad line is
  // kept whole. The file is cut, and decoding is therefore lenient, unlike in a tail that covers
  // the whole file.
  auto tail = load_history_tail(user_, "t", bad.size() + c.size() + 3);
  ASSERT_TRUE(tail);
  EXPECT_EQ(items_json(tail->items),
            nlohmann::json::parse(R"([{"kind":"user","text":"caf\ufffd"},{"kind":"user","text":"last"}])"));
  EXPECT_TRUE(tail->truncated);
}

TEST_F(Transcripts, WithTwoProjectsHoldingTheIdTheFirstListedIsUsed) {
  tr_test::write_file(dir_ / "projects/-other/dup.jsonl", lines({R"({"type":"user","message":{"content":"other"}})"}));
  write("dup", lines({R"({"type":"user","message":{"content":"work"}})"}));
  fs::path first;
  // The order of directory entries is unspecified, so the test asks the iterator which project
  // comes first instead of assuming one.
  for (const auto& e : fs::directory_iterator(dir_ / "projects")) {
    first = e.path();
    break;
  }
  EXPECT_EQ(transcript_path(user_, "dup"), first / "dup.jsonl");
  EXPECT_EQ(first_prompt(user_, "dup"), first.filename() == "-other" ? "other" : "work");
}

TEST_F(Transcripts, WithoutAConfigurationFolderEverythingIsEmpty) {
  write("abc", lines({R"({"type":"user","message":{"content":"hello"}})"}));
  // The transcript stays on disk, so the empty results below come from the missing folder and not
  // from a missing file.
  user_ = tr_core::UserFolders{};
  EXPECT_EQ(transcript_path(user_, "abc"), std::nullopt);
  EXPECT_FALSE(has_conversation(user_, "abc"));
  EXPECT_TRUE(load_history(user_, "abc").empty());
  EXPECT_EQ(load_history_tail(user_, "abc", 10), std::nullopt);
  EXPECT_EQ(first_prompt(user_, "abc"), std::nullopt);
  EXPECT_EQ(last_active(user_, "abc"), std::nullopt);
}

// The limit is inclusive: 160 characters pass unchanged without an ellipsis, while 200 are cut to
// 160 and the ellipsis is added on top.
TEST_F(Transcripts, FirstPromptSkipsAnInterruptAndCutsAt160Characters) {
  std::string exact(160, 'y');
  std::string long_one(200, 'z');
  write("interrupted", lines({R"({"type":"user","message":{"content":"[Request interrupted by user]"}})",
                              R"({"type":"user","message":{"content":"the next one"}})"}));
  write("exact", lines({R"({"type":"user","message":{"content":")" + exact + R"("}})"}));
  write("long", lines({R"({"type":"user","message":{"content":")" + long_one + R"("}})"}));
  EXPECT_EQ(first_prompt(user_, "interrupted"), "the next one");
  EXPECT_EQ(first_prompt(user_, "exact"), exact);
  EXPECT_EQ(first_prompt(user_, "long"), std::string(160, 'z') + "\u2026");
}

TEST_F(Transcripts, LastActiveIsTheModificationTime) {
  write("abc", "{}\n");
  auto path = dir_ / "projects/-work-app/abc.jsonl";
  // The first entry is the access time and the second the modification time. They differ so that
  // reading the wrong one fails, and the half second shows that fractions are dropped:
  // 1700000123.5 gives 1700000123.
  struct timespec times[2] = {{1700000000, 0}, {1700000123, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(last_active(user_, "abc"), 1700000123u);
  EXPECT_EQ(last_active(user_, "none"), std::nullopt);
}

}  // namespace
}  // namespace tr_session::chat
