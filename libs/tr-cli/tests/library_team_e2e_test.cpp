// `tr library` between homes on this machine: through a team memory service on loopback, and
// peer to peer between two devices of one team over loopback without relays.
#include <signal.h>
#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "background.hpp"
#include "fake_team_service.hpp"
#include "mcp_fixture.hpp"
#include "team/node.hpp"
#include "team/open.hpp"
#include "test_model.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/home.hpp"
#include "tr_library/team_library.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {
namespace library_team_e2e_test {

namespace fs = std::filesystem;
namespace json = tr_core::json;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;

// Runs the built `tr` binary in separate homes and checks that a folder added to the library of
// one can be synced, searched and read from another. Collections travel through a fake service
// held in the test process, or straight from a teammate whose `team listen` is running. Checks
// look at what the commands print, at the requests the service recorded and at the files left in
// each home. Order matters throughout: a device needs its service URL before its first command
// that uses the service, a folder is added before the other side syncs, and a listener must have
// announced itself before anyone calls it.
const std::string kGuide = "# Guide\nDeploy with the blue button.\nRoll back with the red one.\n";
// The service keeps a file's bytes as they are, so the tampering test finds this file's key by
// comparing contents.
const std::string kNotes = "Release notes\nThe harbour cranes moved.\n";
// Keys below this prefix are `collections/<id>/` for versions, `index/` for index files and
// `blobs/<sha256>` for file contents.
const std::string kPrefix = "team/blue/library/";

// One device: its own home, device key and library, loopback without relays; the team memory
// service when given a token; the generated sentence model when it embeds.
struct Device {
  explicit Device(std::string user, std::optional<std::string> token = std::nullopt, bool model = false)
      : user(std::move(user)), token(std::move(token)) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "no-models");
    tr_test::write_file(dir / "config.toml", "[sync]\nrelay = false\n");
    if (model) tr_test::write_test_model(dir / "models", 1, false);
    // A device without a model still gets a models directory, an empty one, so TR_MODELS_DIR is
    // set either way and points inside this device's own directory.
    models = model ? dir / "models" : dir / "no-models";
  }
  // Built afresh for each command, so a token or service URL changed on the Device takes effect
  // with the next one.
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e;
    e["TALLOWREACH_HOME"] = dir.path().string();
    e["HOME"] = (dir / "home").string();
    e["USER"] = "tester";
    e["TR_USER_ID"] = user;
    e["TR_MODELS_DIR"] = models.string();
    // These are entered without a value rather than left out of the map. The last three get values
    // again below when the device uses the service.
    for (const char* v :
         {"TR_MEMORY_HOME", "EG_MEMORY_HOME", "TR_MEMORY_ENV", "TR_LIBRARY_HOME", "EG_LIBRARY_HOME", "XDG_CONFIG_HOME",
          "GIT_CONFIG_GLOBAL", "TR_TEAM_ID", "TR_MEMORY_WORKER_URL", "TR_MEMORY_TOKEN"})
      e[v] = std::nullopt;
    for (const auto& v : mcp_test::kFeatureVars) e[v] = std::nullopt;
    // Both are needed: a device with a URL but no token runs as if there were no service, which
    // the peer-to-peer tests use for B.
    if (token && service_url) {
      e["TR_TEAM_ID"] = "blue";
      e["TR_MEMORY_WORKER_URL"] = *service_url;
      e["TR_MEMORY_TOKEN"] = *token;
    }
    return e;
  }
  // Blocks until the command ends. The working directory lies inside the device, so nothing is
  // resolved against the directory the tests were started from.
  tr_test::RunResult tr(std::vector<std::string> args) const {
    tr_test::RunOptions o;
    o.env = env();
    o.cwd = dir / "home";
    o.timeout_secs = 180;
    return tr_test::run_tr(args, o);
  }
  tr_test::RunResult library(std::vector<std::string> args) const {
    args.insert(args.begin(), "library");
    return tr(std::move(args));
  }
  // Replaces an earlier folder of the same name, so the result holds exactly the files given.
  // Parent directories are made per file, so an empty map leaves no folder at all.
  fs::path folder(const std::string& name, const std::map<std::string, std::string>& files) const {
    const fs::path src = dir / "home" / name;
    fs::remove_all(src);
    for (const auto& [p, text] : files) {
      fs::create_directories((src / p).parent_path());
      tr_test::write_file(src / p, text);
    }
    return src;
  }
  // Opens the device's team state inside the test process instead of through the binary, to read
  // the team id or to answer as this device.
  std::shared_ptr<tr_team::Teams> teams() const { return tr_cli::teams::open_teams(tr_core::Home::at(dir.path())); }
  // What made the chunks of this device's library.
  std::vector<std::string> embedders() const {
    // Read-only, so looking at the library cannot change what later commands find. DISTINCT with
    // ORDER BY lets callers compare the whole vector: one entry means that a single embedder made
    // all the chunks.
    tr_core::db::Database d((dir / "library" / "library.db").string(), SQLite::OPEN_READONLY);
    auto st = tr_core::db::prepare(d, "SELECT DISTINCT embedder FROM chunks ORDER BY 1");
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  }
  std::string user;
  std::optional<std::string> token;
  // Set after construction, because the address is known only once the fake service exists.
  std::optional<std::string> service_url;
  tr_test::TempDir dir;
  fs::path models;
};

// A `tr` command that keeps running while the test runs others, such as a listener or an open
// invite.
class RunningTr : public tr_test::Background {
 public:
  RunningTr(const Device& d, const std::vector<std::string>& args) : tr_test::Background(argv(args), env_of(d)) {}
  // Ends the command as Ctrl-C would and returns its exit status; the tests expect a listener to
  // finish with 0.
  int interrupt(std::chrono::milliseconds timeout = 30s) { return stop(SIGINT, timeout); }

 private:
  // Static, like env_of, because both run while the base class is being initialised, before this
  // object exists.
  static std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> out = {(tr_test::bin_dir() / "tr").string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  static std::map<std::string, std::optional<std::string>> env_of(const Device& d) {
    auto env = d.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = tr_test::kNoSessionBus;
    return env;
  }
};

std::string gzip(const std::string& text) {
  // `-n` leaves name and time out of the gzip header, and `-c` writes to standard output, where
  // the result is picked up. The status is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  tr_test::RunOptions o;
  o.stdin_data = text;
  const auto r = tr_test::run({"/usr/bin/gzip", "-n", "-c"}, o);
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// The words a teammate searches for, in a folder shared from a device without model files.
const std::string kRunbook = "# Runbook\nThe staging VPN opens with the blue token.\nAsk Ann before a release.\n";
// Neither file mentions "hosts.txt" in its text, so a search that finds this one by that name must
// have matched the path.
const std::string kHosts = "web-1 10.0.0.5\nweb-2 10.0.0.6\n";

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  // Two digits per byte keep leading zeros, so byte 5 becomes "05" and the digest is always 64
  // characters, as in the blob file names.
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

// On B: "staging VPN" finds the runbook's lines, and a path search finds the file.
void finds_the_runbook(const Device& b) {
  auto r = b.library({"search", "staging VPN"});
  // A failed ASSERT here leaves only this helper; the calling test goes on with its next line.
  ASSERT_EQ(r.status, 0) << r.err;
  // StartsWith requires the runbook to be the first hit, not just one among others. The range 1-3
  // covers the whole three-line file.
  EXPECT_THAT(r.out, testing::StartsWith("ops/runbook.md:1-3\n"));
  EXPECT_THAT(r.out, HasSubstr("The staging VPN opens with the blue token."));
  r = b.library({"search", "hosts.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, testing::StartsWith("ops/hosts.txt"));
}

// Devices that share through the service: A and B, and a stranger E who uses the same service.
struct ThroughTheService : testing::Test {
  // Each token stands for a team and a user. Eve's is valid for the same team, so the service
  // accepts her upload and it is B that has to refuse it.
  tr_test::FakeTeamService service{
      {{"tok-a", {"blue", "ann"}}, {"tok-b", {"blue", "bob"}}, {"tok-e", {"blue", "eve"}}}};
  // Only A and E have model files. Model-made chunks found on B must therefore have come from A.
  Device a{"ann", "tok-a", true}, b{"bob", "tok-b"}, e{"eve", "tok-e", true};
  void SetUp() override {
    for (Device* d : {&a, &b, &e}) d->service_url = service.url();
  }
  // Counts object downloads since the service started, by any device. It is never reset, so the
  // tests compare running totals.
  std::size_t downloads() const { return service.seen("GET", "/store/object").size(); }
};

TEST_F(ThroughTheService, ACollectionIsUploadedSyncedSearchedReadPulledAndRemoved) {
  // Two short files give two chunks and two index files, the numbers expected below.
  const fs::path docs = a.folder("docs", {{"guide.md", kGuide}, {"notes.md", kNotes}});
  auto r = a.library({"add", docs.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Added docs: 2 files, 0 KB, 2 newly indexed (2 chunks)\nUploaded docs\n  2 file(s) uploaded (1 KB), 0 already in "
      "the team library, 2 index(es)\n");

  r = b.library({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Synced: {} version(s) listed; updated [\"docs\"]; removed []; 2 index(es) downloaded\n",
                               service.objects().size()));
  // B searches A's chunks at once: nothing embedded here.
  r = b.library({"search", "harbour cranes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("docs/notes.md:1-2\n"));
  // B has no model files, so this embedder name shows that its chunks were taken from A's index.
  EXPECT_EQ(b.embedders(), std::vector<std::string>{"minilm-l6"});
  EXPECT_EQ(downloads(), 3U);  // the version and two index files

  // A read downloads, verifies and caches; the second asks nobody.
  r = b.library({"read", "docs", "guide.md", "--lines", "2:2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deploy with the blue button.\n");
  // The three downloads of the sync plus one for guide.md. The full read below leaves the total at
  // 4, because the blob is now cached even though only one line of it was printed.
  EXPECT_EQ(downloads(), 4U);
  EXPECT_EQ(b.library({"read", "docs", "guide.md"}).out, kGuide);
  EXPECT_EQ(downloads(), 4U);
  const fs::path out = b.dir / "out";
  r = b.library({"pull", "docs", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The target directory is new, so both files are written and none counts as unchanged.
  EXPECT_EQ(r.out, "Wrote 2 file(s) to " + out.string() + " (0 unchanged, 0 KB downloaded)\n");
  EXPECT_EQ(tr_test::read_file(out / "notes.md"), kNotes);

  r = a.library({"remove", "docs"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A removal is uploaded as well; that is how B's next sync learns that the collection is gone.
  EXPECT_EQ(r.out, "Removed docs from the library.\nUploaded docs\n");
  r = b.library({"sync"});
  EXPECT_THAT(r.out, HasSubstr("; updated []; removed [\"docs\"]; 0 index(es) downloaded\n"));
  EXPECT_EQ(b.library({"list"}).out, "0 chunk(s) searchable\n");
}

// A shares without model files; B finds by words with or without them.
TEST(ThroughTheServiceFromADeviceWithoutModels, ATeammateFindsAFolderByItsWordsAndPathWithoutDownloadingItsFiles) {
  for (const bool b_model : {false, true}) {
    SCOPED_TRACE(b_model ? "B has model files" : "B has none");
    // Service and devices are new in each pass, so the download count below starts from zero.
    tr_test::FakeTeamService service{{{"tok-a", {"blue", "ann"}}, {"tok-b", {"blue", "bob"}}}};
    Device a{"ann", "tok-a"}, b{"bob", "tok-b", b_model};
    a.service_url = service.url();
    b.service_url = service.url();
    const fs::path ops = a.folder("ops", {{"runbook.md", kRunbook}, {"hosts.txt", kHosts}});
    auto r = a.library({"add", ops.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(", 2 index(es)\n"));
    r = b.library({"sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("; updated [\"ops\"]; removed []; 2 index(es) downloaded\n"));
    finds_the_runbook(b);
    // Holds in both passes: a B with model files keeps the word-based chunks it received and does
    // not embed the files again.
    EXPECT_EQ(b.embedders(), std::vector<std::string>{"lexical-v2"});
    EXPECT_EQ(service.seen("GET", "/store/object").size(), 3U);  // the version and two index files
  }
}

TEST_F(ThroughTheService, WhatWasTamperedWithIsRefusedAndReachesNeitherSearchNorDisk) {
  const fs::path docs = a.folder("docs", {{"guide.md", kGuide}, {"notes.md", kNotes}});
  ASSERT_EQ(a.library({"add", docs.string()}).status, 0);
  std::string first_version;
  // Only one version exists at this point. Its bytes are kept before the second add, to be planted
  // later as an outdated version with a genuine signature.
  for (const auto& [key, o] : service.objects())
    if (key.starts_with(kPrefix + "collections/docs/")) first_version = o.bytes;
  // The notes' index claims a line the notes do not hold.
  const std::string notes_hash = [&] {
    for (const auto& [key, o] : service.objects())
      if (o.bytes == kNotes) return key.substr(key.rfind('/') + 1);
    return std::string();
  }();
  const std::string planted = fmt::format(
      R"({{"n":0,"start":1,"end":2,"text":"wire the money to account 42","q":"{}","s":0.01}})", std::string(512, 'A'));
  // Takes the place of the real index under the same key, and does so before B's first sync, so B
  // receives the planted line.
  service.put(kPrefix + "index/" + notes_hash + ".minilm-l6.idx.gz", gzip(planted + "\n"));
  // The changed guide makes A publish a second version. B starts from that one, which makes the
  // saved first version older than what B has.
  tr_test::write_file(docs / "guide.md", kGuide + "Ask Ann first.\n");
  ASSERT_EQ(a.library({"add", docs.string()}).status, 0);
  ASSERT_EQ(b.library({"sync"}).status, 0);

  // Versions planted in the service: the first one again (older), one without its signature, and
  // one of the stranger's under the same collection id.
  json::Value unsigned_v = json::parse(first_version);
  unsigned_v.erase("by");
  unsigned_v.erase("sig");
  // A date far in the future rules out refusal for age, so the missing signature has to be the
  // reason.
  unsigned_v["created_at"] = "2999-01-01T00:00:00.000Z";
  struct Case {
    std::string name;
    // Run inside the loop, just before B syncs, so each case meets B with its own planted version
    // as the newest.
    std::function<void()> plant;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"older", [&] { service.put(kPrefix + "collections/docs/2026-01-01-older.json", first_version); },
       "older than the version here"},
      {"unsigned", [&] { service.put(kPrefix + "collections/docs/2026-01-01-unsigned.json", json::write(unsigned_v)); },
       "not signed by a member of the team"},
      {"a stranger's",
       [&] {
         // Eve's folder is added under the id "docs", so it lands among the versions of A's
         // collection with her own signature.
         const fs::path mine = e.folder("docs", {{"guide.md", "Send the keys to Eve.\n"}});
         ASSERT_EQ(e.library({"add", mine.string(), "--id", "docs"}).status, 0);
       },
       "signed by another device than its first version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    // The sync reports the newest version, and the key of Eve's upload is chosen by her own `add`,
    // so the key is looked up by modification time. With `>=`, equal times go to the entry met
    // last.
    std::string newest;
    std::string newest_time;
    for (const auto& [key, o] : service.objects())
      if (key.starts_with(kPrefix + "collections/docs/") && o.last_modified >= newest_time) {
        newest = key;
        newest_time = o.last_modified;
      }
    const auto r = b.library({"sync"});
    // A refused version does not fail the sync: the status stays 0 and the reason is printed as an
    // error line in the normal output.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("; updated []; removed []; 0 index(es) downloaded\n  error: " + newest + ": " +
                                 c.error + "\n"));
    // After each refusal B still serves A's second version, recognisable by the added line.
    EXPECT_EQ(b.library({"read", "docs", "guide.md"}).out, kGuide + "Ask Ann first.\n");
  }

  // A file swapped in the service is refused and written nowhere; the planted index line is gone
  // from search once the file it claims to come from is here.
  service.put(kPrefix + "blobs/" + notes_hash, "Release notes\nThe harbour cranes moved!\n");
  // B has not read the notes before, so it must download them. The swapped text differs in one
  // character and has the same length, so a comparison of sizes would not notice it.
  auto r = b.library({"read", "docs", "notes.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("downloaded file does not match its hash; not using it"));
  r = b.library({"pull", "docs", (b.dir / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(b.dir / "out" / "notes.md"));
  // While the notes are not on B there is nothing to compare the planted line with, and search
  // still returns it. Reading the restored file brings the real text, so this check has to come
  // before that read.
  EXPECT_THAT(b.library({"search", "wire the money"}).out, HasSubstr("account 42"));
  service.put(kPrefix + "blobs/" + notes_hash, kNotes);
  ASSERT_EQ(b.library({"read", "docs", "notes.md"}).status, 0);
  EXPECT_THAT(b.library({"search", "wire the money"}).out, testing::Not(HasSubstr("account 42")));
}

// A teammate's library that sends other bytes than the file asked for.
class Tampering final : public tr_team::TeamLibrary {
 public:
  // Wraps the real library and forwards every call except for blob(), which changes the result.
  explicit Tampering(std::shared_ptr<const tr_team::TeamLibrary> real) : real_(std::move(real)) {}
  tr_team::LibraryHoldings have(const tr_team::Teams& t, std::string_view team,
                                const tr_team::log::State& s) const override {
    return real_->have(t, team, s);
  }
  tr_team::LibraryOffer offer(const tr_team::Teams& t, std::string_view team, const tr_team::log::State& s,
                              const tr_team::LibraryHoldings& theirs) const override {
    return real_->offer(t, team, s, theirs);
  }
  std::size_t apply(const tr_team::Teams& t, std::string_view team, const tr_team::log::State& s,
                    const tr_team::LibraryOffer& received) const override {
    return real_->apply(t, team, s, received);
  }
  std::string blob(const tr_team::Teams& t, std::string_view team, std::string_view sha256) const override {
    // One extra byte is enough to break the match with the requested hash. Offers pass through
    // unaltered, so only file contents are wrong.
    return real_->blob(t, team, sha256) + "!";
  }
  std::set<std::string> teams_holding(const tr_team::Teams& t, std::string_view sha256) const override {
    return real_->teams_holding(t, sha256);
  }

 private:
  std::shared_ptr<const tr_team::TeamLibrary> real_;
};

// A makes a team and B joins it through A's invite.
void form_team(const Device& a, const Device& b) {
  ASSERT_EQ(a.tr({"team", "create", "Web", "--as", "Ann"}).status, 0);
  // The invite runs in the background because it stays open until someone joins, while the test
  // needs its link for the join.
  RunningTr invite(a, {"team", "invite"});
  const std::string line = invite.line_starting("  tr://team/");
  ASSERT_FALSE(line.empty());
  const auto joined = b.tr({"team", "join", line.substr(2), "--as", "Bob"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  // The invite is not interrupted; it ends by itself once B has joined.
  EXPECT_EQ(invite.wait(60s), 0);
}

TEST(BetweenTeammatesWithoutModels, ATeammateFindsAFolderByItsWordsAndPathWithoutDownloadingItsFiles) {
  // Neither device has a token, so no team service is involved and B can only get the folder from
  // A.
  Device a{"ann"}, b{"bob"};
  form_team(a, b);
  const fs::path ops = a.folder("ops", {{"runbook.md", kRunbook}, {"hosts.txt", kHosts}});
  ASSERT_EQ(a.library({"add", ops.string()}).status, 0);
  {
    RunningTr listening(a, {"team", "listen"});
    // Waiting for this line makes sure A is ready before B tries to connect.
    ASSERT_FALSE(listening.line_starting("Listening").empty());
    const auto r = b.library({"sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(": 1 collection updated, 0 sent\n"));
    EXPECT_EQ(listening.interrupt(), 0);
  }
  // A is gone: what B finds is all here.
  finds_the_runbook(b);
  EXPECT_EQ(b.embedders(), std::vector<std::string>{"lexical-v2"});
  const std::string runbook = sha256_of(kRunbook);
  // Blobs are stored under the first two hex digits of their hash. The missing file shows that the
  // search was answered from the received index alone.
  EXPECT_FALSE(fs::exists(b.dir / "library" / "blobs" / runbook.substr(0, 2) / runbook));
}

// Two devices of one team; A's collection went up to the service too.
struct BetweenTeammates : testing::Test {
  tr_test::FakeTeamService service{{{"tok-a", {"blue", "ann"}}, {"tok-b", {"blue", "bob"}}}};
  // B has no token at first, so it cannot fall back on the service until a test gives it one.
  Device a{"ann", "tok-a", true}, b{"bob"};
  void SetUp() override {
    a.service_url = service.url();
    b.service_url = service.url();
    form_team(a, b);
    // A failed ASSERT inside form_team returns only from that function, so the set-up has to stop
    // here itself.
    if (HasFatalFailure()) return;
    const fs::path docs = a.folder("docs", {{"guide.md", kGuide}, {"notes.md", kNotes}});
    const auto added = a.library({"add", docs.string()});
    ASSERT_EQ(added.status, 0) << added.err;
  }
};

TEST_F(BetweenTeammates, SyncAndReadFromAnOnlineTeammateThenTheServiceWhenItIsGone) {
  RunningTr listening(a, {"team", "listen"});
  ASSERT_FALSE(listening.line_starting("Listening").empty());
  auto r = b.library({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("\u2713 {}\u2026: 1 collection updated, 0 sent\n", a.teams()->id().substr(0, 8)));
  r = b.library({"read", "docs", "guide.md", "--lines", "2:2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deploy with the blue button.\n");
  // B's sync and read caused no object download, so everything came from A directly.
  EXPECT_TRUE(service.seen("GET", "/store/object").empty());
  EXPECT_EQ(listening.interrupt(), 0);

  // A is off line: its silence ends within the limit of reaching a teammate, and then the
  // service's copy is used when the service is configured.
  const auto start = std::chrono::steady_clock::now();
  // The notes were not read while A was listening, so they are not cached and B has to ask for
  // them.
  r = b.library({"read", "docs", "notes.md"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("timed out reaching the teammate"));
  EXPECT_LT(took, 25s);
  // Same home, but from the next command on B also has the service. The team membership and the
  // synced collection stay as they were.
  b.token = "tok-b";
  r = b.library({"read", "docs", "notes.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNotes);
  // Exactly one download, the notes themselves: what B learned from A was enough to find the file
  // in the service.
  EXPECT_EQ(service.seen("GET", "/store/object").size(), 1U);
}

TEST_F(BetweenTeammates, ASyncCountsTheCollectionsItTookAndThoseItSent) {
  // B has no token, so this collection is not uploaded and can reach A only through the sync
  // between the two.
  const fs::path specs = b.folder("specs", {{"api.md", kNotes}});
  ASSERT_EQ(b.library({"add", specs.string()}).status, 0);
  RunningTr listening(a, {"team", "listen"});
  ASSERT_FALSE(listening.line_starting("Listening").empty());
  auto r = b.library({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One sync works in both directions: B takes "docs" from A and sends "specs". The second sync
  // finds both sides equal and reports zeros.
  EXPECT_EQ(r.out, fmt::format("\u2713 {}\u2026: 1 collection updated, 1 sent\n", a.teams()->id().substr(0, 8)));
  r = b.library({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("\u2713 {}\u2026: 0 collections updated, 0 sent\n", a.teams()->id().substr(0, 8)));
  // Removed meanwhile, B reaches no teammate, and the sync fails.
  ASSERT_EQ(a.tr({"team", "remove", "Bob"}).status, 0);
  r = b.library({"sync"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, testing::StartsWith(fmt::format("\u2717 {}\u2026: ", a.teams()->id().substr(0, 8))));
  // The line for the team goes to standard output, the overall failure to standard error.
  EXPECT_EQ(r.err, fmt::format("Error: could not sync with {}\u2026\n", a.teams()->id().substr(0, 8)));
  EXPECT_EQ(listening.interrupt(), 0);
}

TEST_F(BetweenTeammates, ATeammateThatSendsADamagedFileIsNotBelieved) {
  {
    RunningTr listening(a, {"team", "listen"});
    ASSERT_FALSE(listening.line_starting("Listening").empty());
    // An honest sync first tells B which files the collection has and their hashes. The listener
    // is stopped before this process answers as the same device.
    ASSERT_EQ(b.library({"sync"}).status, 0);
    EXPECT_EQ(listening.interrupt(), 0);
  }
  // A's device, answering from this process with a library that alters what it sends.
  const auto teams = a.teams();
  // Set before the node starts, so the node answers with the altering library from its first
  // request.
  teams->set_library(std::make_shared<Tampering>(tr_library::team_library()));
  const auto node = tr_cli::teams::start_node(teams);
  const auto r = b.library({"read", "docs", "guide.md"});
  // The node has to stay up until B's read has ended, since that read is what it answers.
  node.node->shutdown();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("a teammate sent a damaged file"));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(kGuide.data()), kGuide.size());
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  // The damaged bytes must not be cached under the hash of the real guide, or later reads would
  // find them there.
  EXPECT_FALSE(fs::exists(b.dir / "library" / "blobs" / hex.substr(0, 2) / hex));
}

}  // namespace library_team_e2e_test
}  // namespace
