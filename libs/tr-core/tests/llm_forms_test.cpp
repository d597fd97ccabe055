// Extraction of the JSON answer from model text, and the readers of the model
// services' replies.
#include <gtest/gtest.h>

#include <string>

#include "tr_core/base/json.hpp"
#include "tr_core/llm/claude.hpp"
#include "tr_core/llm/ollama.hpp"
#include "tr_core/llm/request.hpp"

namespace {

using tr_core::json::Value;
using tr_core::llm::parse_json_text;

// Runs the parser itself to get the expected wording, so the tests need not spell out its
// messages. message() includes the position (" at line ..."), unlike the text() used by
// read_error.
std::string parse_error_of(const std::string& text) {
  try {
    tr_core::json::parse(text);
  } catch (const tr_core::json::ReadError& e) {
    return e.message();
  }
  ADD_FAILURE() << "expected a parse error for: " << text;
  // ADD_FAILURE does not end the function, so an empty string is returned and the calling test
  // goes on.
  return {};
}

// Gives the bare reason without a position, which keeps the expected strings below short. T cannot
// be deduced from the argument, so each call must name it.
template <class T>
std::string read_error(const std::string& text) {
  try {
    tr_core::json::read_text<T>(text);
  } catch (const tr_core::json::ReadError& e) {
    return e.text();
  }
  ADD_FAILURE() << "expected a read error for: " << text;
  return {};
}

TEST(ParseJsonText, ExtractsTheAnswer) {
  struct Case {
    std::string text;
    Value expected;
  };
  // A fence is removed with or without its "json" label. Everything up to the last </think> is
  // dropped, even when no opening tag came before it: "<think>a</think> b </think>" followed by
  // "last" in quotes leaves just that string.
  const Case cases[] = {
      {"{\"a\": 1}", Value{{"a", 1}}},
      {"```json\n{\"a\": 1}\n```", Value{{"a", 1}}},
      {"  ```\n[1, 2]\n```  \n", Value::array({1, 2})},
      {"Let me think about it.</think>\n[3]", Value::array({3})},
      {"<think>a</think> b </think>  \"last\"", Value("last")},
      {"\n\t42 ", Value(42)},
      {"```json\n{\"k\": 1, \"k\": 2}\n```", Value{{"k", 2}}},  // the later value of a repeated key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json_text(c.text), c.expected);
  }
}

TEST(ParseJsonText, RefusesWhatIsNotJson) {
  // What the reader is finally given: an unclosed fence stays in the text.
  struct Case {
    std::string text;
    std::string parsed;
  };
  // Prose before the JSON is not skipped, so "Sure! ..." reaches the parser whole. A lone fence
  // cannot be both opener and closer and stays as it is, while "```json```" is a complete fence
  // around nothing. Trailing white space is trimmed before parsing.
  const Case cases[] = {
      {"```json\n{\"a\": 1}", "```json\n{\"a\": 1}"}, {"```", "```"},          {"```json```", ""},
      {"Sure! {\"a\": 1}", "Sure! {\"a\": 1}"},       {"{\"a\": ", "{\"a\":"}, {"</think>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_json_text(c.text);
      // Reached only when the text was wrongly accepted; the loop then carries on with the other
      // cases.
      ADD_FAILURE() << "accepted";
    } catch (const tr_core::Error& e) {
      // The position in the message refers to the text after stripping, not to the model's full
      // output.
      EXPECT_EQ(e.message(), "model output is not valid JSON: " + parse_error_of(c.parsed));
      EXPECT_NE(e.message().find(" at line "), std::string::npos);
    }
  }
}

// ---- Claude messages reply -----------------------------------------------------------

using tr_core::llm::claude::MessageResponse;

TEST(MessageResponseForm, ReadsTheNamedKeys) {
  // Unknown keys such as "id" and "cache_read_input_tokens" are skipped. The content elements are
  // kept as raw values, so a bare 7 in the list is not refused at this stage.
  auto r = tr_core::json::read_text<MessageResponse>(R"({
    "id": "msg_1", "model": "m-1",
    "content": [{"type": "text", "text": "x", "extra": 1}, {"type": "thinking"}, 7],
    "stop_reason": null,
    "usage": {"input_tokens": 10, "output_tokens": 20, "cache_read_input_tokens": 5}
  })");
  EXPECT_EQ(r.model, "m-1");
  ASSERT_EQ(r.content.size(), 3u);
  EXPECT_EQ(r.content[2], Value(7));
  EXPECT_FALSE(r.stop_reason);
  EXPECT_FALSE(r.stop_details);
  EXPECT_EQ(r.usage.input_tokens, 10u);
  EXPECT_EQ(r.usage.output_tokens, 20u);

  // The two raw strings are joined by the compiler into one JSON object.
  auto held = tr_core::json::read_text<MessageResponse>(
      R"({"model":"m","content":[],"stop_reason":"refusal","stop_details":{"category":"cyber","n":1},)"
      R"("usage":{"input_tokens":0,"output_tokens":0}})");
  EXPECT_EQ(held.stop_reason, "refusal");
  ASSERT_TRUE(held.stop_details);
  // The details are kept whole as a JSON value, including keys the reader has no field for.
  EXPECT_EQ(*held.stop_details, (Value{{"category", "cyber"}, {"n", 1}}));

  // An explicit null reads the same as a missing key.
  auto null_details = tr_core::json::read_text<MessageResponse>(
      R"({"model":"m","content":[],"stop_details":null,"usage":{"input_tokens":0,"output_tokens":0}})");
  EXPECT_FALSE(null_details.stop_details);
}

TEST(MessageResponseForm, ArrayForm) {
  auto r =
      tr_core::json::read_text<MessageResponse>(R"(["m", [], null, null, {"input_tokens": 1, "output_tokens": 2}])");
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.usage.output_tokens, 2u);
  // Four elements are refused outright and the error gives the count; the missing usage is not
  // reported as a missing field.
  EXPECT_EQ(read_error<MessageResponse>(R"(["m", [], null, null])"),
            "invalid length 4, expected struct MessageResponse with 5 elements");
}

TEST(MessageResponseForm, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // With both model and usage absent, the model is the one reported. A repeated key is an error
  // here, even if its second value is null, whereas parse_json_text keeps the later value. A count
  // of -1 has the right type but a bad value; 1.5 already has the wrong type.
  const Case cases[] = {
      {R"({"model":"m","content":[]})", "missing field `usage`"},
      {R"({"content":[]})", "missing field `model`"},
      {R"({"model":"m","content":[],"usage":{"input_tokens":1}})", "missing field `output_tokens`"},
      {R"({"model":"m","model":"n","content":[],"usage":{"input_tokens":1,"output_tokens":1}})",
       "duplicate field `model`"},
      {R"({"model":"m","content":[],"stop_reason":"a","stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}})",
       "duplicate field `stop_reason`"},
      {R"({"model":"m","content":{},"usage":{"input_tokens":1,"output_tokens":1}})",
       "invalid type: map, expected a sequence"},
      {R"({"model":"m","content":[],"usage":{"input_tokens":-1,"output_tokens":1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"model":"m","content":[],"usage":{"input_tokens":1.5,"output_tokens":1}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"model":"m","content":[],"usage":"none"})", "invalid type: string \"none\", expected struct Usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error<MessageResponse>(c.text), c.error);
  }
}

// ---- Ollama replies -------------------------------------------------------------------

using tr_core::llm::ollama::ChatResponse;
using tr_core::llm::ollama::Tags;

TEST(ChatResponseForm, ReadsAndRefuses) {
  auto full = tr_core::json::read_text<ChatResponse>(
      R"({"model":"x","message":{"role":"assistant","content":"{}","images":null},"prompt_eval_count":3,"eval_count":4,"done":true})");
  EXPECT_EQ(full.message.content, "{}");
  EXPECT_EQ(full.prompt_eval_count, 3u);
  EXPECT_EQ(full.eval_count, 4u);

  // The role and the counts may be absent, and a null count reads as none.
  auto bare = tr_core::json::read_text<ChatResponse>(R"({"message":{"content":"a"},"eval_count":null})");
  EXPECT_FALSE(bare.prompt_eval_count);
  EXPECT_FALSE(bare.eval_count);

  // A negative count is refused and not treated as an absent one.
  EXPECT_EQ(read_error<ChatResponse>(R"({"message":{"content":"a"},"eval_count":-3})"),
            "invalid value: integer `-3`, expected u64");
  EXPECT_EQ(read_error<ChatResponse>(R"({"message":{"role":"assistant"}})"), "missing field `content`");
  EXPECT_EQ(read_error<ChatResponse>(R"({"done":true})"), "missing field `message`");
  // The array form needs all three places, so leaving out the last count is an error even though
  // the object form allows it.
  EXPECT_EQ(read_error<ChatResponse>(R"([{"content":"a"}, null])"),
            "invalid length 2, expected struct ChatResponse with 3 elements");
}

TEST(TagsForm, ReadsAndRefuses) {
  auto tags = tr_core::json::read_text<Tags>(R"({"models":[{"name":"a:1","size":3},{"name":"b"}]})");
  ASSERT_EQ(tags.models.size(), 2u);
  EXPECT_EQ(tags.models[0].name, "a:1");
  // An empty list is a valid answer, while a reply without the list is refused below.
  EXPECT_TRUE(tr_core::json::read_text<Tags>(R"({"models":[]})").models.empty());
  EXPECT_EQ(read_error<Tags>("{}"), "missing field `models`");
  EXPECT_EQ(read_error<Tags>(R"({"models":[{"size":1}]})"), "missing field `name`");
}

}  // namespace
