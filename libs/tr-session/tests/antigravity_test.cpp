#include "tr_session/antigravity.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_test.hpp"

namespace tr_session::antigravity {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> owned(const std::vector<std::string_view>& lines) { return {lines.begin(), lines.end()}; }

TEST(AntigravitySteps, StepBodyDropsOnlyTheLeadingTimeLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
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
  for (const auto& c : cases) EXPECT_EQ(owned(step_body_lines(c.text)), c.lines) << c.text;
}

TEST(AntigravitySteps, WindowsLineEndsGiveTheSameLines) {
  const std::string unix_text = "Created At: a\nCompleted At: b\nbody\n\nlast: line\nCompleted At: c\n";
  std::string windows_text;
  for (char c : unix_text) {
    if (c == '\n') windows_text += '\r';
    windows_text += c;
  }
  EXPECT_EQ(owned(step_body_lines(windows_text)), owned(step_body_lines(unix_text)));
  EXPECT_EQ(owned(step_body_lines("Created At: a\r\nbody\r\n")), std::vector<std::string>{"body"});
}

TEST(AntigravityFiles, TranscriptPathTriesEachVariantThenTheFirst) {
  tr_test::TempDir home;
  tr_test::EnvGuard home_env("HOME", home.path().string());
  const auto path = [&](const char* variant, const char* id) {
    return home / ".gemini" / variant / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl";
  };
  EXPECT_EQ(transcript_path("c1"), path("antigravity-cli", "c1"));  // none exists yet
  tr_test::write_file(path("antigravity-ide", "c1"), "");
  EXPECT_EQ(transcript_path("c1"), path("antigravity-ide", "c1"));
  tr_test::write_file(path("antigravity", "c1"), "");
  EXPECT_EQ(transcript_path("c1"), path("antigravity", "c1"));
  tr_test::write_file(path("antigravity-cli", "c1"), "");
  EXPECT_EQ(transcript_path("c1"), path("antigravity-cli", "c1"));

  for (const char* unsafe : {"", "a/b", "..", "c1/..", "x..y"})
    EXPECT_EQ(transcript_path(unsafe), std::nullopt) << unsafe;

  tr_test::EnvGuard no_home("HOME", std::nullopt);
  EXPECT_EQ(transcript_path("c1"), std::nullopt);
  tr_test::EnvGuard empty_home("HOME", "");
  EXPECT_EQ(transcript_path("c1"), std::nullopt);
}

}  // namespace
}  // namespace tr_session::antigravity
