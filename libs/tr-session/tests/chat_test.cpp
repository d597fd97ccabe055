#include "tr_session/chat.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tr_test.hpp"

namespace tr_session::chat {
namespace {

namespace fs = std::filesystem;

TEST(ChatItems, FormsInDeclaredOrderAndAsSortedTrees) {
  Permission open{"r1", std::nullopt, "Bash", std::nullopt, {{"command", "ls"}}, {}, std::nullopt};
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

class Transcripts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "projects/-other");
    fs::create_directories(dir_ / "projects/-work-app");
  }
  void write(const std::string& id, const std::string& text) {
    tr_test::write_file(dir_ / "projects/-work-app" / (id + ".jsonl"), text);
  }
  tr_test::TempDir dir_;
  tr_test::EnvGuard config_{"CLAUDE_CONFIG_DIR", dir_.path().string()};
};

TEST_F(Transcripts, FoundInAnyProjectFolder) {
  write("abc", "");
  EXPECT_EQ(transcript_path("abc"), dir_ / "projects/-work-app/abc.jsonl");
  EXPECT_EQ(transcript_path("missing"), std::nullopt);
  EXPECT_EQ(claude_dir(), dir_.path());
  tr_test::EnvGuard no_config("CLAUDE_CONFIG_DIR", std::nullopt);
  tr_test::EnvGuard home("HOME", "/home/u");
  EXPECT_EQ(claude_dir(), fs::path("/home/u/.claude"));
  tr_test::EnvGuard no_home("HOME", std::nullopt);
  EXPECT_EQ(claude_dir(), std::nullopt);
}

TEST_F(Transcripts, AConversationNeedsAUserOrAssistantLine) {
  write("empty", "");
  write("summary", "{\"type\":\"summary\"}\nnot json\n");
  write("talk", "not json\n{\"type\":\"summary\"}\n{\"type\":\"assistant\",\"message\":{}}\n");
  write("bad-utf8", "{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}\n");
  EXPECT_FALSE(has_conversation("empty"));
  EXPECT_FALSE(has_conversation("summary"));
  EXPECT_TRUE(has_conversation("talk"));
  EXPECT_FALSE(has_conversation("bad-utf8"));
  EXPECT_FALSE(has_conversation("none"));
}

TEST_F(Transcripts, FirstPromptSkipsWhatTheUserDidNotType) {
  std::string long_words;
  std::string cut;
  for (int i = 0; i < 40; ++i) {
    long_words += "word \\t ";
    cut += i ? " word" : "word";
  }
  cut = cut.substr(0, 160) + "\u2026";
  struct Case {
    std::string lines;
    std::optional<std::string> prompt;
  };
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
    std::string id = "t" + std::to_string(n++);
    write(id, c.lines + "\n");
    EXPECT_EQ(first_prompt(id), c.prompt) << c.lines;
  }
  EXPECT_EQ(first_prompt("none"), std::nullopt);
}

TEST_F(Transcripts, LastActiveIsTheModificationTime) {
  write("abc", "{}\n");
  auto path = dir_ / "projects/-work-app/abc.jsonl";
  struct timespec times[2] = {{1700000000, 0}, {1700000123, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(last_active("abc"), 1700000123u);
  EXPECT_EQ(last_active("none"), std::nullopt);
}

}  // namespace
}  // namespace tr_session::chat
