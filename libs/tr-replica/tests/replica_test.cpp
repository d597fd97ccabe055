// The replica: its file, its device list, export of the store into it and
// import back, between two devices' stores.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "replica_sync.hpp"
#include "store_fixture.hpp"
#include "tr_core/base/time.hpp"
#include "tr_replica/crdt.hpp"
#include "tr_replica/replica.hpp"

using namespace store_test;
using namespace tr_core;
using tr_replica::Replica;

namespace {

// The base second is 08:15:30 UTC on 2025-04-01, so the expected texts below can be worked out by
// hand: at(0, 250) is 08:15:30.250 and at(7) is 08:15:37.
tr_core::model::Time at(int secs, int millis = 0) {
  return tr_core::model::Time(std::chrono::seconds(1743495330 + secs) + std::chrono::milliseconds(millis));
}

// Reads in binary mode because the replica's bytes are compared and written back exactly. A
// missing file gives an empty vector, not an error, so callers that need the file check for it
// themselves.
std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using replica_test::sync;

// A 64-character id, padded on the left with 'a'. Ids with a single digit sort by their number,
// which the checks on the order of devices() rely on. Two digits sort before one, since '1' comes
// before 'a': id_of(10) is ahead of id_of(1).
std::string id_of(int i) { return std::string(64 - std::to_string(i).size(), 'a') + std::to_string(i); }

class ReplicaFile : public ::testing::Test {
 protected:
  tr_test::TempDir dir_;
};

// Opening only reads: the parent folders appear with save(), not with open(). The reopened replica
// must have the same heads, so the file holds the whole history and opening it adds no change.
TEST_F(ReplicaFile, AMissingFileGivesAFreshDocumentAndTheFirstSaveMakesFolderAndFile) {
  const auto path = dir_.path() / "sync" / "deeper" / "replica.automerge";
  auto r = Replica::open(path);
  EXPECT_EQ(r.document().keys(tr_replica::crdt::kRoot),
            (std::vector<std::string>{"attempts", "criteria", "devices", "episodes", "goal_patterns", "goals",
                                      "patterns", "task_deps", "tasks", "test_runs"}));
  EXPECT_TRUE(r.devices().empty());
  EXPECT_FALSE(fs::exists(path.parent_path()));
  r.save();
  EXPECT_TRUE(fs::exists(path));
  // The save leaves no temporary file beside the replica once it is done.
  EXPECT_FALSE(fs::exists(path.parent_path() / "replica.tmp"));
  auto again = Replica::open(path);
  EXPECT_EQ(again.document().heads(), r.document().heads());
  Replica::in_memory().save();  // writes nothing, anywhere
}

// Two documents that each made their own table maps would hold two conflicting objects under one
// key after a merge, and rows written into one would be hidden behind the other. Equal heads at
// the start show that the maps come from one shared change, while the actors must differ so that
// later changes stay distinct.
TEST_F(ReplicaFile, TwoFreshDocumentsShareTheirFirstChangeAndMergeIntoOneSetOfMaps) {
  auto a = Replica::in_memory();
  auto b = Replica::in_memory();
  EXPECT_EQ(a.document().heads(), b.document().heads());
  EXPECT_NE(a.document().actor(), b.document().actor());
  a.add_device(id_of(1), "laptop", at(0));
  b.add_device(id_of(2), "desktop", at(1));
  sync(a, b);
  for (auto* r : {&a, &b}) {
    auto keys = r->document().keys(tr_replica::crdt::kRoot);
    EXPECT_EQ(keys.size(), 10u);
    // get_all returns every conflicting value under a key, so a size of 1 proves that the two
    // sides wrote into the same map. Reading with get would show one winner and hide a split.
    for (const auto& k : keys) EXPECT_EQ(r->document().get_all(tr_replica::crdt::kRoot, k).size(), 1u) << k;
    EXPECT_EQ(r->devices().size(), 2u);
  }
}

TEST_F(ReplicaFile, UnreadableAndForeignFilesFailAndStayUntouched) {
  // A folder where the file should be exists but cannot be read, which separates the "reading"
  // error from the "loading" error of a file whose bytes are no document.
  fs::create_directories(dir_.path() / "folder.automerge");
  EXPECT_EQ(tr_test::message_of([&] { Replica::open(dir_.path() / "folder.automerge"); }),
            "reading " + (dir_.path() / "folder.automerge").string());
  // The start of a file Automerge saved, and garbage.
  const auto path = dir_.path() / "replica.automerge";
  // The length is given because the bytes contain a zero: built from the pointer alone, the string
  // would stop after eight of the ten.
  for (std::string content : {std::string("\x85\x6f\x4a\x83\x1e\x2c\x3b\x1d\x00\x10", 10), std::string("garbage")}) {
    tr_test::write_file(path, content);
    EXPECT_EQ(tr_test::message_of([&] { Replica::open(path); }), "loading " + path.string());
    // A failed open must not replace the file with a fresh document, since that would destroy what
    // might still be recovered from it.
    EXPECT_EQ(tr_test::read_file(path), content);
  }
  auto r = Replica::in_memory();
  tr_replica::crdt::SyncState s;
  const std::vector<std::uint8_t> noise = {0x42, 0x13, 0x00, 0x85, 0x6f};
  // Taken before the bad message, to show that a message that fails to decode leaves the document
  // as it was.
  auto heads = r.document().heads();
  EXPECT_EQ(tr_test::message_of([&] { r.receive_sync_message(s, noise); }), "decoding sync message");
  EXPECT_EQ(r.document().heads(), heads);
  tr_replica::crdt::SyncState quiet;
  // With the peer's heads equal to ours and our own heads already sent, there is nothing left to
  // say. The empty result is what ends the loop in sync().
  quiet.their_heads = heads;
  quiet.last_sent_heads = heads;
  EXPECT_FALSE(r.sync_message(quiet));
}

TEST_F(ReplicaFile, TheDeviceListAddsRenamesRevokesAndReadmits) {
  auto r = Replica::in_memory();
  const auto a = id_of(1), b = id_of(2);
  // b goes in first, yet the list below starts with a: devices() orders by id, not by the time of
  // adding.
  r.add_device(b, "first", at(0, 250));
  r.add_device(a, "phone", at(1));
  // Adding a known id again only renames it. The expected added_at stays at 08:15:30.250 from the
  // first call, not 08:15:35 from this one.
  r.add_device(b, "second", at(5));
  EXPECT_EQ(r.devices(),
            (std::vector<tr_replica::Device>{{a, "phone", "2025-04-01T08:15:31+00:00", std::nullopt},
                                             {b, "second", "2025-04-01T08:15:30.250+00:00", std::nullopt}}));
  EXPECT_EQ(tr_test::message_of([&] { r.revoke_device(id_of(3), at(0)); }), "no device " + id_of(3));
  r.revoke_device(b, at(6));
  // Revoking twice is no error, and the later time wins: the base 08:15:30 plus 7 seconds gives
  // the 08:15:37 expected below, not 08:15:36.
  r.revoke_device(b, at(7));
  EXPECT_EQ(r.devices()[1].revoked_at, "2025-04-01T08:15:37+00:00");
  EXPECT_FALSE(r.is_trusted(b));
  auto before = r.document().change_count();
  // A revoked device cannot come back by being added again, it has to be readmitted first. The
  // refusal happens before anything is written, so the change count stays the same.
  EXPECT_EQ(tr_test::message_of([&] { r.add_device(b, "again", at(8)); }), "device " + b + " was revoked");
  EXPECT_EQ(r.document().change_count(), before);
  // Readmitting an unknown device, or one that is not revoked, does nothing: no error, no new
  // entry and no change that would have to be synced.
  r.readmit_device(id_of(3));
  r.readmit_device(a);
  EXPECT_EQ(r.document().change_count(), before);
  r.readmit_device(b);
  EXPECT_TRUE(r.is_trusted(b));
  r.add_device(b, "again", at(9));
  // The first added_at survives the rename, the revocation and the readmission.
  EXPECT_EQ(r.devices()[1].added_at, "2025-04-01T08:15:30.250+00:00");
  auto upper = a;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Ids are compared exactly, so the same id in capitals is another, unknown device, and an
  // unknown device is not trusted.
  EXPECT_FALSE(r.is_trusted(upper));
  EXPECT_FALSE(r.is_trusted(id_of(3)));

  // Odd entries: a scalar is skipped, a missing name is empty, a numeric revoked_at is no revocation.
  auto& d = r.document();
  auto devs = tr_replica::map_at(d, tr_replica::crdt::kRoot, "devices");
  d.put(devs, id_of(4), std::string("not a map"));
  // map_at makes the map when the key has none, so this entry exists without a name or an
  // added_at.
  auto odd = tr_replica::map_at(d, devs, id_of(5));
  d.put(odd, "revoked_at", std::int64_t{3});
  d.commit();
  auto list = r.devices();
  // The two devices from above and id_of(5). The scalar under id_of(4) is left out, which puts
  // id_of(5) at index 2.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2], (tr_replica::Device{id_of(5), "", "", std::nullopt}));
  EXPECT_TRUE(r.is_trusted(id_of(5)));
}

// ---- Export and import ---------------------------------------------------------------

class ReplicaStore : public StoreTest {
 protected:
  void SetUp() override { use_test_model(); }

  // Opened on first use and then kept, so every call in a test gets the same connection. Its
  // change counter can therefore be compared before and after a step.
  tr_core::store::Store& other() {
    if (!other_) other_.emplace(tr_core::store::Store::open(other_home_.path() / "tallowreach.db"));
    return *other_;
  }

  // One session between this store's replica and the other's: export, sync, import, save.
  std::pair<tr_replica::ImportStats, tr_replica::ImportStats> session(Replica& a, Replica& b) {
    // Both exports come before the sync so that the messages carry the current rows of both
    // stores, and both imports come after it so that each store takes the merged result. The first
    // member of the returned pair belongs to a and store(), the second to b and other().
    a.export_store(store());
    b.export_store(other());
    sync(a, b);
    auto sa = a.import_store(store());
    auto sb = b.import_store(other());
    a.save();
    b.save();
    return {sa, sb};
  }

  static std::vector<std::string> table(sqlite3* db, const std::string& sql) { return rows(db, sql); }

  // Declared before other_ because members are destroyed in reverse order: the store closes its
  // database before the folder holding it is removed.
  tr_test::TempDir other_home_;
  std::optional<tr_core::store::Store> other_;
};

// Goes through the export's rules on one document: no change when nothing differs, the form of the
// row keys, the columns that stay local, the repair of altered entries and the removal of deleted
// rows.
TEST_F(ReplicaStore, ExportWritesOnlyWhatDiffersAndKeepsLocalColumnsAtHome) {
  auto g = make_goal("Ship it");
  store().insert_tasks(g.id, {new_task("a", std::nullopt, {}, {"one", "two", "three"}), new_task("b", "a", {"a"})});
  sql(db(), "INSERT INTO attempts (task_id, outcome, notes, created_at) SELECT id, 'pass', 'n', created_at FROM tasks");
  auto r = Replica::in_memory();
  r.export_store(store());
  auto& d = r.document();
  auto count = d.change_count();
  r.export_store(store());
  // Counting changes is stricter than comparing values: rewriting a row with equal values would
  // still add a change, and each sync would then have something new to send.
  EXPECT_EQ(d.change_count(), count);

  auto tasks = *d.get(tr_replica::crdt::kRoot, "tasks")->map();
  EXPECT_EQ(d.keys(tasks).size(), 2u);
  auto criteria = *d.get(tr_replica::crdt::kRoot, "criteria")->map();
  auto task_a = rows(db(), "SELECT id FROM tasks WHERE title = 'Task a'")[0];
  // A criterion has no id of its own in the document: its key is the task's id, a slash and a
  // number.
  EXPECT_TRUE(d.get(criteria, task_a + "/2"));
  auto deps = *d.get(tr_replica::crdt::kRoot, "task_deps")->map();
  auto task_b = rows(db(), "SELECT id FROM tasks WHERE title = 'Task b'")[0];
  // The key names the dependent task first and the one it waits for second. Task b was made with
  // "a" as its dependency, so the key is b's id, a slash and a's id.
  EXPECT_EQ(d.keys(deps), std::vector<std::string>{task_b + "/" + task_a});
  auto attempts = *d.get(tr_replica::crdt::kRoot, "attempts")->map();
  for (const auto& key : d.keys(attempts)) {
    auto row = *d.get(attempts, key)->map();
    // The id of an attempt is a number its own store hands out, so two devices can use the same
    // one for different attempts. It stays out of the document, and the remaining five columns
    // travel.
    EXPECT_FALSE(d.get(row, "id"));
    EXPECT_EQ(d.keys(row).size(), 5u);
  }

  // A real over an integer is written again; the same text is not; a column the store lacks stays.
  auto task_map = *d.get(tasks, task_a)->map();
  d.put(task_map, "position", 0.0);
  d.put(task_map, "from_a_newer_store", std::string("kept"));
  // Putting a scalar under the key replaces the whole row map, so the export has to build the map
  // anew and not just fill in columns.
  d.put(tasks, task_b, std::int64_t{5});  // a scalar where the row map belongs
  d.commit();
  // The store has not changed since the last export. This one has work to do only because the
  // document was edited, so an export may be skipped only while both sides are as it left them.
  r.export_store(store());
  // Looks at the type held and not just the number, since 0.0 and 0 would compare equal as
  // numbers.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(*d.get(task_map, "position")->scalar()));
  EXPECT_EQ(*d.get(task_map, "from_a_newer_store")->scalar(), tr_replica::crdt::Scalar(std::string("kept")));
  EXPECT_TRUE(d.get(tasks, task_b)->is_map());

  // Deleted rows lose their maps; the device list is never touched.
  r.add_device(id_of(1), "me", at(0));
  sql(db(), "DELETE FROM goals");
  r.export_store(store());
  // Deleting the goals took their tasks along in the store. The handle got before the deletion
  // still works, because the export empties the table's map and does not replace it.
  EXPECT_TRUE(d.keys(tasks).empty());
  EXPECT_TRUE(d.keys(*d.get(tr_replica::crdt::kRoot, "goals")->map()).empty());
  EXPECT_EQ(r.devices().size(), 1u);
}

TEST_F(ReplicaStore, TwoDevicesEndWithTheSameRowsAndASecondImportEmbedsNothing) {
  auto g = make_goal("Ship it");
  store().insert_tasks(g.id, {new_task("a"), new_task("b", "a")});
  sql(db(),
      "INSERT INTO patterns (id, trigger, guidance, scope, confidence, status, origin, last_decay_at, "
      "created_at, updated_at) VALUES ('p1', 'when testing', 'run ctest', 'global', 0.5, 'approved', 'user', "
      "'2025-01-01', '2025-01-01', '2025-01-01')");
  sql(db(), "INSERT INTO episodes (kind, goal_id, outcome, summary, created_at) VALUES ('task', '" + g.id +
                "', 'pass', 'it went well', '2025-01-01')");
  auto a = Replica::open(home_.path() / "sync" / "replica.automerge");
  auto b = Replica::open(other_home_.path() / "sync" / "replica.automerge");
  // sa and sb are the counts of the imports into store() and other(). All rows start in store(),
  // so sb is the one that shows them arriving.
  auto [sa, sb] = session(a, b);
  EXPECT_EQ(sb.deleted, 0u);
  EXPECT_EQ(sb.upserted, 5u);  // the goal, two tasks, the pattern and the episode
  EXPECT_EQ(sb.reindexed, 2u);
  const std::string tasks = "SELECT id, goal_id, parent_id, title, status, position FROM tasks ORDER BY id";
  EXPECT_EQ(rows(other().handle(), tasks), rows(db(), tasks));
  EXPECT_EQ(rows(other().handle(), "SELECT count(*) FROM pattern_vec"), std::vector<std::string>{"1"});
  // Episodes are matched by uid, which both stores share, and not by their local id.
  EXPECT_EQ(rows(other().handle(), "SELECT uid, summary FROM episodes"),
            rows(db(), "SELECT uid, summary FROM episodes"));

  auto again = b.import_store(other());
  EXPECT_EQ(again.reindexed, 0u);
  EXPECT_EQ(again.deleted, 0u);
  // upserted counts the document's rows that the import took, not the rows that changed: it is 5
  // again although nothing is new. reindexed is the count that shows new work.
  EXPECT_EQ(again.upserted, 5u);

  // A trigger changed on one device gets a new vector on the other; guidance alone does not.
  sql(db(), "UPDATE patterns SET guidance = 'run ctest -j8'");
  auto [s1, s2] = session(a, b);
  EXPECT_EQ(s2.reindexed, 0u);
  sql(db(), "UPDATE patterns SET trigger = 'when building'");
  auto [s3, s4] = session(a, b);
  EXPECT_EQ(s4.reindexed, 1u);
  // The new trigger alone is not enough: a set embedder shows that the row was embedded again on
  // this device.
  EXPECT_EQ(rows(other().handle(), "SELECT trigger, embedder IS NOT NULL FROM patterns"),
            std::vector<std::string>{"when building|1"});
}

TEST_F(ReplicaStore, AnImportThatChangesNothingWritesNothingAndAQuietExportIsInStep) {
  auto g = make_goal("Ship it");
  store().insert_tasks(g.id, {new_task("a"), new_task("b", "a")});
  const auto path = other_home_.path() / "sync" / "replica.automerge";
  auto a = Replica::open(home_.path() / "sync" / "replica.automerge");
  auto b = Replica::open(path);
  session(a, b);
  // The session ends with save(), so nothing is pending in the document, but that says nothing
  // about the store. Being saved and being in step are separate conditions.
  EXPECT_FALSE(b.unsaved());
  EXPECT_FALSE(b.in_step(other()));  // no export since the import

  const auto file = tr_test::file_state(path);
  // SQLite's counter goes up for each row a statement on this connection writes, even when the
  // values stay the same, so it also catches an update that puts equal values back.
  const auto changes = sqlite3_total_changes64(other().handle());
  auto again = b.import_store(other());
  // One goal and two tasks are still counted, although the counter and the file below show that
  // none of them was written.
  EXPECT_EQ(again.upserted, 3u);
  EXPECT_EQ(tr_test::file_state(path), file);
  EXPECT_EQ(sqlite3_total_changes64(other().handle()), changes);
  EXPECT_FALSE(fs::exists(tr_replica::pending_path(path)));

  // In step after an export that found nothing new, until the store or the document changes.
  auto writer = tr_core::store::Store::open(other_home_.path() / "tallowreach.db");
  // Each entry changes one thing that in_step must notice: a row written on this connection, a row
  // written on another one, the schema, the document by a local edit, and the document by a
  // received change. The second matters because this connection's own change counter does not see
  // it.
  const std::vector<std::function<void()>> changes_of = {
      [&] { sql(other().handle(), "UPDATE tasks SET description = 'here' WHERE title = 'Task a'"); },
      [&] { sql(writer.handle(), "UPDATE tasks SET description = 'elsewhere' WHERE title = 'Task a'"); },
      [&] { sql(other().handle(), "ALTER TABLE goals ADD COLUMN extra TEXT"); },
      [&] {
        b.add_device(id_of(1), "laptop", at(0));
        // Saving does not bring the replica back in step: what counts is that the document differs
        // from the one the export left.
        b.save();
      },
      [&] {
        a.add_device(id_of(2), "phone", at(1));
        sync(a, b);
        b.save();
      },
  };
  for (std::size_t i = 0; i < changes_of.size(); ++i) {
    // Takes in the change of the previous round, so that each entry starts from a quiet state. The
    // export after it is needed because the session ends with an import, after which the replica
    // is not in step.
    session(a, b);
    b.export_store(other());
    EXPECT_TRUE(b.in_step(other())) << i;
    changes_of[i]();
    EXPECT_FALSE(b.in_step(other())) << i;
  }
  session(a, b);
  EXPECT_EQ(rows(db(), "SELECT description FROM tasks WHERE title = 'Task a'"), std::vector<std::string>{"elsewhere"});
}

// A replica opened from its file, as each `tr sync now` opens it, takes a session with nothing new on either side
// without reading its operations or exporting the store into it, and the next session still finds whatever changed.
TEST_F(ReplicaStore, ASessionWithNothingNewReadsNothingAndTheNextFindsWhatChanged) {
  auto g = make_goal("Ship it");
  store().insert_tasks(g.id, {new_task("a"), new_task("b"), new_task("c")});
  const auto path = other_home_.path() / "sync" / "replica.automerge";
  auto a = Replica::open(home_.path() / "sync" / "replica.automerge");
  {
    // The block drops this replica after its save, so each case below starts from the file and not
    // from a document already in memory.
    auto b = Replica::open(path);
    session(a, b);
  }
  tr_test::TempDir third_home;
  auto third = tr_core::store::Store::open(third_home.path() / "tallowreach.db");
  auto c = Replica::in_memory();
  const std::string titles = "SELECT title, description FROM tasks ORDER BY title";
  // "Here" is other() with the replica file at path, opened anew for each case. "There" is the
  // fixture's own store with replica a, which stays open throughout.
  const auto here = [&] { return rows(other().handle(), titles); };
  const auto there = [&] { return rows(db(), titles); };
  // change makes the edit on one side, and seen reads the side it has to reach.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<std::vector<std::string>()> seen;
    std::vector<std::string> expected;
  };
  // The cases run in this order on the same stores and each expected list includes the edits
  // before it, so moving or removing a case changes the later lists. Task c, for example, is
  // missing from everything after its deletion.
  const std::vector<Case> cases = {
      {"a row changed there",
       [&] { sql(db(), "UPDATE tasks SET description = 'there' WHERE title = 'Task a'"); },
       here,
       {"Task a|there", "Task b|", "Task c|"}},
      {"a row changed here",
       [&] { sql(other().handle(), "UPDATE tasks SET description = 'here' WHERE title = 'Task b'"); },
       there,
       {"Task a|there", "Task b|here", "Task c|"}},
      {"a row deleted here",
       [&] { sql(other().handle(), "DELETE FROM tasks WHERE title = 'Task c'"); },
       there,
       {"Task a|there", "Task b|here"}},
      {"a device added there",
       [&] {
         a.add_device(id_of(5), "phone", at(0));
         a.save();
       },
       [&] {
         std::vector<std::string> names;
         // Reads the device list from the file, which shows that the session saved it and did not
         // only merge it in memory.
         for (const auto& d : Replica::open(path).devices()) names.push_back(d.name);
         return names;
       },
       {"phone"}},
      {"an edit of a third device",
       [&] {
         // The first exchange gives the third store the tasks, so that there is a Task a to edit.
         // After the edit c exports again and syncs with a alone: the replica here gets the change
         // through a, never from c itself.
         c.export_store(third);
         a.export_store(store());
         sync(a, c);
         c.import_store(third);
         a.import_store(store());
         sql(third.handle(), "UPDATE tasks SET description = 'third' WHERE title = 'Task a'");
         c.export_store(third);
         sync(a, c);
         a.import_store(store());
         a.save();
       },
       here,
       {"Task a|third", "Task b|here"}},
      {"a row changed there, the file here of the former form",
       [&] {
         // Writes the bytes of the document alone, as its own save() gives them, over the file
         // that Replica::save() wrote. Such a file must still open and take part in a session.
         const auto old = Replica::open(path).document().save();
         tr_test::write_file(path, std::string(old.begin(), old.end()));
         sql(db(), "UPDATE tasks SET description = 'old file' WHERE title = 'Task b'");
       },
       here,
       {"Task a|third", "Task b|old file"}},
  };
  for (const auto& k : cases) {
    // Nothing new: the replica here stays unread and imports nothing.
    {
      // Opened before every change, so this also checks the file the previous case left, including
      // the one made from the former form.
      auto b = Replica::open(path);
      const auto file = tr_test::file_state(path);
      const auto changes = sqlite3_total_changes64(other().handle());
      a.export_store(store());
      b.export_store(other());
      // Two is the least for replicas that are already equal: in the first round they tell each
      // other their heads, in the second neither has a message, and sync() returns that silent
      // round's number.
      EXPECT_EQ(sync(a, b), 2) << k.name;
      EXPECT_TRUE(b.in_step(other())) << k.name;
      // The note stands for the document as long as its operations have not been read. It is still
      // there after an export and a sync, so neither of them needed the operations.
      EXPECT_NE(b.document().note(), nullptr) << k.name;
      EXPECT_EQ(sqlite3_total_changes64(other().handle()), changes) << k.name;
      EXPECT_EQ(tr_test::file_state(path), file) << k.name;
    }
    k.change();
    // Opened after the change, because a case may have rewritten the file or the store in between.
    auto b = Replica::open(path);
    session(a, b);
    EXPECT_EQ(k.seen(), k.expected) << k.name;
    // Both stores are compared as well, so an edit that arrived on one side but was undone on the
    // other would show.
    EXPECT_EQ(rows(db(), titles), rows(other().handle(), titles)) << k.name;
  }
}

// The document's contents, table by table: each row's key and its values, as text.
std::vector<std::string> contents(Replica& r) {
  std::vector<std::string> out;
  auto& d = r.document();
  // Goes through the synced tables only. The device list is left out, so a replica with devices
  // can be compared with a fresh one that has none.
  for (const auto& t : tr_replica::SYNCED_TABLES) {
    auto table = d.get(tr_replica::crdt::kRoot, t.name);
    // A table without a map gives no lines, the same as an empty one.
    if (!table || !table->is_map()) continue;
    for (const auto& key : d.keys(*table->map())) {
      std::string line = std::string(t.name) + " " + key;
      auto row = d.get(*table->map(), key);
      if (row && row->is_map())
        for (const auto& c : d.keys(*row->map())) {
          auto v = d.get(*row->map(), c);
          // The index of the scalar's type comes before its text, so an integer and a string that
          // read the same give different lines. row_key is used with a single column just to turn
          // the value into text.
          line += " " + c + "=" +
                  (v && !v->is_map()
                       ? std::to_string(v->scalar()->index()) + ":" + tr_replica::row_key({c}, {c}, {*v->scalar()})
                       : "{}");
        }
      out.push_back(line);
    }
  }
  return out;
}

// An export may skip what it knows to be unchanged. To check that it skips nothing else, each step
// compares the replica that has been in use with an in-memory one that had to write every row.
TEST_F(ReplicaStore, AnExportAfterAnExportOrAnImportLeavesWhatAFullExportWould) {
  auto g = make_goal("Ship it");
  store().insert_tasks(g.id, {new_task("a"), new_task("b", "a"), new_task("c")});
  auto a = Replica::open(home_.path() / "sync" / "replica.automerge");
  auto b = Replica::open(other_home_.path() / "sync" / "replica.automerge");
  session(a, b);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  // The argument is the number of the order, 0 to 2, and keeps names apart, since a column can be
  // added only once. The deletions follow it: order 0 removes Task c, order 1 Task d0 and order 2
  // Task d1, which leaves Task d2 at the end.
  const std::vector<Case> cases = {
      {"a title",
       [&](const std::string& n) {
         // SQLite's LIKE ignores the case of ASCII letters, so the pattern finds the task under
         // its first name and under the later ones: Task a becomes Task A0, then A1, then A2.
         sql(db(), "UPDATE tasks SET title = 'Task A" + n + "' WHERE title LIKE 'Task a%' OR title LIKE 'Task A%'");
       }},
      {"a new task", [&](const std::string& n) { store().insert_tasks(g.id, {new_task("d" + n)}); }},
      {"a deleted task",
       [&](const std::string& n) {
         // The task the order before made.
         sql(db(), n == "0" ? std::string("DELETE FROM tasks WHERE title = 'Task c'")
                            : "DELETE FROM tasks WHERE title = 'Task d" + std::to_string(std::stoi(n) - 1) + "'");
       }},
      {"a new column",
       [&](const std::string& n) { sql(db(), "ALTER TABLE goals ADD COLUMN extra" + n + " TEXT DEFAULT 'x'"); }},
      {"nothing", [](const std::string&) {}},
  };
  // After an import, after an export, and after an export and a change to the device list (which leaves the
  // tables as they were).
  const std::vector<std::string> orders = {" after an import", " after an export", " after a device change"};
  for (std::size_t o = 0; o < orders.size(); ++o) {
    int devices = 0;
    for (const auto& c : cases) {
      // Only the first order runs a session before each change. In the second, the last thing that
      // happened to the replica is the export of the case before.
      if (o == 0) session(a, b);
      if (o == 2) {
        // Changes the document but none of its tables, so the export must not take the new heads
        // as a reason to miss or to undo a row.
        a.add_device(id_of(10 + devices), "phone " + std::to_string(devices), at(devices));
        ++devices;
      }
      c.change(std::to_string(o));
      a.export_store(store());
      // This replica has no earlier export to build on, so its contents are what a full export
      // gives.
      auto fresh = Replica::in_memory();
      fresh.export_store(store());
      EXPECT_EQ(contents(a), contents(fresh)) << c.what << orders[o];
    }
  }
  session(a, b);
  EXPECT_EQ(rows(other().handle(), "SELECT title FROM tasks ORDER BY title"),
            (std::vector<std::string>{"Task A2", "Task b", "Task d2"}));
}

// A write beside the synced tables keeps an export holding without a new read of them; a write to them, on this
// connection after it or on another before it, still reaches the other device.
TEST_F(ReplicaStore, AWriteBesideTheTablesKeepsTheExportAndEveryWriteToThemIsFound) {
  auto g = make_goal("Ship it");
  store().insert_tasks(g.id, {new_task("a"), new_task("b")});
  auto a = Replica::in_memory();
  auto b = Replica::in_memory();
  session(a, b);
  const std::string titles = "SELECT title, description FROM tasks ORDER BY title";
  // Writes to the list of sync peers, which belongs to this store alone and is not among the
  // synced tables.
  const auto peer = [&](const char* id) { store().save_sync_peer(id, "{}"); };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a write beside alone", [&] { a.write_beside(store(), [&] { peer("p1"); }); }, {"Task a|", "Task b|"}},
      {"another connection's write before it",
       [&] {
         // A separate connection stands for another process. Its edit comes after the export and
         // before the write beside, which must not count it as already exported: marking the
         // store's state after the write as the exported one would lose this edit.
         SQLite::Database other_connection(db_path().string(), SQLite::OPEN_READWRITE);
         other_connection.exec("UPDATE tasks SET description = 'other' WHERE title = 'Task a'");
         a.write_beside(store(), [&] { peer("p2"); });
       },
       {"Task a|other", "Task b|"}},
      {"this connection's write after it",
       [&] {
         a.write_beside(store(), [&] { peer("p3"); });
         // Comes after the write beside has kept the export valid, so it has to end that validity
         // again.
         sql(db(), "UPDATE tasks SET description = 'after' WHERE title = 'Task b'");
       },
       {"Task a|other", "Task b|after"}},
      {"a write beside that fails",
       [&] {
         // The exception reaches the caller and the write is undone: p4 is not in the list of
         // peers at the end. The tasks stay as the previous case left them.
         EXPECT_THROW(a.write_beside(store(),
                                     [&] {
                                       peer("p4");
                                       throw std::runtime_error("no");
                                     }),
                      std::runtime_error);
       },
       {"Task a|other", "Task b|after"}},
  };
  for (const auto& k : cases) {
    // Gives write_beside an export to keep. Without it, the session would export in full anyway
    // and the cases would prove nothing.
    a.export_store(store());
    k.change();
    session(a, b);
    EXPECT_EQ(rows(other().handle(), titles), k.expected) << k.what;
    EXPECT_EQ(rows(db(), titles), k.expected) << k.what;
  }
  std::vector<std::string> peers;
  for (const auto& p : store().sync_peers()) peers.push_back(p.id);
  EXPECT_EQ(peers, (std::vector<std::string>{"p1", "p2", "p3"}));
}

TEST_F(ReplicaStore, OrphansAreRepairedAndCounted) {
  auto g = make_goal("Ship it");
  store().insert_tasks(g.id, {new_task("a")});
  sql(db(),
      "INSERT INTO episodes (kind, goal_id, task_id, outcome, summary, created_at) SELECT 'task', goal_id, id, "
      "'pass', 's', '2025-01-01' FROM tasks");
  auto r = Replica::in_memory();
  r.export_store(store());
  // The document loses the goal (another device deleted it) but still holds its task.
  auto& d = r.document();
  // Removes the goal's entry alone. Deleting it in the store would take the task along, and the
  // document would then hold no orphan.
  d.del(*d.get(tr_replica::crdt::kRoot, "goals")->map(), g.id);
  d.commit();
  auto target = Replica::in_memory();
  sync(r, target);
  auto stats = target.import_store(other());
  // The two kinds are repaired differently: a task cannot exist without its goal and is deleted,
  // an episode stays and loses the link. Its task_id is empty afterwards too, but as a result of
  // the task's deletion, so it is not counted as a third repair.
  EXPECT_EQ(stats.orphans_fixed, 2u);  // the task without its goal, the episode's goal
  EXPECT_EQ(rows(other().handle(), "SELECT count(*) FROM tasks"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(other().handle(), "SELECT goal_id IS NULL, task_id IS NULL FROM episodes"),
            std::vector<std::string>{"1|1"});
}

// Rows and edits another process writes between export and import survive
// the import and reach the other device at the next sync.
TEST_F(ReplicaStore, WritesDuringASessionSurviveAndReachTheOtherDevice) {
  auto g = make_goal("Ship it");
  store().insert_tasks(g.id, {new_task("a"), new_task("b")});
  auto a = Replica::open(home_.path() / "sync" / "replica.automerge");
  auto b = Replica::open(other_home_.path() / "sync" / "replica.automerge");
  session(a, b);

  sql(other().handle(), "UPDATE tasks SET description = 'from b' WHERE title = 'Task a'");
  a.export_store(store());
  b.export_store(other());
  sync(a, b);
  // Another process writes to this store while the session runs.
  auto writer = tr_core::store::Store::open(db_path());
  // The document was exported before this goal existed, so the import finds a row that the
  // document lacks. It must tell this apart from a goal deleted on another device, hence the 0
  // deletions expected below.
  auto late = writer.create_goal("Written meanwhile", "", {});
  // The document still holds the old title, so an import that simply wrote the document's values
  // would turn the rename back.
  sql(writer.handle(), "UPDATE tasks SET title = 'Renamed meanwhile' WHERE title = 'Task b'");
  auto stats = a.import_store(store());
  EXPECT_EQ(stats.deleted, 0u);
  b.import_store(other());
  a.save();
  b.save();
  EXPECT_EQ(rows(db(), "SELECT title FROM goals ORDER BY title"),
            (std::vector<std::string>{"Ship it", "Written meanwhile"}));
  EXPECT_EQ(rows(db(), "SELECT title, description FROM tasks ORDER BY title"),
            (std::vector<std::string>{"Renamed meanwhile|", "Task a|from b"}));

  // The export at the start of this session picks up the late goal and title, which the first one
  // could not send.
  session(a, b);
  EXPECT_EQ(rows(other().handle(), "SELECT title FROM goals ORDER BY title"),
            (std::vector<std::string>{"Ship it", "Written meanwhile"}));
  EXPECT_EQ(rows(other().handle(), "SELECT title, description FROM tasks ORDER BY title"),
            (std::vector<std::string>{"Renamed meanwhile|", "Task a|from b"}));
  (void)late;
}

// A crash after the store committed and before the file was renamed leaves
// replica.pending, which the next use finishes; one before the commit is dropped.
TEST_F(ReplicaStore, ALeftOverImportIsFinishedOrDroppedByTheStoresHeads) {
  auto g = make_goal("Ship it");
  const auto path = home_.path() / "sync" / "replica.automerge";
  auto a = Replica::open(path);
  a.export_store(store());
  // Puts the replica file in place and records the document's heads in the store, in the row that
  // is updated further down.
  a.import_store(store());
  const auto committed = bytes_of(path);
  EXPECT_FALSE(fs::exists(tr_replica::pending_path(path)));

  // Committed: the store recorded the pending document's heads.
  store().insert_tasks(g.id, {new_task("a")});
  auto done = Replica::open(path);
  // Adds the task to the document, which makes its heads differ from those of the file kept in
  // committed.
  done.export_store(store());
  // The file as it was before this session (the export saved its change): recover must bring all of it.
  tr_test::write_file(path, std::string(reinterpret_cast<const char*>(committed.data()), committed.size()));
  fs::path pending = tr_replica::pending_path(path);
  {
    std::ofstream out(pending, std::ios::binary);
    auto bytes = done.document().save();
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::uint8_t> heads;
  // The heads are joined end to end in the order heads() gives them, the form in which recover()
  // compares them with the pending document's.
  for (const auto& h : done.document().heads()) heads.insert(heads.end(), h.begin(), h.end());
  {
    SQLite::Statement st(store().connection(), "UPDATE replica_state SET heads = ?1 WHERE id = 1");
    st.bind(1, heads.data(), static_cast<int>(heads.size()));
    st.exec();
  }
  auto reopened = Replica::open(path);
  // Opening alone neither finishes nor drops the pending file: without the store there is no way
  // to tell whether its import was committed.
  EXPECT_EQ(bytes_of(path), committed);
  reopened.recover(store());
  EXPECT_EQ(reopened.document().heads(), done.document().heads());
  EXPECT_FALSE(fs::exists(pending));
  // The result is read from the file again, since recover() must move the pending document into
  // place and not only load it into memory.
  EXPECT_EQ(Replica::open(path).document().heads(), done.document().heads());

  // Not committed: the store's heads are another document's.
  tr_test::write_file(pending, std::string(reinterpret_cast<const char*>(committed.data()), committed.size()));
  auto kept = Replica::open(path);
  auto before = kept.document().heads();
  kept.recover(store());
  EXPECT_EQ(kept.document().heads(), before);
  EXPECT_FALSE(fs::exists(pending));
}

TEST_F(ReplicaStore, AnExportThatChangesTheDocumentIsOnDiskBeforeAnythingIsSent) {
  make_goal("Ship it");
  const auto path = home_.path() / "sync" / "replica.automerge";
  auto r = Replica::open(path);
  // There is no save() in this test: the export writes the file itself when it has changed the
  // document, so whatever a later message carries is already on disk.
  r.export_store(store());
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(Replica::open(path).document().heads(), r.document().heads());
  const auto saved = bytes_of(path);
  auto again = Replica::open(path);
  again.export_store(store());  // nothing new: nothing written
  EXPECT_EQ(again.document().heads(), r.document().heads());
  EXPECT_EQ(bytes_of(path), saved);
}

TEST_F(ReplicaStore, AFailedImportLeavesTheStoreAsItWas) {
  auto g = make_goal("Ship it");
  auto r = Replica::in_memory();
  r.export_store(store());
  auto& d = r.document();
  auto row = *d.get(*d.get(tr_replica::crdt::kRoot, "goals")->map(), g.id)->map();
  // The store's schema refuses this status, so the import fails while it is writing rows.
  d.put(row, "status", std::string("no such status"));
  auto goals = *d.get(tr_replica::crdt::kRoot, "goals")->map();
  // A second goal that is valid in itself. If the import were not one transaction, this row could
  // stay behind after the failure, and the last check would list two goals.
  auto extra = d.put_map(goals, "g-2");
  d.put(extra, "id", std::string("g-2"));
  d.put(extra, "title", std::string("x"));
  d.put(extra, "status", std::string("open"));
  d.put(extra, "created_at", std::string("2025-01-01"));
  d.put(extra, "updated_at", std::string("2025-01-01"));
  d.commit();
  EXPECT_FALSE(tr_test::error_of([&] { r.import_store(store()); }).empty());
  EXPECT_EQ(rows(db(), "SELECT id, status FROM goals"), std::vector<std::string>{g.id + "|open"});
}

// The document is the reference: what it lacks goes, what it holds comes in,
// and entries that are no rows are skipped.
TEST_F(ReplicaStore, ImportTakesTheDocumentsRowsAndSkipsWhatIsNoRow) {
  auto g = make_goal("Ship it");
  // Task b depends on task a and each task gets one attempt. Skipping task b therefore leaves
  // exactly two rows without their task: one dependency and one attempt.
  store().insert_tasks(g.id, {new_task("a"), new_task("b", std::nullopt, {"a"})});
  sql(db(), "INSERT INTO attempts (task_id, outcome, notes, created_at) SELECT id, 'pass', 'n', created_at FROM tasks");
  auto src = Replica::in_memory();
  src.export_store(store());
  auto& d = src.document();
  auto tasks = *d.get(tr_replica::crdt::kRoot, "tasks")->map();
  auto task_a = rows(db(), "SELECT id FROM tasks WHERE title = 'Task a'")[0];
  auto task_b = rows(db(), "SELECT id FROM tasks WHERE title = 'Task b'")[0];
  // A row map without its key column, an entry that is no map, a row map lacking a column.
  d.del(*d.get(tasks, task_b)->map(), "id");
  d.put(tasks, "stray", std::string("no row"));
  // A missing column means that the document has no opinion on it, not that it is empty, so the
  // store's own "kept here" has to survive.
  d.del(*d.get(tasks, task_a)->map(), "description");
  d.commit();

  // The other store already holds task a with its own description, and a goal the document lacks.
  sql(other().handle(),
      "INSERT INTO goals (id, title, status, created_at, updated_at) SELECT id, title, status, "
      "created_at, updated_at FROM (SELECT '" +
          g.id +
          "' AS id, 'Ship it' AS title, 'open' AS "
          "status, '2025-01-01' AS created_at, '2025-01-01' AS updated_at UNION ALL SELECT 'g-gone', "
          "'Gone', 'open', '2025-01-01', '2025-01-01')");
  sql(other().handle(),
      "INSERT INTO tasks (id, goal_id, title, description, status, position, created_at, "
      "updated_at) VALUES ('" +
          task_a + "', '" + g.id +
          "', 'Task a', 'kept here', 'todo', 0, "
          "'2025-01-01', '2025-01-01')");
  // The fixed id 500 makes it possible to tell this local attempt from the imported one, which
  // gets its id from this store.
  sql(other().handle(), "INSERT INTO attempts (id, task_id, outcome, notes, created_at) VALUES (500, '" + task_a +
                            "', 'fail', 'local', '2025-01-01')");
  auto target = Replica::in_memory();
  sync(src, target);
  // This replica has never exported the store, so nothing marks the store's extra rows as newly
  // written and they are deleted. In the test of writes during a session, the earlier export is
  // what protects them.
  auto stats = target.import_store(other());
  // The goal, task a, the attempt of task a (task b's went with task b's dependency and attempt).
  EXPECT_EQ(rows(other().handle(), "SELECT id FROM goals"), std::vector<std::string>{g.id});
  EXPECT_EQ(rows(other().handle(), "SELECT id, description FROM tasks"),
            std::vector<std::string>{task_a + "|kept here"});
  EXPECT_EQ(rows(other().handle(), "SELECT count(*) FROM task_deps"), std::vector<std::string>{"0"});
  // The imported attempt got an id of this store; the one the document lacks is gone.
  EXPECT_EQ(rows(other().handle(), "SELECT id <> 500, notes FROM attempts"), std::vector<std::string>{"1|n"});
  EXPECT_EQ(stats.deleted, 2u);        // the goal and the local attempt
  EXPECT_EQ(stats.orphans_fixed, 2u);  // task b's dependency and attempt, without their task
  // Without its table maps the document empties the store's tables.
  auto empty = Replica::in_memory();
  // A fresh document starts with all the table maps, so they are deleted here to get one without
  // them.
  for (const auto& t : tr_replica::SYNCED_TABLES) empty.document().del(tr_replica::crdt::kRoot, t.name);
  empty.document().commit();
  EXPECT_EQ(empty.import_store(other()).deleted, 1u);  // the goal; its task and attempt go with it
  EXPECT_EQ(rows(other().handle(), "SELECT (SELECT count(*) FROM goals) + (SELECT count(*) FROM tasks)"),
            std::vector<std::string>{"0"});
}

}  // namespace
