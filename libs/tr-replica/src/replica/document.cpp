// The replica's file, its layout and its device list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files.hpp"
#include "maps.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/time.hpp"
#include "tr_replica/replica.hpp"

namespace tr_replica {

namespace fs = std::filesystem;
using crdt::Document;
using crdt::kRoot;
using crdt::ObjId;

namespace {

// `fresh_document` creates these maps in this order under a fixed actor, so the names and their
// order are part of the shared first commit. A changed entry would make new documents begin
// differently from existing ones.
const char* const kRootMaps[] = {"goals",    "tasks",         "task_deps", "criteria",  "attempts",
                                 "patterns", "goal_patterns", "episodes",  "test_runs", "devices"};

// Nothing is returned for an absent key, a nested map and a scalar that isn't text alike.
std::optional<std::string> text_at(const Document& doc, const ObjId& obj, std::string_view key) {
  auto v = doc.get(obj, key);
  if (!v || v->is_map()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v->scalar())) return *s;
  return std::nullopt;
}

// The error number is passed in because a `close` between the failure and the throw may overwrite
// `errno`.
[[noreturn]] void io_fail(const std::string& what, int err) {
  throw tr_core::Error(what + ": " + tr_core::os_error(err));
}

// The device list as the file's note keeps it: [[id, name, added_at, revoked_at or null], ...].
std::vector<std::uint8_t> note_of(const std::vector<Device>& devices) {
  tr_core::json::Value list = tr_core::json::Value::array();
  for (const auto& d : devices)
    list.push_back(
        {d.id, d.name, d.added_at, d.revoked_at ? tr_core::json::Value(*d.revoked_at) : tr_core::json::Value(nullptr)});
  const auto text = list.dump();
  return {text.begin(), text.end()};
}

// One malformed entry rejects the whole note, so `devices` falls back to the document's maps
// instead of returning a partial list.
std::optional<std::vector<Device>> devices_of(const std::vector<std::uint8_t>& note) {
  auto list = tr_core::json::try_parse(std::string_view(reinterpret_cast<const char*>(note.data()), note.size()));
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<Device> out;
  for (const auto& d : *list) {
    // The size is checked before the elements are indexed, and the types before `get` converts
    // them.
    if (!d.is_array() || d.size() != 4 || !d[0].is_string() || !d[1].is_string() || !d[2].is_string() ||
        !(d[3].is_string() || d[3].is_null()))
      return std::nullopt;
    out.push_back({d[0].get<std::string>(), d[1].get<std::string>(), d[2].get<std::string>(),
                   d[3].is_null() ? std::nullopt : std::optional<std::string>(d[3].get<std::string>())});
  }
  return out;
}

}  // namespace

namespace files {

std::vector<std::uint8_t> read_all(const fs::path& path, bool& missing, struct stat* info) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that doesn't exist counts as missing. Other failures throw, so `Replica::open`
    // doesn't take an unreadable file for a new replica.
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    throw tr_core::Error(fmt::format("reading {}", path.string()), {tr_core::os_error(errno)});
  }
  // Asking the open descriptor, not the path, ties the status to the file being read even if
  // another is renamed over it meanwhile.
  if (info && ::fstat(fd, info) != 0) {
    int err = errno;
    ::close(fd);
    throw tr_core::Error(fmt::format("reading {}", path.string()), {tr_core::os_error(err)});
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[1 << 16];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw tr_core::Error(fmt::format("reading {}", path.string()), {tr_core::os_error(err)});
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// The target is truncated in place, so a crash midway leaves it cut short. Callers therefore write
// to a side file and rename it.
void write_synced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) io_fail("writing " + path.string(), errno);
  std::size_t at = 0;
  // A write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset
  // 4 with 6 left.
  while (at < bytes.size()) {
    auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      io_fail("writing " + path.string(), err);
    }
    at += static_cast<std::size_t>(n);
  }
  // The bytes must be on disk before the caller renames the file, or the final name could point to
  // incomplete content after a crash.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    io_fail("writing " + path.string(), err);
  }
  if (::close(fd) != 0) io_fail("writing " + path.string(), errno);
}

void sync_folder(const fs::path& folder) {
  // The parent of a bare file name is an empty path, for which the current folder stands in.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) io_fail("syncing " + folder.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) io_fail("syncing " + folder.string(), err);
}

void rename_synced(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw tr_core::Error(fmt::format("renaming {}: {}", from.string(), ec.message()));
  // Syncing the target's folder is enough because callers keep both names in the same one.
  sync_folder(to.parent_path());
}

}  // namespace files

std::string device_time(tr_core::model::Time t) { return tr_core::time::format_store_t(t); }

// The extension is replaced, so `a.db` gives `a.pending` in the same folder. `import_store` writes
// the merged document there before the store commits, and `recover` looks for it there.
fs::path pending_path(const fs::path& path) {
  auto p = path;
  p.replace_extension("pending");
  return p;
}

// An existing map is reused so that its contents stay. A scalar at the key counts as no map and is
// replaced by one.
ObjId map_at(Document& doc, const ObjId& parent, std::string_view key) {
  if (auto m = map_under(doc, parent, key)) return *m;
  return doc.put_map(parent, key);
}

Document fresh_document() {
  Document doc;
  // The name fills the first 15 bytes and the rest stay zero, giving the same actor on every
  // device.
  crdt::ActorId root{};
  const std::string_view name = "emberglade-root";
  std::copy(name.begin(), name.end(), root.begin());
  doc.set_actor(root);
  for (const char* k : kRootMaps) doc.put_map(kRoot, k);
  // A fixed time keeps the clock out of the first commit, which would otherwise differ between
  // devices.
  doc.commit({.message = std::nullopt, .time = 0});
  // Later changes need an actor of their own: two devices editing under the shared one would
  // produce conflicting histories.
  doc.set_actor(crdt::random_actor());
  return doc;
}

namespace {

// Times are joined into nanoseconds: 2 s and 5 ns give 2,000,000,005. Device and inode reveal a
// file replaced by rename, even one of equal size.
Replica::FileStamp stamp_from(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

Replica Replica::open(const fs::path& path) {
  bool missing = false;
  struct stat info {};
  auto bytes = files::read_all(path, missing, &info);
  if (missing) return Replica(fresh_document(), path);
  try {
    Replica replica(Document::load(bytes), path);
    replica.saved_heads_ = replica.doc_.heads();
    // This stamp belongs to the bytes loaded, so a replacement made since the read shows up in
    // `file_changed`.
    replica.file_ = stamp_from(info);
    return replica;
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap(fmt::format("loading {}", path.string()), e);
  }
}

// The empty path marks a replica without a file: `save` returns at once and `file_changed` stays
// false.
Replica Replica::in_memory() { return Replica(fresh_document(), {}); }

void Replica::save() {
  if (path_.empty()) return;
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  auto bytes = saved_bytes();
  auto tmp = path_;
  // The side file shares the folder of the final one, so the rename stays a replacement within one
  // directory.
  tmp.replace_extension("tmp");
  files::write_synced(tmp, bytes);
  files::rename_synced(tmp, path_);
  wrote(doc_.heads());
}

bool Replica::unsaved() const { return doc_.pending_ops() > 0 || !saved_heads_ || *saved_heads_ != doc_.heads(); }

std::optional<Replica::FileStamp> Replica::stamp_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw tr_core::Error(fmt::format("reading {}", path.string()), {tr_core::os_error(errno)});
  }
  return stamp_from(info);
}

// A file deleted since it was stamped also counts as changed, since no stamp differs from a
// recorded one.
bool Replica::file_changed() const { return !path_.empty() && stamp_of(path_) != file_; }

// Call this only after the rename, since the stamp is read from whatever is at the path now.
void Replica::wrote(std::vector<crdt::Hash> heads) {
  saved_heads_ = std::move(heads);
  file_ = stamp_of(path_);
}

std::vector<std::uint8_t> Replica::saved_bytes() {
  const auto note = note_of(devices());
  return doc_.save_indexed(note);
}

std::vector<Device> Replica::devices() const {
  // A document not read yet is the one its file holds, whose note lists its devices.
  if (const auto* note = doc_.note())
    if (auto listed = devices_of(*note)) return *listed;
  std::vector<Device> out;
  auto devs = map_under(doc_, kRoot, "devices");
  if (!devs) return out;
  for (const auto& id : doc_.keys(*devs)) {
    auto m = map_under(doc_, *devs, id);
    if (!m) continue;
    out.push_back({id, text_at(doc_, *m, "name").value_or(""), text_at(doc_, *m, "added_at").value_or(""),
                   text_at(doc_, *m, "revoked_at")});
  }
  return out;
}

// An unknown id gives false, just like a revoked one.
bool Replica::is_trusted(std::string_view id) const {
  for (const auto& d : devices())
    if (d.id == id) return !d.revoked_at;
  return false;
}

bool Replica::mirror_current() const { return mirror_ && doc_.pending_ops() == 0 && mirror_->heads == doc_.heads(); }

// `mirrored` must be the result of `mirror_current` from before the edit. Device edits touch no
// synced table, so a current mirror keeps its rows and only its heads move on. Advancing a stale
// mirror would pass off old rows as the document's.
void Replica::commit_devices(bool mirrored) {
  doc_.commit();
  if (mirrored && mirror_) mirror_->heads = doc_.heads();
}

// Adding a known device again updates its name but keeps its first `added_at`. A revoked id is
// refused until `readmit_device` clears it.
void Replica::add_device(std::string_view id, std::string_view name, tr_core::model::Time now) {
  for (const auto& d : devices())
    if (d.id == id && d.revoked_at) tr_core::fail("device {} was revoked", id);
  // Asked before the first put, because pending operations make `mirror_current` false.
  const bool mirrored = mirror_current();
  auto devs = map_at(doc_, kRoot, "devices");
  auto m = map_at(doc_, devs, id);
  doc_.put(m, "name", std::string(name));
  if (!doc_.get(m, "added_at")) doc_.put(m, "added_at", device_time(now));
  commit_devices(mirrored);
}

// The entry stays, with a date, so `add_device` can still refuse the id. Revoking again overwrites
// the date.
void Replica::revoke_device(std::string_view id, tr_core::model::Time now) {
  auto devs = map_under(doc_, kRoot, "devices");
  if (!devs) tr_core::fail("no device {}", id);
  auto m = map_under(doc_, *devs, id);
  if (!m) tr_core::fail("no device {}", id);
  const bool mirrored = mirror_current();
  doc_.put(*m, "revoked_at", device_time(now));
  commit_devices(mirrored);
}

// An unknown or unrevoked device is left alone without a commit, so the heads don't move.
void Replica::readmit_device(std::string_view id) {
  auto devs = map_under(doc_, kRoot, "devices");
  if (!devs) return;
  auto m = map_under(doc_, *devs, id);
  if (!m || !doc_.get(*m, "revoked_at")) return;
  const bool mirrored = mirror_current();
  doc_.del(*m, "revoked_at");
  commit_devices(mirrored);
}

std::optional<std::vector<std::uint8_t>> Replica::sync_message(crdt::SyncState& state) {
  auto m = doc_.generate_sync_message(state);
  if (!m) return std::nullopt;
  return crdt::encode_sync_message(*m);
}

// The message is decoded first, so a malformed one fails before the document or a deferred export
// is touched.
void Replica::receive_sync_message(crdt::SyncState& state, std::span<const std::uint8_t> message) {
  crdt::SyncMessage m;
  try {
    m = crdt::decode_sync_message(message);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("decoding sync message", e);
  }
  // What comes in merges with the store's rows.
  if (!m.changes.empty()) finish_export();
  doc_.receive_sync_message(state, m);
}

}  // namespace tr_replica
