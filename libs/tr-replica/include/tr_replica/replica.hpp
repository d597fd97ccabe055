#pragma once
// The replica: the one document a user's devices keep in step. It holds the
// paired devices and a copy of nine tables of the store; export copies the
// store into it, import copies the merged document back.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/model.hpp"
#include "tr_replica/crdt.hpp"

namespace tr_core::store {
class Store;
}

namespace tr_replica {

struct Device {
  std::string id;
  std::string name;
  std::string added_at;
  std::optional<std::string> revoked_at;
  bool operator==(const Device&) const = default;
};

struct ImportStats {
  std::uint64_t upserted = 0;
  std::uint64_t deleted = 0;
  std::uint64_t orphans_fixed = 0;
  std::uint64_t reindexed = 0;
  bool operator==(const ImportStats&) const = default;
};

// A mirrored table: its key columns and the columns that never leave the device.
struct SyncedTable {
  std::string_view name;
  std::vector<std::string_view> keys;
  std::vector<std::string_view> local_only;
};
extern const std::array<SyncedTable, 9> SYNCED_TABLES;

// The table's columns in its order, less the local-only ones.
std::vector<std::string> table_columns(tr_core::store::Store& store, const SyncedTable& table);
// Each name in double quotes, joined with ", ".
std::string column_list(const std::vector<std::string>& columns);
// The key columns' values as text, joined with "/".
std::string row_key(const std::vector<std::string_view>& keys, const std::vector<std::string>& columns,
                    const std::vector<crdt::Scalar>& values);

// The map under the key, made (replacing whatever is there) unless one is; does not commit.
crdt::ObjId map_at(crdt::Document& doc, const crdt::ObjId& parent, std::string_view key);
// The same first change on every device, then a random actor.
crdt::Document fresh_document();
// A time as the device list writes it: 2025-04-01T08:15:30.250+00:00.
std::string device_time(tr_core::model::Time t);

// The pending file of an import beside the replica file: replica.pending.
std::filesystem::path pending_path(const std::filesystem::path& path);

class Replica {
 public:
  // Loads the file, or starts a fresh document when there is none.
  static Replica open(const std::filesystem::path& path);
  // A replica that saving never writes.
  static Replica in_memory();

  // The whole document to the path through replica.tmp, the file and its
  // folder synced to disk.
  void save();
  // The document holds changes that its file lacks (always so without a file).
  bool unsaved() const;
  // The file is no longer the one this replica last read or wrote: another
  // process wrote it since (or made or removed it). Never so without a file.
  bool file_changed() const;

  std::vector<Device> devices() const;
  bool is_trusted(std::string_view id) const;
  void add_device(std::string_view id, std::string_view name, tr_core::model::Time now);
  void revoke_device(std::string_view id, tr_core::model::Time now);
  void readmit_device(std::string_view id);

  std::optional<std::vector<std::uint8_t>> sync_message(crdt::SyncState& state);
  void receive_sync_message(crdt::SyncState& state, std::span<const std::uint8_t> message);

  // Copies the store's mirrored tables into the document as one change, and
  // with a file saves the document when that changed it, so nothing is sent
  // that a crash could lose here. A left-over import of an earlier run is
  // finished or dropped first. When the store recorded that the document
  // holds its rows as they are (their digest at the document's heads), the
  // copy waits until changes come in or an import needs it.
  void export_store(tr_core::store::Store& store);
  // Runs `write`, which writes none of the synced tables, in one write
  // transaction of the store's connection. When the store was as the last
  // export left it, it still is: the next export finds that without reading
  // the tables again.
  void write_beside(tr_core::store::Store& store, const std::function<void()>& write);
  // Writes the document into the store in one transaction. The store's own
  // changes since the export are written into the document first; with a
  // file, the document is made durable together with the store.
  ImportStats import_store(tr_core::store::Store& store);
  // Finishes or drops an import that a crash cut between the store's commit
  // and the replica file's rename, by the heads the store recorded.
  void recover(tr_core::store::Store& store);
  // The last export changed nothing, and since then the document took in
  // nothing and the store was not written (the same connection: the changes
  // it made, other connections' commits and the schema as the export left
  // them); the file holds the document and the store recorded its heads at
  // the last import. An import now would change nothing.
  bool in_step(tr_core::store::Store& store) const;

  crdt::Document& document() { return doc_; }
  const std::filesystem::path& path() const { return path_; }

  // What the export read, per table: row key to the synced columns' values.
  using Rows = std::map<std::string, std::vector<crdt::Scalar>, std::less<>>;
  struct Exported {
    std::vector<std::string> columns;
    Rows rows;
  };

  // What tells one version of the file from another: every write makes a new file and renames it over the name.
  struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

 private:
  // What tells whether a store's connection saw a write since.
  struct StoreStamp {
    const void* connection = nullptr;
    std::int64_t changes = 0, data_version = 0, schema_version = 0;
    bool operator==(const StoreStamp&) const = default;
  };
  struct LastExport {
    std::shared_ptr<const std::vector<Exported>> tables;
    std::vector<crdt::Hash> heads;
    StoreStamp store;
    bool changed = false;
    // The export was left undone, the document holding the store's rows: done when something needs it.
    tr_core::store::Store* deferred = nullptr;
  };
  // The rows the document's tables hold, per table, while its heads are these: the export compares the store with
  // them instead of with the document. A table not `known` holds what its rows cannot say (a row map without its
  // keys or some columns, or something else than a map).
  struct Mirror {
    std::vector<crdt::Hash> heads;
    std::shared_ptr<const std::vector<Exported>> tables;
    std::vector<bool> known;
    // The digest of its rows as the store's digest is taken, once known; only when every table is known.
    std::optional<std::vector<std::uint8_t>> digest;
  };
  Replica(crdt::Document doc, std::filesystem::path path) : doc_(std::move(doc)), path_(std::move(path)) {}
  static std::optional<FileStamp> stamp_of(const std::filesystem::path& path);
  static StoreStamp stamp_of(tr_core::store::Store& store);
  // The synced columns of each table, read again when the schema changed.
  const std::vector<std::vector<std::string>>& columns_of(tr_core::store::Store& store, const StoreStamp& stamp);
  // The file was just written with the document at these heads.
  void wrote(std::vector<crdt::Hash> heads);
  // Whether the mirror holds at the document's heads with nothing pending.
  bool mirror_current() const;
  // Commits a change to the device list, which leaves the tables as they were: a mirror current before it still
  // holds at the new heads.
  void commit_devices(bool mirrored);
  // The export itself, and the one left undone when it was.
  void export_rows(tr_core::store::Store& store);
  void finish_export();
  // The document as the file holds it, the device list its note.
  std::vector<std::uint8_t> saved_bytes();
  crdt::Document doc_;
  std::filesystem::path path_;
  std::optional<LastExport> exported_;
  std::optional<Mirror> mirror_;
  struct Columns {
    const void* connection = nullptr;
    std::string file;
    std::int64_t schema_version = 0;
    std::vector<std::vector<std::string>> tables;
  };
  std::optional<Columns> columns_;
  // The heads the file holds, and the file itself; nothing while there is none.
  std::optional<std::vector<crdt::Hash>> saved_heads_;
  std::optional<FileStamp> file_;
};

// The orphan repair: repairs every foreign-key violation; gives their number.
std::uint64_t fix_orphans(tr_core::store::Store& store);

}  // namespace tr_replica
