// Summaries of transcripts: the condensed text, the per-session marker, and turning a Claude
// Code transcript into learnings with a summary model of the tests' own on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sample_text.hpp"
#include "summary_model.hpp"
#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_memory/common/credentials.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/writeback.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace writeback = tr_memory::writeback;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::config::Config;
using tr_memory::ledger::Ledger;
using tr_test::transcript_line;

// ---- transcript lines ----

json tool_use_content(const std::string& name, json input) {
  return json::array({{{"type", "tool_use"}, {"id", "toolu_" + name}, {"name", name}, {"input", std::move(input)}}});
}
std::string bash(const std::string& command) {
  return transcript_line("assistant", tool_use_content("Bash", {{"command", command}}));
}
std::string ok_result() {
  return transcript_line("user", json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "ok"}}}));
}

const std::string kGuidance = "Always use pnpm in this repo.";

// ---- the text handed to the model ----

TEST(SummaryText, TruncateCharsCountsCharactersNotBytes) {
  const std::string e3(3, 'e');
  const std::string accents = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // four é
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {e3, e3},
      {"eeee", "eee\xE2\x80\xA6"},
      {accents.substr(0, 6), accents.substr(0, 6)},
      {accents, accents.substr(0, 6) + "\xE2\x80\xA6"},
  };
  for (const auto& [text, cut] : cases) EXPECT_EQ(writeback::truncate_chars(text, 3), cut) << text;
}

TEST(SummaryText, CondenseKeepsWhatTheModelNeedsAndCutsEachPart) {
  const std::string input300(300 - 14, 'x');  // {"command":"…"} is 14 bytes around it
  const std::string input301(301 - 14, 'x');
  const json error_result =
      json::array({{{"type", "tool_result"}, {"tool_use_id", "a"}, {"content", "boom"}, {"is_error", true}},
                   {{"type", "tool_result"}, {"tool_use_id", "b"}, {"content", "fine"}, {"is_error", false}},
                   {{"type", "tool_result"}, {"tool_use_id", "c"}, {"content", {{"code", 2}}}, {"is_error", true}}});
  const std::pair<std::string, std::string> cases[] = {
      {transcript_line("user", "Fix the cart"), "USER: Fix the cart"},
      {transcript_line("user", "<command-name>/clear</command-name>"), ""},
      {transcript_line("user", ""), "USER: "},
      {transcript_line("user", std::string(1501, 'u')), "USER: " + std::string(1500, 'u') + "\xE2\x80\xA6"},
      {transcript_line("user", json::array({{{"type", "text"}, {"text", "<system-reminder>x</system-reminder>"}},
                                            {{"type", "text"}},
                                            {{"type", "image"}}})),
       "USER: "},
      {transcript_line("assistant", "a text, not items"), ""},
      {transcript_line("assistant", json::array({{{"type", "text"}, {"text", "Done."}}, {{"type", "thinking"}}})),
       "AGENT: Done."},
      {transcript_line("user", error_result), "TOOL ERROR: boom\nTOOL ERROR: {\"code\":2}"},
      {transcript_line(
           "user", json::array({{{"type", "tool_result"}, {"content", std::string(401, 'e')}, {"is_error", true}}})),
       "TOOL ERROR: " + std::string(400, 'e') + "\xE2\x80\xA6"},
      {transcript_line("assistant", tool_use_content("Bash", {{"command", input300}})),
       "TOOL Bash: {\"command\":\"" + input300 + "\"}"},
      {transcript_line("assistant", tool_use_content("Bash", {{"command", input301}})),
       "TOOL Bash: {\"command\":\"" + input301 + "\"\xE2\x80\xA6"},
      {transcript_line("assistant", json::array({{{"type", "tool_use"}, {"name", 7}}})), "TOOL ?: null"},
      {"not json\n" + transcript_line("system", "Fix it"), ""},
  };
  for (const auto& [transcript, condensed] : cases) EXPECT_EQ(writeback::condense(transcript), condensed) << transcript;
}

// A transcript whose condensed text is `first` as the user's text, then agent texts up to
// `size` bytes in all; the condensed text itself goes to `whole`.
std::string condensed_of_size(const std::string& first, std::size_t size, std::string& whole) {
  std::string transcript = transcript_line("user", first);
  whole = "USER: " + first;
  const std::string chunk(1000, 'c');
  while (whole.size() + 8 + chunk.size() <= size) {  // "\nAGENT: " is 8 bytes
    transcript += transcript_line("assistant", json::array({{{"type", "text"}, {"text", chunk}}}));
    whole += "\nAGENT: " + chunk;
  }
  const std::string rest(size - whole.size() - 8, 'c');
  transcript += transcript_line("assistant", json::array({{{"type", "text"}, {"text", rest}}}));
  whole += "\nAGENT: " + rest;
  return transcript;
}

TEST(SummaryText, CondenseKeepsTheLast40000BytesFromACharacterBoundary) {
  const std::string omitted = "[earlier part omitted]\n";
  std::string whole;
  const std::string fits = condensed_of_size("a", 40000, whole);
  EXPECT_EQ(writeback::condense(fits), whole);
  const std::string over = condensed_of_size("a", 40001, whole);
  EXPECT_EQ(writeback::condense(over), omitted + whole.substr(1));
  // 40007 bytes: the last 40000 begin with the second byte of "é" (bytes 6 and 7), so the
  // kept tail starts after it and is one byte shorter.
  const std::string transcript = condensed_of_size("\xC3\xA9", 40007, whole);
  ASSERT_EQ(whole.substr(6, 2), "\xC3\xA9");
  EXPECT_EQ(writeback::condense(transcript), omitted + whole.substr(8));
}

TEST(SummaryText, TheUnsummarisedPartFollowsTheMarker) {
  const std::string twelve = [] {
    std::string t;
    for (int i = 0; i < 12; ++i) t += fmt::format("{{\"n\":{}}}\r\n", i);
    return t;
  }();
  struct Case {
    std::optional<std::string> marker;
    std::size_t first;  // the first unsummarised line
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"12", 12},
      {"40", 12},
      {"x7", 0},
      {"-3", 0},
      {"", 0},
      {"7x", 0},
      {"18446744073709551616", 0},
      {" 5", 0},
      {"+", 0},
  };
  tr_test::TempDir dir;
  auto ledger = Ledger::open(dir / "ledger.db");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker.value_or("(none)"));
    if (c.marker) ledger.set_meta("summarised:s1", *c.marker);
    const auto part = writeback::unsummarised_lines(ledger, "s1", twelve);
    EXPECT_EQ(part.total, 12u);
    ASSERT_EQ(part.lines.size(), 12 - c.first);
    if (!part.lines.empty()) {
      EXPECT_EQ(part.lines.front(), fmt::format("{{\"n\":{}}}", c.first));
    }
  }
  // A final line without a line feed still counts; a final line feed starts no line.
  EXPECT_EQ(writeback::unsummarised_lines(ledger, "other", "a\nb").total, 2u);
  EXPECT_EQ(writeback::unsummarised_lines(ledger, "other", "a\nb\n").total, 2u);
}

TEST(SummaryText, CandidatesAreCorrectionsGuidanceAndWebLookups) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {transcript_line("user", kGuidance), true},
      {transcript_line("user", json::array({{{"type", "text"}, {"text", "No, use pnpm"}}})), true},
      {transcript_line("assistant", tool_use_content("WebSearch", {{"query", "vitest coverage flag"}})), true},
      {transcript_line("user", "Run the tests") + bash("pnpm test") + ok_result(), false},
      // Tool output that reads like guidance is no prompt.
      {transcript_line("user", json::array({{{"type", "tool_result"}, {"content", kGuidance}},
                                            {{"type", "text"}, {"text", kGuidance}}})),
       false},
      {transcript_line("user", "<command-name>" + kGuidance + "</command-name>"), false},
      {"not json " + kGuidance + "\n", false},
  };
  for (const auto& [transcript, yes] : cases) EXPECT_EQ(writeback::has_candidates(transcript), yes) << transcript;
}

TEST(SummaryText, ATurnNeedsASummaryWithEnoughNewToolUsesAndSomethingToKeep) {
  tr_test::TempDir dir;
  auto ledger = Ledger::open(dir / "ledger.db");
  const std::string three =
      transcript_line("user", kGuidance) + bash("pnpm i") + bash("pnpm lint") + bash("pnpm build");
  EXPECT_FALSE(writeback::needs_summary(ledger, "s1", three, 4));
  EXPECT_TRUE(writeback::needs_summary(ledger, "s1", three, 3));
  const std::string four = three + bash("pnpm test");
  EXPECT_TRUE(writeback::needs_summary(ledger, "s1", four, 4));
  // Tool uses written with blanks are not the harness's form and do not count.
  EXPECT_FALSE(writeback::needs_summary(ledger, "s1", three + "{\"type\": \"tool_use\"}\n", 4));
  // Enough tool uses but nothing worth keeping.
  const std::string plain = transcript_line("user", "Run the checks") + bash("pnpm i") + bash("pnpm lint") +
                            bash("pnpm build") + bash("pnpm test");
  EXPECT_FALSE(writeback::needs_summary(ledger, "s1", plain, 4));
  // Lines already summarised count for nothing.
  ledger.set_meta("summarised:s1", "1");
  EXPECT_FALSE(writeback::needs_summary(ledger, "s1", four, 4));
  ledger.set_meta("summarised:s1", "5");
  EXPECT_FALSE(writeback::needs_summary(ledger, "s1", four, 1));
  EXPECT_FALSE(ledger.get_meta("summarised:other"));
}

TEST(SummaryText, ScoredByVectorKeepsTheOrderAndScoresAMissingVector0) {
  std::vector<Episode> episodes;
  for (const char* text : {"first", "second", "third"})
    episodes.push_back(Episode::make("me", tr_memory::Space::private_, Kind::note, std::nullopt, text));
  const std::unordered_map<std::string, std::vector<float>> vectors = {{episodes[0].uuid, {0.5F, 0.5F}},
                                                                       {episodes[2].uuid, {1.0F, 0.0F}}};
  const std::vector<float> query = {1.0F, 0.0F};
  const auto scored = writeback::scored_by_vector(episodes, vectors, query);
  ASSERT_EQ(scored.size(), 3u);
  EXPECT_EQ(scored[0].second.text, "first");
  EXPECT_FLOAT_EQ(scored[0].first, 0.5F);
  EXPECT_EQ(scored[1].second.text, "second");
  EXPECT_EQ(scored[1].first, 0.0F);
  EXPECT_EQ(scored[2].second.text, "third");
  EXPECT_FLOAT_EQ(scored[2].first, 1.0F);
}

// ---- summarising with the model ----

std::string episodes_answer(const json& episodes) { return json{{"episodes", episodes}}.dump(); }

const std::string kPnpm = "User guidance: Use pnpm, never npm, in the shopfront repository.";
const std::string kNpmTest = "Running `npm test` in shopfront fails before any test runs.";

// The condensed text of tests/fixtures/summary_turn.jsonl.
const std::string kFixtureCondensed =
    "USER: Add a check of the cart total. Always use pnpm in this repo.\n"
    "AGENT: I'll read the package scripts first.\n"
    "TOOL Read: {\"file_path\":\"/tmp/shopfront/package.json\"}\n"
    "TOOL Bash: {\"command\":\"npm test\",\"description\":\"Run the tests\"}\n"
    "TOOL ERROR: npm error This project is configured to use pnpm\n"
    "TOOL Edit: {\"file_path\":\"/tmp/shopfront/src/cart.test.ts\",\"new_string\":\"test('total', () => "
    "{})\",\"old_string\":\"\"}\n"
    "TOOL Bash: {\"command\":\"pnpm test\",\"description\":\"Run the tests with pnpm\"}\n"
    "AGENT: The cart total check passes with `pnpm test`.";

class Summarise : public testing::Test {
 protected:
  static void SetUpTestSuite() { tr_test::use_test_model(); }

  Summarise() {
    fs::create_directories(folder() / ".git");
    fs::copy_file(tr_test::source_dir() / "libs/tr-memory/tests/fixtures/summary_turn.jsonl", transcript());
  }

  fs::path folder() const { return dir / "shopfront"; }
  fs::path transcript() const { return dir / "session.jsonl"; }
  Config settings_with(int timeout_secs = 30) const {
    return Config::from_vars(dir / "memory", dir / "memory" / ".env", tr_test::summary_vars(model, timeout_secs));
  }
  Ledger ledger() const { return Ledger::open(settings.ledger_path()); }
  std::vector<Episode> run(std::uint64_t min = 4) {
    auto l = ledger();
    return writeback::summarise_new(settings, l, "s1", transcript(), folder(), min);
  }
  std::optional<std::string> marker() const { return ledger().get_meta("summarised:s1"); }
  // The learnings that are not procedures, oldest first.
  std::vector<Episode> learnings() const {
    auto all = ledger().select_episodes_with("1 ORDER BY created_at, rowid", {});
    std::erase_if(all, [](const Episode& e) { return e.kind == Kind::procedure; });
    return all;
  }
  std::string prompt(std::size_t i) const { return model.bodies().at(i)["messages"][0]["content"].get<std::string>(); }

  tr_test::TempDir dir;
  tr_test::EnvGuard tr_home{"TALLOWREACH_HOME", (dir / "tr-home").string()};
  tr_test::FakeModelService model{
      tr_test::FakeModelService::saying(episodes_answer({{{"kind", "decision"}, {"text", kPnpm}},
                                                         {{"kind", "failed"},
                                                          {"text", kNpmTest},
                                                          {"why", "the project pins pnpm through packageManager"},
                                                          {"instead", "run `pnpm test`"}}}))};
  Config settings = settings_with();
};

TEST_F(Summarise, ATranscriptBecomesTheLearningsTheModelNamed) {
  const auto recorded = run();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].kind, Kind::decision);
  EXPECT_EQ(recorded[0].text, kPnpm);
  EXPECT_EQ(recorded[1].kind, Kind::failed);
  EXPECT_EQ(recorded[1].why, "the project pins pnpm through packageManager");
  EXPECT_EQ(recorded[1].instead, "run `pnpm test`");
  for (const auto& e : recorded) {
    EXPECT_EQ(e.space, tr_memory::Space::private_);
    EXPECT_EQ(e.project, "shopfront");
  }
  const auto mine = ledger().select_episodes_with("session_id = ?1 ORDER BY created_at", {"s1"});
  std::vector<std::string> texts;
  for (const auto& e : learnings()) texts.push_back(e.text);
  EXPECT_THAT(texts, ElementsAre(kPnpm, kNpmTest));
  EXPECT_GE(mine.size(), 2u);

  ASSERT_EQ(model.requests(), 1u);
  EXPECT_EQ(model.bodies()[0]["system"], std::string(writeback::kSummaryInstructions));
  EXPECT_THAT(std::string(writeback::kSummaryInstructions),
              testing::StartsWith("You turn part of a coding-agent session transcript into durable learnings"));
  EXPECT_EQ(prompt(0), "Project: shopfront\nAlready known:\n(none)\n\nTranscript (the part not summarised yet):\n" +
                           kFixtureCondensed);
  EXPECT_EQ(marker(), "13");
}

TEST_F(Summarise, ASecondRunOnTheSameTurnAddsNothing) {
  ASSERT_EQ(run().size(), 2u);
  const auto before = ledger().count();

  // The marker: the model is not asked again.
  EXPECT_THAT(run(), IsEmpty());
  EXPECT_EQ(model.requests(), 1u);

  // Even when the lines are offered again, the same answer repeats what is known.
  ledger().set_meta("summarised:s1", "0");
  EXPECT_THAT(run(), IsEmpty());
  ASSERT_EQ(model.requests(), 2u);
  EXPECT_EQ(ledger().count(), before);
  const std::string asked = prompt(1);
  EXPECT_THAT(asked, HasSubstr("\n- " + kPnpm + "\n"));
  EXPECT_THAT(asked, HasSubstr("- " + kNpmTest + " Why it failed"));
  EXPECT_THAT(asked, Not(HasSubstr("(none)")));
  EXPECT_EQ(marker(), "13");
}

TEST_F(Summarise, OnlyTheFirstSixAnswerElementsCountAndKindsAreRead) {
  {
    auto l = ledger();
    tr_memory::learnlog::insert(l,
                                Episode::make("me", tr_memory::Space::private_, Kind::worked, std::string("shopfront"),
                                              "Run pnpm lint --fix before committing."),
                                false);
  }
  model.answer_with(tr_test::FakeModelService::saying(
      "Here you are:\n```json\n" +
      episodes_answer({
          {{"kind", "environment"}, {"text", "   "}},
          {{"kind", "failed"}, {"text", "Vitest 2 needs Node 20 or newer here."}},
          {{"kind", "SUCCESS"}, {"text", "pnpm vitest run --coverage writes coverage/index.html."}},
          {{"kind", "frobnicate"}, {"text", "The cart module lives in src/cart.ts."}, {"why", 3}},
          {{"kind", "worked"}, {"text", "run PNPM lint --fix, before committing!"}},
          {{"text", "Seeds for the test database are in db/seeds.sql."}},
          {{"kind", "worked"}, {"text", "A seventh element is never read."}},
          {{"kind", "worked"}, {"text", "Nor is an eighth."}},
      }) +
      "\n```"));
  const auto recorded = run();
  std::vector<std::pair<Kind, std::string>> got;
  for (const auto& e : recorded) got.emplace_back(e.kind, e.text);
  EXPECT_THAT(
      got,
      ElementsAre(std::pair<Kind, std::string>{Kind::note, "Vitest 2 needs Node 20 or newer here."},
                  std::pair<Kind, std::string>{Kind::worked, "pnpm vitest run --coverage writes coverage/index.html."},
                  std::pair<Kind, std::string>{Kind::note, "The cart module lives in src/cart.ts."},
                  std::pair<Kind, std::string>{Kind::note, "Seeds for the test database are in db/seeds.sql."}));
  EXPECT_EQ(learnings().size(), 5u);
  EXPECT_THAT(prompt(0), HasSubstr("Already known:\n- Run pnpm lint --fix before committing.\n\n"));
}

TEST_F(Summarise, AnAnswerWithoutEpisodesRecordsNothingAndMovesTheMarker) {
  model.answer_with(tr_test::FakeModelService::saying(R"({"episodes": {"text": "not a list"}})"));
  EXPECT_THAT(run(), IsEmpty());
  EXPECT_EQ(marker(), "13");
  EXPECT_THAT(learnings(), IsEmpty());
}

TEST_F(Summarise, ASecretInTheAnswerNeverReachesTheLedger) {
  const std::string token = "ghp_" + std::string("4fK9x2Lq8ZrT1mW7vB3nC6yH0sJ5dE8aG2pQ");
  ASSERT_TRUE(tr_memory::credentials::find(token));
  model.answer_with(tr_test::FakeModelService::saying(
      episodes_answer({{{"kind", "environment"}, {"text", "The CI token for shopfront is " + token + "."}},
                       {{"kind", "failed"},
                        {"text", "Pushing to the registry without a login fails."},
                        {"why", "no credentials"},
                        {"instead", "export GITHUB_TOKEN=" + token}},
                       {{"kind", "worked"}, {"text", "pnpm test runs the cart checks."}}})));
  const auto recorded = run();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].text, "pnpm test runs the cart checks.");
  for (const auto& e : ledger().all()) EXPECT_THAT(e.full_text(), Not(HasSubstr(token)));
  // Nor does it sit in the database file or the log; the log names the kind only.
  for (const char* file : {"ledger.db", "ledger.db-wal", "memory.log"})
    if (fs::exists(settings.home / file)) {
      EXPECT_THAT(tr_test::read_file(settings.home / file), Not(HasSubstr(token)));
    }
  EXPECT_THAT(tr_test::memory_log_messages(settings.home),
              testing::Contains("summary s1: left out a learning that looks like it holds a GitHub token"));
  EXPECT_EQ(marker(), "13");
}

TEST_F(Summarise, AFailedOrLateModelDefersTheWorkAndLosesNothing) {
  struct Case {
    const char* name;
    tr_test::FakeModelService::Reply reply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"refused", {.content = "", .status = 400}, "400"},
      {"late", {.content = "{}", .status = 200, .delay = std::chrono::seconds(20)}, "summary llm"},
      {"no JSON", {.content = "I found nothing to add."}, "no JSON object in reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir memory;
    const Config quick = Config::from_vars(memory.path(), memory / ".env", tr_test::summary_vars(model, 1));
    model.answer_with([reply = c.reply](const json&) { return reply; });
    {
      auto l = Ledger::open(quick.ledger_path());
      l.queue_writeback("s1", transcript().string(), folder().string());
    }
    auto l = Ledger::open(quick.ledger_path());
    const std::string error =
        tr_test::error_of([&] { writeback::summarise_session(quick, l, "s1", transcript(), folder()); });
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_FALSE(l.get_meta("summarised:s1"));
    EXPECT_FALSE(l.writeback_done("s1"));
    EXPECT_EQ(l.pending_writebacks().size(), 1u);

    // The next try, with a model that answers, writes the session back in full.
    model.answer_with(tr_test::FakeModelService::saying(episodes_answer({{{"kind", "decision"}, {"text", kPnpm}}})));
    const auto recorded = writeback::summarise_session(quick, l, "s1", transcript(), folder());
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].text, kPnpm);
    EXPECT_EQ(l.get_meta("summarised:s1"), "13");
    EXPECT_TRUE(l.writeback_done("s1"));
    EXPECT_THAT(l.pending_writebacks(), IsEmpty());
    // Written back once: a later run asks nothing.
    const auto asked = model.requests();
    EXPECT_THAT(writeback::summarise_session(quick, l, "s1", transcript(), folder()), IsEmpty());
    EXPECT_EQ(model.requests(), asked);
  }
}

TEST_F(Summarise, APartWithNothingWorthKeepingIsJudgedWithoutTheModel) {
  tr_test::write_file(transcript(), transcript_line("user", "Run the checks") + bash("pnpm i") + ok_result() +
                                        bash("pnpm lint") + bash("pnpm build") + bash("pnpm test"));
  EXPECT_THAT(run(), IsEmpty());
  EXPECT_EQ(model.requests(), 0u);
  EXPECT_EQ(marker(), "6");
}

TEST_F(Summarise, TooFewToolUsesWaitForTheNextOnes) {
  const std::string three =
      transcript_line("user", kGuidance) + bash("pnpm i") + bash("pnpm lint") + bash("pnpm build");
  tr_test::write_file(transcript(), three);
  EXPECT_THAT(run(), IsEmpty());
  EXPECT_EQ(model.requests(), 0u);
  EXPECT_FALSE(marker());

  tr_test::write_file(transcript(), three + bash("pnpm test"));
  EXPECT_EQ(run().size(), 2u);
  ASSERT_EQ(model.requests(), 1u);
  for (const char* command : {"pnpm i", "pnpm lint", "pnpm build", "pnpm test"})
    EXPECT_THAT(prompt(0), HasSubstr(fmt::format("TOOL Bash: {{\"command\":\"{}\"}}", command)));
  EXPECT_EQ(marker(), "5");
}

TEST_F(Summarise, TheKnownListIsTheNearestTenOfTheProjectAndTheSession) {
  {
    auto l = ledger();
    for (int i = 0; i < 12; ++i)
      tr_memory::learnlog::insert(
          l,
          Episode::make("me", tr_memory::Space::private_, Kind::worked, std::string("shopfront"),
                        fmt::format("Kept learning number {} about deployment.", i)),
          false);
    tr_memory::learnlog::insert(l,
                                Episode::make("me", tr_memory::Space::private_, Kind::worked,
                                              std::string("other-project"), "A learning of another project."),
                                false);
  }
  run();
  const std::string asked = prompt(0);
  const auto start = asked.find("Already known:\n") + 15;
  const auto end = asked.find("\n\nTranscript");
  std::vector<std::string> listed;
  std::istringstream in(asked.substr(start, end - start));
  for (std::string l; std::getline(in, l);) listed.push_back(l);
  EXPECT_EQ(listed.size(), 10u);
  for (const auto& l : listed)
    EXPECT_THAT(l, testing::MatchesRegex("- Kept learning number [0-9]+ about deployment\\."));
}

TEST_F(Summarise, WithoutAModelNothingIsReadOrLocked) {
  tr_test::EnvGuard no_claude("TR_CLAUDE_BIN", (dir / "no-claude").string());
  const Config no_key = Config::from_vars(dir / "memory", dir / "memory" / ".env", {});
  auto l = Ledger::open(no_key.ledger_path());
  EXPECT_THAT(writeback::summarise_new(no_key, l, "s1", dir / "missing.jsonl", folder(), 1), IsEmpty());
  EXPECT_FALSE(fs::exists(no_key.home / "summary.lock"));
  // A queued session is written back with nothing to write.
  l.queue_writeback("s1", transcript().string(), folder().string());
  EXPECT_THAT(writeback::summarise_session(no_key, l, "s1", transcript(), folder()), IsEmpty());
  EXPECT_TRUE(l.writeback_done("s1"));
}

TEST_F(Summarise, UnreadableTranscriptsFailAndKeepTheMarker) {
  EXPECT_EQ(tr_test::error_of([&] {
              auto l = ledger();
              writeback::summarise_new(settings, l, "s1", dir / "missing.jsonl", folder(), 1);
            }).rfind(fmt::format("read transcript {}: ", (dir / "missing.jsonl").string()), 0),
            0u);
  tr_test::write_file(transcript(), std::string("\xff\xfe not text\n"));
  EXPECT_EQ(tr_test::error_of([&] { run(1); }),
            fmt::format("read transcript {}: not valid UTF-8 text", transcript().string()));
  EXPECT_FALSE(marker());
  EXPECT_EQ(model.requests(), 0u);
  // The lock went with the failed runs.
  EXPECT_TRUE(fs::exists(settings.home / "summary.lock"));
  tr_core::platform::lock_file(settings.home / "summary.lock");
}

TEST_F(Summarise, AnAntigravityTranscriptIsSummarisedInItsClaudeForm) {
  auto step = [](std::uint64_t n, const char* type, nlohmann::json rest) {
    rest["step_index"] = n;
    rest["type"] = type;
    return rest.dump() + "\n";
  };
  std::string steps = step(0, "USER_INPUT", {{"content", "<USER_REQUEST>Always use pnpm here.</USER_REQUEST>"}});
  for (std::uint64_t i = 1; i <= 4; ++i)
    steps += step(
        i, "PLANNER_RESPONSE",
        {{"tool_calls", nlohmann::json::array(
                            {{{"name", "run_command"}, {"args", {{"CommandLine", fmt::format("pnpm step{}", i)}}}}})}});
  tr_test::write_file(transcript(), steps);
  const auto recorded = run();
  EXPECT_EQ(recorded.size(), 2u);
  ASSERT_EQ(model.requests(), 1u);
  EXPECT_NE(prompt(0).find("Always use pnpm here."), std::string::npos) << prompt(0);
  EXPECT_TRUE(marker());
}

// The processes waiting for an flock on the file, as /proc/locks lists them.
std::vector<pid_t> waiting_for(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  std::vector<pid_t> out;
  std::ifstream in("/proc/locks");
  for (std::string text; std::getline(in, text);) {
    std::istringstream words(text);
    std::string number, arrow, kind, advisory, mode, pid, device;
    words >> number >> arrow;
    if (arrow != "->") continue;
    words >> kind >> advisory >> mode >> pid >> device;
    if (kind != "FLOCK" || device.substr(device.rfind(':') + 1) != std::to_string(st.st_ino)) continue;
    out.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return out;
}

TEST_F(Summarise, ASummaryWaitsForTheLockAndThenReadsTheMarkerAgain) {
  fs::create_directories(settings.home);
  std::optional<tr_core::platform::FileLock> held = tr_core::platform::lock_file(settings.home / "summary.lock");
  std::vector<Episode> waited;
  std::thread summary([&] { waited = run(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting_for(settings.home / "summary.lock").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(waiting_for(settings.home / "summary.lock"), ElementsAre(::getpid()));
  EXPECT_EQ(model.requests(), 0u);
  // Meanwhile another run summarised these lines.
  ledger().set_meta("summarised:s1", "13");
  held.reset();
  summary.join();
  EXPECT_THAT(waited, IsEmpty());
  EXPECT_EQ(model.requests(), 0u);
}

}  // namespace
