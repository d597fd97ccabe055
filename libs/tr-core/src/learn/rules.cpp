/*
 * Provides helpers for the learning code: lower-casing, storing a rule stated by the user, the
 * summary text of a task and the median. task_summary and should_reflect are tied by the text of
 * the notes line, and both use median for similar durations. learn_rule and charge_planner write
 * to the store; the other functions only compute.
 */
#include "tr_core/learn/rules.hpp"

#include <utf8proc.h>

#include <algorithm>

#include <fmt/format.h>

#include "tr_core/base/text.hpp"
#include "tr_core/store.hpp"

namespace tr_core::learn {

// Invalid UTF-8 is repaired first, so the loop sees whole characters. Each character maps to one
// character, apart from U+0130.
std::string lower(std::string_view s) {
  const std::string valid = text::valid_utf8(s) ? std::string(s) : text::lossy_utf8(s);
  std::string out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  const auto len = static_cast<utf8proc_ssize_t>(valid.size());
  for (utf8proc_ssize_t i = 0; i < len;) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(p + i, len - i, &c);
    if (n <= 0) break;
    i += n;
    if (c == 0x130) {  // the one full mapping longer than a character: i with a combining dot
      out += "i\xCC\x87";
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto w = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
  }
  return out;
}

// The rule is approved at once with confidence 0.8, which already meets the confidence bar in
// export_skill; only the uses still have to be earned.
AddOutcome learn_rule(store::Store& store, std::string_view trigger, std::string_view guidance, Scope scope,
                      std::string_view scope_value) {
  NewPattern p;
  p.trigger = std::string(text::trim_unicode(trigger));
  p.guidance = std::string(text::trim_unicode(guidance));
  p.scope = scope;
  p.scope_value = lower(text::trim_unicode(scope_value));
  p.confidence = 0.8;
  p.status = PatternStatus::approved;
  p.origin = Origin::user;
  return store.add_pattern(p);
}

std::string task_summary(const model::Goal& goal, const model::Task& task, model::Outcome outcome, std::int64_t attempt,
                         std::string_view notes, std::optional<std::int64_t> duration_secs,
                         const std::vector<std::int64_t>& similar_durations_secs) {
  std::string out = fmt::format("Goal: {}\nTask: {}\n", goal.title, task.title);
  if (!task.description.empty()) out += fmt::format("Description: {}\n", task.description);
  for (const auto& c : task.criteria) out += fmt::format("Acceptance criterion: {}\n", c.text);
  // This line is written in every case, so a Notes line always follows a newline, which
  // should_reflect searches for.
  out += fmt::format("Result: {} (attempt {})\n", model::to_string(outcome), attempt);
  const auto trimmed = text::trim_unicode(notes);
  if (!trimmed.empty()) out += fmt::format("Notes: {}\n", trimmed);
  if (duration_secs) {
    // Whole minutes, rounded down: 119 seconds reads as 1 min.
    out += fmt::format("Took {} min", *duration_secs / 60);
    if (task.estimate_minutes) out += fmt::format(" (estimate {} min)", *task.estimate_minutes);
    if (auto m = median(similar_durations_secs))
      out += fmt::format("; similar past tasks took a median of {} min", *m / 60);
    out += '\n';
  }
  return out;
}

// Logs a failed plan call of zero duration against the backend that planned the goal, without
// calling a model. A goal without planned_by is skipped.
void charge_planner(store::Store& store, const model::Goal& goal, std::string_view note) {
  if (!goal.planned_by) return;
  store::LlmCall call;
  call.purpose = "plan";
  call.backend = *goal.planned_by;
  call.model = "";
  call.ok = false;
  call.error = note;
  call.duration_ms = 0;
  store.record_llm_call(call);
}

std::optional<std::int64_t> median(std::vector<std::int64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // Upper middle for an even count: 10, 20, 30, 40 gives 30. Nothing is averaged, so the result is
  // one of the given values.
  return values[values.size() / 2];
}

}  // namespace tr_core::learn
