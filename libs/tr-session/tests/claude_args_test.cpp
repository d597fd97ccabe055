/*
 * Checks how session settings turn into the command line that starts the `claude` CLI, and where
 * the program itself is found. Expected argument lists are written out in full and compared
 * element by element, so an added, dropped or moved argument fails a test. Three sources feed the
 * results: the session's own Settings, Claude's settings.json with an effort value passed in
 * beside it, and a PATH string handed over as a plain argument. Tests that touch files build them
 * in a temporary folder and pass that folder in.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_session/manager/claude_args.hpp"
#include "tr_test.hpp"

namespace tr_session::claude_args {

namespace grade = tr_grade::grade;

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;

// These come before the session arguments when the chat argument is true. The table in the first
// test passes false throughout, so this list is used by the single check after its loop.
const Args kChatFlags = {"-p",        "--input-format",           "stream-json", "--output-format", "stream-json",
                         "--verbose", "--permission-prompt-tool", "stdio"};

// Builds the expected note independently of app_note, so a change to its wording must be made here
// too. The start sentence follows the full stop directly and must bring its own leading space; an
// empty one leaves "<url>. To see or use its UI".
std::string note_for(const std::string& url, const std::string& start_sentence) {
  return "The app being built: the user's app runs at " + url + "." + start_sentence +
         " To see or use its UI, open it in the Tallowreach microbrowser with `tr test " + url +
         " \"<what to check>\" --target microbrowser`, or a .side file run with --target microbrowser (see the "
         "microbrowser note), so the user watches; check UI changes there before saying they work.";
}

// The order under test is session, model, permission mode, agent, then the appended system prompt.
// An unused id is passed with --session-id, while a conversation that already exists is reopened
// with --resume and the same id.
TEST(ClaudeArgs, EachSettingGivesItsArgumentsInOrder) {
  struct Case {
    const char* name;
    bool chat;
    bool has_conversation;
    Settings settings;
    std::optional<std::string> extra;
    Args expected;
  };
  Settings model_blanks;
  model_blanks.model = "  opus  ";
  // Both ways of choosing a permission mode are set: the explicit "acceptEdits" must win, and yolo
  // must not add a second --permission-mode.
  Settings mode_and_yolo;
  mode_and_yolo.permission_mode = "acceptEdits";
  mode_and_yolo.permissions = grade::Mode::yolo;
  // The blank permission mode counts as unset, which lets yolo through as bypassPermissions. If
  // blanks were taken as a real value, the CLI would be given a mode of three spaces.
  Settings yolo;
  yolo.permissions = grade::Mode::yolo;
  yolo.permission_mode = "   ";
  Settings careful;
  careful.permissions = grade::Mode::careful;
  // The agent name loses its surrounding blanks, and the empty model must leave out --model
  // altogether instead of passing an empty value.
  Settings agent;
  agent.agent = " reviewer ";
  agent.model = "";
  // The blanks around the start command must be gone before it is quoted in the note, which names
  // `npm run dev` exactly.
  Settings app;
  app.app_url = "http://localhost:3000";
  app.app_start = " npm run dev ";
  // A blank start command counts as none: the note is still given for the URL, but without the
  // sentence on starting the app.
  Settings app_no_start;
  app_no_start.app_url = "http://localhost:5173";
  app_no_start.app_start = "  ";

  // Extra text and the app note share one --append-system-prompt, joined by a blank line with the
  // extra first. Extra text that is only whitespace adds nothing, yet other extra text keeps its
  // outer blanks: " be brief " arrives unchanged, unlike the model and agent names.
  const Case cases[] = {
      {"first start", false, false, {}, std::nullopt, {"--session-id", "s1", "--permission-mode", "default"}},
      {"after the first exchange", false, true, {}, std::nullopt, {"--resume", "s1", "--permission-mode", "default"}},
      {"model trimmed",
       false,
       false,
       model_blanks,
       std::nullopt,
       {"--session-id", "s1", "--model", "opus", "--permission-mode", "default"}},
      {"set mode wins over yolo",
       false,
       false,
       mode_and_yolo,
       std::nullopt,
       {"--session-id", "s1", "--permission-mode", "acceptEdits"}},
      {"yolo alone",
       false,
       false,
       yolo,
       std::nullopt,
       {"--session-id", "s1", "--permission-mode", "bypassPermissions"}},
      {"neither", false, false, careful, std::nullopt, {"--session-id", "s1", "--permission-mode", "default"}},
      {"agent",
       false,
       false,
       agent,
       std::nullopt,
       {"--session-id", "s1", "--permission-mode", "default", "--agent", "reviewer"}},
      {"blank extra, no app",
       false,
       false,
       {},
       std::string(" \n "),
       {"--session-id", "s1", "--permission-mode", "default"}},
      {"extra kept untrimmed",
       false,
       false,
       {},
       std::string(" be brief "),
       {"--session-id", "s1", "--permission-mode", "default", "--append-system-prompt", " be brief "}},
      {"extra then app note",
       false,
       false,
       app,
       std::string("extra"),
       {"--session-id", "s1", "--permission-mode", "default", "--append-system-prompt",
        "extra\n\n" + note_for("http://localhost:3000",
                               " If it doesn't answer, start it from the project folder with `npm run dev` (in the "
                               "background, so the session isn't blocked) and wait until it answers.")}},
      {"app without start",
       false,
       false,
       app_no_start,
       std::nullopt,
       {"--session-id", "s1", "--permission-mode", "default", "--append-system-prompt",
        note_for("http://localhost:5173", "")}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(claude_args_with(c.chat, "s1", c.has_conversation, c.settings, c.extra), ElementsAreArray(c.expected))
        << c.name;
  }
  // Combines chat with an existing conversation: the chat flags come first, then --resume s2, then
  // the trimmed model and the default mode.
  Args chat = kChatFlags;
  chat.insert(chat.end(), {"--resume", "s2", "--model", "opus", "--permission-mode", "default"});
  EXPECT_THAT(claude_args_with(true, "s2", true, model_blanks, std::nullopt), ElementsAreArray(chat));
}

TEST(ClaudeArgs, AppNoteNeedsAnAppUrl) {
  Settings s;
  s.app_start = "make run";
  EXPECT_EQ(app_note(s), std::nullopt);
  s.app_url = "   ";
  EXPECT_EQ(app_note(s), std::nullopt);
  s.app_url = " http://x ";
  s.app_start = std::nullopt;
  EXPECT_EQ(app_note(s), note_for("http://x", ""));
}

// The function returns only the arguments to add, not the ones it was given: with --mcp-config
// m.json passed in, the result holds just the model and effort pairs. A flag already present
// suppresses its own pin and leaves the other in place.
TEST(ClaudeArgs, PinsComeFromClaudesSettingsAndTheEffortVariable) {
  tr_test::TempDir dir;
  const tr_core::UserFolders user = tr_test::user_folders({"CLAUDE_CONFIG_DIR=" + dir.path().string()});
  // The blanks around the model check that file values are trimmed, just like those from Settings.
  tr_test::write_file(dir / "settings.json", R"({"model": " sonnet ", "effortLevel": "high"})");
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> effort_env;
    Args expected;
  };
  // An effort variable that is set replaces the file's level even when blank. So "max" gives
  // --effort max, while " " gives no --effort at all and does not fall back to "high".
  const Case cases[] = {
      {"both pinned", {"--mcp-config", "m.json"}, std::nullopt, {"--model", "sonnet", "--effort", "high"}},
      {"model already named", {"--model", "opus"}, std::nullopt, {"--effort", "high"}},
      {"effort already named", {"--effort", "low"}, std::nullopt, {"--model", "sonnet"}},
      {"variable wins", {}, std::string("max"), {"--model", "sonnet", "--effort", "max"}},
      {"blank variable hides the file's level", {}, std::string(" "), {"--model", "sonnet"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(pin_model_and_effort(c.args, user, c.effort_env), ElementsAreArray(c.expected)) << c.name;
  }
}

// Settings that cannot be used mean no pins, never an exception. The steps run from no file,
// through JSON cut off in the middle, to valid JSON whose values are a number and an array where
// strings are needed.
TEST(ClaudeArgs, NoPinsFromAMissingOrBrokenSettingsFile) {
  tr_test::TempDir dir;
  const tr_core::UserFolders named = tr_test::user_folders({"CLAUDE_CONFIG_DIR=" + dir.path().string()});
  EXPECT_THAT(pin_model_and_effort({}, named, std::nullopt), ElementsAre());
  tr_test::write_file(dir / "settings.json", "{\"model\": ");
  EXPECT_THAT(pin_model_and_effort({}, named, std::nullopt), ElementsAre());
  tr_test::write_file(dir / "settings.json", R"({"model": 5, "effortLevel": ["high"]})");
  EXPECT_THAT(pin_model_and_effort({}, named, std::nullopt), ElementsAre());
  // Without CLAUDE_CONFIG_DIR the file is ".claude/settings.json" in the home folder.
  fs::create_directory(dir / ".claude");
  tr_test::write_file(dir / ".claude/settings.json", R"({"model": "haiku"})");
  EXPECT_THAT(pin_model_and_effort({}, tr_test::user_folders({"HOME=" + dir.path().string()}), std::nullopt),
              ElementsAre("--model", "haiku"));
  // With neither CLAUDE_CONFIG_DIR nor HOME there is no folder to look in, which also counts as no
  // pins.
  EXPECT_THAT(pin_model_and_effort({}, tr_test::user_folders({}), std::nullopt), ElementsAre());
}

TEST(ClaudeBin, ConfiguredPathThenLoginPath) {
  tr_test::TempDir dir;
  fs::create_directory(dir / "bin");
  tr_test::write_file(dir / "bin/claude", "#!/bin/sh\n");
  fs::permissions(dir / "bin/claude", fs::perms::owner_all);
  // The temporary folder stands first, so the script made here is found before any claude
  // installed in the system folders.
  const std::string login_path = (dir / "bin").string() + ":/usr/bin:/bin";

  Settings s;
  s.claude_path = "   ";  // blank counts as not set
  EXPECT_EQ(claude_bin(s, login_path), dir / "bin/claude");
  s.claude_path = (dir / "bin/claude").string();
  EXPECT_EQ(claude_bin(s, login_path), dir / "bin/claude");
  s.claude_path = (dir / "bin").string();  // a folder, and no fallback to PATH
  try {
    claude_bin(s, login_path);
    // Reached only when no exception came. ADD_FAILURE records the failure without throwing, so
    // the handler below cannot swallow it.
    ADD_FAILURE() << "a folder was taken for the program";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "claude not found at " + (dir / "bin").string());
  }
}

// The search path holds one empty folder and no path is configured, so the message must tell the
// user both remedies. It differs from the message for a configured path, which names that path.
TEST(ClaudeBin, NothingOnTheLoginPath) {
  tr_test::TempDir dir;
  try {
    claude_bin(Settings{}, dir.path().string());
    ADD_FAILURE() << "found a claude";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "could not find the `claude` CLI on PATH; install Claude Code or set its path in Settings");
  }
}

}  // namespace
}  // namespace tr_session::claude_args
