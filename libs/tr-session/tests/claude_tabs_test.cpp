/*
 * Checks the record of which tabs ran Claude, kept in one folder as claude-tabs.txt and
 * sessions.json. Noting a tab writes its id to the text file; asking for the ids merges that file
 * with the Claude entries of sessions.json, or of its backup.
 */
#include "tr_session/agents/claude_tabs.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_test.hpp"

namespace tr_session {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Ids stay in the order they were first noted, and repeating "a" after "b" neither adds nor moves
// a line.
TEST(ClaudeTabs, NotingTheSameIdTwiceAddsItOnce) {
  tr_test::TempDir dir;
  note_claude_tab(dir.path(), "a");
  note_claude_tab(dir.path(), "b");
  note_claude_tab(dir.path(), "a");
  EXPECT_EQ(tr_test::read_file(dir / "claude-tabs.txt"), "a\nb\n");
  tr_test::write_file(dir / "claude-tabs.txt", "c\r\n");  // a line ended by CR LF holds the id too
  note_claude_tab(dir.path(), "c");
  EXPECT_EQ(tr_test::read_file(dir / "claude-tabs.txt"), "c\r\n");
}

// A failed note must not throw, since the call here has no handler; the error is reported with the
// session id instead.
TEST(ClaudeTabs, AFailedNoteIsOneLineOnStandardError) {
  tr_test::TempDir dir;
  ::testing::internal::CaptureStderr();
  note_claude_tab(dir / "missing-folder", "x1");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "could not note session x1: No such file or directory\n");
}

TEST(ClaudeTabs, IdsComeFromTheFileAndTheClaudeTabsOfSessionsJson) {
  tr_test::TempDir dir;
  EXPECT_THAT(claude_tab_ids(dir.path()), IsEmpty());
  tr_test::write_file(dir / "claude-tabs.txt", "  one \n\nshared\n");
  // A true shell, or a non-null engine or custom command, rules an entry out; false and null do
  // not. Entries without a string id are passed over without spoiling the rest.
  tr_test::write_file(dir / "sessions.json", R"({
    "sessions": [
      {"id": "shared"},
      {"id": "shell", "shell": true},
      {"id": "engine", "engine": "kiro"},
      {"id": "custom", "custom_command": "c1"},
      {"id": "claude-open", "shell": false, "engine": null, "custom_command": null},
      {"id": 7},
      "junk"
    ],
    "recent": [{"id": "claude-recent"}, {"id": "engine-recent", "engine": "codex"}]
  })");
  // The result is sorted and "shared", present in both files, appears once.
  EXPECT_THAT(claude_tab_ids(dir.path()), ElementsAre("claude-open", "claude-recent", "one", "shared"));
  tr_test::write_file(dir / "sessions.json", "{broken");
  EXPECT_THAT(claude_tab_ids(dir.path()), ElementsAre("one", "shared"));
}

TEST(ClaudeTabs, ADamagedSessionsJsonGivesWayToItsBackup) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "sessions.json", "{broken");
  tr_test::write_file(dir / "sessions.json.bak", R"({"recent": [{"id": "backed-up"}]})");
  EXPECT_THAT(claude_tab_ids(dir.path()), ElementsAre("backed-up"));
  // Once the main file reads again, the backup is ignored rather than merged, so "backed-up"
  // disappears.
  tr_test::write_file(dir / "sessions.json", R"({"sessions": [{"id": "current"}]})");
  EXPECT_THAT(claude_tab_ids(dir.path()), ElementsAre("current"));
}

}  // namespace
}  // namespace tr_session
