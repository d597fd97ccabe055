/*
 * Turns a finished work episode into stored patterns with the help of a language model.
 * should_reflect decides from the episode alone whether a model call is worthwhile; reflect does
 * not call it itself. reflect gathers similar patterns from the store, builds the prompt, asks
 * through the router and stores what comes back. The answer is decoded into ReflectOutput and
 * passed to check as part of the router call, before the storing loop uses it. The prompt text,
 * schema(), the decoders and check describe one answer format and have to change together.
 */
#include "tr_core/learn/reflector.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tr_core/base/text.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/learn/rules.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"

namespace tr_core::learn::reflector {

// The wording leans on other functions here: user_prompt writes the "Existing patterns" heading
// and the rejected mark, schema() lists the same four scopes, and check enforces the 0-1
// confidence and the need for a scope_value outside global.
const std::string_view kSystemPrompt =
    "You review one episode of work in a personal task agent and extract reusable lessons (\"patterns\") that "
    "will improve future planning and execution.\n"
    "\n"
    "Rules:\n"
    "- Return 0, 1 or 2 patterns. Return none unless the lesson would change what the agent does next time. Most "
    "successful, uneventful episodes teach nothing.\n"
    "- trigger: the specific situation in which the lesson applies, phrased so it can be recognised in a future "
    "goal or task.\n"
    "- guidance: an imperative instruction. Keep the concrete specifics from the episode: exact selectors, "
    "commands, file names, flags, hosts.\n"
    "- Never return two patterns that say the same thing. Never restate a pattern listed under \"Existing "
    "patterns\"; never propose anything similar to a rejected one.\n"
    "- scope: \"site\" if it is about a particular website (scope_value = its domain, e.g. shop.example.com); "
    "\"repo\" if it is about one codebase (scope_value = repo name); \"language\" if it is about one programming "
    "language (scope_value = the language, lowercase); otherwise \"global\" with an empty scope_value.\n"
    "- A failed automated web test is worth a lesson when the failure points at how the test was written: an "
    "assertion that saw placeholder or still-loading content (wait for what signals the content is ready on that "
    "site), or a locator that did not match (how to locate it instead). Use scope \"site\" with the domain.\n"
    "- confidence: 0-1, how likely the lesson holds in general. User corrections and explicit user comments are "
    "strong evidence; a single unexplained failure is weak evidence.";

// All five fields must be present, even scope_value for a global pattern, where it may be an empty
// string. Limits on the values are left to check.
void decode(const json::Node& n, Proposed& out) {
  json::Fields f(n, "Proposed", {"trigger", "guidance", "scope", "scope_value", "confidence"});
  out.trigger = f.required<std::string>("trigger");
  out.guidance = f.required<std::string>("guidance");
  out.scope = f.required<std::string>("scope");
  out.scope_value = f.required<std::string>("scope_value");
  out.confidence = f.required<double>("confidence");
}

void decode(const json::Node& n, ReflectOutput& out) {
  json::Fields f(n, "ReflectOutput", {"patterns"});
  out.patterns = f.required<std::vector<Proposed>>("patterns");
}

namespace {

// Null covers both a details value that is no object and a missing key, so callers need one test.
// The pointer refers into details and must not outlive it.
const json::Value* member(const json::Value& details, std::string_view key) {
  if (!details.is_object()) return nullptr;
  auto it = details.find(key);
  return it == details.end() ? nullptr : &*it;
}

// A JSON number that is a whole number within the signed 64-bit range.
std::optional<std::int64_t> as_integer(const json::Value& v) {
  // is_number_integer is also true for unsigned values, so those are kept out here and go through
  // the range test below. A float such as 5.0 matches neither branch and gives nothing.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// duration > 2 * base for a positive base; a base too large to double is never exceeded.
bool more_than_twice(std::int64_t duration, std::int64_t base) {
  std::int64_t twice = 0;
  if (__builtin_mul_overflow(base, std::int64_t{2}, &twice)) return false;
  return duration > twice;
}

// Folds only A to Z and compares other bytes exactly, so accented letters that differ in case
// count as different.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

json::Value text_property(std::string_view description) {
  return json::Value{{"type", "string"}, {"description", description}};
}

}  // namespace

// The first hit wins. An episode with a good outcome and no notes, comments, repeated attempts or
// unusual duration gives false.
bool should_reflect(const WorkEpisode& e) {
  if (e.outcome == EpisodeOutcome::fail || e.outcome == EpisodeOutcome::corrected || e.outcome == EpisodeOutcome::down)
    return true;
  // task_summary writes a "Notes: " line only for notes that are not blank, and after other lines,
  // hence the leading newline in the search.
  if (e.summary.find("\nNotes: ") != std::string::npos || e.summary.find("User's comment: ") != std::string::npos)
    return true;
  if (const auto* attempts = member(e.details, "attempts"); attempts && attempts->is_array() && attempts->size() > 1)
    return true;
  // Both remaining tests compare against the duration, so without one there is nothing left to
  // decide.
  if (!e.duration_secs) return false;
  const std::int64_t duration = *e.duration_secs;
  // An estimate of 10 minutes becomes 600 seconds: a duration of 1200 is not enough, 1201 is. A
  // fractional, overflowing, zero or negative estimate is passed over, and the comparison with
  // similar tasks still gets its turn.
  if (const auto* estimate = member(e.details, "estimate_minutes")) {
    std::int64_t secs = 0;
    if (auto minutes = as_integer(*estimate); minutes && !__builtin_mul_overflow(*minutes, std::int64_t{60}, &secs))
      if (secs > 0 && more_than_twice(duration, secs)) return true;
  }
  std::vector<std::int64_t> similar;
  if (const auto* list = member(e.details, "similar_durations_secs"); list && list->is_array())
    for (const auto& v : *list)
      if (auto i = as_integer(v)) similar.push_back(*i);
  // For an even count median returns the upper middle value: 100 and 300 give 300, so the duration
  // must exceed 600. An empty list gives no median and no hit.
  if (auto m = median(std::move(similar)); m && *m > 0 && more_than_twice(duration, *m)) return true;
  return false;
}

// The first violation ends the check, so one bad pattern rejects the whole answer.
void check(const ReflectOutput& output) {
  if (output.patterns.size() > kMaxPatterns)
    fail("reflector returned {} patterns (max {})", output.patterns.size(), kMaxPatterns);
  for (const auto& p : output.patterns) {
    const auto trigger = text::trim_unicode(p.trigger);
    const auto guidance = text::trim_unicode(p.guidance);
    if (trigger.empty() || guidance.empty()) fail("pattern with empty trigger or guidance");
    if (trigger.size() > kMaxTextBytes || guidance.size() > kMaxTextBytes)
      fail("pattern text longer than {} characters", kMaxTextBytes);
    const Scope scope = parse_scope(p.scope);
    if (scope != Scope::global && text::trim_unicode(p.scope_value).empty())
      fail("{} pattern without scope_value", to_string(scope));
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(p.confidence >= 0.0 && p.confidence <= 1.0)) fail("confidence {} outside 0..1", p.confidence);
  }
  // Covers an answer of exactly two; allowing more patterns would need further pairs compared.
  // "Login page " and "login page" count as the same trigger.
  if (output.patterns.size() == 2 && ascii_equal_ignoring_case(text::trim_unicode(output.patterns[0].trigger),
                                                               text::trim_unicode(output.patterns[1].trigger)))
    fail("reflector returned two patterns with the same trigger");
}

// The scope names match the CHECK list of the patterns table. The limit on the number of patterns
// is not expressed here; check applies it.
json::Value schema() {
  json::Value item{
      {"type", "object"},
      {"properties",
       {{"trigger", text_property("The situation in which this applies")},
        {"guidance", text_property("What to do in that situation")},
        {"scope", {{"type", "string"}, {"enum", json::Value::array({"global", "repo", "language", "site"})}}},
        {"scope_value", text_property("Domain, repo name or language; empty for global")},
        {"confidence", {{"type", "number"}}}}},
      {"required", json::Value::array({"trigger", "guidance", "scope", "scope_value", "confidence"})},
      {"additionalProperties", false},
  };
  return json::Value{
      {"type", "object"},
      {"properties", {{"patterns", {{"type", "array"}, {"items", std::move(item)}}}}},
      {"required", json::Value::array({"patterns"})},
      {"additionalProperties", false},
  };
}

// goal may be null, which leaves out the repository and languages. Rejected patterns carry a mark,
// which the system prompt refers to when it rules out similar proposals.
std::string user_prompt(const WorkEpisode& episode, const model::Goal* goal, const std::vector<Pattern>& existing) {
  std::string out = fmt::format("Episode:\n{}\n", episode.summary);
  if (goal) {
    if (goal->repo) out += fmt::format("Repository: {}\n", *goal->repo);
    if (!goal->languages.empty()) out += fmt::format("Languages: {}\n", fmt::join(goal->languages, ", "));
  }
  if (!existing.empty()) {
    out += "\nExisting patterns:\n";
    for (const auto& p : existing)
      out += fmt::format("- When {}: {}{}\n", p.trigger, p.guidance,
                         p.status == PatternStatus::rejected ? " (rejected by the user)" : "");
  }
  return out;
}

std::vector<AddOutcome> reflect(store::Store& store, const llm::Router& router, const WorkEpisode& episode) {
  // Stays empty when the episode has no goal or the store returns none; the summary text then
  // stands in for the goal when matching scopes.
  std::optional<model::Goal> goal;
  if (episode.goal_id) goal = store.goal(*episode.goal_id);
  const MatchContext context = goal ? for_goal(*goal) : for_text(episode.summary);

  const auto vector = embed::embed(episode.summary);
  std::vector<Pattern> shown;
  // Rejected patterns are shown even when their scope does not fit this episode; others have to
  // apply. Both need a similarity above the threshold.
  for (auto& [pattern, similarity] : store.nearest_patterns(vector, kNearestPatterns))
    if (similarity > kShownSimilarity && (context.applies(pattern) || pattern.status == PatternStatus::rejected))
      shown.push_back(std::move(pattern));

  llm::Request request;
  request.purpose = llm::Purpose::reflect;
  request.system = std::string(kSystemPrompt);
  request.prompt = user_prompt(episode, goal ? &*goal : nullptr, shown);
  request.schema = schema();
  request.max_tokens = kMaxTokens;
  const auto answer = router.ask<ReflectOutput>(store, request, [](const ReflectOutput& out) { check(out); });

  std::vector<AddOutcome> outcomes;
  for (const auto& p : answer.value.patterns) {
    NewPattern proposal;
    proposal.scope = parse_scope(p.scope);
    proposal.trigger = std::string(text::trim_unicode(p.trigger));
    proposal.guidance = std::string(text::trim_unicode(p.guidance));
    // For a global pattern any scope_value the model sent is dropped. Others are stored in lower
    // case, as learn_rule does.
    if (proposal.scope != Scope::global) proposal.scope_value = lower(text::trim_unicode(p.scope_value));
    // The model's confidence is held within 0.3 to 0.7: 0.95 becomes 0.7 and 0.1 becomes 0.3. That
    // keeps a new proposal below the 0.8 given to user rules and required by export_skill.
    proposal.confidence = std::clamp(p.confidence, 0.3, 0.7);
    proposal.status = PatternStatus::pending;
    proposal.origin = Origin::learned;
    proposal.source_episode_ids = {episode.id};
    outcomes.push_back(store.add_pattern(proposal));
  }
  // Comes last so that an exception from the model call or from storing leaves the episode
  // unmarked. An answer without patterns still marks it.
  store.mark_reflected(episode.id);
  return outcomes;
}

}  // namespace tr_core::learn::reflector
