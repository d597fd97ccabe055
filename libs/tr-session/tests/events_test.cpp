/*
 * Checks the two JSON forms of a session event and the base64 text that carries terminal output.
 * write_event gives a text with the type first and the fields in a fixed order, while event_tree
 * gives a JSON value whose keys come out sorted when written. Both have to name the same fields,
 * so a new field belongs in both.
 */
#include "tr_session/manager/events.hpp"

#include <gtest/gtest.h>

#include "manager/manager_state.hpp"
#include "tr_core/base/json.hpp"

namespace {

using namespace tr_session;
using tr_core::json::Value;

// Compared as text and not as parsed JSON, since parsing would lose the order that is being
// tested.
TEST(SessionEvents, TextFormPutsTheTypeFirstAndTheFieldsInOrder) {
  struct Case {
    SessionEvent event;
    std::string text;
  };
  // A prompt that has gone is sent as "prompt":null and not left out, so a reader can tell that it
  // was cleared. Enum values are written as their names, such as "busy" and "manual".
  const std::vector<Case> cases = {
      {event::Pty{"a", 16384, "YWI="}, R"({"type":"pty","id":"a","offset":16384,"data":"YWI="})"},
      {event::PtyReset{"a"}, R"({"type":"pty_reset","id":"a"})"},
      {event::ChatReset{"a"}, R"({"type":"chat_reset","id":"a"})"},
      {event::SessionsChanged{}, R"({"type":"sessions_changed"})"},
      {event::Title{"a", "work", TitleSource::manual},
       R"({"type":"title","id":"a","title":"work","title_source":"manual"})"},
      {event::StatusChange{"a", Status::busy, Mode::chat},
       R"({"type":"status","id":"a","status":"busy","mode":"chat"})"},
      {event::PromptChange{"a", std::nullopt}, R"({"type":"prompt","id":"a","prompt":null})"},
      {event::PromptChange{"a", terminal::Prompt{"Go?", {"d"}, {{"1", "Yes"}, {"2", "No"}}, 1}},
       R"({"type":"prompt","id":"a","prompt":{"question":"Go?","detail":["d"],"options":[{"key":"1","label":"Yes"},)"
       R"({"key":"2","label":"No"}],"selected":1}})"},
      {event::Notify{"a", "T", "B", "waiting", true},
       R"({"type":"notify","id":"a","title":"T","body":"B","reason":"waiting","at_mac":true})"},
      {event::Files{"a"}, R"({"type":"files","id":"a"})"},
      {event::Chat{"a", 3, chat::Notice{"hi"}},
       R"({"type":"chat","id":"a","seq":3,"item":{"kind":"notice","text":"hi"}})"},
      {event::ChatUpdate{"a", 0, chat::User{"q"}},
       R"({"type":"chat_update","id":"a","seq":0,"item":{"kind":"user","text":"q"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_event(c.event), c.text);
}

// The same StatusChange fields as in the text form, but "type" now comes last because the order is
// alphabetical, also inside the nested prompt and its options.
TEST(SessionEvents, TreeFormSortsTheKeys) {
  EXPECT_EQ(tr_core::json::write(event_tree(event::StatusChange{"a", Status::ready, Mode::terminal})),
            R"({"id":"a","mode":"terminal","status":"ready","type":"status"})");
  EXPECT_EQ(event_tree(event::SessionsChanged{}), Value::parse(R"({"type":"sessions_changed"})"));
  const Value prompt = event_tree(event::PromptChange{"a", terminal::Prompt{"Go?", {}, {{"1", "Yes"}}, 0}});
  EXPECT_EQ(tr_core::json::write(prompt),
            R"({"id":"a","prompt":{"detail":[],"options":[{"key":"1","label":"Yes"}],"question":"Go?","selected":0},)"
            R"("type":"prompt"})");
  EXPECT_EQ(event_tree(event::PromptChange{"a", std::nullopt})["prompt"], Value(nullptr));
  EXPECT_EQ(tr_core::json::write(event_tree(event::Chat{"a", 1, chat::Notice{"n"}})),
            R"({"id":"a","item":{"kind":"notice","text":"n"},"seq":1,"type":"chat"})");
}

TEST(SessionEvents, OutputIsStandardBase64Padded) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The lengths 1, 2, 3 and 4 cover both kinds of padding and none. The last string needs its
  // explicit length because it contains a zero byte, which would end it after two bytes. Its
  // result begins with "//", which the URL variant of base64 would write as "__".
  const std::vector<Case> cases = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\xff\xfe\x00\x3e", 4), "//4APg=="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64(c.bytes), c.text) << c.text;
}

}  // namespace
