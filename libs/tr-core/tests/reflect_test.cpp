// The reflector: which episodes are worth a model call, the checks of its
// answers, its schema and prompts, and reflections against a scripted model
// server.
#include <gmock/gmock.h>

#include "learn_fixture.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/learn/episode.hpp"
#include "tr_core/learn/reflector.hpp"

using namespace learn_test;
using namespace tr_core;
using learn::EpisodeOutcome;
using learn::WorkEpisode;
using learn::reflector::Proposed;
using learn::reflector::ReflectOutput;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Builds an episode in memory only, without a store. The default summary has no comment or notes
// line, so a case that keeps it is decided by its outcome, duration and details alone.
WorkEpisode episode(EpisodeOutcome outcome, std::optional<std::int64_t> duration, Value details,
                    std::string summary = "Goal: g\nTask: t\nResult: pass (attempt 1)\n") {
  WorkEpisode e;
  e.outcome = outcome;
  e.duration_secs = duration;
  e.details = std::move(details);
  e.summary = std::move(summary);
  return e;
}

// The default is a single attempt, which is no reason to reflect by itself. Cases about durations
// can therefore leave it out, and the one about attempts passes two.
Value details(Value estimate, Value similar, Value attempts = Value::array({Value::object()})) {
  Value d = Value::object();
  d["estimate_minutes"] = std::move(estimate);
  d["similar_durations_secs"] = std::move(similar);
  d["attempts"] = std::move(attempts);
  return d;
}

// With its defaults the proposal passes every check: a global scope needs no value and 0.5 lies
// within 0..1. Each case then spoils just the argument it is about.
Proposed proposed(std::string trigger, std::string guidance = "do the thing", std::string scope = "global",
                  std::string value = "", double confidence = 0.5) {
  return Proposed{std::move(trigger), std::move(guidance), std::move(scope), std::move(value), confidence};
}

}  // namespace

// A pass is worth a model call if it took more than twice its estimate or more than twice the
// median of similar durations, needed a second attempt, or carries a user comment or notes.
// Failed, corrected and down-rated episodes qualify without any of these.
TEST(ShouldReflect, DecidesFromOutcomeWordsAttemptsAndDurations) {
  const Value none = Value(nullptr);
  struct Case {
    std::string name;
    WorkEpisode e;
    bool expected;
  };
  // Estimates are in minutes and durations in seconds, so 5 minutes give a limit of 2 * 5 * 60 =
  // 600 and 601 is over it. The durations 100, 200, 300, 400 have the upper median 300 and so the
  // limit 600 again; the lower median or the mean would already let 600 through. The estimate 5.0
  // is ignored although 601 would exceed its 600, and INT64_MAX minutes must not overflow when
  // turned into seconds. A notes line counts only after a line break.
  const std::vector<Case> cases = {
      {"quick pass under its estimate", episode(EpisodeOutcome::pass, 100, details(5, Value::array())), false},
      {"over twice the estimate", episode(EpisodeOutcome::pass, 601, details(5, Value::array())), true},
      {"exactly twice the estimate", episode(EpisodeOutcome::pass, 3600, details(30, Value::array())), false},
      {"just over twice the estimate", episode(EpisodeOutcome::pass, 3601, details(30, Value::array())), true},
      {"over twice the upper median", episode(EpisodeOutcome::pass, 601, details(none, {100, 300, 200, 400})), true},
      {"twice the upper median", episode(EpisodeOutcome::pass, 600, details(none, {100, 300, 200, 400})), false},
      {"fractions and texts skipped", episode(EpisodeOutcome::pass, 601, details(none, {12.5, "x", 300})), true},
      {"only skipped elements", episode(EpisodeOutcome::pass, 601, details(none, {12.5, "300"})), false},
      {"median after a quiet estimate", episode(EpisodeOutcome::pass, 700, details(10, {300})), true},
      {"fractional estimate ignored", episode(EpisodeOutcome::pass, 601, details(5.0, Value::array())), false},
      {"no duration", episode(EpisodeOutcome::pass, std::nullopt, details(1, {1})), false},
      {"details not an object", episode(EpisodeOutcome::pass, 601, Value("x")), false},
      {"estimate too large to count", episode(EpisodeOutcome::pass, 601, details(INT64_MAX, Value::array())), false},
      {"failed", episode(EpisodeOutcome::fail, std::nullopt, Value::object()), true},
      {"corrected", episode(EpisodeOutcome::corrected, std::nullopt, Value::object()), true},
      {"rated down", episode(EpisodeOutcome::down, std::nullopt, Value::object()), true},
      {"rated up without comment", episode(EpisodeOutcome::up, std::nullopt, Value::object(), "The user rated x.\n"),
       false},
      {"user comment", episode(EpisodeOutcome::up, std::nullopt, Value::object(), "x\nUser's comment: nice\n"), true},
      {"notes line", episode(EpisodeOutcome::pass, std::nullopt, Value::object(), "x\nNotes: slow CI\n"), true},
      {"notes at the very start do not count", episode(EpisodeOutcome::pass, std::nullopt, Value::object(), "Notes: x"),
       false},
      {"two attempts", episode(EpisodeOutcome::pass, std::nullopt, details(none, Value::array(), {1, 2})), true},
  };
  // The case name is printed on failure, since the two booleans alone would not tell which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(learn::reflector::should_reflect(c.e), c.expected) << c.name;
}

// An empty message stands for an answer that passes. The checks throw on the first fault they
// meet, so each case expects one message and not a list.
TEST(ReflectorCheck, RefusesFaultyAnswersWithTheirMessage) {
  // One character over the limit of 400.
  const std::string long_text(401, 'x');
  struct Case {
    std::vector<Proposed> patterns;
    std::string message;
  };
  // Length is measured after trimming: 400 characters between two spaces pass. Scope names must
  // match exactly, so "Global" is refused, and a value of blanks counts as missing. Triggers are
  // compared trimmed and without regard to case, but only for ASCII letters, which is why "ÄPFEL"
  // and "äpfel" count as different. The confidence bound 1.0 itself is allowed.
  const std::vector<Case> cases = {
      {{}, ""},
      {{proposed("a"), proposed("b")}, ""},
      {{proposed("a"), proposed("b"), proposed("c")}, "reflector returned 3 patterns (max 2)"},
      {{proposed(" \n ")}, "pattern with empty trigger or guidance"},
      {{proposed("a", "\t")}, "pattern with empty trigger or guidance"},
      {{proposed(long_text)}, "pattern text longer than 400 characters"},
      {{proposed(" " + std::string(400, 'x') + " ")}, ""},
      {{proposed("a", "b", "Global")}, "invalid Scope: Global"},
      {{proposed("a", "b", "repo", "  ")}, "repo pattern without scope_value"},
      {{proposed("a", "b", "global", "", 1.5)}, "confidence 1.5 outside 0..1"},
      {{proposed("a", "b", "global", "", -0.1)}, "confidence -0.1 outside 0..1"},
      {{proposed("a", "b", "global", "", 1.0)}, ""},
      {{proposed("  Deploy Docs "), proposed("deploy docs")}, "reflector returned two patterns with the same trigger"},
      {{proposed("ÄPFEL"), proposed("äpfel")}, ""},
      // The faults of the first pattern come before the duplicate test.
      {{proposed("a", "b", "site"), proposed("a")}, "site pattern without scope_value"},
  };
  for (const auto& c : cases) {
    ReflectOutput out{c.patterns};
    EXPECT_EQ(error_of([&] { learn::reflector::check(out); }), c.message) << c.message;
  }
}

// An unknown key is skipped, so a model that adds fields of its own still gives a usable answer. A
// missing field is an error and gets no default.
TEST(ReflectorAnswer, ReadsItsFiveFieldsAndIgnoresOthers) {
  auto out = json::read_value<ReflectOutput>(json::parse(
      R"({"patterns":[{"trigger":"t","guidance":"g","scope":"site","scope_value":"x.com","confidence":0.4,"extra":1}]})"));
  ASSERT_EQ(out.patterns.size(), 1u);
  EXPECT_EQ(out.patterns[0].scope_value, "x.com");
  EXPECT_DOUBLE_EQ(out.patterns[0].confidence, 0.4);
  // Everything but the confidence is there, and the empty scope_value is accepted at this stage;
  // whether a scope needs a value is decided later by the check.
  EXPECT_THAT(error_of([] {
                json::read_value<ReflectOutput>(
                    json::parse(R"({"patterns":[{"trigger":"t","guidance":"g","scope":"global","scope_value":""}]})"));
              }),
              HasSubstr("missing field `confidence`"));
}

// Compares the written text, so the order of keys counts too: object keys come out sorted, while
// the "required" list keeps its own order. The schema states neither the 0..1 range, nor the 400
// characters, nor the limit of two patterns, so these are held only by the check after decoding.
TEST(ReflectorSchema, SortedKeysAndNoBounds) {
  EXPECT_EQ(json::write(learn::reflector::schema()),
            R"({"additionalProperties":false,"properties":{"patterns":{"items":{"additionalProperties":false,)"
            R"("properties":{"confidence":{"type":"number"},"guidance":{"description":"What to do in that situation",)"
            R"("type":"string"},"scope":{"enum":["global","repo","language","site"],"type":"string"},"scope_value":)"
            R"({"description":"Domain, repo name or language; empty for global","type":"string"},"trigger":)"
            R"({"description":"The situation in which this applies","type":"string"}},"required":["trigger",)"
            R"("guidance","scope","scope_value","confidence"],"type":"object"},"type":"array"}},"required":)"
            R"(["patterns"],"type":"object"})");
}

// Nine line breaks and none at the end make ten lines. The size is in bytes and pins the wording,
// so an edit to the prompt that changes its length has to change this number as well.
TEST(ReflectorPrompt, SystemPromptIsTenLines) {
  const auto& p = learn::reflector::kSystemPrompt;
  EXPECT_EQ(p.size(), 1516u);
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 9);
  EXPECT_NE(p.back(), '\n');
}

// Builds the prompt from plain values, without a store or a model, and compares it whole, so that
// blank lines and the order of the sections are covered too.
TEST(ReflectorPrompt, UserPromptParts) {
  WorkEpisode e;
  e.summary = "Goal: g\nTask: t\n";
  model::Goal goal;
  goal.repo = "org/app";
  goal.languages = {"rust", "go"};
  learn::Pattern rejected;
  rejected.trigger = "pushing";
  rejected.guidance = "force push";
  rejected.status = learn::PatternStatus::rejected;
  // Copied from the rejected pattern, so trigger, guidance and status all have to be set anew.
  learn::Pattern approved = rejected;
  approved.trigger = "testing";
  approved.guidance = "run ctest";
  approved.status = learn::PatternStatus::approved;

  // The summary already ends in a line break and the prompt adds one more, which gives the blank
  // line. Without a goal or patterns no further section or heading appears.
  EXPECT_EQ(learn::reflector::user_prompt(e, nullptr, {}), "Episode:\nGoal: g\nTask: t\n\n");
  // Patterns are listed in the order given, and only the rejected one gets a remark, so that the
  // model can see what the user has refused.
  EXPECT_EQ(learn::reflector::user_prompt(e, &goal, {approved, rejected}),
            "Episode:\nGoal: g\nTask: t\n\nRepository: org/app\nLanguages: rust, go\n\nExisting patterns:\n"
            "- When testing: run ctest\n- When pushing: force push (rejected by the user)\n");
  model::Goal plain;
  // A goal with neither repository nor languages reads the same as no goal at all.
  EXPECT_EQ(learn::reflector::user_prompt(e, &plain, {}), "Episode:\nGoal: g\nTask: t\n\n");
}

// ---- Reflections against a scripted model -------------------------------------------------

class ReflectTest : public LearnTest {
 protected:
  // Stores the episode and reads it back, so that tests hold the row with its id. The summary also
  // serves as the embedded text, so a pattern whose trigger equals the summary is as close to the
  // episode as possible.
  WorkEpisode record(std::optional<std::string> goal_id, std::string summary,
                     EpisodeOutcome outcome = EpisodeOutcome::fail) {
    learn::NewEpisode e;
    e.kind = learn::EpisodeKind::task;
    e.goal_id = std::move(goal_id);
    e.outcome = outcome;
    e.summary = summary;
    e.embed_text = summary;
    return store().episode(store().record_episode(e));
  }
};

// Follows one reflection from the scripted reply to the stored patterns, the mark on the episode,
// the row in the call log and the request that was sent.
TEST_F(ReflectTest, AddsUpToTwoCleanedPendingPatternsAndMarksTheEpisode) {
  auto goal = make_goal("Fix the login page", std::string("Org/App"), {"TypeScript"});
  auto e = record(goal.id, "The login test failed on a spinner");
  // The first proposal is untidy on purpose: blanks around the texts, a leading "When", a closing
  // colon and a site in mixed case. The second gives a value for a global scope, where none
  // belongs. The confidences 0.95 and 0.1 lie outside what a new pattern may start with.
  fake_.reply_json(
      "/api/chat",
      ollama_reply(answer_with(
          {proposal("  When the login page loads:  ", "  wait for #login-form \n", "site", "  Shop.Example.COM ", 0.95),
           proposal("flaky spinner", "wait for the spinner to go", "global", "ignored value", 0.1)})));

  auto outcomes = learn::reflector::reflect(store(), local_model(), e);

  ASSERT_EQ(outcomes.size(), 2u);
  // Asserted before the patterns are looked at, because the same accessor also works on merged and
  // rejected matches and would not reveal the difference.
  ASSERT_TRUE(std::holds_alternative<learn::Added>(outcomes[0]));
  ASSERT_TRUE(std::holds_alternative<learn::Added>(outcomes[1]));
  const auto& site = learn::pattern_of(outcomes[0]);
  // "When" and the colon are taken off since the prompt writes "- When trigger: guidance" itself;
  // left in, they would appear twice.
  EXPECT_EQ(site.trigger, "the login page loads");
  EXPECT_EQ(site.guidance, "wait for #login-form");
  EXPECT_EQ(site.scope, learn::Scope::site);
  EXPECT_EQ(site.scope_value, "shop.example.com");
  // 0.95 is lowered to 0.7, and below 0.1 is raised to 0.3, so a newly learned pattern starts
  // neither near certain nor near zero.
  EXPECT_DOUBLE_EQ(site.confidence, 0.7);
  EXPECT_EQ(site.status, learn::PatternStatus::pending);
  EXPECT_EQ(site.origin, learn::Origin::learned);
  // Ties the pattern to the episode it was learned from.
  EXPECT_EQ(site.source_episode_ids, std::vector<std::int64_t>{e.id});
  const auto& global = learn::pattern_of(outcomes[1]);
  EXPECT_EQ(global.scope_value, "");
  EXPECT_DOUBLE_EQ(global.confidence, 0.3);

  EXPECT_TRUE(store().episode(e.id).reflected_at.has_value());
  // One row for one try: a successful one has NULL as its error and carries the token counts from
  // the model's reply.
  EXPECT_EQ(sql("SELECT purpose, backend, model, ok, error, input_tokens, output_tokens FROM llm_calls"),
            std::vector<std::string>{"reflect|local|qwen-test|1|NULL|11|7"});

  // The request: the reflect prompt with the goal's repository and languages.
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  auto body = json::parse(seen[0].body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(learn::reflector::kSystemPrompt));
  // This summary has no line break at its end, so the one the prompt adds only ends the line and
  // no blank line follows. The repository keeps the case in which the goal has it.
  EXPECT_EQ(body["messages"][1]["content"],
            "Episode:\nThe login test failed on a spinner\nRepository: Org/App\nLanguages: TypeScript\n");
  // The schema is sent along as Ollama's output format, so the model is held to the shape that the
  // decoder expects.
  EXPECT_EQ(body["format"], learn::reflector::schema());
  EXPECT_EQ(body["options"]["num_predict"], 2000);
}

// The goal belongs to org/app. A global pattern fits it, one for another repository does not, and
// a rejected one is shown even though its repository differs, so that the model does not propose
// it again.
TEST_F(ReflectTest, ShowsFittingAndRejectedPatternsButNotOtherScopes) {
  const std::string summary = "deploying the documentation site";
  auto goal = make_goal("Docs", std::string("org/app"));
  // The same trigger as the summary, so each is as near as can be.
  add_pattern(summary, "use the shared runner", learn::Scope::global);
  // Equally near but approved for a different repository, so only the scope can keep it out of the
  // prompt.
  add_pattern(summary, "run make docs", learn::Scope::repo, "other/repo");
  auto rejected = add_pattern(summary, "skip the link check", learn::Scope::repo, "third/repo");
  store().set_pattern_status(rejected.id, learn::PatternStatus::rejected);
  auto e = record(goal.id, summary);
  // An empty list is a valid answer: the model found nothing worth keeping.
  fake_.reply_json("/api/chat", ollama_reply(answer_with({})));

  auto outcomes = learn::reflector::reflect(store(), local_model(), e);

  EXPECT_TRUE(outcomes.empty());
  // The episode is marked even though nothing was learned, since the question was asked and
  // answered.
  EXPECT_TRUE(store().episode(e.id).reflected_at.has_value());
  const auto prompt = ollama_prompt(fake_);
  EXPECT_THAT(prompt, HasSubstr("\nExisting patterns:\n"));
  EXPECT_THAT(prompt, HasSubstr("- When " + summary + ": use the shared runner\n"));
  EXPECT_THAT(prompt, HasSubstr("- When " + summary + ": skip the link check (rejected by the user)\n"));
  EXPECT_THAT(prompt, Not(HasSubstr("run make docs")));
}

// Both proposals repeat a stored pattern after cleaning. The first strengthens the pending one;
// the second meets a rejected one and is dropped, so the user's refusal stands.
TEST_F(ReflectTest, MergesIntoNearDuplicatesAndSkipsRejectedOnes) {
  auto kept = add_pattern("the build cache is stale", "run make clean", learn::Scope::global, "", 0.4,
                          learn::PatternStatus::pending);
  auto refused = add_pattern("the staging host is down", "restart it by hand", learn::Scope::site, "example.com", 0.4,
                             learn::PatternStatus::rejected);
  // The episode has no goal, which global and site patterns can do without.
  auto e = record(std::nullopt, "the build broke");
  // The leading "When", the full stop and the upper-case host would make these look new if they
  // were compared before being cleaned.
  fake_.reply_json("/api/chat",
                   ollama_reply(answer_with(
                       {proposal("When the build cache is stale.", "run make clean", "global", "", 0.6),
                        proposal("the staging host is down", "restart it by hand", "site", "EXAMPLE.com", 0.6)})));

  auto outcomes = learn::reflector::reflect(store(), local_model(), e);

  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<learn::Merged>(outcomes[0]));
  EXPECT_EQ(learn::pattern_of(outcomes[0]).id, kept.id);
  // The stored 0.4 and the proposed 0.6 end at 0.65, above both: seeing a pattern again raises the
  // confidence in it.
  EXPECT_DOUBLE_EQ(learn::pattern_of(outcomes[0]).confidence, 0.65);
  EXPECT_EQ(learn::pattern_of(outcomes[0]).source_episode_ids, std::vector<std::int64_t>{e.id});
  ASSERT_TRUE(std::holds_alternative<learn::MatchesRejected>(outcomes[1]));
  EXPECT_EQ(learn::pattern_of(outcomes[1]).id, refused.id);
  // Still the two rows from the start, so neither proposal was added as a pattern of its own.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM patterns"), std::vector<std::string>{"2"});
}

// An answer that decodes but breaks a rule counts as a failed try of that backend, just like a
// failed request, and the next backend gets its turn.
TEST_F(ReflectTest, AFailedCheckIsLoggedAndTheNextBackendAsked) {
  auto e = record(std::nullopt, "a long task");
  // Three patterns are one more than allowed, and the whole answer is refused; the first two are
  // not kept.
  fake_.reply_json("/v1/messages",
                   claude_reply(answer_with({proposal("a", "x"), proposal("b", "y"), proposal("c", "z")})));
  fake_.reply_json("/api/chat", ollama_reply(answer_with({proposal("a", "x")})));

  auto outcomes = learn::reflector::reflect(store(), both_models(), e);

  ASSERT_EQ(outcomes.size(), 1u);
  // The failed try has an empty model name and the check's message as its error.
  EXPECT_EQ(sql("SELECT purpose, backend, model, ok, error FROM llm_calls ORDER BY id"),
            (std::vector<std::string>{"reflect|claude||0|reflector returned 3 patterns (max 2)",
                                      "reflect|local|qwen-test|1|NULL"}));
}

TEST_F(ReflectTest, FailuresLeaveTheEpisodeUnreflected) {
  auto e = record(std::nullopt, "a long task");
  // Each backend fails in its own way: this reply breaks a rule of the check, and the next one
  // lacks the "patterns" field and fails while being decoded.
  fake_.reply_json("/v1/messages", claude_reply(answer_with({proposal("a", "x", "repo", "")})));
  fake_.reply_json("/api/chat", ollama_reply(Value{{"wrong", 1}}));

  const auto message = error_of([&] { learn::reflector::reflect(store(), both_models(), e); });
  // The text stops after "local: " because the decoder's own words follow there, and this test
  // does not depend on them.
  EXPECT_THAT(message,
              HasSubstr("all LLM backends failed for reflect:\n  claude: repo pattern without scope_value\n  local: "));
  EXPECT_FALSE(store().episode(e.id).reflected_at.has_value());

  // With no model at all the call is refused before any try, and the episode stays unmarked in
  // this case too.
  EXPECT_THAT(error_of([&] { learn::reflector::reflect(store(), no_model(), e); }),
              HasSubstr("no LLM backend available for reflect"));
  EXPECT_FALSE(store().episode(e.id).reflected_at.has_value());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM patterns"), std::vector<std::string>{"0"});
}
