/*
 * Gives purposes and backends their fixed words and digs the JSON value out of a model's raw
 * answer. parse_json_text peels the answer in order, reasoning first and then a code fence, before
 * it parses what is left.
 */
#include "tr_core/llm/request.hpp"

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::llm {

std::string_view to_string(Purpose purpose) {
  switch (purpose) {
    case Purpose::plan:
      return "plan";
    case Purpose::reflect:
      return "reflect";
    case Purpose::classify:
      return "classify";
    case Purpose::summarize:
      return "summarize";
    case Purpose::test_plan:
      return "test_plan";
    case Purpose::visual_check:
      return "visual_check";
  }
  return "plan";
}

std::string_view to_string(BackendKind kind) {
  switch (kind) {
    case BackendKind::local:
      return "local";
    case BackendKind::claude:
      return "claude";
    case BackendKind::cache:
      return "cache";
  }
  return "local";
}

json::Value parse_json_text(std::string_view text) {
  constexpr std::string_view think_end = "</think>";
  constexpr std::string_view fence = "```";
  // The last closing tag counts, so earlier ones inside the reasoning are dropped too.
  if (auto at = text.rfind(think_end); at != std::string_view::npos) text = text.substr(at + think_end.size());
  text = tr_core::text::trim_unicode(text);

  std::string_view body;
  bool opened = false;
  if (text.starts_with("```json")) {
    body = text.substr(7);
    opened = true;
  } else if (text.starts_with(fence)) {
    body = text.substr(3);
    opened = true;
  }
  // Needs both fences; with no closing one the text goes to the parser unchanged. "```json {} ```"
  // gives the body " {} ```", then " {} ", and the second trim leaves "{}".
  if (opened && body.size() >= 3 && body.ends_with(fence)) text = body.substr(0, body.size() - 3);
  text = tr_core::text::trim_unicode(text);

  try {
    return json::parse(text);
  } catch (const json::ReadError& e) {
    fail("model output is not valid JSON: {}", e.message());
  }
}

}  // namespace tr_core::llm
