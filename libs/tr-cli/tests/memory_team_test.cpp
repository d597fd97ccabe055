// The team parts of `tr memory`: a snapshot written on demand through the real executable
// against a fake team service, the status's team lines, and the team a learning goes to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/memory_team.hpp"
#include "fake_team_service.hpp"
#include "team/open.hpp"
#include "tr_core/home.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/sync.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::MatchesRegex;
using tr_memory::Episode;
using MemoryKind = tr_memory::Kind;
using tr_memory::Space;

// Checks the team side of memory at two levels: commands run as child processes against a fake
// HTTP service, and direct calls to the functions that format status lines and choose a team. The
// fixture's tests read the results back from the ledger and log in their own temporary folder.
// Team settings are cleared unless a test passes them, so each run depends on the map it is given.
// Within a test the order of commands matters, because ledger rows, log messages and the service's
// objects carry over from one run to the next.
class MemoryTeam : public ::testing::Test {
 protected:
  MemoryTeam() { fs::create_directories(tmp_ / "home"); }

  fs::path memory_home() const { return tmp_ / "memory"; }

  // Takes the arguments by value because it puts `memory` in front of them; callers give only the
  // subcommand and what follows it.
  tr_test::RunResult tr(std::vector<std::string> args, const std::map<std::string, std::string>& settings = {}) const {
    args.insert(args.begin(), "memory");
    return tr_test::run_tr(args, options(settings));
  }

  tr_test::RunOptions options(const std::map<std::string, std::string>& settings = {}) const {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = (tmp_ / "tr-home").string();
    opts.env["TR_MEMORY_HOME"] = memory_home().string();
    opts.env["TR_MEMORY_ENV"] = std::nullopt;
    opts.env["HOME"] = (tmp_ / "home").string();
    opts.env["TR_USER_ID"] = "dana";
    for (const char* v : {"TR_TEAM_ID", "TR_MEMORY_WORKER_URL", "TR_MEMORY_TOKEN", "TR_AGENT_MEMORY_GRAPH"})
      opts.env[v] = std::nullopt;
    // Applied last, so a test's values replace the defaults and the cleared entries above: passing
    // `TR_TEAM_ID` as `blue` sets a variable that was just emptied.
    for (const auto& [k, v] : settings) opts.env[k] = v;
    opts.cwd = tmp_ / "home";
    return opts;
  }

  // Opens a new handle on each call, so a check after a command reads what that process committed.
  tr_memory::ledger::Ledger ledger() const { return tr_memory::ledger::Ledger::open(memory_home() / "ledger.db"); }

  tr_test::TempDir tmp_;
};

TEST_F(MemoryTeam, SnapshotWithoutTheServiceFails) {
  const auto r = tr({"snapshot"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: TR_MEMORY_WORKER_URL is not set\n");
  // Nothing has to listen at this address, as the missing token is reported before any request.
  // The team id is unset in both runs too, so the messages also fix the order: first the URL, then
  // the token.
  const auto no_token = tr({"snapshot"}, {{"TR_MEMORY_WORKER_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(no_token.err, "Error: TR_MEMORY_TOKEN is not set\n");
}

TEST_F(MemoryTeam, SnapshotWritesEveryTeamLearningButThoseWithASecret) {
  tr_test::FakeTeamService service({{"tok-dana", {"blue", "dana"}}});
  // Shaped so that the credential check takes it for a token; an ordinary word here would leave
  // the learning in the snapshot and the refusal count unset.
  const std::string token = "ghp_" + std::string(30, 'a');
  {
    // The block closes this handle before the command opens the same ledger in its own process.
    auto l = ledger();
    tr_memory::learnlog::insert(
        l, Episode::make("dana", Space::team, MemoryKind::worked, "shop", "the shop builds with pnpm"), false);
    // Another member's learning belongs in dana's snapshot as well: the space decides, not the
    // author.
    tr_memory::learnlog::insert(
        l, Episode::make("bob", Space::team, MemoryKind::note, "shop", "staging resets at night"), true);
    tr_memory::learnlog::insert(
        l, Episode::make("dana", Space::team, MemoryKind::note, "shop", "use " + token + " for the registry"), false);
    tr_memory::learnlog::insert(l, Episode::make("dana", Space::private_, MemoryKind::note, "shop", "my private note"),
                                false);
  }
  const std::map<std::string, std::string> team = {
      {"TR_TEAM_ID", "blue"}, {"TR_MEMORY_WORKER_URL", service.url()}, {"TR_MEMORY_TOKEN", "tok-dana"}};
  const auto r = tr({"snapshot"}, team);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("Wrote team/blue/snapshots/dana/[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9a-f-]{36}\\.jsonl\n"));
  // The output is `Wrote ` (6 characters), the key and a newline, so the key starts at 6 and is 7
  // shorter than the output.
  const std::string key = r.out.substr(6, r.out.size() - 7);
  const std::string bytes = service.objects().at(key).bytes;
  std::vector<std::string> texts;
  // The object's first line is not an episode, so decoding starts after the first newline.
  for (const auto& e : tr_memory::sync::decode(bytes.substr(bytes.find('\n') + 1)).episodes) texts.push_back(e.text);
  // Sorted because the order of episodes within a snapshot is not part of what is checked.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"staging resets at night", "the shop builds with pnpm"}));
  // Looks through everything the service was sent, not just the stored object, so a leak in
  // another request would show too.
  EXPECT_EQ(service.received().find(token), std::string::npos);
  EXPECT_EQ(service.received().find("my private note"), std::string::npos);
  // Only the learning with the token counts as refused; the private one is left out without being
  // counted.
  EXPECT_EQ(ledger().get_meta("shares_refused"), "1");
  EXPECT_TRUE(ledger().is_seen(key));

  // A service that refuses the token fails the command with its answer.
  auto refused = team;
  // Changes a copy in which only the token differs, so the 401 can come from nothing else.
  refused["TR_MEMORY_TOKEN"] = "tok-nobody";
  const auto denied = tr({"snapshot"}, refused);
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "Error: worker /v1/put: HTTP 401 Unauthorized: bad token\n");
}

TEST_F(MemoryTeam, ATeamLearningWithoutATeamWaitsAndANamedTeamMustExist) {
  const auto r = tr({"record", "--space", "team", "keep the seed small"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("(kept for your team: shared once you create or join one)"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "tr-home" / "teams"));

  // The name is trimmed before it is looked up, which is why the error says `Red` without the
  // spaces.
  const auto named = tr({"record", "--space", "team", "--team", " Red ", "another"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "Error: you're not in a team called Red\n");
  // The count is still 1: the learning for the unknown team was turned down before anything was
  // stored, not kept waiting like the first.
  EXPECT_EQ(ledger().count(Space::team), 1);
}

TEST_F(MemoryTeam, TheWorkerPushesTheLibraryAndAtTheStartOfASessionSyncsIt) {
  tr_test::FakeTeamService service({{"tok-dana", {"blue", "dana"}}});
  const std::map<std::string, std::string> team = {
      {"TR_TEAM_ID", "blue"}, {"TR_MEMORY_WORKER_URL", service.url()}, {"TR_MEMORY_TOKEN", "tok-dana"}};
  fs::create_directories(tmp_ / "home" / "docs");
  tr_test::write_file(tmp_ / "home" / "docs" / "a.md", "alpha\n");
  // Added while the service was not configured: pending until the worker pushes it.
  tr_test::RunOptions opts = options({{"TR_MODELS_DIR", (tmp_ / "no-models").string()}});
  // Run without the team settings, and with a models folder that is never created, so adding the
  // docs needs neither the service nor a model.
  ASSERT_EQ(tr_test::run_tr({"library", "add", (tmp_ / "home" / "docs").string()}, opts).status, 0);

  auto r = tr({"worker", "--phase", "end"}, team);
  ASSERT_EQ(r.status, 0) << r.err;
  // The end phase has already pushed `docs`, so this run has nothing left to push and its log line
  // shows an empty list followed by the sync's counts.
  r = tr({"worker", "--phase", "start"}, team);
  ASSERT_EQ(r.status, 0) << r.err;
  // The service down: the library's step says so in the log whatever the rest of the worker did.
  service.fail({.method = "POST", .path = "/v1/list", .status = 500, .times = 100});
  tr({"worker", "--phase", "start"}, team);
  std::vector<std::string> library;
  for (const auto& m : tr_test::memory_log_messages(memory_home()))
    if (m.starts_with("library: ")) library.push_back(m);
  // Asserted, not just expected, because the lines below index three entries. Each worker run
  // leaves one library message, in the order of the runs.
  ASSERT_EQ(library.size(), 3U);
  EXPECT_EQ(library[0], "library: pushed [\"docs\"], 0 queued");
  EXPECT_THAT(library[1], MatchesRegex("library: pushed \\[\\], 0 queued; synced [0-9]+ version\\(s\\), updated "
                                       "\\[\\], 0 index\\(es\\)"));
  // The fault is set for 100 calls, so the second try fails like the first and the step gives up
  // with its work queued.
  EXPECT_THAT(library[2], MatchesRegex("library: offline, queued \\(worker /v1/list failed twice: .*\\)"));
}

TEST(MemoryTeamLines, StatusLines) {
  tr_test::TempDir dir;
  auto settings = [&](tr_memory::config::Vars vars) {
    vars["TR_USER_ID"] = "dana";
    return tr_memory::config::Config::from_vars(dir / "m", dir / "m" / ".env", vars);
  };
  EXPECT_EQ(tr_cli::memory::user_line(settings({})), "User:      dana  Team: (none)\n");
  EXPECT_EQ(tr_cli::memory::user_line(settings({{"TR_TEAM_ID", "blue"}})), "User:      dana  Team: blue\n");
  const std::string off = "Sync:      off (set TR_TEAM_ID, TR_MEMORY_WORKER_URL, TR_MEMORY_TOKEN)\n";
  // Sync needs all three settings: this case lacks the token and the next lacks the team, and both
  // give the same line.
  EXPECT_EQ(tr_cli::memory::sync_line(settings({{"TR_TEAM_ID", "blue"}, {"TR_MEMORY_WORKER_URL", "https://w"}})), off);
  EXPECT_EQ(tr_cli::memory::sync_line(settings({{"TR_MEMORY_WORKER_URL", "https://w"}, {"TR_MEMORY_TOKEN", "t"}})),
            off);
  EXPECT_EQ(tr_cli::memory::sync_line(
                settings({{"TR_TEAM_ID", "blue"}, {"TR_MEMORY_WORKER_URL", "https://w//"}, {"TR_MEMORY_TOKEN", "t"}})),
            "Sync:      https://w\n");
}

TEST(TeamStore, TheTeamALearningGoesTo) {
  using tr_team::TeamView;
  using tr_team::log::Role;
  // The third team has no role, which marks one the user is not in; it must be neither chosen nor
  // listed.
  const std::vector<TeamView> teams = {{"t-1", "Blue", Role::admin, {}, std::nullopt},
                                       {"t-2", "Red", Role::member, {}, std::nullopt},
                                       {"t-3", "Gone", std::nullopt, {}, std::nullopt}};
  struct Case {
    std::vector<TeamView> teams;
    std::optional<std::string> named;
    std::string want;  // the team id, "-" for none, or the error
  };
  // A blank name counts as no name. Without a name, Blue and Gone leave one candidate and give
  // `t-1`, while all three leave two and give an error. Names match whatever their case and outer
  // spaces, so ` rED ` finds `t-2`, but ids must match exactly, so `T-1` fails.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "-"},
      {{}, "  ", "-"},
      {{teams[2]}, std::nullopt, "-"},
      {{teams[0], teams[2]}, std::nullopt, "t-1"},
      {teams, std::nullopt, "you're in several teams (Blue, Red); say which one with `team`"},
      {teams, " rED ", "t-2"},
      {teams, "t-1", "t-1"},
      {teams, "T-1", "you're not in a team called T-1"},
      {teams, "Gone", "you're not in a team called Gone"},
      {{}, "Blue", "you're not in a team called Blue"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // Folds the three outcomes into one string, so that an id, no team and an error can share
      // the table's `want` column.
      got = tr_team::choose_team(c.teams, c.named).value_or("-");
    } catch (const tr_core::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.named.value_or("(none)");
  }
}

TEST(TeamStore, ALearningGoesToTheTeamOfTheTeamFilesAndADamagedFileIsNamed) {
  tr_test::TempDir dir;
  const auto home = tr_core::Home::at(dir / "tr");
  const auto teams = tr_cli::teams::open_teams(home);
  EXPECT_TRUE(fs::is_directory(dir / "tr" / "teams"));
  EXPECT_TRUE(teams->list().empty());
  EXPECT_EQ(teams->team_for_learning(std::nullopt), std::nullopt);
  // The store checks the form of an id before it looks for a team, so this differs from the error
  // for an unknown team.
  EXPECT_EQ(tr_test::error_of([&] { teams->view("t-1"); }), "not a team id");
  const auto made = teams->create("Blue", "Dana");
  // With a single team no name is needed; the next line finds the same team by its name in lower
  // case.
  EXPECT_EQ(teams->team_for_learning(std::nullopt), made.id);
  EXPECT_EQ(teams->team_for_learning(std::string("blue")), made.id);
  const auto file = dir / "tr" / "teams" / (made.id + ".json");
  // `{}` is valid JSON, so it parses and fails only at the missing field.
  tr_test::write_file(file, "{}");
  // The damage must surface as an error that names the file. Skipping the file would give the same
  // empty answer as having no team, and the learning would seem to be waiting for one.
  EXPECT_THAT(tr_test::error_of([&] { teams->team_for_learning(std::nullopt); }),
              HasSubstr(file.string() + " is damaged: missing field `log`"));
}

}  // namespace
