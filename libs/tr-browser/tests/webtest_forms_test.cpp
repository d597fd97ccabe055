// The shared browser's record forms: browser.json and a hand-recorded step.
#include <gtest/gtest.h>

#include "tr_browser/browse.hpp"

namespace {

namespace browse = tr_browser::browse;
using tr_core::json::Value;

// Gives the error's text, or "read" when the text was accepted. None of the expected beginnings
// match "read", so a wrongly accepted text fails its case.
std::string read_failure(std::string_view text) {
  try {
    (void)tr_core::json::read_text<browse::Shared>(text);
  } catch (const tr_core::Error& e) {
    return e.what();
  }
  return "read";
}

// The written form is fixed to the byte: webdriver first, two spaces of indent and no newline at
// the end. Reading is looser, as it skips unknown keys and also takes an array with the values in
// field order.
TEST(SharedForm, BrowserJsonIsFourLinesAndReadsBackInAnyOrder) {
  const browse::Shared shared{"http://127.0.0.1:9515", "abc123"};
  EXPECT_EQ(browse::write(shared), "{\n  \"webdriver\": \"http://127.0.0.1:9515\",\n  \"session\": \"abc123\"\n}");
  EXPECT_EQ(tr_core::json::read_text<browse::Shared>(browse::write(shared)), shared);
  EXPECT_EQ(
      tr_core::json::read_text<browse::Shared>(R"({"extra":1,"session":"abc123","webdriver":"http://127.0.0.1:9515"})"),
      shared);
  EXPECT_EQ(tr_core::json::read_text<browse::Shared>(R"(["http://127.0.0.1:9515","abc123"])"), shared);
}

// Missing fields are reported in the order of the struct, so an empty object names webdriver. Only
// the beginning is compared, which leaves room for more text after it.
TEST(SharedForm, ABrowserJsonWithoutAKeyOrWithOneTwiceIsRefused) {
  struct Case {
    const char* text;
    const char* starts;
  } cases[] = {
      {R"({"session":"s"})", "missing field `webdriver`"},
      {R"({})", "missing field `webdriver`"},
      {R"({"webdriver":"w"})", "missing field `session`"},
      {R"({"webdriver":"w","session":"s","session":"t"})", "duplicate field `session`"},
      {R"(["w"])", "invalid length 1, expected struct Shared with 2 elements"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(read_failure(c.text).starts_with(c.starts)) << c.text << ": " << read_failure(c.text);
}

TEST(StepForm, AStepIsItsThreeTexts) {
  EXPECT_EQ(tr_core::json::write(browse::to_json({"open", "https://example.com/", ""})),
            R"({"command":"open","target":"https://example.com/","value":""})");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(browse::to_json({"type", "id=q", "hello"}),
            (Value{{"command", "type"}, {"target", "id=q"}, {"value", "hello"}}));
}

}  // namespace
