/*
 * Checks how the session library's plain records turn into JSON and back: settings, tab views,
 * history entries, recently closed tabs and the small value types. Records are built by hand or
 * read from literal text, then compared as parsed trees where only content matters, or as exact
 * text where key order and spacing count too. Refusals are checked through message_of, which
 * yields the error text, or "(no error)" when nothing was thrown. No manager or process is
 * started, so the tests share no state and can run in any order.
 */
#include "tr_session/manager/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace grade = tr_grade::grade;
using namespace tr_session;
using tr_core::json::Value;

using tr_test::message_of;

TEST(SessionRecords, EmptySettingsTakeTheDefaultsAndWriteAllSeventeenKeys) {
  const Settings s = settings_from_text("{}");
  EXPECT_EQ(s.mode, Mode::terminal);
  EXPECT_EQ(s.theme, Theme::system);
  EXPECT_TRUE(s.auto_titles);
  EXPECT_TRUE(s.keep_awake);
  EXPECT_TRUE(s.open_at_login);
  EXPECT_EQ(s.permissions, grade::Mode::shadow);
  EXPECT_FALSE(s.allow_home);
  EXPECT_TRUE(s.engines.empty());
  EXPECT_TRUE(s.custom_commands.empty());
  // The optional texts must be unset, not empty, because the writer below turns unset ones into
  // null.
  for (const auto* o : {&s.default_cwd, &s.claude_path, &s.model, &s.permission_mode, &s.phone_web_url, &s.agent,
                        &s.app_url, &s.app_start})
    EXPECT_FALSE(o->has_value());

  // Compared as text, so this pins the sorted key order as well as the values. Unset optionals are
  // written as null here, unlike in a tab's view, where they are left out; a new setting has to be
  // added to this string.
  EXPECT_EQ(tr_core::json::write(to_json(s)),
            R"({"agent":null,"allow_home":false,"app_start":null,"app_url":null,"auto_titles":true,)"
            R"("claude_path":null,"custom_commands":[],"default_cwd":null,"engines":[],"keep_awake":true,)"
            R"("mode":"terminal","model":null,"open_at_login":true,"permission_mode":null,"permissions":"shadow",)"
            R"("phone_web_url":null,"theme":"system"})");
}

TEST(SessionRecords, SettingsReadBackWhatTheyWrite) {
  // Nearly every field gets a value other than its default, so one that is not written or not read
  // back shows up as a difference instead of being hidden by the default.
  Settings s;
  s.mode = Mode::chat;
  s.theme = Theme::dark;
  s.default_cwd = "/work";
  s.claude_path = "/opt/claude";
  s.model = "opus";
  s.permission_mode = "plan";
  s.auto_titles = false;
  s.keep_awake = false;
  s.open_at_login = false;
  s.engines = {engines::Engine{"kiro", "Kiro", {}, {"kiro-cli", "chat"}, std::nullopt}};
  // One command has a folder and the other has none, so both forms of the optional cwd go through
  // the round trip.
  s.custom_commands = {CustomCommand{"dev", "Dev server", "npm run dev", "/srv"}, CustomCommand{"t", "T", "make", {}}};
  s.permissions = grade::Mode::yolo;
  s.phone_web_url = "https://phone.example";
  s.agent = "reviewer";
  s.app_url = "http://localhost:3000";
  s.app_start = "npm start";
  s.allow_home = true;

  const Value tree = to_json(s);
  const Settings back = settings_from_text(tr_core::json::write(tree));
  // Comparing trees covers all written fields at once; the two lists are then also compared as C++
  // values.
  EXPECT_EQ(to_json(back), tree);
  EXPECT_EQ(back.engines, s.engines);
  EXPECT_EQ(back.custom_commands, s.custom_commands);
  EXPECT_EQ(tree["engines"][0], Value::parse(R"({"acp":[],"id":"kiro","instructions":null,"label":"Kiro",)"
                                             R"("pty":["kiro-cli","chat"]})"));
}

TEST(SessionRecords, SettingsRefuseWhatDoesNotRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Duplicate and missing fields are refused inside nested lists too, and names of variants are
  // case-sensitive: "Chat" does not read as "chat".
  const std::vector<Case> cases = {
      {R"({"mode": "chat", "mode": "terminal"})", "duplicate field `mode`"},
      {R"({"mode": "Chat"})", "unknown variant `Chat`"},
      {R"({"permissions": "lenient"})", "unknown variant `lenient`"},
      {R"({"auto_titles": "yes"})", "invalid type"},
      {R"({"custom_commands": [{"id": "a", "label": "b"}]})", "missing field `command`"},
      {R"({"engines": [{"id": "a", "label": "b", "id": "c"}]})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    // Only a part of the message is looked for, so its remaining wording may change. Text that was
    // wrongly accepted fails as well, since "(no error)" contains none of the expected parts.
    EXPECT_NE(message_of([&] { settings_from_text(c.text); }).find(c.error), std::string::npos) << c.text;
  }
  // Unknown keys are ignored.
  EXPECT_EQ(settings_from_text(R"({"theme": "light", "later": 1})").theme, Theme::light);
}

TEST(SessionRecords, ViewsLeaveOutEmptyOptionalKeysAndNeverWriteTheEngineSession) {
  SessionView v;
  v.id = "4b1c";
  v.title = "work";
  v.cwd = "/home/u/work";
  v.agent = true;
  // Set on purpose: its absence from the keys below then shows that it is withheld, not merely
  // empty.
  v.engine_session = "learned";
  const Value plain = to_json(v);
  EXPECT_EQ(tr_test::keys_of(plain),
            (std::vector<std::string>{"agent", "cwd", "id", "mode", "shell", "status", "title", "title_source"}));

  v.engine = "kiro";
  v.prompt = terminal::Prompt{"Proceed?", {"detail"}, {{"1", "Yes"}, {"2", "No"}, {"3", "Never"}}, 2};
  v.worktree = worktree::Worktree{"/r", "/r/wt", "tr/x", "main"};
  v.cli_agent = CliAgent{cli::Engine::kiro, std::string("conv-1")};
  v.claude_agent = "reviewer";
  v.custom_command = "dev";
  const Value full = to_json(v);
  // The eight keys of the plain view plus engine, prompt, worktree, cli_agent, claude_agent and
  // custom_command make 14. The engine session is still set and still not counted.
  EXPECT_EQ(full.size(), 14u);
  EXPECT_FALSE(full.contains("engine_session"));
  // The conversation id "conv-1" held by the record is dropped as well; only the engine's name
  // goes out.
  EXPECT_EQ(full["cli_agent"], Value::parse(R"({"engine":"kiro"})"));
  EXPECT_EQ(full["prompt"]["selected"], 2);
  EXPECT_EQ(full["worktree"], Value::parse(R"({"base":"main","branch":"tr/x","path":"/r/wt","repo":"/r"})"));
}

TEST(SessionRecords, SmallRecordsWriteTheirKeys) {
  // A command without a folder has no cwd key at all.
  EXPECT_EQ(to_json(CustomCommand{"a", "A", "make", {}}), Value::parse(R"({"command":"make","id":"a","label":"A"})"));
  EXPECT_EQ(to_json(CustomCommand{"a", "A", "make", "/x"})["cwd"], "/x");

  // A history entry keeps its keys when values are unset and writes null, so a reader can rely on
  // all nine being there.
  HistoryEntry closed{"id1", "t", "/c", false, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
  EXPECT_EQ(to_json(closed), Value::parse(R"({"cwd":"/c","engine":null,"id":"id1","last_active":null,"open":false,)"
                                          R"("preview":null,"shell":false,"status":null,"title":"t"})"));
  HistoryEntry open{"id2", "t", "/c", true, Status::busy, 17, "hello", true, "kiro"};
  EXPECT_EQ(to_json(open)["status"], "busy");
  EXPECT_EQ(to_json(open)["last_active"], 17);

  EXPECT_EQ(to_json(Snapshot{"YWJj", 3}), Value::parse(R"({"data":"YWJj","offset":3})"));
  EXPECT_EQ(to_json(ScreenText{"$", 100, 30}), Value::parse(R"({"cols":100,"rows":30,"text":"$"})"));
}

TEST(SessionRecords, RecentTabsNeedTheirClosingTime) {
  // The whole message is compared here, which also shows that the other three fields are enough
  // apart from closed_at.
  EXPECT_EQ(message_of([] { recent_from_json(Value::parse(R"({"id":"a","title":"t","cwd":"/"})")); }),
            "missing field `closed_at`");
  // The unknown key "x" is skipped, and the absent title_source and agent take the values checked
  // below.
  const RecentSession r = recent_from_json(Value::parse(R"({"id":"a","title":"t","cwd":"/","closed_at":9,"x":1})"));
  EXPECT_EQ(r.title_source, TitleSource::folder);
  EXPECT_FALSE(r.agent);
  EXPECT_FALSE(r.engine.has_value());
  // Writing gives the defaults explicitly, leaves out the unset optionals and does not carry "x"
  // along.
  EXPECT_EQ(to_json(r), Value::parse(R"({"agent":false,"closed_at":9,"cwd":"/","id":"a","title":"t",)"
                                     R"("title_source":"folder"})"));
  RecentSession full = r;
  full.engine = "kiro";
  full.engine_session = "s";
  full.worktree = worktree::Worktree{"/r", "/p", "b", "main"};
  full.claude_agent = "x";
  EXPECT_EQ(to_json(recent_from_json(to_json(full))), to_json(full));
}

TEST(SessionRecords, ModeReaderTakesTheTwoNamesExactly) {
  EXPECT_EQ(mode_from_json(Value("terminal")), Mode::terminal);
  EXPECT_EQ(mode_from_json(Value("chat")), Mode::chat);
  // A variant may also come as an object with the name as its single key and null as its value.
  EXPECT_EQ(mode_from_json(Value::parse(R"({"terminal":null})")), Mode::terminal);
  EXPECT_EQ(message_of([] { mode_from_json(Value("Chat")); }), "unknown variant `Chat`, expected `terminal` or `chat`");
  // Any error will do for a number; its wording is left open.
  EXPECT_NE(message_of([] { mode_from_json(Value(5)); }), "(no error)");
}

TEST(SessionRecords, EnumerationNames) {
  EXPECT_EQ(name(Status::stopped), "stopped");
  EXPECT_EQ(name(Status::exited), "exited");
  EXPECT_EQ(name(Mode::chat), "chat");
  EXPECT_EQ(name(TitleSource::generated), "generated");
  EXPECT_EQ(name(Theme::dark), "dark");
}

}  // namespace
