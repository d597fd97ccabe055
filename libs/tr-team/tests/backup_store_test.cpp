// Team backups written into a folder and teams restored from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_sync/device_key.hpp"
#include "tr_team/backup/services.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_team::TeamFile;
using tr_team::Teams;
namespace fs = std::filesystem;
namespace op = tr_team::log::op;

struct Place {
  tr_test::TempDir dir;
  std::unique_ptr<Teams> teams = std::make_unique<Teams>(Teams::open(tr_core::Home::at(dir.path()), dir / "ledger.db"));
  tr_net::SecretKey key = tr_sync::device_key(dir.path());
};

std::vector<fs::path> backups_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TeamBackupStore, ABackupRestoresIntoANewHomeAfterTheOldOneIsGone) {
  tr_test::TempDir cloud;
  std::string team;
  std::string recovery;
  std::vector<std::string> entry_ids;
  {
    Place a;
    team = a.teams->create("Web Team!", "Alice").id;
    a.teams->rename(team, "Web Team");
    a.teams->set_backup(team, cloud.path().string());
    const auto file = a.teams->backup(team, false);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), cloud / "Tallowreach backups" / ("Web-Team-" + team.substr(0, 8)));
    EXPECT_EQ(file->extension(), ".trbackup");
    EXPECT_TRUE(file->stem().string().ends_with("Z-" + a.teams->id().substr(0, 8))) << *file;
    recovery = a.teams->recovery_key(team);
    EXPECT_EQ(recovery.size(), 124U);
    EXPECT_TRUE(a.teams->view(team).backup->last_at.has_value());
    // The backup never holds the key or the log in clear text.
    const std::string bytes = tr_test::read_file(*file);
    EXPECT_EQ(bytes.find("Web Team"), std::string::npos);
    EXPECT_EQ(bytes.find(recovery.substr(81)), std::string::npos);
  }
  Place fresh;
  const auto report = fresh.teams->restore(cloud.path().string(), "  " + recovery + "\n", "Alice again");
  EXPECT_TRUE(report.new_team);
  EXPECT_NE(report.team, team);
  EXPECT_EQ(report.learnings, 0U);
  EXPECT_EQ(report.file.parent_path().parent_path(), cloud / "Tallowreach backups");
  const auto view = fresh.teams->view(report.team);
  EXPECT_EQ(view.name, "Web Team");
  EXPECT_EQ(view.role, Role::admin);
  EXPECT_EQ(view.members.at(0).name, "Alice again");
  EXPECT_EQ(report.json(), fmt::format(R"({{"team":"{}","new_team":true,"learnings":0,"file":"{}"}})", report.team,
                                       report.file.string()));
}

TEST(TeamBackupStore, ABackupHoldsTheLearningsOfferedToTheTeam) {
  tr_test::TempDir cloud;
  Place a;
  const auto team = a.teams->create("Web", "Alice").id;
  a.teams->set_backup(team, cloud.path().string());
  const auto learning = tr_memory::Episode::make("me", tr_memory::Space::team, tr_memory::Kind::note, std::nullopt,
                                                 "Run make lint first");
  ASSERT_TRUE(tr_memory::ledger::Ledger::open(a.teams->ledger()).insert(learning, false));
  ASSERT_TRUE(a.teams->backup(team, false));
  EXPECT_FALSE(a.teams->backup(team, false));  // the learning is in the snapshot already
  const auto recovery = a.teams->recovery_key(team);

  Place fresh;
  const auto report = fresh.teams->restore(cloud.path().string(), recovery, "Alice again");
  EXPECT_EQ(report.learnings, 1U);
  const auto restored = tr_memory::ledger::Ledger::open(fresh.teams->ledger()).all(tr_memory::Space::team);
  ASSERT_EQ(restored.size(), 1U);
  EXPECT_EQ(restored[0].text, "Run make lint first");
  EXPECT_EQ(restored[0].team, report.team);

  // A new learning changes the snapshot, so the next backup writes a file.
  ASSERT_TRUE(tr_memory::ledger::Ledger::open(a.teams->ledger())
                  .insert(tr_memory::Episode::make("me", tr_memory::Space::team, tr_memory::Kind::note, std::nullopt,
                                                   "Second learning"),
                          false));
  EXPECT_TRUE(a.teams->backup(team, false));
}

TEST(TeamBackupStore, AMemberRestoringRejoinsAndGainsOnlyMissingKeys) {
  tr_test::TempDir cloud;
  Place a;
  const auto team = a.teams->create("Web", "Alice").id;
  a.teams->set_backup(team, cloud.path().string());
  a.teams->backup(team, true);
  const std::string recovery = a.teams->recovery_key(team);
  const auto keys = a.teams->load(team).keys;
  const auto report = a.teams->restore(cloud.path().string(), recovery, "");
  EXPECT_FALSE(report.new_team);
  EXPECT_EQ(report.team, team);
  EXPECT_EQ(a.teams->load(team).keys, keys);
  EXPECT_EQ(a.teams->load(team).log.entries.size(), 1U);
}

TEST(TeamBackupStore, AnUnchangedTeamWritesNoFileUnlessForced) {
  tr_test::TempDir cloud;
  Place a;
  const auto team = a.teams->create("Web", "Alice").id;
  EXPECT_EQ(tr_test::message_of([&] { a.teams->backup(team, false); }), "backup is off for this team");
  a.teams->set_backup(team, cloud.path().string());
  ASSERT_TRUE(a.teams->backup(team, false));
  const auto last_at = a.teams->view(team).backup->last_at;
  a.teams->locked(team, [](TeamFile& f) { f.backup->last_error = "earlier"; });
  EXPECT_EQ(a.teams->backup(team, false), std::nullopt);
  EXPECT_EQ(backups_in(cloud.path()).size(), 1U);
  EXPECT_EQ(a.teams->view(team).backup->last_error, std::nullopt);
  EXPECT_EQ(a.teams->view(team).backup->last_at, last_at);
  EXPECT_TRUE(a.teams->backup(team, true));
  EXPECT_EQ(backups_in(cloud.path()).size(), 2U);
  a.teams->rename(team, "Web!");  // a new entry: a new backup
  EXPECT_TRUE(a.teams->backup(team, false));
}

TEST(TeamBackupStore, EachDeviceKeepsItsNewestFiveFiles) {
  tr_test::TempDir cloud;
  Place a;
  const auto team = a.teams->create("Web", "Alice").id;
  a.teams->set_backup(team, cloud.path().string());
  const fs::path dir = cloud / "Tallowreach backups" / ("Web-" + team.substr(0, 8));
  fs::create_directories(dir);
  tr_test::write_file(dir / "20200101T000000.000Z-0badc0de.trbackup", "another device's");
  tr_test::write_file(dir / "notes.txt", "mine");
  std::vector<fs::path> written;
  for (int i = 0; i < 6; ++i) written.push_back(*a.teams->backup(team, true));
  const auto left = backups_in(dir);
  EXPECT_EQ(left.size(), 7U);
  EXPECT_THAT(left, testing::Not(testing::Contains(written[0])));
  for (int i = 1; i < 6; ++i) EXPECT_THAT(left, testing::Contains(written[static_cast<std::size_t>(i)]));
  EXPECT_THAT(left, testing::Contains(dir / "notes.txt"));
  EXPECT_THAT(left, testing::Contains(dir / "20200101T000000.000Z-0badc0de.trbackup"));
}

TEST(TeamBackupStore, ARemovalRotatesTheKeyAndOldKeysOpenOldFilesOnly) {
  tr_test::TempDir cloud;
  Place a;
  const auto team = a.teams->create("Web", "Alice").id;
  const auto b = key_of(2);
  a.teams->locked(team, [&](TeamFile& f) {
    const auto g = tr_team::log::Grant::make(a.key, team, Role::member, "2999-01-01T00:00:00Z");
    f.log.entries.push_back(
        signed_entry(b, team, tr_team::log::new_uuid(), tr_team::log::now(), f.log.heads(), op::Join{g, "Bob"}));
  });
  a.teams->set_backup(team, cloud.path().string());
  const auto old_file = *a.teams->backup(team, false);
  const std::string old_key = a.teams->recovery_key(team);
  a.teams->remove(team, id_of(b));
  const std::string new_key = a.teams->recovery_key(team);
  EXPECT_NE(new_key, old_key);
  const auto newest = tr_team::backup::newest_key(a.teams->load(team).keys);
  EXPECT_EQ(newest->second.generation, 1U);
  EXPECT_EQ(newest->second.excludes, std::vector<std::string>{id_of(b)});
  EXPECT_EQ(a.teams->recovery_key(team), new_key);  // nobody left since
  const auto new_file = *a.teams->backup(team, false);
  Place other;
  EXPECT_EQ(tr_test::message_of([&] { other.teams->restore(new_file.string(), old_key, "A"); }),
            "the recovery key doesn't open this backup");
  EXPECT_TRUE(other.teams->restore(old_file.string(), old_key, "A").new_team);
  EXPECT_TRUE(other.teams->restore(cloud.path().string(), new_key, "A").new_team);
}

TEST(TeamBackupStore, RestoreRefusals) {
  tr_test::TempDir cloud;
  Place a;
  const auto team = a.teams->create("Web", "Alice").id;
  a.teams->set_backup(team, cloud.path().string());
  const auto file = *a.teams->backup(team, false);
  const std::string recovery = a.teams->recovery_key(team);
  const auto parsed = tr_team::backup::parse_recovery_key(recovery);
  const std::string good = tr_test::read_file(file);
  const std::string header_line = good.substr(0, good.find('\n', 6) + 1);
  const fs::path bad = cloud / "bad.trbackup";
  std::array<std::uint8_t, 24> nonce{};
  const std::string other_team = "3f2a9c10-aaaa-4bbb-8ccc-0123456789ab";
  struct Case {
    const char* what;
    std::string content;
    std::string key;
    const char* member;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"magic only", "TRBK1\n", recovery, "A", "not a Tallowreach backup"},
      {"no line feed after the header", "TRBK1\n{\"team\":1}", recovery, "A", "not a Tallowreach backup"},
      {"header not JSON", "TRBK1\nnot json\nxxxxxxxxxxxxxxxx", recovery, "A", "not a Tallowreach backup"},
      {"nonce too short",
       fmt::format("TRBK1\n{{\"team\":\"{}\",\"key\":\"{}\",\"nonce\":\"JCQk\"}}\nxxxxxxxxxxxxxxxx", team,
                   parsed.key_id),
       recovery, "A", "damaged backup"},
      {"cut ciphertext", header_line + "short", recovery, "A", "the recovery key doesn't open this backup"},
      {"snapshot of another team",
       tr_team::backup::seal_file(team, parsed.key_id, nonce, parsed.key,
                                  fmt::format(R"({{"team":"{}","name":"X","entries":[],"episodes":[]}})", other_team)),
       recovery, "A", "the backup is for another team"},
      {"blank member name", good, recovery, " ", "say what your teammates should call you"},
      {"not a key", good, "hello", "A", "not a Tallowreach recovery key (it starts with trkey1.)"},
  };
  Place fresh;
  for (const auto& c : cases) {
    tr_test::write_file(bad, c.content);
    const fs::path which = c.content == good ? file : bad;
    EXPECT_EQ(tr_test::message_of([&] { fresh.teams->restore(which.string(), c.key, c.member); }), c.error) << c.what;
  }
  EXPECT_TRUE(fresh.teams->list().empty());
  const std::string elsewhere = fmt::format("trkey1.{}.{}.{}", other_team, parsed.key_id, parsed.key.key);
  EXPECT_EQ(tr_test::message_of([&] { fresh.teams->restore(cloud.path().string(), elsewhere, "A"); }),
            fmt::format("no backup for this team and key in {}", cloud.path().string()));
}

TEST(TeamBackupStore, TheBackupSettingNeedsAFullPathAndAMember) {
  Place a;
  const auto team = a.teams->create("Web", "Alice").id;
  EXPECT_EQ(tr_test::message_of([&] { a.teams->set_backup(team, std::string("relative/dir")); }),
            "choose a full folder path, like ~/Nextcloud/Backups");
  a.teams->set_backup(team, (a.dir / "b").string());
  EXPECT_EQ(a.teams->view(team).backup->dir, (a.dir / "b").string());
  EXPECT_EQ(a.teams->backup_all().size(), 1U);
  a.teams->set_backup(team, std::nullopt);
  EXPECT_EQ(a.teams->view(team).backup, std::nullopt);
  EXPECT_TRUE(a.teams->backup_all().empty());
  a.teams->leave(team);
  EXPECT_EQ(tr_test::message_of([&] { a.teams->set_backup(team, (a.dir / "b").string()); }),
            "this device is no longer in the team");
}

}  // namespace
