// Team memory sync against a fake team service: batches that reach the service once,
// teammates' learnings pulled once, first contact from a snapshot, snapshots, and the
// learnings that hold a secret, which never leave the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_team_service.hpp"
#include "sample_text.hpp"
#include "sync/pull.hpp"
#include "sync/push.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/time.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/sync.hpp"
#include "tr_memory/sync/snapshot.hpp"
#include "tr_memory/sync/worker.hpp"
#include "tr_memory/worker.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = tr_memory::sync;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using tr_test::FakeTeamService;
using tr_test::github_token;

// One device of a team member: its memory home, settings and ledger.
struct Device {
  // The order of these three members matters: settings are built from dir and the ledger is opened
  // at a path from settings, and members are initialised in the order they are declared.
  tr_test::TempDir dir;
  tr_memory::config::Config settings;
  tr_memory::ledger::Ledger ledger;

  // A null service leaves URL and token unset unless extra brings them.
  Device(const FakeTeamService* service, const std::string& user, bool with_team = true,
         tr_memory::config::Vars extra = {})
      : settings(make(dir, service, user, with_team, std::move(extra))),
        ledger(tr_memory::ledger::Ledger::open(settings.ledger_path())) {}

  // Static because it runs while settings is still being built. A test also calls it again to give
  // an existing home new settings.
  static tr_memory::config::Config make(const tr_test::TempDir& dir, const FakeTeamService* service,
                                        const std::string& user, bool with_team, tr_memory::config::Vars vars) {
    // User, team and service values are written over those passed in, so a URL or token in vars
    // takes effect just when service is null.
    vars["TR_USER_ID"] = user;
    if (with_team) vars["TR_TEAM_ID"] = "blue";
    if (service) {
      vars["TR_MEMORY_WORKER_URL"] = service->url();
      // This has to match the tokens listed in team_blue().
      vars["TR_MEMORY_TOKEN"] = "tok-" + user;
    }
    return tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / ".env", vars);
  }

  // The false marks the learning as this device's own; a teammate's learning goes in with true.
  // The episode is returned so that a test can look it up by uuid.
  Episode learn(std::string_view text, Space space = Space::team) {
    Episode e = Episode::make(settings.user_id, space, Kind::worked, "shop", text);
    tr_memory::learnlog::insert(ledger, e, false);
    return e;
  }
  sync::Report run(bool ending = false) { return sync::run(settings, ledger, ending); }
  std::vector<std::string> texts(std::string_view origin) const {
    std::vector<std::string> out;
    for (const auto& e : ledger.select_episodes("space = 'team' ORDER BY created_at, uuid")) {
      // The origin is not taken from the selected episode but read from its row by uuid, so one
      // query runs for each learning.
      SQLite::Statement st(ledger.db(), "SELECT origin FROM episodes WHERE uuid = ?1");
      st.bind(1, e.uuid);
      st.executeStep();
      if (st.getColumn(0).getString() == origin) out.push_back(e.text);
    }
    // Sorted by text, so the expected lists in the tests do not depend on creation times.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> outbox() const {
    std::vector<fs::path> out;
    // With the error code a missing outbox directory gives an empty list instead of an exception,
    // which is the normal state before the first batch.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(settings.home / "outbox", ec)) out.push_back(f.path());
    return out;
  }
};

std::map<std::string, FakeTeamService::Member> team_blue() {
  return {{"tok-alice", {"blue", "alice"}},
          {"tok-bob", {"blue", "bob"}},
          {"tok-carol", {"blue", "carol"}},
          {"tok-dana", {"blue", "dana"}}};
}

// How many times each learning text stands in the objects of one kind.
std::map<std::string, int> lines_in(const FakeTeamService& service, std::string_view kind) {
  std::map<std::string, int> out;
  for (const auto& [key, object] : service.objects()) {
    // The slashes around the kind make it match a whole segment of the key.
    if (key.find(fmt::format("/{}/", kind)) == std::string::npos) continue;
    // Counting instead of collecting makes a learning uploaded in two batches show up as 2.
    for (const auto& e : sync::decode(object.bytes).episodes) ++out[e.text];
  }
  return out;
}

TEST(TeamSync, QueuedLearningsReachTheServiceOnceAcrossAFailure) {
  FakeTeamService service(team_blue());
  Device alice(&service, "alice");
  alice.learn("vite needs the base path set for the shop");
  alice.learn("run the migrations before the seed");
  alice.learn("a private note", Space::private_);

  // Two failures use up both tries of the one upload in this run.
  service.fail({"PUT", "/store/object", 503, 2});
  auto report = alice.run();
  ASSERT_EQ(report.offline.size(), 1u);
  EXPECT_THAT(report.offline[0], StartsWith("push: batch "));
  EXPECT_THAT(report.offline[0], HasSubstr("upload failed twice: upload: HTTP 503 Service Unavailable: try later"));
  // The failed batch stays queued in the ledger and as a file in the outbox, so the next run can
  // send it without building a new one.
  EXPECT_EQ(report.queued, 1u);
  EXPECT_THAT(report.pushed, IsEmpty());
  EXPECT_EQ(alice.outbox().size(), 1u);
  EXPECT_TRUE(service.objects().empty());

  alice.learn("the shop's tests need a running redis");
  report = alice.run();
  EXPECT_THAT(report.offline, IsEmpty());
  // The waiting batch is sent as it was, and the new learning gets a batch of its own, hence two
  // keys for three shared learnings.
  ASSERT_EQ(report.pushed.size(), 2u);
  for (const auto& key : report.pushed) EXPECT_THAT(key, StartsWith("team/blue/episodes/alice/"));
  EXPECT_EQ(report.queued, 0u);
  EXPECT_THAT(alice.outbox(), IsEmpty());
  EXPECT_EQ(lines_in(service, "episodes"),
            (std::map<std::string, int>{{"run the migrations before the seed", 1},
                                        {"the shop's tests need a running redis", 1},
                                        {"vite needs the base path set for the shop", 1}}));
  // This searches everything the service was sent, so the private note cannot have slipped into a
  // request other than an upload either.
  EXPECT_EQ(service.received().find("a private note"), std::string::npos);

  // Nothing waits any more: a later run uploads nothing and does not fetch its own batches.
  const auto puts = service.seen("PUT", "/store/object").size();
  report = alice.run();
  EXPECT_THAT(report.pushed, IsEmpty());
  // Both batches of alice are in the listing, but a device does not download what it pushed
  // itself.
  EXPECT_EQ(report.listed, 2u);
  EXPECT_EQ(report.downloaded, 0u);
  EXPECT_EQ(service.seen("PUT", "/store/object").size(), puts);
  EXPECT_TRUE(service.seen("GET", "/store/object").empty());
}

TEST(TeamSync, AnUploadWhoseAnswerWasLostIsNotSentTwice) {
  FakeTeamService service(team_blue());
  Device alice(&service, "alice");
  alice.learn("keep the lock file in git");
  // The batch is made here without being sent, so that its name is known before the run.
  ASSERT_TRUE(sync::push::batch_new(alice.settings, alice.ledger));
  // The store took the first upload; the retry finds it there (412) and counts it as done.
  const auto name = alice.outbox().at(0).filename().string();
  // The object is planted under the very key the run will upload to, with the same learnings.
  service.put("team/blue/episodes/alice/" + name, sync::encode(alice.ledger.local_team()));
  const auto report = alice.run();
  EXPECT_THAT(report.offline, IsEmpty());
  // The key is reported as pushed although the store turned the upload down, which takes the batch
  // off the queue.
  EXPECT_THAT(report.pushed, ElementsAre("team/blue/episodes/alice/" + name));
  EXPECT_EQ(lines_in(service, "episodes"), (std::map<std::string, int>{{"keep the lock file in git", 1}}));
}

TEST(TeamSync, TeammatesLearningsArePulledOnce) {
  FakeTeamService service(team_blue());
  Device alice(&service, "alice");
  Device bob(&service, "bob");
  alice.learn("pin node to 20 for the shop");
  alice.run();
  bob.learn("bob's own learning");
  bob.run();  // pushes bob's batch, pulls alice's

  // Bob's own learning is not in this list because it has a different origin.
  EXPECT_EQ(bob.texts("pulled"), std::vector<std::string>{"pin node to 20 for the shop"});
  auto report = alice.run();
  // Own batches count as listed, so alice sees hers and bob's and downloads one.
  EXPECT_EQ(report.listed, 2u);
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(report.new_episodes, 1u);
  EXPECT_EQ(alice.texts("pulled"), std::vector<std::string>{"bob's own learning"});

  // Taken in once: the next runs fetch nothing, and pulled learnings are never batched again.
  service.clear_seen();
  report = alice.run();
  EXPECT_EQ(report.downloaded, 0u);
  EXPECT_EQ(report.new_episodes, 0u);
  EXPECT_TRUE(service.seen("GET", "/store/object").empty());
  // If pulled learnings were batched again, each device would send its teammates' texts back under
  // its own name; no request for an upload shows that this does not happen.
  EXPECT_TRUE(service.seen("POST", "/v1/put").empty());
  EXPECT_EQ(lines_in(service, "episodes").at("bob's own learning"), 1);
}

TEST(TeamSync, BatchLinesThatDoNotBelongAreSkippedAndCounted) {
  FakeTeamService service(team_blue());
  Device alice(&service, "alice");
  Episode bobs = Episode::make("bob", Space::team, Kind::note, "shop", "from bob");
  // The key says the object is bob's, so a line with another user's name in it is not accepted.
  Episode forged = Episode::make("mallory", Space::team, Kind::note, "shop", "forged under bob's name");
  Episode secret = Episode::make("bob", Space::private_, Kind::note, "shop", "bob's private note");
  // The lines also test the reader: one ends in CRLF, one is not JSON, one is empty and one holds
  // just spaces.
  service.put("team/blue/episodes/bob/2026-01-01-b.jsonl",
              bobs.to_json() + "\r\n" + forged.to_json() + "\nnot json\n\n  \n" + secret.to_json() + "\n");
  const auto report = alice.run();
  EXPECT_EQ(report.new_episodes, 1u);
  // The three are the forged line, the one that is not JSON and the private one. The empty line
  // and the line of spaces are not counted at all.
  EXPECT_EQ(report.known, 3u);
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(alice.texts("pulled"), std::vector<std::string>{"from bob"});
  EXPECT_FALSE(alice.ledger.get(secret.uuid));
}

TEST(TeamSync, AFailedDownloadKeepsWhatCameBeforeIt) {
  FakeTeamService service(team_blue());
  Device alice(&service, "alice");
  for (int i = 1; i <= 5; ++i) {
    Episode e = Episode::make("bob", Space::team, Kind::note, "shop", fmt::format("learning {}", i));
    // The day in the name makes the keys sort from 1 to 5, so it is certain which objects come
    // before the failure.
    service.put(fmt::format("team/blue/episodes/bob/2026-01-0{}-x.jsonl", i), sync::encode(std::vector{e}));
  }
  // The last number lets two downloads pass; the third object then fails on both tries.
  service.fail({"GET", "/store/object", 500, 2, 2});
  auto report = alice.run();
  ASSERT_EQ(report.offline.size(), 1u);
  EXPECT_THAT(report.offline[0], StartsWith("pull: download failed twice: download: HTTP 500"));
  // What was downloaded before the error is kept in the ledger, not rolled back with the failed
  // pull.
  EXPECT_EQ(alice.texts("pulled"), (std::vector<std::string>{"learning 1", "learning 2"}));
  EXPECT_EQ(report.downloaded, 2u);

  service.clear_seen();
  report = alice.run();
  EXPECT_THAT(report.offline, IsEmpty());
  EXPECT_EQ(report.downloaded, 3u);
  // Three requests, not five: the first two objects were marked as taken in although that run
  // ended in an error.
  EXPECT_EQ(service.seen("GET", "/store/object").size(), 3u);
  EXPECT_EQ(alice.texts("pulled").size(), 5u);
}

TEST(TeamSync, FirstContactStartsFromTheNewestSnapshot) {
  FakeTeamService service(team_blue());
  Device bob(&service, "bob");
  bob.learn("first");
  bob.run(true);  // pushes and writes the first snapshot
  bob.learn("second");
  const auto second = bob.run(true);  // a snapshot is not due yet
  EXPECT_EQ(second.snapshot, std::nullopt);
  // Two snapshots with the same time: the one listed later counts.
  const auto mine = bob.ledger.get_meta("own_snapshot_at");
  ASSERT_TRUE(mine);
  Episode older = Episode::make("bob", Space::team, Kind::note, "shop", "only in the older snapshot");
  // The stale snapshot is a full, readable one with one extra learning. Had carol started from it,
  // that extra text would turn up in her ledger.
  std::string stale = sync::snapshot::build(bob.settings, bob.ledger);
  stale += older.to_json() + "\n";
  std::string time;
  // At this point the service holds a single snapshot, so the loop finds its time.
  for (const auto& [key, o] : service.objects())
    if (key.find("/snapshots/") != std::string::npos) time = o.last_modified;
  // The name starts with 0000 and sorts before the one starting with a year, so with equal times
  // it is listed first and loses.
  service.put("team/blue/snapshots/bob/0000-old.jsonl", stale, time);

  Device carol(&service, "carol");
  const auto report = carol.run();
  ASSERT_TRUE(report.bootstrap);
  EXPECT_THAT(*report.bootstrap, StartsWith("team/blue/snapshots/bob/2026-"));
  // The snapshot held "first" and covered its batch; "second" came in its own batch.
  EXPECT_EQ(carol.texts("pulled"), (std::vector<std::string>{"first", "second"}));
  // One download is the snapshot, the other the batch with "second". The batch with "first" is
  // covered by the snapshot and not fetched.
  EXPECT_EQ(report.downloaded, 2u);
  EXPECT_EQ(service.seen("GET", "/store/object").size(), 2u);
  // The ledger keeps the time from the listing, which later decides whether a snapshot is due.
  EXPECT_EQ(carol.ledger.get_meta("newest_snapshot_at"), time);
}

TEST(TeamSync, ADeviceThatPushedBeforeDoesNotBootstrap) {
  FakeTeamService service(team_blue());
  Device bob(&service, "bob");
  bob.learn("bob's");
  // Bob's snapshot is on the service, so a device on first contact would have one to start from.
  bob.run(true);
  Device alice(&service, "alice");
  alice.learn("alice's");
  alice.run(true);  // pushes, and its snapshot is due: none of its own yet
  const auto report = alice.run();
  EXPECT_EQ(report.bootstrap, std::nullopt);
  // Bob's learning is there all the same; skipping the bootstrap loses nothing.
  EXPECT_EQ(alice.texts("pulled"), std::vector<std::string>{"bob's"});
}

TEST(TeamSync, SnapshotRoundTrip) {
  FakeTeamService service(team_blue());
  Device bob(&service, "bob");
  bob.learn("one");
  bob.learn("two");
  bob.run();
  const auto worker = sync::worker::Worker::make(bob.settings);
  // This call writes at once and does not ask whether a snapshot is due.
  const std::string key = sync::snapshot::write(bob.settings, bob.ledger, worker);
  EXPECT_THAT(key, StartsWith("team/blue/snapshots/bob/"));
  // A device marks its own snapshot as seen, as it holds the contents already.
  EXPECT_TRUE(bob.ledger.is_seen(key));
  EXPECT_TRUE(tr_core::time::parse_memory(*bob.ledger.get_meta("own_snapshot_at")));
  EXPECT_THAT(*bob.ledger.get_meta("own_snapshot_at"), testing::EndsWith("+00:00"));

  const std::string bytes = service.objects().at(key).bytes;
  // The first line is a JSON header and the rest has the line format of a batch, so the text has
  // to be cut at the first newline before decode gets it.
  const auto head = sync::snapshot::read_header(bytes.substr(0, bytes.find('\n')));
  EXPECT_EQ(head.snapshot.version, 1);
  EXPECT_EQ(head.snapshot.team, "blue");
  EXPECT_EQ(head.snapshot.author, "bob");
  // Covers names the episode objects whose learnings the ledger already holds; a reader of the
  // snapshot can skip them.
  EXPECT_EQ(head.snapshot.covers, bob.ledger.seen_episode_objects());
  EXPECT_EQ(head.snapshot.covers.size(), 1u);
  EXPECT_THAT(bytes, StartsWith(R"({"snapshot":{"version":1,"team":"blue","author":"bob","created_at":")"));
  const auto decoded = sync::decode(bytes.substr(bytes.find('\n') + 1));
  EXPECT_EQ(decoded.skipped, 0u);
  EXPECT_EQ(decoded.episodes, bob.ledger.select_episodes("space = 'team' ORDER BY created_at, uuid"));

  // A new device takes exactly those learnings in, and the covered batch is not fetched.
  Device dana(&service, "dana");
  sync::Report report;
  // Ledger and client are passed separately, so bob's client can serve dana's ledger here.
  sync::snapshot::bootstrap(dana.ledger, worker, key, report);
  EXPECT_EQ(report.new_episodes, 2u);
  EXPECT_EQ(report.bootstrap, key);
  EXPECT_EQ(dana.ledger.select_episodes("1 ORDER BY created_at"), decoded.episodes);
  // Marking the covered batches as seen is what keeps a later pull from fetching the same
  // learnings again.
  EXPECT_TRUE(dana.ledger.is_seen(head.snapshot.covers[0]));
}

TEST(TeamSync, SnapshotsThatDoNotRead) {
  FakeTeamService service(team_blue());
  Device dana(&service, "dana");
  const auto worker = sync::worker::Worker::make(dana.settings);
  // A header with nothing after it, not even a newline, is a valid snapshot of zero learnings.
  service.put(
      "team/blue/snapshots/x/all-header.jsonl",
      R"({"snapshot":{"version":1,"team":"blue","author":"x","created_at":"2026-01-01T00:00:00Z","covers":[]}})");
  // The first line is JSON but has no snapshot field, and that is an error for the whole object,
  // unlike a bad line in a batch, which is skipped.
  service.put("team/blue/snapshots/x/bad.jsonl", "{\"episodes\":[]}\n");
  sync::Report report;
  sync::snapshot::bootstrap(dana.ledger, worker, "team/blue/snapshots/x/all-header.jsonl", report);
  EXPECT_EQ(report.new_episodes + report.known, 0u);
  EXPECT_EQ(tr_test::error_of(
                [&] { sync::snapshot::bootstrap(dana.ledger, worker, "team/blue/snapshots/x/bad.jsonl", report); }),
            "bad snapshot header: missing field `snapshot`");
}

TEST(TeamSync, ASnapshotIsDueAfterTheConfiguredDays) {
  const auto days_ago = [](int days) {
    return tr_core::time::format_whole_seconds(tr_core::time::now() - std::chrono::hours(24 * days));
  };
  // Newest is the time of the latest snapshot seen in a listing, own the time of the last one this
  // device wrote; either may be absent.
  struct Case {
    const char* name;
    std::optional<std::string> newest;
    std::optional<std::string> own;
    bool due;
  };
  // The later of the two times counts: own 3 days ago and listed 9 gives 3, so nothing is due. At
  // 8 days it is due. A time that cannot be parsed is treated as no time.
  const std::vector<Case> cases = {
      {"never", std::nullopt, std::nullopt, true},
      {"listed 8 days ago", days_ago(8), std::nullopt, true},
      {"listed 3 days ago", days_ago(3), std::nullopt, false},
      {"own 3 days ago, listed 9", days_ago(9), days_ago(3), false},
      {"not a time", "last tuesday", std::nullopt, true},
  };
  FakeTeamService service(team_blue());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device alice(&service, "alice");
    // Without a team learning no snapshot is written, whatever the dates say.
    alice.learn("something for the team");
    if (c.newest) alice.ledger.set_meta("newest_snapshot_at", *c.newest);
    if (c.own) alice.ledger.set_meta("own_snapshot_at", *c.own);
    sync::Report report;
    // Called directly, not through a run: a run lists the service, where snapshots of earlier
    // cases lie, and could replace the times set above.
    sync::snapshot::maybe_write(alice.settings, alice.ledger, sync::worker::Worker::make(alice.settings), report);
    EXPECT_EQ(report.snapshot.has_value(), c.due);
  }
  // Every session end with 0 days, and never while the ledger holds no team learning.
  Device zero(&service, "alice", true, {{"TR_MEMORY_SNAPSHOT_DAYS", "0"}});
  EXPECT_EQ(zero.run(true).snapshot, std::nullopt);
  zero.learn("x");
  EXPECT_TRUE(zero.run(true).snapshot);
  // Right after the snapshot before it, zero days still makes another one due.
  EXPECT_TRUE(zero.run(true).snapshot);
}

TEST(TeamSync, LearningsHoldingASecretNeverLeaveTheDevice) {
  FakeTeamService service(team_blue());
  Device alice(&service, "alice");
  const std::string token = github_token();
  alice.learn("deploys use the staging cluster");
  // The secret sits in the middle of ordinary text, and the whole learning is held back, not cut
  // down to the rest.
  const Episode leaky = alice.learn("export GH_TOKEN=" + token + " before the release script");
  // A teammate's learning that holds one stays out of this device's snapshot too.
  Episode pulled = Episode::make("bob", Space::team, Kind::note, "shop", "bob pasted " + token);
  // The true marks it as pulled, so it is no candidate for a batch but would be one for a
  // snapshot.
  tr_memory::learnlog::insert(alice.ledger, pulled, true);

  const auto report = alice.run(true);
  EXPECT_THAT(report.offline, IsEmpty());
  EXPECT_EQ(report.pushed.size(), 1u);
  ASSERT_TRUE(report.snapshot);
  EXPECT_EQ(service.received().find(token), std::string::npos);
  for (const auto& [key, object] : service.objects()) EXPECT_EQ(object.bytes.find(token), std::string::npos) << key;
  EXPECT_EQ(lines_in(service, "episodes"), (std::map<std::string, int>{{"deploys use the staging cluster", 1}}));
  const std::string snapshot = service.objects().at(*report.snapshot).bytes;
  // Of the three team learnings in the ledger one is left; alice's own and bob's pasted one are
  // both dropped.
  EXPECT_EQ(sync::decode(snapshot.substr(snapshot.find('\n') + 1)).episodes.size(), 1u);

  const auto log = tr_test::memory_log_messages(alice.settings.home);
  // The message names the learning by uuid and says what kind of secret it is, so that the log
  // does not become a second place where the secret lies.
  const std::string line = fmt::format("not shared: team learning {} looks like it holds a GitHub token", leaky.uuid);
  EXPECT_EQ(std::count(log.begin(), log.end(), line), 2);  // the batch and the snapshot
  // Each refusal counts, not each learning: alice's is refused for the batch and again for the
  // snapshot, bob's for the snapshot, which makes 3.
  EXPECT_EQ(alice.ledger.get_meta("shares_refused"), "3");
  for (const auto& l : log) EXPECT_EQ(l.find(token), std::string::npos);

  // Held back on every run, never batched.
  alice.run();
  // This run is not an ending one and writes no snapshot, so just the batch step refuses alice's
  // learning again: 3 + 1 = 4.
  EXPECT_EQ(alice.ledger.get_meta("shares_refused"), "4");
  SQLite::Statement st(alice.ledger.db(), "SELECT batch IS NULL FROM episodes WHERE uuid = ?1");
  st.bind(1, leaky.uuid);
  ASSERT_TRUE(st.executeStep());
  // The batch column stays null, so the learning is looked at anew on each run and counted each
  // time.
  EXPECT_EQ(st.getColumn(0).getInt(), 1);
}

TEST(TeamSync, ABatchMadeWithoutATeamWaitsForTheSettings) {
  FakeTeamService service(team_blue());
  // No team and no service, yet the learning is still put into a batch.
  Device offline(nullptr, "alice", false);
  offline.learn("cache the wheel builds");
  const auto report = offline.run();
  EXPECT_EQ(report.summary(),
            "listed 0 objects, downloaded 0, 0 new episodes (0 already known); 1 batch(es) queued for the next "
            "attempt; offline: team sync not configured (TR_TEAM_ID, TR_MEMORY_WORKER_URL, TR_MEMORY_TOKEN)");
  const auto pending = offline.ledger.pending_batches();
  ASSERT_EQ(pending.size(), 1u);
  // Without a team there is no prefix for the key, so "unsynced/" stands in its place. The name
  // behind it is final and is kept when the batch is sent.
  EXPECT_THAT(pending[0].key, StartsWith("unsynced/"));
  const std::string name = pending[0].key.substr(std::string("unsynced/").size());

  // The same home once the team settings are there.
  offline.settings = Device::make(offline.dir, &service, "alice", true, {});
  const auto later = offline.run();
  // The prefix is worked out again from the current settings, while the name stays the one chosen
  // offline.
  EXPECT_THAT(later.pushed, ElementsAre("team/blue/episodes/alice/" + name));
  // The kind in the request has to be a proper one and not the "unsynced" from the stored key.
  EXPECT_EQ(tr_core::json::parse(service.seen("POST", "/v1/put").at(0).body)["kind"], "episodes");
  EXPECT_EQ(later.queued, 0u);
}

TEST(TeamSync, ALostOutboxFileIsRebuiltFromTheLedger) {
  FakeTeamService service(team_blue());
  Device alice(&service, "alice");
  alice.learn("one");
  alice.learn("two");
  const auto key = sync::push::batch_new(alice.settings, alice.ledger);
  ASSERT_TRUE(key);
  const fs::path file = alice.outbox().at(0);
  // The bytes are read before the file is deleted, as the yardstick for the rebuilt batch.
  const std::string written = tr_test::read_file(file);
  fs::remove(file);
  const auto report = alice.run();
  EXPECT_THAT(report.pushed, ElementsAre(*key));
  // The rebuilt batch has to match byte for byte, so the same learnings in the same order and
  // form; a lost file then makes no difference to what teammates get.
  EXPECT_EQ(service.objects().at(*key).bytes, written);
}

TEST(TeamSync, ABatchThatCannotBeKeptIsMadeAgainLater) {
  FakeTeamService service(team_blue());
  Device alice(&service, "alice");
  alice.learn("one");
  // The outbox cannot be made: nothing is recorded, nothing is sent.
  tr_test::write_file(alice.settings.home / "outbox", "in the way");
  auto report = alice.run();
  ASSERT_EQ(report.offline.size(), 1u);
  EXPECT_THAT(report.offline[0], StartsWith("batch: cannot create "));
  // No batch is recorded unless its file could be written; the learning stays unbatched and is
  // picked up by a later run.
  EXPECT_TRUE(alice.ledger.pending_batches().empty());
  fs::remove(alice.settings.home / "outbox");

  // The ledger refuses the batch: its outbox file goes too.
  alice.ledger.db().exec(
      "CREATE TRIGGER no_batches BEFORE INSERT ON batches BEGIN SELECT RAISE(FAIL, 'disk is full'); END");
  report = alice.run();
  ASSERT_EQ(report.offline.size(), 1u);
  EXPECT_THAT(report.offline[0], HasSubstr("disk is full"));
  // A file without its row in the ledger would be left over for good, as the next run makes a new
  // batch for the same learning.
  EXPECT_THAT(alice.outbox(), IsEmpty());
  EXPECT_TRUE(service.seen("POST", "/v1/put").empty());

  alice.ledger.db().exec("DROP TRIGGER no_batches");
  report = alice.run();
  EXPECT_THAT(report.offline, IsEmpty());
  // Neither failed attempt marked the learning as batched, so one batch holds it now and the
  // service has it once.
  EXPECT_EQ(report.pushed.size(), 1u);
  EXPECT_EQ(lines_in(service, "episodes"), (std::map<std::string, int>{{"one", 1}}));
}

TEST(TeamSync, AWorkerThatCannotBeBuiltIsOffline) {
  // The service is null, so the URL and the empty token given here are the ones in force. An empty
  // token counts as not set.
  Device broken(nullptr, "alice", true, {{"TR_MEMORY_WORKER_URL", "http://127.0.0.1:9"}, {"TR_MEMORY_TOKEN", ""}});
  // The failure to build a client ends up in the report instead of being thrown out of the run.
  EXPECT_THAT(broken.run().offline, ElementsAre(std::string(sync::kNotConfigured)));
}

TEST(TeamSync, TheWorkerPullsAtTheStartAndSnapshotsAtTheEnd) {
  FakeTeamService service(team_blue());
  Device bob(&service, "bob");
  bob.learn("from bob");
  bob.run();
  Device alice(&service, "alice");
  alice.learn("from alice");
  const std::string start = tr_memory::hooks::run_worker(alice.settings, tr_memory::hooks::Phase::Start);
  // Listed is 1 although alice pushes in the same phase. Own batches are listed too, so the pull
  // comes before the push here.
  EXPECT_THAT(start, StartsWith("worker Start: sync: listed 1 objects, downloaded 1, 1 new episodes (0 already "
                                "known); pushed team/blue/episodes/alice/"));
  const std::string end = tr_memory::hooks::run_worker(alice.settings, tr_memory::hooks::Phase::End);
  // The service holds two batches by now, but the end phase lists none of them: it does not pull,
  // and just writes the snapshot.
  EXPECT_THAT(end, StartsWith("worker End: sync: listed 0 objects, downloaded 0, 0 new episodes (0 already known); "
                              "snapshot team/blue/snapshots/alice/"));
  EXPECT_EQ(alice.texts("pulled"), std::vector<std::string>{"from bob"});
}

TEST(TeamSyncObjects, KeysAndNames) {
  // The name is the day, the first ten characters of the current time, followed by the batch id,
  // so names sort by day.
  const std::string name = sync::object_name("0b5f0c3e-8f0b-4d6c-9d1a-2f4a8b1c3d5e");
  EXPECT_EQ(name, tr_core::time::format_whole_seconds(tr_core::time::now()).substr(0, 10) +
                      "-0b5f0c3e-8f0b-4d6c-9d1a-2f4a8b1c3d5e.jsonl");
  const std::string p = "team/blue/";
  struct Case {
    std::string key;
    std::optional<sync::KeyParts> want;
  };
  // Behind the prefix a key needs exactly three segments, the last ending in .jsonl. Empty kinds
  // and authors are passed on as they are, so a caller has to check them; a fourth segment,
  // another team or another ending gives no parts.
  const std::vector<Case> cases = {
      {"team/blue/episodes/bob/a.jsonl", sync::KeyParts{"episodes", "bob"}},
      {"team/blue/snapshots/bob/a.jsonl", sync::KeyParts{"snapshots", "bob"}},
      {"team/blue//bob/a.jsonl", sync::KeyParts{"", "bob"}},
      {"team/blue/episodes//a.jsonl", sync::KeyParts{"episodes", ""}},
      {"team/blue/episodes/bob/x/a.jsonl", std::nullopt},
      {"team/blue/episodes/bob/a.json", std::nullopt},
      {"team/blue/episodes/a.jsonl", std::nullopt},
      {"team/red/episodes/bob/a.jsonl", std::nullopt},
      {"unsynced/a.jsonl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sync::parse_key(p, c.key), c.want) << c.key;

  const Episode mine = Episode::make("a", Space::private_, Kind::note, std::nullopt, "x");
  // Encode is the last barrier before an upload: one private episode makes it throw, naming the
  // uuid but not the text.
  EXPECT_EQ(tr_test::error_of([&] { sync::encode(std::vector{mine}); }),
            "refusing to upload private episode " + mine.uuid);
  // No episodes give an empty text, without a newline.
  EXPECT_EQ(sync::encode(std::vector<Episode>{}), "");
}

}  // namespace
