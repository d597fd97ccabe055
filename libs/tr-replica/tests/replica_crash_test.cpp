// Sessions killed with SIGKILL at random points: afterwards each replica opens,
// holds every row its store took from the other device, and the next session
// ends with both stores holding every row either ever committed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "replica_sync.hpp"
#include "store_fixture.hpp"
#include "tr_replica/crdt.hpp"
#include "tr_replica/replica.hpp"

extern char** environ;

using namespace store_test;
using namespace tr_core;
using tr_replica::Replica;

namespace {

using replica_test::sync;

struct Device {
  fs::path home;
  fs::path replica() const { return home / "sync" / "replica.automerge"; }
  tr_core::store::Store open() const { return tr_core::store::Store::open(home / "tallowreach.db"); }
};

void session(const Device& a, const Device& b) {
  auto sa = a.open();
  auto sb = b.open();
  auto ra = Replica::open(a.replica());
  auto rb = Replica::open(b.replica());
  ra.export_store(sa);
  rb.export_store(sb);
  sync(ra, rb);
  ra.import_store(sa);
  ra.save();
  rb.import_store(sb);
  rb.save();
}

std::set<std::string> titles(const Device& d) {
  auto s = d.open();
  std::set<std::string> out;
  for (const auto& r : rows(s.handle(), "SELECT title FROM goals")) out.insert(r);
  return out;
}

// Every goal of the store that came from the other device is in the replica,
// under one row map.
void check_agrees(const Device& d, const std::string& own_prefix) {
  auto s = d.open();
  auto r = Replica::open(d.replica());
  r.recover(s);
  auto& doc = r.document();
  auto goals = doc.get(tr_replica::crdt::kRoot, "goals");
  ASSERT_TRUE(goals && goals->is_map());
  for (const auto& row : rows(s.handle(), "SELECT id, title FROM goals")) {
    auto bar = row.find('|');
    auto id = row.substr(0, bar);
    auto title = row.substr(bar + 1);
    if (title.rfind(own_prefix, 0) == 0) continue;
    EXPECT_EQ(doc.get_all(*goals->map(), id).size(), 1u) << title << " of the other device is missing";
  }
}

// The state a kill leaves between the store's commit and the rename of the pending file, made
// on purpose: the store holds the rows, the replica file is the one from before the import.
TEST(ReplicaCrash, AnImportCommittedButNotRenamedIsFinishedByRecover) {
  use_test_model();
  tr_test::TempDir ha, hb;
  Device a{ha.path()}, b{hb.path()};
  for (int i = 0; i < 6; ++i) {
    a.open().create_goal("a-" + std::to_string(i), "", {});
    b.open().create_goal("b-" + std::to_string(i), "", {});
    auto sa = a.open();
    auto sb = b.open();
    auto ra = Replica::open(a.replica());
    auto rb = Replica::open(b.replica());
    ra.export_store(sa);
    rb.export_store(sb);
    ra.save();
    const std::string before = fs::exists(a.replica()) ? tr_test::read_file(a.replica()) : "";
    sync(ra, rb);
    ra.import_store(sa);
    const fs::path pending = a.home / "sync" / "replica.pending";
    fs::rename(a.replica(), pending);
    tr_test::write_file(a.replica(), before);
    check_agrees(a, "a");
    EXPECT_FALSE(fs::exists(pending)) << i;
    if (HasFailure()) return;
    rb.import_store(sb);
    rb.save();
  }
}

// The child: sessions in a loop, each after a new goal on both devices.
TEST(ReplicaCrashChild, DISABLED_Run) {
  const char* a = std::getenv("TR_CRASH_A");
  const char* b = std::getenv("TR_CRASH_B");
  // The parent's model folder: a killed child removes nothing of its own.
  ASSERT_TRUE(a && b && std::getenv("TR_MODELS_DIR"));
  Device da{a}, db{b};
  tr_test::write_file(da.home / "started", "");
  for (int i = 0;; ++i) {
    da.open().create_goal("a" + std::to_string(getpid()) + "-" + std::to_string(i), "", {});
    db.open().create_goal("b" + std::to_string(getpid()) + "-" + std::to_string(i), "", {});
    session(da, db);
  }
}

TEST(ReplicaCrash, KilledFiftyTimesTheReplicasAgreeAndTheNextSessionLosesNoRow) {
  use_test_model();
  tr_test::TempDir ha, hb;
  Device a{ha.path()}, b{hb.path()};
  std::mt19937 rng(std::random_device{}());
  std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int kill_no = 0; kill_no < 50; ++kill_no) {
    fs::remove(a.home / "started");
    std::string ea = "TR_CRASH_A=" + a.home.string(), eb = "TR_CRASH_B=" + b.home.string();
    std::vector<std::string> env_s = {ea, eb};
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    std::string f1 = "--gtest_filter=ReplicaCrashChild.DISABLED_Run", f2 = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv = {self.data(), f1.data(), f2.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int w = 0; w < 3000 && !fs::exists(a.home / "started"); ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << status;

    check_agrees(a, "a");
    check_agrees(b, "b");
    auto before = titles(a);
    auto bt = titles(b);
    before.insert(bt.begin(), bt.end());
    session(a, b);
    auto after_a = titles(a);
    EXPECT_EQ(after_a, titles(b));
    EXPECT_EQ(after_a, before) << "after kill " << kill_no;
    if (HasFailure()) return;
  }
}

}  // namespace
