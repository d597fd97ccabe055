// Home folder, its takeover from the former name, the store file's location and app.lock.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"

namespace tr_core::config {

namespace {

constexpr const char* kHomeName = ".tallowreach";
constexpr const char* kOldHomeName = ".emberglade";

// An empty variable counts as unset, so it cannot turn into an empty path.
std::optional<fs::path> env_path(const Environment::Value& v) {
  if (!Environment::nonempty(v)) return std::nullopt;
  return fs::path(*v);
}

// Component-wise equality: "a//b/" equals "a/b"; "." inside a path is skipped.
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      const std::string& s = part.native();
      // A closing slash yields an empty last part, which is dropped. A leading "." is kept, so
      // "./a" differs from "a"; ".." and links are not resolved.
      if (s.empty() || (s == "." && !out.empty())) continue;
      out.push_back(s);
    }
    return out;
  };
  return parts(a) == parts(b);
}

// A link whose target is gone still counts as existing here, unlike in the helpers below that
// follow links.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool exists_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

void print_notice(const std::string& notice) { fmt::print(stderr, "Tallowreach: {}\n", notice); }

// Holds one answer, for the user home resolved last; the mutex guards entry and also the resolving
// itself.
struct Cache {
  std::mutex mutex;
  std::optional<std::pair<fs::path, fs::path>> entry;  // (user home, home folder)
};

Cache& cache() {
  static Cache c;
  return c;
}

// Checkpoints the former store and renames it; throws on any failure.
void take_over_store(const fs::path& old_db, const fs::path& new_db) {
  sqlite3* db = nullptr;
  int rc = ::sqlite3_open_v2(
      old_db.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite may hand out a handle even when opening fails, so the message is copied out first and
  // the handle is closed after that.
  if (rc != SQLITE_OK) {
    std::string msg = db ? ::sqlite3_errmsg(db) : ::sqlite3_errstr(rc);
    ::sqlite3_close(db);
    throw Error(msg);
  }
  // Failures are collected rather than thrown at once, so that the statement is finalized and the
  // database closed before anything is thrown.
  std::optional<std::string> failure;
  sqlite3_int64 busy = 0;
  sqlite3_stmt* stmt = nullptr;
  // The checkpoint moves the contents of the write-ahead log into the database file. Without it,
  // renaming that one file would leave recent changes behind in the -wal file.
  if (::sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &stmt, nullptr) != SQLITE_OK) {
    failure = ::sqlite3_errmsg(db);
  } else {
    rc = ::sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      // The first column of the answer is the busy flag: 0 when the checkpoint ran through, 1 when
      // another connection blocked it.
      if (::sqlite3_column_type(stmt, 0) == SQLITE_INTEGER)
        busy = ::sqlite3_column_int64(stmt, 0);
      else
        failure = "the checkpoint did not give an integer";
    } else if (rc == SQLITE_DONE) {
      failure = "the checkpoint gave no row";
    } else {
      failure = ::sqlite3_errmsg(db);
    }
  }
  ::sqlite3_finalize(stmt);
  // A failed sqlite3_close leaves the handle valid, so its message can still be read before
  // sqlite3_close_v2 gives it up.
  if (::sqlite3_close(db) != SQLITE_OK && !failure) {
    failure = fmt::format("closing {}: {}", old_db.string(), ::sqlite3_errmsg(db));
    ::sqlite3_close_v2(db);
  }
  if (failure) throw Error(*failure);
  if (busy != 0) throw Error("another process has it open");

  // After a full checkpoint the log is gone or empty. Bytes in it now mean that another connection
  // has written since, and they would be lost to the renamed file.
  struct stat st {};
  if (::stat(with_suffix(old_db, "-wal").c_str(), &st) == 0 && st.st_size > 0)
    throw Error("another process has it open");

  if (::rename(old_db.c_str(), new_db.c_str()) != 0) throw Error(os_error(errno));
}

}  // namespace

// ---- AppLock ----------------------------------------------------------------

AppLock& AppLock::operator=(AppLock&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AppLock::~AppLock() { release(); }

void AppLock::release() {
  // Closing the descriptor drops the flock. Setting fd_ to -1 makes a second release do nothing,
  // so an early release and the destructor go together.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LockAttempt try_lock_app(const fs::path& dir) {
  LockAttempt attempt;
  fs::path path = home_file(dir, Location::app_lock);
  // The file is only a handle for the lock: its presence says nothing about a holder. O_CLOEXEC
  // keeps started programs from inheriting the descriptor and with it the lock.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    attempt.status = LockAttempt::Status::error;
    attempt.error = os_error(errno);
    return attempt;
  }
  // From here the descriptor has an owner, so the early returns below close it.
  AppLock lock(fd);
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once instead of waiting; only an interrupting signal leads
    // to another try.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      attempt.status = LockAttempt::Status::other_holder;
    } else {
      attempt.status = LockAttempt::Status::error;
      attempt.error = os_error(errno);
    }
    return attempt;
  }
  attempt.status = LockAttempt::Status::held;
  attempt.lock = std::move(lock);
  return attempt;
}

// ---- Home folder ------------------------------------------------------------

Resolution resolve_default(const fs::path& home) {
  const fs::path new_dir = home / kHomeName;
  const fs::path old_dir = home / kOldHomeName;
  // Anything under the new name settles the matter, even a link that leads nowhere, so the move is
  // never tried over it.
  if (exists_no_follow(new_dir)) return {new_dir, std::nullopt};
  if (!is_dir_follow(old_dir)) return {new_dir, std::nullopt};

  auto still_using = [&](const std::string& reason) {
    return Resolution{old_dir, fmt::format("still using {} ({}); it moves to {} on a later start", old_dir.string(),
                                           reason, new_dir.string())};
  };

  // Holding the old folder's app.lock keeps the folder from being moved while another process
  // holds that lock. The lock belongs to the open file, not its path, so it stays held through the
  // rename.
  LockAttempt attempt = try_lock_app(old_dir);
  switch (attempt.status) {
    case LockAttempt::Status::error:
      return still_using(fmt::format("could not lock its app.lock: {}", attempt.error));
    case LockAttempt::Status::other_holder:
      return still_using("Tallowreach is running on it");
    case LockAttempt::Status::held:
      break;
  }

  if (::rename(old_dir.c_str(), new_dir.c_str()) != 0) {
    // Saved first, because the close inside release() may change errno.
    int err = errno;
    attempt.lock.release();
    // Another process may have finished the move since the first check; its result is used without
    // a notice.
    if (is_dir_follow(new_dir)) return {new_dir, std::nullopt};
    return still_using(fmt::format("could not move it: {}", os_error(err)));
  }
  std::string notice;
  // The link target is the bare name, resolved in the folder that holds the link, so the old path
  // leads to its new neighbour. A failure here only changes the notice, as the move is already
  // done.
  if (::symlink(kHomeName, old_dir.c_str()) == 0)
    notice = fmt::format("moved {} to {}", old_dir.string(), new_dir.string());
  else
    notice = fmt::format("moved {} to {} (no link left at the old place: {})", old_dir.string(), new_dir.string(),
                         os_error(errno));
  attempt.lock.release();
  return {new_dir, std::move(notice)};
}

namespace {

fs::path home_dir(const Environment& env, const fs::path& home) {
  // A folder named by a variable is taken as it is, with no takeover and no caching; the newer
  // variable goes first.
  if (auto dir = env_path(env.tallowreach_home)) return *dir;
  if (auto dir = env_path(env.emberglade_home)) return *dir;
  if (home.empty()) throw Error("cannot find home directory");

  Cache& c = cache();
  // Held across resolve_default, so that two threads cannot both start the move or print its
  // notice.
  std::lock_guard<std::mutex> guard(c.mutex);
  if (c.entry && same_path(c.entry->first, home)) return c.entry->second;
  Resolution r = resolve_default(home);
  if (r.notice) print_notice(*r.notice);
  // The old folder is cached too when the move was put off, so later calls with the same home keep
  // to it and no move happens midway through a run.
  c.entry.emplace(home, r.dir);
  return r.dir;
}

}  // namespace

// ---- Store location -----------------------------------------------------------

fs::path store_path_in(const fs::path& dir) {
  fs::path new_db = home_file(dir, Location::store);
  fs::path old_db = home_file(dir, Location::old_store);
  // An existing new store wins, even if the old one is still there.
  if (exists_follow(new_db)) return new_db;
  if (!is_file_follow(old_db)) return new_db;

  LockAttempt attempt = try_lock_app(dir);
  switch (attempt.status) {
    case LockAttempt::Status::error:
      print_notice(fmt::format("still using {} (could not lock app.lock: {})", old_db.string(), attempt.error));
      return old_db;
    // The holder may have the old store open, so it stays in use; unlike the error case, this
    // prints nothing.
    case LockAttempt::Status::other_holder:
      return old_db;
    case LockAttempt::Status::held:
      break;
  }
  // The call checks both files again, now under the lock, since another process may have renamed
  // the store in the meantime.
  fs::path result = rename_old_store(dir);
  attempt.lock.release();
  return result;
}

// Takes no lock itself; store_path_in calls it with app.lock held.
fs::path rename_old_store(const fs::path& dir) {
  fs::path new_db = home_file(dir, Location::store);
  fs::path old_db = home_file(dir, Location::old_store);
  if (exists_follow(new_db)) return new_db;
  if (!is_file_follow(old_db)) return new_db;

  try {
    take_over_store(old_db, new_db);
  } catch (const std::exception& e) {
    // Any failure falls back to the old path, where the data still is.
    print_notice(fmt::format("still using {} (could not rename it: {})", old_db.string(), Error::from(e).chain()));
    return old_db;
  }
  ::unlink(with_suffix(old_db, "-wal").c_str());
  ::unlink(with_suffix(old_db, "-shm").c_str());
  print_notice(fmt::format("renamed {} to {}", old_db.string(), new_db.string()));
  return new_db;
}

}  // namespace tr_core::config

namespace tr_core {

namespace fs = std::filesystem;

// ---- Home ---------------------------------------------------------------------

Home Home::resolve(const Environment& env) { return resolve(env, UserFolders::from(env)); }

Home Home::resolve(const Environment& env, UserFolders user) {
  Home h;
  // Must come first: the file() calls below build on dir, and user is moved from on the next line.
  h.dir = config::home_dir(env, user.home);
  h.user = std::move(user);
  // These count even when empty.
  const Environment::Value memory = env.memory_home ? env.memory_home : env.old_memory_home;
  // An empty variable gives an empty path, and the .env file below it is then ".env" in the
  // current folder.
  h.memory_dir = memory ? fs::path(*memory) : h.file(Location::memory);
  h.memory_env = env.memory_env ? fs::path(*env.memory_env) : h.memory_dir / ".env";
  // The library's folder, unlike the memory's, is never the current folder: empty counts as unset.
  Environment::Value library = Environment::nonempty(env.library_home);
  if (!library) library = Environment::nonempty(env.old_library_home);
  h.library_dir = library ? fs::path(*library) : h.file(Location::library);
  // Stores a copy, so the Home does not depend on how long the caller's Environment lives.
  h.env = std::make_shared<const Environment>(env);
  return h;
}

// Reads no variables and leaves env unset, so environment() gives the empty one.
Home Home::at(fs::path dir, UserFolders user) {
  Home h;
  h.dir = std::move(dir);
  h.user = std::move(user);
  h.memory_dir = h.file(Location::memory);
  h.memory_env = h.memory_dir / ".env";
  h.library_dir = h.file(Location::library);
  return h;
}

// Looks at the disk on each call and may rename the old store on the way, so the answer can change
// between calls.
fs::path Home::store_path() const { return config::store_path_in(dir); }

const Environment& Home::environment() const {
  // Static, so that the returned reference stays valid when this Home has no environment.
  static const Environment none;
  return env ? *env : none;
}

}  // namespace tr_core
