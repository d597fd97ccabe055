// The team store: team files, the team lock, views, listing and the membership operations.
#include "tr_team/lib/teams.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "team_fixture.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_sync/device_key.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_team::TeamFile;
using tr_team::Teams;
namespace fs = std::filesystem;
namespace op = tr_team::log::op;

mode_t mode_bits(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Device {
  Device() { tr_core::telemetry::set_counting(true); }
  tr_test::TempDir home;
  Teams teams = Teams::open(tr_core::Home::at(home.path()), home / "ledger.db");
  tr_net::SecretKey key = tr_sync::device_key(home.path());
};

tr_net::EndpointAddr addr_of(const std::string& id, int port) {
  return tr_net::EndpointAddr::parse_json(fmt::format(R"({{"id":"{}","addrs":[{{"Ip":"127.0.0.1:{}"}}]}})", id, port));
}

// Joins the key into the team on this device's copy through a grant this device makes.
void join_on(const Device& admin, const std::string& team, const tr_net::SecretKey& joiner, Role role,
             const std::string& name) {
  admin.teams.locked(team, [&](TeamFile& f) {
    const Grant g = tr_team::log::Grant::make(admin.key, team, role, "2999-01-01T00:00:00Z");
    f.log.entries.push_back(
        signed_entry(joiner, team, tr_team::log::new_uuid(), tr_team::log::now(), f.log.heads(), op::Join{g, name}));
  });
}

TEST(TeamStore, OpeningMakesAnOwnerOnlyFolderAndKeepsTheDeviceKey) {
  tr_test::TempDir home;
  const Teams teams = Teams::open(tr_core::Home::at(home.path()), home / "l.db");
  EXPECT_EQ(mode_bits(home / "teams"), 0700U);
  EXPECT_EQ(teams.id(), id_of(tr_sync::device_key(home.path())));
  EXPECT_EQ(teams.ledger(), home / "l.db");
  EXPECT_TRUE(teams.list().empty());
  // The library home is the one the entry resolved, even empty, whatever the environment says.
  tr_test::EnvGuard lib("TR_LIBRARY_HOME", (home / "elsewhere").string());
  EXPECT_EQ(Teams::open(tr_core::Home::at(home.path()), "x").library_home(), home / "library");
  tr_core::Home named = tr_core::Home::at(home.path());
  named.library_dir = "";
  EXPECT_EQ(Teams::open(named, "x").library_home(), fs::path(""));
}

TEST(TeamStore, LoadingNamesWhatIsWrong) {
  Device d;
  EXPECT_EQ(tr_test::message_of([&] { d.teams.load("team-1"); }), "not a team id");
  const std::string missing = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  EXPECT_EQ(tr_test::message_of([&] { d.teams.load(missing); }), fmt::format("no team {} on this device", missing));
  for (const char* id : {"6F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F", "6f1c2d3e4b5a4c6d8e7f0a1b2c3d4e5f",
                         "{6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f}", "URN:uuid:6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f"})
    EXPECT_TRUE(tr_team::is_team_id(id)) << id;
  for (const char* id : {"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5", "6f1c2d3e_4b5a-4c6d-8e7f-0a1b2c3d4e5f", "../x", ""})
    EXPECT_FALSE(tr_team::is_team_id(id)) << id;
}

TEST(TeamStore, ADamagedFileStopsLoadViewAndList) {
  Device d;
  const auto view = d.teams.create("Web", "A");
  const fs::path file = d.teams.path(view.id);
  const std::string text = tr_test::read_file(file);
  tr_test::write_file(file, text.substr(0, text.size() / 2));
  const std::string damaged = fmt::format("{} is damaged", file.string());
  EXPECT_EQ(tr_test::message_of([&] { d.teams.load(view.id); }), damaged);
  EXPECT_EQ(tr_test::message_of([&] { d.teams.view(view.id); }), damaged);
  EXPECT_EQ(tr_test::message_of([&] { d.teams.list(); }), damaged);
}

// The replay alone would drop such a team without a word: its create entry no longer counts.
TEST(TeamStore, AFileOfAnotherTeamOrWithABrokenCreateEntryIsDamaged) {
  Device d;
  const auto web = d.teams.create("Web", "A");
  const auto ops = d.teams.create("Ops", "A");
  const fs::path file = d.teams.path(web.id);
  const std::string text = tr_test::read_file(file);
  const std::string damaged = fmt::format("{} is damaged", file.string());
  const auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  };
  const struct {
    const char* what;
    std::string text;
    const char* cause;
  } cases[] = {
      {"renamed in the create entry", replace_all(text, "\"Web\"", "\"Webs\""), "its create entry does not verify"},
      {"another team's file", tr_test::read_file(d.teams.path(ops.id)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tr_test::write_file(file, c.text);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { d.teams.load(web.id); }, [&] { d.teams.view(web.id); }, [&] { d.teams.list(); }}) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const tr_core::Error& e) {
        EXPECT_EQ(e.message(), damaged);
        const std::string cause = *c.cause ? c.cause : "it holds the team " + ops.id;
        EXPECT_EQ(e.causes(), std::vector<std::string>{cause});
      }
    }
  }
  tr_test::write_file(file, text);
  EXPECT_EQ(d.teams.view(web.id).name, "Web");
}

TEST(TeamStore, AnOlderCopyPutBackIsReportedNotUsed) {
  Device d;
  const auto view = d.teams.create("Web", "A");
  const fs::path file = d.teams.path(view.id);
  const std::string older = tr_test::read_file(file);
  d.teams.rename(view.id, "Ops");
  const std::string newer = tr_test::read_file(file);
  tr_test::write_file(file, older);
  const std::string message = fmt::format("{} is older than the copy this device saved last", file.string());
  EXPECT_EQ(tr_test::message_of([&] { d.teams.view(view.id); }), message);
  EXPECT_EQ(tr_test::message_of([&] { d.teams.list(); }), message);
  EXPECT_EQ(tr_test::message_of([&] { d.teams.rename(view.id, "Dev"); }), message);
  EXPECT_EQ(tr_test::read_file(file), older);
  // A copy that lost an entry, the create entry here, is no newer.
  const std::string create_id = fmt::format("\"id\": \"{}\"", view.id);
  std::string cut = newer;
  cut.replace(cut.find(create_id), create_id.size(), "\"id\": \"4d7e1a2b-0c3f-4e5a-9b8c-7d6e5f4a3b2c\"");
  tr_test::write_file(file, cut);
  EXPECT_EQ(tr_test::message_of([&] { d.teams.view(view.id); }), message);
  tr_test::write_file(file, newer);
  EXPECT_EQ(d.teams.rename(view.id, "Dev").name, "Dev");
}

TEST(TeamStore, ATeamFileIsReadOnlyWhenItIsARegularFileOfBoundedSize) {
  Device d;
  const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  const fs::path file = d.teams.path(id);
  const struct {
    const char* what;
    std::function<void()> make;
    std::string cause;
  } cases[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, file.string() + " isn't a regular file"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file.string() + " isn't a regular file"},
      {"a folder", [&] { fs::create_directory(file); }, file.string() + " isn't a regular file"},
      {"64 MiB and one byte",
       [&] {
         tr_test::write_file(file, "");
         fs::resize_file(file, (std::uintmax_t{64} << 20) + 1);
       },
       file.string() + " is larger than 64 MiB, the most read here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    c.make();
    try {
      d.teams.load(id);
      ADD_FAILURE() << "loaded";
    } catch (const tr_core::Error& e) {
      EXPECT_EQ(e.message(), fmt::format("no team {} on this device", id));
      EXPECT_EQ(e.causes(), std::vector<std::string>{c.cause});
    }
  }
}

TEST(TeamStore, ListingSkipsFilesThatAreNoTeamFiles) {
  Device d;
  const fs::path dir = d.teams.dir();
  for (const char* name : {"a.json", "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f.json.tmp",
                           "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f.lock", "notes.txt", ".json"})
    tr_test::write_file(dir / name, "not json");
  EXPECT_TRUE(d.teams.list().empty());
}

TEST(TeamStore, ListingSortsByLowerCasedNameKeepingFolderOrderForTies) {
  Device d;
  const auto beta = d.teams.create("beta", "A");
  const auto upper = d.teams.create("Alpha", "A");
  const auto lower = d.teams.create("alpha", "A");
  bool upper_first = false;
  for (const auto& e : fs::directory_iterator(d.teams.dir())) {
    const std::string name = e.path().filename().string();
    if (name == upper.id + ".json") {
      upper_first = true;
      break;
    }
    if (name == lower.id + ".json") break;
  }
  std::vector<std::string> names;
  for (const auto& v : d.teams.list()) names.push_back(v.name);
  EXPECT_EQ(names, upper_first ? std::vector<std::string>({"Alpha", "alpha", "beta"})
                               : std::vector<std::string>({"alpha", "Alpha", "beta"}));
}

TEST(TeamStore, ASaveLeavesOneOwnerOnlyIndentedFile) {
  Device d;
  const auto view = d.teams.create("Web", "A");
  d.teams.rename(view.id, "Ops");
  EXPECT_EQ(folder_names(d.teams.dir()),
            (std::vector<std::string>{view.id + ".json", view.id + ".lock", view.id + ".seen"}));
  const fs::path file = d.teams.path(view.id);
  EXPECT_EQ(mode_bits(file), 0600U);
  EXPECT_EQ(mode_bits(d.teams.dir() / (view.id + ".seen")), 0600U);
  const std::string text = tr_test::read_file(file);
  std::vector<std::size_t> at;
  for (const char* member : {"\n  \"log\": {", "\n  \"addrs\": ", "\n  \"peers\": ", "\n  \"keys\": {",
                             "\n  \"projects\": ", "\n  \"backup\": null\n}"})
    at.push_back(text.find(member));
  EXPECT_THAT(at, testing::Not(testing::Contains(std::string::npos)));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

TEST(TeamStore, CreateMakesATeamOfOneAdminWithOneBackupKey) {
  Device d;
  EXPECT_EQ(tr_test::message_of([&] { d.teams.create(" ", "\t"); }), "a team needs a name");
  EXPECT_EQ(tr_test::message_of([&] { d.teams.create("Web", " "); }), "say what your teammates should call you");
  const auto view = d.teams.create("  Web Team ", " Alice ");
  EXPECT_EQ(view.name, "Web Team");
  EXPECT_EQ(view.role, Role::admin);
  ASSERT_EQ(view.members.size(), 1U);
  EXPECT_EQ(view.members[0].id, d.teams.id());
  EXPECT_EQ(view.members[0].name, "Alice");
  EXPECT_TRUE(view.members[0].this_device);
  const TeamFile f = d.teams.load(view.id);
  ASSERT_EQ(f.log.entries.size(), 1U);
  EXPECT_EQ(f.log.entries[0].id, view.id);
  ASSERT_EQ(f.keys.size(), 1U);
  EXPECT_EQ(f.keys.begin()->second.generation, 0U);
  EXPECT_EQ(tr_team::backup::decode_key(f.keys.begin()->second).size(), 32U);
  EXPECT_TRUE(tr_team::is_team_id(f.keys.begin()->first));
  EXPECT_TRUE(f.addrs.empty() && f.peers.empty() && f.projects.empty() && !f.backup);
  // The creation is counted.
  EXPECT_NE(tr_test::read_file(d.home / "telemetry" / "outbox.jsonl").find("team_created"), std::string::npos);
}

TEST(TeamStore, InviteLinksCarryThisDeviceAndThreeCurrentMembers) {
  Device d;
  const auto team = d.teams.create("Web", "A");
  std::vector<tr_net::SecretKey> others;
  for (std::uint8_t i = 0; i < 6; ++i) others.push_back(key_of(static_cast<std::uint8_t>(100 + i)));
  for (std::size_t i = 0; i < others.size(); ++i) join_on(d, team.id, others[i], Role::member, fmt::format("M{}", i));
  // The first by id leaves: its address is never offered.
  std::vector<std::string> ids;
  for (const auto& k : others) ids.push_back(id_of(k));
  std::sort(ids.begin(), ids.end());
  const auto leaver = std::find_if(others.begin(), others.end(), [&](const auto& k) { return id_of(k) == ids[0]; });
  d.teams.locked(team.id, [&](TeamFile& f) {
    f.log.entries.push_back(
        signed_entry(*leaver, team.id, tr_team::log::new_uuid(), tr_team::log::now(), f.log.heads(), op::Leave{}));
    for (std::size_t i = 0; i < ids.size(); ++i) f.addrs.emplace(ids[i], addr_of(ids[i], 5000 + static_cast<int>(i)));
    f.addrs.emplace(d.teams.id(), addr_of(d.teams.id(), 4999));
  });
  const std::string before = tr_test::read_file(d.teams.path(team.id));
  const std::string earliest = tr_core::time::format_whole_seconds(tr_core::time::now() + std::chrono::seconds(604800));
  const auto link = d.teams.invite(team.id, Role::admin, addr_of(d.teams.id(), 7000));
  const std::string latest = tr_core::time::format_whole_seconds(tr_core::time::now() + std::chrono::seconds(604800));
  EXPECT_EQ(tr_test::read_file(d.teams.path(team.id)), before);
  ASSERT_EQ(link.addrs.size(), 4U);
  EXPECT_EQ(link.addrs[0], addr_of(d.teams.id(), 7000));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(link.addrs[i], addr_of(ids[i], 5000 + static_cast<int>(i))) << i;
  EXPECT_EQ(link.team, team.id);
  EXPECT_EQ(link.grant.role, Role::admin);
  EXPECT_TRUE(link.grant.expires_at >= earliest && link.grant.expires_at <= latest) << link.grant.expires_at;
  EXPECT_EQ(tr_team::Link::decode(link.encode()), link);
}

TEST(TeamStore, MembershipOperationsRefuseWhatTheReplayRefusesAndChangeNothing) {
  Device a;
  const auto team = a.teams.create("Web", "A");
  join_on(a, team.id, key_of(9), Role::member, "B");
  const fs::path file = a.teams.path(team.id);
  const std::string before = tr_test::read_file(file);
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"remove self", [&] { a.teams.remove("team-1", a.teams.id()); }, "to take yourself out of the team, leave it"},
      {"blank rename", [&] { a.teams.rename(team.id, "  "); }, "a team needs a name"},
      {"last admin leaves", [&] { a.teams.leave(team.id); },
       "the last admin can't leave; make someone else an admin first"},
      {"remove a stranger", [&] { a.teams.remove(team.id, id_of(key_of(77))); }, "not a member"},
      {"bad id", [&] { a.teams.rename("nope", "X"); }, "not a team id"},
      {"forget while in", [&] { a.teams.forget(team.id); }, "leave the team before removing it from this device"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tr_test::message_of(c.call), c.error) << c.what;
    EXPECT_EQ(tr_test::read_file(file), before) << c.what;
  }
  const auto promoted = a.teams.set_role(team.id, id_of(key_of(9)), Role::admin);
  EXPECT_EQ(promoted.members[1].role, Role::admin);
  const auto renamed = a.teams.rename(team.id, " Ops ");
  EXPECT_EQ(renamed.name, "Ops");
  const auto left = a.teams.leave(team.id);
  EXPECT_EQ(left.role, std::nullopt);
  EXPECT_TRUE(std::none_of(left.members.begin(), left.members.end(), [](const auto& m) { return m.this_device; }));
  EXPECT_EQ(a.teams.list().at(0).role, std::nullopt);
  a.teams.forget(team.id);
  EXPECT_TRUE(a.teams.list().empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(a.teams.dir() / (team.id + ".lock")));
}

TEST(TeamStore, OnlyAnAdminInvites) {
  Device a;
  const auto team = a.teams.create("Web", "A");
  Device b;
  // B's copy of the team, with B joined as a member.
  TeamFile f = a.teams.load(team.id);
  const Grant g = tr_team::log::Grant::make(a.key, team.id, Role::member, "2999-01-01T00:00:00Z");
  f.log.entries.push_back(
      signed_entry(b.key, team.id, tr_team::log::new_uuid(), tr_team::log::now(), f.log.heads(), op::Join{g, "B"}));
  ASSERT_TRUE(b.teams.save_new(team.id, f));
  EXPECT_FALSE(b.teams.save_new(team.id, f));
  EXPECT_EQ(b.teams.view(team.id).role, Role::member);
  EXPECT_EQ(tr_test::message_of([&] { b.teams.invite(team.id, Role::member, addr_of(b.teams.id(), 1)); }),
            "only an admin can invite people to Web");
}

TEST(TeamLock, AChangeWaitsForTheLockAndGivesUpAfterFiveSeconds) {
  Device d;
  const auto team = d.teams.create("Web", "A");
  const fs::path lock_path = d.teams.dir() / (team.id + ".lock");
  const std::string before = tr_test::read_file(d.teams.path(team.id));
  {
    const auto held = tr_core::platform::lock_file(lock_path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tr_test::message_of([&] { d.teams.rename(team.id, "Other"); }), "the team is busy; try again");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(tr_test::read_file(d.teams.path(team.id)), before);
  }
  // Held for a moment, the change waits and then goes through.
  std::atomic<bool> taken = false;
  std::thread holder([&] {
    const auto held = tr_core::platform::lock_file(lock_path);
    taken = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  while (!taken) std::this_thread::yield();
  EXPECT_EQ(d.teams.rename(team.id, "Other").name, "Other");
  holder.join();
}

TEST(TeamLock, ThreadsOfOneProcessLoseNoChangeAndReadersSeeWholeFiles) {
  Device d;
  const auto team = d.teams.create("Web", "A");
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::thread reader([&] {
    while (!done) {
      EXPECT_EQ(d.teams.load(team.id).log.team, team.id);
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) d.teams.rename(team.id, fmt::format("W{}-{}", w, i));
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  const auto f = d.teams.load(team.id);
  EXPECT_EQ(f.log.entries.size(), 31U);
  EXPECT_EQ(f.log.state().applied.size(), 31U);
  EXPECT_GT(reads.load(), 0);
}

TEST(TeamLock, TwentyProcessesChangingOneTeamLoseNoEntry) {
  Device d;
  const auto team = d.teams.create("Web", "A");
  std::vector<pid_t> children;
  for (int p = 0; p < 20; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        const Teams mine = Teams::open(tr_core::Home::at(d.home.path()), "l");
        for (int i = 0; i < 3; ++i) {
          // Twenty writers on a busy machine can keep one waiting past the lock's limit; it says
          // so and changes nothing, and a caller tries again, as the message asks.
          for (int tries = 1;; ++tries) {
            try {
              mine.rename(team.id, fmt::format("P{}-{}", p, i));
              break;
            } catch (const tr_core::Error& e) {
              if (tries == 20 || std::string_view(e.what()) != "the team is busy; try again") throw;
            }
          }
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto f = d.teams.load(team.id);
  EXPECT_EQ(f.log.entries.size(), 61U);
  EXPECT_EQ(f.log.state().applied.size(), 61U);
}

TEST(TeamStore, TheTeamForALearningIsNamedOrTheOnlyOne) {
  Device d;
  EXPECT_EQ(d.teams.team_for_learning(std::nullopt), std::nullopt);
  const auto web = d.teams.create("Web", "A");
  EXPECT_EQ(d.teams.team_for_learning(std::nullopt), web.id);
  const auto ops = d.teams.create("Ops", "A");
  EXPECT_EQ(d.teams.team_for_learning(std::string(" ops ")), ops.id);
  EXPECT_EQ(tr_test::message_of([&] { d.teams.team_for_learning(std::nullopt); }),
            "you're in several teams (Ops, Web); say which one with `team`");
}

}  // namespace
