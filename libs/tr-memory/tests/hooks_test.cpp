#include "tr_memory/hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>

#include "tr_core/base/json.hpp"
#include "tr_memory/config.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using testing::StartsWith;
using tr_memory::hooks::HookInput;

std::string error_of(const std::string& text) {
  try {
    HookInput::from_text(text);
  } catch (const tr_core::Error& e) {
    return e.message();
  }
  return "(read)";
}

TEST(HookInput, ReadsFiveKeysAndSkipsTheRest) {
  EXPECT_EQ(HookInput::from_text("{}"), HookInput{});
  HookInput h =
      HookInput::from_text(R"({"session_id":"s1","transcript_path":"/t/s1.jsonl","cwd":"/w","tool_name":"Bash",)"
                           R"("tool_input":{"command":"ls","nested":[1,{"a":null}]},"is_interrupt":false})");
  EXPECT_EQ(h.session_id, "s1");
  EXPECT_EQ(h.transcript_path, "/t/s1.jsonl");
  EXPECT_EQ(h.cwd, "/w");
  EXPECT_FALSE(h.prompt);
  EXPECT_FALSE(h.source);
  h = HookInput::from_text(R"(["s", null, "/w"])");
  EXPECT_EQ(h.session_id, "s");
  EXPECT_FALSE(h.transcript_path);
  EXPECT_EQ(h.cwd, "/w");
  EXPECT_EQ(HookInput::from_text("[]"), HookInput{});
  EXPECT_EQ(HookInput::from_text(R"({"cwd":null,"source":"startup"})").source, "startup");
  EXPECT_EQ(HookInput::from_value(tr_core::json::parse(R"({"prompt":"hi","x":1})")).prompt, "hi");
}

TEST(HookInput, Refusals) {
  EXPECT_THAT(error_of(R"({"session_id":null})"), StartsWith("invalid type: unit value, expected a string"));
  EXPECT_THAT(error_of(R"({"prompt":"a","prompt":"b"})"), StartsWith("duplicate field `prompt`"));
  EXPECT_THAT(error_of(R"({"source":5})"), StartsWith("invalid type: integer `5`, expected a string"));
  EXPECT_THAT(error_of(R"(["a","b","c","d","e","f"])"), StartsWith("trailing characters"));
  EXPECT_THAT(error_of(R"("text")"), StartsWith("invalid type: string \"text\", expected struct HookInput"));
  EXPECT_THAT(error_of("12"), StartsWith("invalid type: integer `12`, expected struct HookInput"));
  EXPECT_THAT(error_of("{} {}"), StartsWith("trailing characters"));
  EXPECT_THAT(error_of(""), StartsWith("EOF while parsing a value"));
}

// Every line: "YYYY-MM-DDTHH:MM:SSZ message".
bool well_formed(const std::string& line) {
  if (line.size() < 21 || line[20] != ' ' || line[19] != 'Z' || line[10] != 'T') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
    if (line[i] < '0' || line[i] > '9') return false;
  return line[4] == '-' && line[7] == '-' && line[13] == ':' && line[16] == ':';
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(tr_test::read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(MemoryLog, OneLinePerEventWithAUtcStamp) {
  tr_test::TempDir dir;
  auto settings = tr_memory::config::Config::from_vars(dir / "memory" / "home", dir / ".env", {});
  tr_memory::hooks::log(settings, "worker: started");
  tr_memory::hooks::log_error(settings, "guidance", tr_core::Error("reading x", {"disk full", "really"}));
  auto lines = lines_of(dir / "memory" / "home" / "memory.log");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(well_formed(l)) << l;
  EXPECT_EQ(lines[0].substr(21), "worker: started");
  EXPECT_EQ(lines[1].substr(21), "guidance: reading x: disk full: really");

  // A log that cannot be written loses the line and reports nothing.
  tr_test::write_file(dir / "blocked", "x");
  auto blocked = tr_memory::config::Config::from_vars(dir / "blocked" / "memory", dir / ".env", {});
  EXPECT_NO_THROW(tr_memory::hooks::log(blocked, "lost"));
}

// The failures of the settings code that callers log never carry a secret value.
TEST(MemoryLog, NoSecretValueReachesALogLine) {
  tr_test::TempDir dir;
  const std::string secret = "sk-ant-VERYSECRET-123";
  auto env_file = dir / "memory" / ".env";
  tr_memory::config::write_env(env_file, {{"LLM_API_KEY", secret}, {"TR_MEMORY_TOKEN", secret}});
  auto settings = tr_memory::config::Config::from_vars(dir / "memory", env_file,
                                                       tr_memory::config::parse_env(tr_test::read_file(env_file)));
  ASSERT_EQ(settings.llm.api_key, secret);
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"settings",
       [&] {
         tr_memory::config::write_env(env_file, {{"LLM_API_KEY", secret + "\nmore"}});
       }},
      {"settings",
       [&] {
         tr_memory::config::update_env_file(env_file, {{"SOME_KEY", secret}});
       }},
      {"settings", [&] { tr_memory::config::save_setting(env_file, "api_key", secret); }},
      {"settings",
       [&] {
         tr_memory::config::write_env(dir / "memory" / ".env" / "x", {{"LLM_API_KEY", secret}});
       }},
  };
  for (const auto& [step, f] : failures) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const tr_core::Error& e) {
      tr_memory::hooks::log_error(settings, step, e);
    }
  }
  tr_memory::hooks::log(settings, tr_core::json::write(tr_memory::config::team_settings(env_file)));
  auto lines = lines_of(dir / "memory" / "memory.log");
  ASSERT_EQ(lines.size(), failures.size() + 1);
  for (const auto& l : lines) {
    EXPECT_TRUE(well_formed(l)) << l;
    std::string lower = l;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("verysecret"), std::string::npos) << l;
  }
}

}  // namespace
