// The token usage report: transcripts tallied per day, the report over a projects folder,
// the summary log, warm cache hits and the text and JSON forms.
#include "tr_memory/tokens.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"
#include "tr_memory/config.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace tokens = tr_memory::tokens;
using Json = nlohmann::json;

// Days are local calendar days; the tests read them in UTC.
class Tokens : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, and as a base class member this is set before a
  // derived fixture's `SetUp` or any test body runs.
  tr_test::EnvGuard tz_{"TZ", "UTC"};
};

// `secs` seconds past 2026-03-02 10:00 UTC.
std::string at(int secs) {
  // The fixed start is 14 hours before midnight, so the offsets used in these tests all stay on
  // 2026-03-02.
  return tr_core::time::format_whole_seconds(*tr_core::time::parse_memory("2026-03-02T10:00:00Z") +
                                             std::chrono::seconds(secs));
}

// An assistant entry of request `id` at `secs` past 10:00 with the given token counts.
Json request(const std::string& id, int secs, std::uint64_t input, std::uint64_t write, std::uint64_t read,
             Json content = Json::array()) {
  // The message id is derived from the request id, so two entries with the same `id` agree in
  // both. All cache writes are marked as one-hour writes, which is what the cache saving adds up.
  // A request's context is `input` + `write` + `read`.
  return Json{{"type", "assistant"},
              {"timestamp", at(secs)},
              {"requestId", id},
              {"message",
               {{"id", "msg_" + id},
                {"content", std::move(content)},
                {"usage",
                 {{"input_tokens", input},
                  {"cache_creation_input_tokens", write},
                  {"cache_read_input_tokens", read},
                  {"cache_creation", {{"ephemeral_1h_input_tokens", write}}}}}}}};
}

// The content may be a plain string or an array of blocks; both forms occur in transcripts and are
// judged differently.
Json prompt(int secs, Json content) {
  return Json{{"type", "user"}, {"timestamp", at(secs)}, {"message", {{"role", "user"}, {"content", content}}}};
}

// This is a block for the content of `request`, not an entry of its own. Its `id` ties it to a
// later `tool_result`.
Json tool_use(const std::string& id, const std::string& name, Json input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// A result travels in an entry of type user, just like something typed, so the tally has to tell
// the two apart by the block inside.
Json tool_result(int secs, const std::string& id, const std::string& said) {
  return prompt(secs, Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", said}}}));
}

// Each entry ends with a newline, so more lines can be appended directly, such as the broken one
// in the first test.
std::string entry_lines(const std::vector<Json>& entries) {
  std::string text;
  for (const Json& e : entries) text += tr_core::json::write(e) + "\n";
  return text;
}

// A day that is not there reads as an empty tally instead of throwing, so tests that care about
// the day itself check the keys or the size.
tokens::Tally day(const tokens::Days& days, const std::string& key = "2026-03-02") {
  const auto it = days.find(key);
  return it == days.end() ? tokens::Tally{} : it->second;
}

TEST_F(Tokens, RequestsCountOnceWithTheirMissesAndActivity) {
  // A miss reads under half of its context from the cache: `r2` has 30 + 10 + 20 = 60 and reads
  // 20, while `r4` reads 900 of 920. The line that is not JSON is skipped without losing the rest.
  const auto days =
      tokens::tally_transcript(entry_lines({prompt(0, "Fix the cart"), request("r1", 2, 100, 900, 0),  // cold miss
                                            request("r1", 2, 5, 5, 5000),    // the same request again: ignored
                                            request("r0", 2, 0, 0, 0),       // no context: no request, no miss
                                            request("r2", 302, 30, 10, 20),  // 300 s after r1: a miss, not idle
                                            request("r3", 603, 30, 10, 20),  // 301 s after r2: an idle miss
                                            request("r4", 604, 10, 10, 900)}) +
                                   "not json\n",
                               false);
  const tokens::Tally t = day(days);
  // These are `r1` to `r4`. Had the second `r1` entry counted, it would have added 5010 to the
  // context.
  EXPECT_EQ(t.requests, 4u);
  EXPECT_EQ(t.prompts, 1u);
  EXPECT_EQ(t.context, 1000u + 60 + 60 + 920);
  EXPECT_EQ(t.cache_read, 20u + 20 + 900);
  EXPECT_EQ(t.cache_creation, 900u + 10 + 10 + 10);
  // The misses are `r1`, `r2` and `r3`. The cold and idle counts are subsets, and `r2` is in
  // neither: it is not the first request, and a pause of exactly 300 s is not yet idle.
  EXPECT_EQ(t.misses, 3u);
  EXPECT_EQ(t.cold_misses, 1u);
  EXPECT_EQ(t.idle_misses, 1u);
  // Gaps of 2, 300 and 1 s count; 0 and 301 do not.
  EXPECT_EQ(t.active_secs, 2u + 300 + 1);
  EXPECT_EQ(days.size(), 1u);
}

TEST_F(Tokens, AFirstRequestFromTheCacheMakesNoColdMiss) {
  const auto days =
      tokens::tally_transcript(entry_lines({request("a", 0, 10, 10, 500), request("b", 1, 400, 0, 0)}), false);
  // The first request reads 500 of 520 and is a hit; the second reads nothing and is the miss.
  // Cold belongs to the first request of a transcript, not to its first miss, and 1 s is no idle
  // pause.
  EXPECT_EQ(day(days).misses, 1u);
  EXPECT_EQ(day(days).cold_misses, 0u);
  EXPECT_EQ(day(days).idle_misses, 0u);
}

TEST_F(Tokens, SubagentTranscriptsCountRequestsButNoPromptsOrActivity) {
  // One text is tallied both ways, so the differences below come from the flag alone.
  const std::string text =
      entry_lines({prompt(0, "Look at cart.py"), request("s1", 5, 10, 100, 0), request("s2", 9, 1, 1, 200)});
  const tokens::Tally sub = day(tokens::tally_transcript(text, true));
  EXPECT_EQ(sub.requests, 2u);
  EXPECT_EQ(sub.subagent_requests, 2u);
  EXPECT_EQ(sub.prompts, 0u);
  EXPECT_EQ(sub.active_secs, 0u);
  const tokens::Tally main = day(tokens::tally_transcript(text, false));
  EXPECT_EQ(main.subagent_requests, 0u);
  EXPECT_EQ(main.prompts, 1u);
}

TEST_F(Tokens, HookRefusalsAndTheCallsMadeAgain) {
  // The inputs are shared between the calls because a retry is recognised by the same tool with
  // the same input.
  const Json fetch = {{"url", "https://example.com"}};
  const Json ls = {{"command", "ls"}};
  const auto days = tokens::tally_transcript(
      entry_lines(
          {request("r1", 0, 1, 1, 1, Json::array({tool_use("t1", "WebFetch", fetch)})),
           tool_result(1, "t1", "PreToolUse:WebFetch blocked by hook: Not looked up again."),
           request("r2", 2, 1, 1, 1, Json::array({tool_use("t2", "Bash", ls)})),
           tool_result(3, "t2", "PreToolUse:Bash hook error: not now"),
           request("r3", 4, 1, 1, 1, Json::array({tool_use("t3", "WebFetch", fetch), tool_use("t4", "Bash", ls)})),
           tool_result(5, "t3", "fetched"), request("r4", 6, 1, 1, 1, Json::array({tool_use("t5", "Bash", ls)})),
           request("r5", 7, 1, 1, 1, Json::array({tool_use("t6", "Bash", {{"command", "ls -l"}})}))}),
      false);
  // Both results are hook refusals. The one saying that nothing was looked up again counts as
  // skipped, the other as denied, and neither counts as both.
  EXPECT_EQ(day(days).skipped, 1u);
  EXPECT_EQ(day(days).denied, 1u);
  // `t3` and `t4` repeat the two refused calls. `t5` runs `ls` once more, yet the total stays at
  // 2, so a refusal is used up by its first retry. `t6` has another command and is no retry.
  EXPECT_EQ(day(days).retried, 2u);
}

TEST_F(Tokens, TypedPrompts) {
  // A string that is blank or starts with `<` after its leading spaces was not typed. For blocks
  // the rules differ a little: an empty text block still counts, but an empty array does not, and
  // one tool result rules out the whole entry.
  const struct {
    Json entry;
    bool typed;
  } cases[] = {
      {prompt(0, "Fix it"), true},
      {prompt(0, "   <command-name>/clear</command-name>"), false},
      {prompt(0, "  \n "), false},
      {prompt(0, Json::array({{{"type", "text"}, {"text", "Fix it"}}})), true},
      {prompt(0, Json::array({{{"type", "text"}, {"text", ""}}})), true},
      {prompt(0, Json::array({{{"type", "text"}, {"text", "<system-reminder>"}}})), false},
      {prompt(0, Json::array({{{"type", "text"}, {"text", "Fix it"}}, {{"type", "tool_result"}, {"content", "x"}}})),
       false},
      {prompt(0, Json::array()), false},
      {[] {
         // This and the next two entries start from a prompt that does count and change a single
         // field, so that field alone explains the result.
         Json e = prompt(0, "Fix it");
         e["isMeta"] = true;
         return e;
       }(),
       false},
      {[] {
         Json e = prompt(0, "Fix it");
         e["isSidechain"] = true;
         return e;
       }(),
       false},
      {[] {
         Json e = prompt(0, "Fix it");
         e["type"] = "assistant";
         return e;
       }(),
       false},
  };
  // The entry is printed on failure, since the loop would not otherwise show which case broke.
  for (const auto& c : cases) EXPECT_EQ(tokens::is_typed_prompt(c.entry), c.typed) << c.entry.dump();
}

TEST_F(Tokens, EntriesWithoutATimeCountUnderUnknown) {
  // Without its timestamp the request is still counted, under a key of its own, so no tokens drop
  // out of the totals.
  Json late = request("r2", 0, 50, 0, 0);
  late.erase("timestamp");
  const auto days = tokens::tally_transcript(entry_lines({request("r1", 0, 50, 0, 0), late}), false);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days.begin()->first, "2026-03-02");
  // Keys are ordered as text, and a letter sorts after the digits of a date, so this one comes
  // last.
  EXPECT_EQ(days.rbegin()->first, "unknown");
  EXPECT_EQ(day(days, "unknown").requests, 1u);
}

TEST_F(Tokens, LocalDaysFollowTheTimeZone) {
  const auto t = *tr_core::time::parse_memory("2026-03-02T23:30:00Z");
  EXPECT_EQ(tokens::local_day(t), "2026-03-02");
  // In early March Berlin is one hour ahead of UTC, so 23:30 becomes 00:30 of the next day. The
  // second call must see the changed variable, so the zone cannot be remembered from the first.
  tr_test::EnvGuard berlin("TZ", "Europe/Berlin");
  EXPECT_EQ(tokens::local_day(t), "2026-03-03");
}

TEST_F(Tokens, SummaryLogRoundTrip) {
  tr_test::TempDir tmp;
  tr_memory::config::Config settings;
  // Neither of these two folders exists yet, so logging has to make them before it can write.
  settings.home = tmp.path() / "memory" / "home";
  const Json usage = {
      {"input_tokens", 100}, {"cache_creation_input_tokens", 20}, {"cache_read_input_tokens", 3}, {"output_tokens", 9}};
  tokens::log_summary_usage(settings, "haiku", usage);
  // The second call must append; a log that was overwritten would give one summary below instead
  // of two.
  tokens::log_summary_usage(settings, "haiku", usage);
  const std::string text = tr_test::read_file(settings.home / "usage.jsonl");
  const Json first = Json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(first["mode"], "haiku");
  EXPECT_EQ(first["usage"], usage);
  EXPECT_TRUE(tr_core::time::parse_memory(first["at"].get<std::string>()));
  const auto days = tokens::tally_summaries(settings.home / "usage.jsonl");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days.begin()->second.summaries, 2u);
  // Each entry adds 100 + 20 + 3 = 123. The 9 output tokens are in the log but not in the sum.
  EXPECT_EQ(days.begin()->second.summary_tokens, 246u);
  EXPECT_TRUE(tokens::tally_summaries(tmp.path() / "missing.jsonl").empty());

  // A memory home that cannot be made: nothing is written and nothing fails.
  tr_test::write_file(tmp.path() / "file", "");
  // The parent is a plain file, so no folder can be made below it. Logging is a side task and must
  // not throw here.
  settings.home = tmp.path() / "file" / "home";
  tokens::log_summary_usage(settings, "haiku", usage);
  EXPECT_FALSE(fs::exists(settings.home));
}

TEST_F(Tokens, WarmCacheHits) {
  // A warm hit needs a pause long enough to be idle but no longer than an hour, and at least half
  // of the context from the cache. `e` comes after 301 s but reads 300 of 710, so it fails on the
  // second condition.
  const auto days = tokens::cache_saving(entry_lines({
      request("a", 0, 10, 100, 0), request("b", 301, 10, 10, 500),  // 301 s: warm
      request("b", 302, 10, 10, 500),                               // the same request: skipped
      request("c", 3901, 10, 10, 500),                              // 3600 s: warm
      request("d", 7502, 10, 10, 500),                              // 3601 s: not
      request("e", 7803, 400, 10, 300),                             // under half from the cache: not
  }));
  ASSERT_EQ(days.size(), 1u);
  // The two hits are `b` and `c`, which read 500 each. The last number adds the one-hour writes of
  // all five distinct requests, hits or not: 100 + 4 × 10 = 140.
  EXPECT_EQ(days.begin()->second, (tokens::DaySaving{2, 1000, 100 + 10 + 10 + 10 + 10}));

  tr_test::TempDir tmp;
  tr_test::write_file(tmp.path() / "p" / "s1.jsonl",
                      entry_lines({request("a", 0, 10, 100, 0), request("b", 400, 1, 1, 50)}));
  tr_test::write_file(tmp.path() / "p" / "s2.jsonl",
                      entry_lines({request("a", 0, 10, 100, 0), request("b", 400, 1, 1, 70)}));
  // Both files lie in the same project, and just the named session counts: 50 tokens saved, not
  // 120, and 100 + 1 written.
  const auto one = tokens::cache_savings(tmp.path(), {"s1"});
  EXPECT_EQ(one.warm_hits, 1u);
  EXPECT_EQ(one.saved_tokens, 50u);
  EXPECT_EQ(one.one_hour_tokens, 101u);
  // An empty list of sessions selects none of them rather than all.
  EXPECT_EQ(tokens::cache_savings(tmp.path(), {}).days.size(), 0u);
}

// A projects folder of two projects: one session with a subagent over two days, one session
// of another project, and a summary log.
class TokenReport : public Tokens {
 protected:
  // The subagent's transcript lies in a folder named after its parent session, and that name is
  // how the report can join the two.
  void SetUp() override {
    tr_test::write_file(projects() / "-work-app" / "aaaaaaaa-1111.jsonl",
                        entry_lines({prompt(0, "Fix it"), request("r1", 1, 100, 1'000'000, 0),
                                     request("r2", 30, 10, 1000, 1'000'000)}));
    Json next_day = request("r3", 0, 10, 0, 250'000);
    // The helper's start time is overwritten to put this request on the second day, so a single
    // session spans two days.
    next_day["timestamp"] = "2026-03-03T08:00:00Z";
    tr_test::write_file(projects() / "-work-app" / "aaaaaaaa-1111" / "subagents" / "agent-1.jsonl",
                        entry_lines({next_day}));
    tr_test::write_file(projects() / "-work-web" / "bbbbbbbb-2222.jsonl",
                        entry_lines({prompt(0, "Style it"), request("w1", 1, 5000, 0, 0)}));
    tr_test::write_file(
        usage_file(),
        R"({"at":"2026-03-03T09:00:00Z","mode":"haiku","usage":{"input_tokens":1500000,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"
        "\n");
  }
  fs::path projects() const { return tmp_.path() / "projects"; }
  fs::path usage_file() const { return tmp_.path() / "memory" / "usage.jsonl"; }

  tr_test::TempDir tmp_;
};

TEST_F(TokenReport, TabsDaysAndTotals) {
  // The second summary log does not exist and is passed over. The null filter lets all transcripts
  // through.
  const auto report = tokens::report_where(projects(), {usage_file(), tmp_.path() / "missing.jsonl"}, nullptr);
  ASSERT_EQ(report.tabs.size(), 2u);
  EXPECT_EQ(report.tabs[0].session, "aaaaaaaa-1111");
  EXPECT_EQ(report.tabs[0].project, "-work-app");
  EXPECT_EQ(report.tabs[0].day, "2026-03-02");
  // Two requests are the session's own and one comes from its subagent, which gets no tab of its
  // own. The tab covers both days but is listed under the first.
  EXPECT_EQ(report.tabs[0].tally.requests, 3u);
  EXPECT_EQ(report.tabs[0].tally.subagent_requests, 1u);
  EXPECT_EQ(report.tabs[1].session, "bbbbbbbb-2222");
  ASSERT_EQ(report.days.size(), 2u);
  // Days are split by the time of each request, not by the tab: `r1`, `r2` and `w1` fall on the
  // first day and `r3` on the second.
  EXPECT_EQ(report.days.at("2026-03-02").requests, 3u);
  EXPECT_EQ(report.days.at("2026-03-03").requests, 1u);
  EXPECT_EQ(report.days.at("2026-03-03").summaries, 1u);
  EXPECT_EQ(report.total.requests, 4u);
  // Summary tokens have their own sum and are not part of the context below.
  EXPECT_EQ(report.total.summary_tokens, 1'500'000u);
  EXPECT_EQ(report.total.context, 1'000'100u + 1'001'010 + 250'010 + 5000);

  const auto web = tokens::report_where(projects(), {}, [&](const fs::path& p) {
    // The path is taken relative to the projects folder and just its first part is searched, so a
    // temporary folder that happens to contain the word cannot match.
    return p.lexically_relative(projects()).begin()->string().find("web") != std::string::npos;
  });
  ASSERT_EQ(web.tabs.size(), 1u);
  EXPECT_EQ(web.total.requests, 1u);
}

TEST_F(TokenReport, TextTable) {
  // The context is 2,256,120 in all, shown as 2.26M, and 1,250,000 of it was read from the cache,
  // which is 55.4%. Requests per prompt leave out the subagent: 3 / 2 = 1.5. The second day has no
  // prompts and shows 0.0 instead of dividing by zero.
  const auto report = tokens::report_where(projects(), {usage_file()}, nullptr);
  const std::string head =
      "                                         reqs prmpt  req/p   context   cache misses  cold  idle  skip  deny "
      "retry summ summ tok\n";
  const std::string expected =
      "Context tokens = input + cache_creation + cache_read (output not counted). A miss reads under half its "
      "context from cache; cold = first request of a transcript; idle = after a pause over 5 minutes. skip = lookups "
      "Tallowreach answered from earlier research; deny = other hook refusals; retry = the same call made again "
      "after either. req/p counts main-thread requests per typed prompt. summ = Tallowreach's own summary calls "
      "(logged since this report existed).\n\n" +
      head +
      "TOTAL                                       4     2    1.5     2.26M   55.4%      2     2     0     0     0     "
      "0    1    1.50M\n\nBy day (UTC)\n" +
      head +
      "2026-03-02                                  3     2    1.5     2.01M   49.8%      2     2     0     0     0     "
      "0    0    0.00M\n"
      "2026-03-03                                  1     0    0.0     0.25M  100.0%      0     0     0     0     0     "
      "0    1    1.50M\n\nLargest 1 tabs (transcripts) by context\n" +
      head +
      "2026-03-02 aaaaaaaa work-app                3     1    2.0     2.25M   55.5%      1     1     0     0     0     "
      "0    0    0.00M\n";
  // The limit of 1 keeps the tab with the larger context. The other one disappears from the list
  // but still counts in the total and the days.
  EXPECT_EQ(tokens::render(report, 1), expected);
}

TEST_F(Tokens, EmptyReportRendersItsHeadings) {
  const std::string text = tokens::render(tokens::Report{}, 5);
  const std::string head =
      "                                         reqs prmpt  req/p   context   cache misses  cold  idle  skip  deny "
      "retry summ summ tok\n";
  const std::string zeros =
      "TOTAL                                       0     0    0.0     0.00M    0.0%      0     0     0     0     0     "
      "0    0    0.00M\n";
  // The explanation before the first blank line is skipped, as the full table test already
  // compares it. An empty report still prints its zero total, and the last heading names the limit
  // of 5, not the number of tabs found.
  EXPECT_EQ(text.substr(text.find("\n\n") + 2),
            head + zeros + "\nBy day (UTC)\n" + head + "\nLargest 5 tabs (transcripts) by context\n" + head);
}

TEST_F(TokenReport, DesktopObject) {
  const Json json = tokens::to_json(tokens::report_where(projects(), {usage_file()}, nullptr), 15);
  EXPECT_EQ(json["total"]["requests"], 4);
  EXPECT_EQ(json["total"]["per_prompt"], 1.5);
  // Percentages are rounded to one decimal before they are written, so the value compares equal to
  // 55.4 and stays a floating-point number.
  EXPECT_EQ(json["total"]["cache_pct"], 55.4);
  EXPECT_TRUE(json["total"]["cache_pct"].is_number_float());
  // A day without entries is written as a complete object of zeros, so a reader finds the same
  // keys as in the total.
  EXPECT_EQ(json["today"], tokens::tally_json({}));
  ASSERT_EQ(json["days"].size(), 2u);
  EXPECT_EQ(json["days"][1]["day"], "2026-03-03");
  ASSERT_EQ(json["tabs"].size(), 2u);
  EXPECT_EQ(json["tabs"][0]["tab"], "aaaaaaaa");
  // The session is cut to its first eight characters as in the text table, but the project keeps
  // its leading dash, which the table drops.
  EXPECT_EQ(json["tabs"][0]["project"], "-work-app");
  EXPECT_EQ(json["tabs"][1]["day"], "2026-03-02");

  // A tally filled by hand reaches the values that the folder above does not. One main-thread
  // request (5 - 4) over 4 prompts gives 0.25, and 3 skipped lookups at 1500 tokens each give
  // 4500.
  tokens::Tally t;
  t.skipped = 3;
  t.prompts = 4;
  t.requests = 5;
  t.subagent_requests = 4;
  const Json one = tokens::tally_json(t);
  EXPECT_EQ(one["saved_est_tokens"], 4500);
  EXPECT_EQ(one["per_prompt"], 0.3);  // 0.25 rounds away from zero
  // The number of keys is pinned, so a field added to or removed from the object has to be changed
  // here as well.
  EXPECT_EQ(one.size(), 17u);
}

}  // namespace
