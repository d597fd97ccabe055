// What a phone may change of the settings, and the chat log cut down for a phone.
#include <gtest/gtest.h>

#include <string>

#include "tr_remote/server.hpp"
#include "tr_session/manager/api.hpp"
#include "tr_test.hpp"

namespace {

using tr_core::json::Value;
using tr_remote::server::keep_mac_only_settings;
using tr_remote::server::trim_log;

// Item texts are their starting positions, "0" to n-1, so a test can tell from the text which end
// of the log was cut.
Value items(std::size_t n) {
  Value out = Value::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(Value{{"kind", "text"}, {"text", std::to_string(i)}});
  return out;
}

Value notice(const std::string& text) { return Value{{"kind", "notice"}, {"text", text}}; }

// trim_log works in place on the log. Four situations are tried: exactly at the limit, one past
// it, short but already truncated, and values of the wrong shape.
TEST(TrimLog, KeepsTheNewest400ItemsBehindANotice) {
  // 400 items with truncated false is the largest log left as it is. The whole value is compared,
  // so an added notice or `trimmed` key would fail too.
  Value exact{{"items", items(400)}, {"truncated", false}};
  Value unchanged = exact;
  trim_log(exact);
  EXPECT_EQ(exact, unchanged);

  // With 401 items one is dropped and the notice takes its place, so the size is 401 again. Item
  // "0" is gone, index 1 holds "1" and index 400 holds "400". The counted notice is used whether
  // or not the log was already truncated, and the flag keeps its value.
  for (bool truncated : {false, true}) {
    Value log{{"items", items(401)}, {"truncated", truncated}};
    trim_log(log);
    ASSERT_EQ(log["items"].size(), 401U);
    EXPECT_EQ(log["items"][0], notice("1 earlier messages are on this computer."));
    EXPECT_EQ(log["items"][1]["text"], "1");
    EXPECT_EQ(log["items"][400]["text"], "400");
    EXPECT_EQ(log["trimmed"], 1);
    EXPECT_EQ(log["truncated"], truncated);
  }

  // Ten items are under the limit, yet truncated says that earlier ones exist. Their number isn't
  // known here, so the notice gives none and no `trimmed` key is set; 10 items and the notice make
  // 11.
  Value truncated{{"items", items(10)}, {"truncated", true}};
  trim_log(truncated);
  ASSERT_EQ(truncated["items"].size(), 11U);
  EXPECT_EQ(truncated["items"][0], notice("Earlier messages are on this computer."));
  EXPECT_FALSE(truncated.contains("trimmed"));

  // Wrong shapes: items that are text, a truncated that is not a boolean, and a log that is no
  // object. Each has to come back equal, without an exception.
  for (Value odd : {Value{{"items", "none"}, {"truncated", true}}, Value{{"truncated", "yes"}, {"items", items(2)}},
                    Value("text")}) {
    const Value before = odd;
    trim_log(odd);
    EXPECT_EQ(odd, before);
  }
}

TEST(TrimLog, CutsLongToolResultsAtACharacterBoundary) {
  // The marker is added after the cut, so the limit of 8000 bytes is on the content kept, not on
  // the final length.
  const std::string marker = "\n… (full output on this computer)";
  struct Case {
    Value item;
    Value expected;
  };
  const std::string exact(8000, 'a');
  const std::string over(8001, 'a');
  // "é" is two bytes; with 7999 ASCII bytes before it, byte 8000 is its second byte.
  const std::string split = std::string(7999, 'a') + "é" + "tail";
  // Only text content of a tool_result is cut. Long text of a user item, content that is an object
  // and a missing content stay as they are. In the split case the cut steps back from 8000 to 7999
  // bytes, so no half of a character is left before the marker.
  const std::vector<Case> cases = {
      {Value{{"kind", "tool_result"}, {"content", exact}}, Value{{"kind", "tool_result"}, {"content", exact}}},
      {Value{{"kind", "tool_result"}, {"content", over}},
       Value{{"kind", "tool_result"}, {"content", std::string(8000, 'a') + marker}}},
      {Value{{"kind", "tool_result"}, {"content", split}},
       Value{{"kind", "tool_result"}, {"content", std::string(7999, 'a') + marker}}},
      {Value{{"kind", "user"}, {"text", over}}, Value{{"kind", "user"}, {"text", over}}},
      {Value{{"kind", "user"}, {"content", over}}, Value{{"kind", "user"}, {"content", over}}},
      {Value{{"kind", "tool_result"}, {"content", {{"parts", over}}}},
       Value{{"kind", "tool_result"}, {"content", {{"parts", over}}}}},
      {Value{{"kind", "tool_result"}}, Value{{"kind", "tool_result"}}},
  };
  for (const auto& c : cases) {
    // With one item and truncated false no notice is put in front, so index 0 is the case's own
    // item.
    Value log{{"items", Value::array({c.item})}, {"truncated", false}};
    trim_log(log);
    EXPECT_EQ(log["items"][0], c.expected);
  }
}

// A session manager on a data folder of the test's own, with settings saved before it opens.
class Settings : public ::testing::Test {
 protected:
  Settings() {
    tr_session::Settings saved;
    // The settings a phone may not change get values here, so that a kept value differs from one
    // that was erased or emptied.
    saved.claude_path = "/opt/claude/bin/claude";
    saved.app_start = "npm start";
    saved.phone_web_url = "http://127.0.0.1:9";
    saved.engines = {tr_session::engines::Engine{"codex", "Codex", {"codex", "acp"}, {"codex"}, std::nullopt}};
    saved.custom_commands = {tr_session::CustomCommand{}};
    saved.custom_commands[0].label = "Deploy";
    std::filesystem::create_directories(dir_ / "data");
    // The file has to be on disk before Manager::open below, which takes its settings from this
    // folder.
    tr_test::write_file(dir_ / "data" / "sessions.json", Value{{"settings", tr_session::to_json(saved)}}.dump());
    const tr_core::Home home = tr_test::home_at(dir_ / "data");
    manager_.emplace(tr_session::Manager::open(
        home, std::make_shared<const tr_session::spawn::Login>(home.environment(), home.user.home),
        [](const tr_session::SessionEvent&) {}));
    // Read back from the manager, so the tests compare with the settings as it holds them, not as
    // they were written above.
    current_ = tr_session::to_json(manager_->settings());
  }
  // The destructor's body runs before the members go, so the manager stops while its folder still
  // exists.
  ~Settings() override { manager_->shutdown(); }

  // Members are built in this order and destroyed in reverse: home_ needs the folder's path, and
  // the manager has to go before both.
  tr_test::TempDir dir_;
  tr_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  std::optional<tr_session::Manager> manager_;
  Value current_;
};

TEST_F(Settings, APhoneCannotChangeThisComputersOwnSettings) {
  // The phone sends the full settings back with one allowed change, the theme, and three that must
  // not hold: engines emptied, the address replaced and claude_path left out.
  Value phone = current_;
  phone["theme"] = "dark";
  phone["engines"] = Value::array();
  phone["phone_web_url"] = "http://evil.example";
  phone.erase("claude_path");
  // args holds a copy, so `phone` still carries its changes for the set_settings call further
  // down.
  Value args{{"settings", phone}};
  keep_mac_only_settings(args, *manager_);
  // The erased claude_path has to be put back, not just left alone; a key still missing would read
  // as null and differ from the current value.
  for (const char* key : {"claude_path", "app_start", "phone_web_url", "custom_commands", "engines"}) {
    EXPECT_EQ(args["settings"][key], current_[key]) << key;
  }
  EXPECT_EQ(args["settings"]["theme"], "dark");

  // Through the phone's set_settings the new theme is saved and the engines stay.
  Value saved =
      tr_remote::server::SessionServer::run_session_call(*manager_, "set_settings", Value{{"settings", phone}}, {});
  (void)saved;
  // Read from the manager and not from the call's reply, so this shows what was really stored.
  const Value after = tr_session::to_json(manager_->settings());
  EXPECT_EQ(after["theme"], "dark");
  EXPECT_EQ(after["engines"], current_["engines"]);
  EXPECT_EQ(after["claude_path"], current_["claude_path"]);
}

TEST_F(Settings, SettingsThatAreNotAnObjectAreRefusedAndLeftAlone) {
  // The key missing, text, null, and arguments that are no object themselves: one error text for
  // the four.
  for (Value args : {Value::object(), Value{{"settings", "dark"}}, Value{{"settings", nullptr}}, Value("x")}) {
    const Value before = args;
    EXPECT_EQ(tr_test::error_of([&] { keep_mac_only_settings(args, *manager_); }), "missing `settings`");
    // The failed call must not leave traces either, such as an empty `settings` key made by
    // looking it up.
    EXPECT_EQ(args, before);
  }
}

}  // namespace
