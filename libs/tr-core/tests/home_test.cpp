// Home folder resolution, the takeover of the former folder and store file, and app.lock.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_test.hpp"

// POSIX leaves it to the program to declare this; Helper copies the whole environment from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace config = tr_core::config;
using tr_test::EnvGuard;
using tr_test::TempDir;

// ---- Helper process -----------------------------------------------------------
// The test binary started again with TR_HOME_TEST_HELPER set becomes a helper that
// holds something another process would hold, says "ready" and waits for its stdin
// to close.

void helper_fail(const char* what) {
  // Only the helper's standard input and output are pipes, so this text appears among the test
  // run's own error output. The parent merely notices that "ready" didn't come.
  std::fprintf(stderr, "helper: %s\n", what);
  ::_exit(3);
}

// Ends the helper at the first SQL error. SQLite may leave err null, in which case the statement
// itself is printed.
void exec_sql(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (::sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) helper_fail(err ? err : sql);
}

// Initialising this constant runs the helper before main, and so before any test. In a normal run
// the variables are unset and it just becomes false. In a helper the lambda never returns: it
// leaves through _exit, so no test runs there.
[[maybe_unused]] const bool helper_ran = [] {
  const char* mode = std::getenv("TR_HOME_TEST_HELPER");
  const char* target = std::getenv("TR_HOME_TEST_TARGET");
  if (mode == nullptr || target == nullptr) return false;
  sqlite3* db = nullptr;
  if (std::strcmp(mode, "lock") == 0) {
    // Holds the folder's app.lock.
    std::string path = std::string(target) + "/app.lock";
    // The descriptor is deliberately kept open, since closing it would drop the flock. LOCK_NB
    // makes a lock that is already taken an error at once, where waiting would hang the test.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) helper_fail("cannot lock");
  } else if (std::strcmp(mode, "db") == 0) {
    // Keeps a WAL database open with data in its WAL and a read snapshot.
    if (::sqlite3_open(target, &db) != SQLITE_OK) helper_fail("cannot open");
    // Without automatic checkpoints the new row stays in the -wal file. BEGIN alone takes no
    // snapshot; the SELECT after it does, and the open transaction then holds it. Table t must
    // already exist, so make_db has to run first.
    exec_sql(db,
             "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
             "INSERT INTO t(x) VALUES ('from the helper');"
             "BEGIN; SELECT count(*) FROM t;");
  } else {
    helper_fail("unknown mode");
  }
  // Sent only once the lock or snapshot is held. The parent waits for exactly this line before it
  // goes on.
  if (::write(1, "ready\n", 6) != 6) helper_fail("cannot write");
  char c;
  // read() returns 0 when the parent closes its end of the pipe or dies, so a helper can't outlive
  // the test run for long.
  while (::read(0, &c, 1) > 0) {
  }
  ::_exit(0);
}();

// Runs a second process that holds a lock or an open database for as long as the object lives.
// When the constructor returns, the thing is already held; after stop() or the destructor the
// process is gone and has let go of it.
class Helper {
 public:
  Helper(const std::string& mode, const fs::path& target) {
    std::vector<std::string> env_strs;
    for (char** e = environ; *e; ++e) env_strs.emplace_back(*e);
    env_strs.push_back("TR_HOME_TEST_HELPER=" + mode);
    env_strs.push_back("TR_HOME_TEST_TARGET=" + target.string());
    // Holds pointers into the strings of env_strs, so it is filled only after the last string was
    // added; a later push_back could move them.
    std::vector<char*> envp;
    for (auto& s : env_strs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    // No arguments are passed on; the mode and target travel in the environment alone.
    char* argv[] = {exe.data(), nullptr};

    // With O_CLOEXEC the helper keeps only the copies made by dup2. If it inherited the write end
    // of its own standard input, that pipe would never reach its end and stop() would wait
    // forever.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Everything that allocates memory is done before this point. The child only calls dup2,
    // execve and _exit, which are allowed after a fork even when other threads exist.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // This write end is what keeps the helper alive. The parent's copy of the output's write end
    // is closed above, so the read loop below ends if the helper dies without a word.
    stdin_ = in[1];
    std::string said;
    char buf[64];
    ssize_t n;
    while (said.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, n);
    ::close(out[0]);
    // A constructor that throws gets no destructor call, so the child has to be ended and waited
    // for here.
    if (said != "ready\n") {
      stop();
      throw std::runtime_error("the helper process did not get ready");
    }
  }
  ~Helper() { stop(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Lets the helper end and waits for it.
  void stop() {
    // Closing comes first, because the helper exits only when its input ends; waiting first would
    // never return. Both members are then set to -1, so the destructor does nothing after an
    // explicit stop().
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// ---- Small helpers --------------------------------------------------------------

bool is_link(const fs::path& p) {
  // lstat looks at the link itself, so a link that leads nowhere is still reported as a link.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Also true for a link whose target is missing, where fs::exists would say false. The tests need
// this to show that nothing at all was left at a path.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates a SQLite file holding one table t with `rows` rows, closed again.
void make_db(const fs::path& path, int rows, bool wal) {
  // The function returns void because ASSERT_* can be used only in such functions. A failed ASSERT
  // leaves just this helper, and the calling test goes on.
  sqlite3* db = nullptr;
  ASSERT_EQ(::sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // WAL mode is recorded in the database file and lasts after closing. The final close normally
  // folds the -wal file back in and removes it.
  std::string sql = wal ? "PRAGMA journal_mode=WAL;" : "";
  sql += "CREATE TABLE t(x TEXT);";
  for (int i = 0; i < rows; ++i) sql += fmt::format("INSERT INTO t(x) VALUES ('row {}');", i);
  ASSERT_EQ(::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(::sqlite3_close(db), SQLITE_OK);
}

// Returns -1 if the file can't be opened or has no table t, so a broken store differs from an
// empty one. Opening read-only means that a missing file isn't created by the check.
int count_rows(const fs::path& path) {
  sqlite3* db = nullptr;
  int count = -1;
  if (::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (::sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
        ::sqlite3_step(stmt) == SQLITE_ROW)
      count = ::sqlite3_column_int(stmt, 0);
    ::sqlite3_finalize(stmt);
  }
  ::sqlite3_close(db);
  return count;
}

// += adds to the file name without a separator: "emberglade.db" becomes "emberglade.db-wal". With
// "/" the suffix would become a file inside it.
fs::path with_suffix(fs::path p, const char* suffix) {
  p += suffix;
  return p;
}

// Environment for resolving the default home folder inside `home`.
struct DefaultHome {
  // Clears both home variables and sets HOME, so that resolve() has to work out the default
  // folder. The guards last as long as this object, so a test must keep it in a named variable.
  explicit DefaultHome(const fs::path& home)
      : tr("TALLOWREACH_HOME", std::nullopt), eg("EMBERGLADE_HOME", std::nullopt), h("HOME", home.string()) {}
  EnvGuard tr, eg, h;
};

// ---- Home::resolve -----------------------------------------------------------------

TEST(DataDir, VariablesComeFirstAndAreReturnedUnchanged) {
  TempDir home;
  struct Case {
    // The first variable that isn't empty wins, the current name before the former. The value is
    // kept as written: no "~" is expanded and a relative path isn't made absolute.
    std::optional<std::string> tallowreach, emberglade;
    std::string expected;
  } cases[] = {
      {"", "/somewhere/eg", "/somewhere/eg"},
      {"relative/home/", "/somewhere/eg", "relative/home/"},
      {"~/not-expanded", std::nullopt, "~/not-expanded"},
      {std::nullopt, "./eg-relative", "./eg-relative"},
  };
  for (const auto& c : cases) {
    EnvGuard h("HOME", home.path().string());
    EnvGuard tr("TALLOWREACH_HOME", c.tallowreach);
    EnvGuard eg("EMBERGLADE_HOME", c.emberglade);
    // native() compares the exact spelling, so the trailing slash of "relative/home/" has to
    // survive.
    EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).dir.native(), c.expected);
    EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).store_path(),
              fs::path(c.expected) / "tallowreach.db");
  }
  // Nothing was created for any of them.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(DataDir, LibraryFolderIsTheVariableElseTheFormerElseInTheHomeFolderAndEmptyCountsAsUnset) {
  TempDir home;
  struct Case {
    std::optional<std::string> library, former;
    // The last three cases have no usable variable and fall back to "library" inside the home
    // folder.
    std::string expected;
  } cases[] = {
      {"/lib/new", "/lib/old", "/lib/new"},
      {"", "/lib/old", "/lib/old"},
      {"relative/lib/", std::nullopt, "relative/lib/"},
      {std::nullopt, "/lib/old", "/lib/old"},
      {std::nullopt, "", (home / "tr" / "library").string()},
      {"", "", (home / "tr" / "library").string()},
      {std::nullopt, std::nullopt, (home / "tr" / "library").string()},
  };
  for (const auto& c : cases) {
    EnvGuard tr("TALLOWREACH_HOME", (home / "tr").string());
    EnvGuard lib("TR_LIBRARY_HOME", c.library), old("EG_LIBRARY_HOME", c.former);
    EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).library_dir.native(), c.expected);
  }
  // Home::at is given a folder and nothing else: even with the variable set, the library lies
  // inside that folder.
  EnvGuard lib("TR_LIBRARY_HOME", "/lib/new");
  EXPECT_EQ(tr_core::Home::at(home.path()).library_dir, home / "library");
}

TEST(Env, EmptyCountsAsUnsetExceptVerbatim) {
  // Three variables, one for each state: set, set but empty, and unset. Only env_verbatim tells
  // the last two apart.
  EnvGuard set("TR_ENV_TEST_SET", "value"), empty("TR_ENV_TEST_EMPTY", ""), unset("TR_ENV_TEST_UNSET", std::nullopt);
  EXPECT_EQ(tr_core::env("TR_ENV_TEST_SET"), "value");
  EXPECT_EQ(tr_core::env("TR_ENV_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(tr_core::env("TR_ENV_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(tr_core::env_verbatim("TR_ENV_TEST_SET"), "value");
  EXPECT_EQ(tr_core::env_verbatim("TR_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(tr_core::env_verbatim("TR_ENV_TEST_UNSET"), std::nullopt);
  // The block is an array of "NAME=value" strings that ends with a null pointer, so it is searched
  // by comparing whole entries.
  bool seen = false;
  for (char* const* e = tr_core::env_block(); *e != nullptr; ++e)
    seen = seen || std::string_view(*e) == "TR_ENV_TEST_SET=value";
  EXPECT_TRUE(seen);
}

TEST(Bundle, EachVariableNamesItsPlaceWhenSetAndNotEmpty) {
  EnvGuard models("TR_MODELS_DIR", "/m"), vec0("TR_VEC0_PATH", ""), bin("TR_BIN_DIR", std::nullopt);
  EXPECT_EQ(tr_core::Bundle::from(tr_core::Environment::from_process()),
            (tr_core::Bundle{.models = "/m", .vec0 = std::nullopt, .bin = std::nullopt}));
  // These guards are stacked on the ones above for the same variables. They are destroyed in
  // reverse order, so the original values come back at the end.
  EnvGuard vec0_named("TR_VEC0_PATH", "/v/vec0.so"), bin_named("TR_BIN_DIR", "relative/bin");
  EXPECT_EQ(tr_core::Bundle::from(tr_core::Environment::from_process()),
            (tr_core::Bundle{.models = "/m", .vec0 = "/v/vec0.so", .bin = "relative/bin"}));
}

TEST(DataDir, TakesOverTheFormerFolderOnceWithOneNotice) {
  TempDir home;
  DefaultHome env(home.path());
  const fs::path old_dir = home / ".emberglade", new_dir = home / ".tallowreach";
  // The file gives the folder some content, so the checks below can tell a real move from a newly
  // made empty folder.
  tr_test::write_file(old_dir / "config.toml", "[sync]\nrelay = false\n");

  testing::internal::CaptureStderr();
  // The latch releases both threads together, so that their first calls to resolve() overlap. One
  // may do the move while the other is already asking; both must get the new folder.
  std::latch start(2);
  fs::path seen[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      seen[i] = tr_core::Home::resolve(tr_core::Environment::from_process()).dir;
    });
  // Both threads must have finished before the captured output is fetched, or a notice could be
  // missed.
  for (auto& t : threads) t.join();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(seen[0], new_dir);
  EXPECT_EQ(seen[1], new_dir);
  // The whole output is compared, so a second notice from the other thread would fail here.
  EXPECT_EQ(err, fmt::format("Tallowreach: moved {} to {}\n", old_dir.string(), new_dir.string()));
  EXPECT_EQ(tr_test::read_file(new_dir / "config.toml"), "[sync]\nrelay = false\n");
  ASSERT_TRUE(is_link(old_dir));
  // The link holds just the folder's name, so it stays right when the home folder itself is moved
  // or reached by another path.
  EXPECT_EQ(fs::read_symlink(old_dir), ".tallowreach");
  // Tools of the former product still reach the content through the link.
  EXPECT_EQ(tr_test::read_file(old_dir / "config.toml"), "[sync]\nrelay = false\n");

  // Later calls are served from the cache and print nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).dir, new_dir);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DataDir, CacheIsKeyedByTheUserHomeComparedByComponents) {
  TempDir home;
  DefaultHome env(home.path());
  // The answer is now cached for this user home although the folder doesn't exist; resolve() only
  // names it.
  EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).dir, home / ".tallowreach");

  // A former folder appearing later is not looked at while the same user home is cached,
  // even when HOME is spelt with doubled and trailing separators.
  fs::create_directory(home / ".emberglade");
  {
    // The doubled separator makes a different string but the same path components, so the cached
    // answer still applies.
    EnvGuard h("HOME", home.path().string() + "//");
    EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).dir, home / ".tallowreach");
  }
  // Had the folder been looked at again, it would have been moved and a link put in its place.
  EXPECT_FALSE(is_link(home / ".emberglade"));
  EXPECT_FALSE(exists_no_follow(home / ".tallowreach"));

  // A different user home resolves again.
  TempDir other;
  fs::create_directory(other / ".emberglade");
  // Takes effect on top of the guard inside env, whose value returns when this one ends.
  EnvGuard h("HOME", other.path().string());
  testing::internal::CaptureStderr();
  EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).dir, other / ".tallowreach");
  // The notice shows that the takeover really ran again for the new user home and that the answer
  // wasn't the cached one.
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(is_link(other / ".emberglade"));
}

// ---- resolve_default -------------------------------------------------------------

TEST(ResolveDefault, UsesTheCurrentFolderWheneverAnythingIsThere) {
  TempDir home;
  const fs::path old_dir = home / ".emberglade", new_dir = home / ".tallowreach";
  fs::create_directory(old_dir);
  tr_test::write_file(old_dir / "marker", "old");

  // Nothing at either place: the current name, nothing created.
  {
    // A separate folder is used because home already contains the former folder.
    TempDir empty;
    auto r = config::resolve_default(empty.path());
    EXPECT_EQ(r.dir, empty / ".tallowreach");
    EXPECT_FALSE(r.notice);
    EXPECT_TRUE(fs::is_empty(empty.path()));
  }
  // A link that leads nowhere still counts.
  fs::create_symlink(home / "missing", new_dir);
  auto r = config::resolve_default(home.path());
  EXPECT_EQ(r.dir, new_dir);
  EXPECT_FALSE(r.notice);
  // symlink_status doesn't follow links, so this proves that the former folder is still a real
  // directory and was not moved and replaced by a link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(old_dir)));

  // Both folders: nothing moves.
  fs::remove(new_dir);
  // The remove above took away only the link, so a real folder can now stand at the same path.
  fs::create_directory(new_dir);
  r = config::resolve_default(home.path());
  EXPECT_EQ(r.dir, new_dir);
  EXPECT_FALSE(r.notice);
  EXPECT_EQ(tr_test::read_file(old_dir / "marker"), "old");
  // With both folders present nothing is merged: the former content stays where it is and doesn't
  // appear in the new folder.
  EXPECT_FALSE(exists_no_follow(new_dir / "marker"));
}

// Only a real folder is taken over. A plain file of that name stays, no notice is given and the
// new folder isn't created.
TEST(ResolveDefault, FormerFolderThatIsNotAFolderIsIgnored) {
  TempDir home;
  tr_test::write_file(home / ".emberglade", "a file");
  auto r = config::resolve_default(home.path());
  EXPECT_EQ(r.dir, home / ".tallowreach");
  EXPECT_FALSE(r.notice);
  EXPECT_FALSE(exists_no_follow(home / ".tallowreach"));
}

TEST(ResolveDefault, RunningInstanceKeepsTheFormerFolderInUse) {
  TempDir home;
  const fs::path old_dir = home / ".emberglade", new_dir = home / ".tallowreach";
  fs::create_directory(old_dir);
  // The lock has to be held in the former folder, since that is where a running instance would
  // have its app.lock.
  Helper holder("lock", old_dir);

  auto r = config::resolve_default(home.path());
  EXPECT_EQ(r.dir, old_dir);
  ASSERT_TRUE(r.notice);
  // resolve_default hands back the bare text and prints nothing. The "Tallowreach: " in front is
  // added when Home::resolve prints the notice.
  EXPECT_EQ(*r.notice, fmt::format("still using {} (Tallowreach is running on it); it moves to {} on a later start",
                                   old_dir.string(), new_dir.string()));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(old_dir)));
  EXPECT_FALSE(exists_no_follow(new_dir));

  // Once the instance is gone, the next start moves it.
  holder.stop();
  r = config::resolve_default(home.path());
  EXPECT_EQ(r.dir, new_dir);
  EXPECT_EQ(r.notice, fmt::format("moved {} to {}", old_dir.string(), new_dir.string()));
  // The lock file that the helper created in the former folder has moved along with everything
  // else.
  EXPECT_TRUE(fs::exists(new_dir / "app.lock"));
}

TEST(ResolveDefault, UnlockableFormerFolderIsKeptWithTheReason) {
  TempDir home;
  const fs::path old_dir = home / ".emberglade";
  fs::create_directories(old_dir / "app.lock");  // cannot be opened for writing
  auto r = config::resolve_default(home.path());
  EXPECT_EQ(r.dir, old_dir);
  // A lock that can't be tried counts like one that is held: the folder stays in use, but the
  // notice gives the system's reason. Opening a directory for writing fails with EISDIR.
  EXPECT_EQ(r.notice, fmt::format("still using {} (could not lock its app.lock: {}); it moves to {} on a later start",
                                  old_dir.string(), std::strerror(EISDIR), (home / ".tallowreach").string()));
  EXPECT_FALSE(exists_no_follow(home / ".tallowreach"));
}

// ---- try_lock_app ------------------------------------------------------------------

TEST(TryLockApp, ExclusiveNotTruncatedAndReleasedOnClose) {
  TempDir dir;
  // The content is there to show that taking the lock opens the file without emptying it.
  tr_test::write_file(dir / "app.lock", "kept");
  auto first = config::try_lock_app(dir.path());
  ASSERT_EQ(first.status, config::LockAttempt::Status::held);
  EXPECT_TRUE(first.lock.held());
  EXPECT_EQ(tr_test::read_file(dir / "app.lock"), "kept");

  // flock locks belong to the open file, so a second open in this process is another holder.
  auto second = config::try_lock_app(dir.path());
  EXPECT_EQ(second.status, config::LockAttempt::Status::other_holder);
  EXPECT_FALSE(second.lock.held());

  // Releasing is enough for the next attempt to succeed, though the LockAttempt object itself
  // still exists.
  first.lock.release();
  EXPECT_EQ(config::try_lock_app(dir.path()).status, config::LockAttempt::Status::held);
}

TEST(TryLockApp, NewFileModeFollowsTheUmask) {
  TempDir dir;
  // A file created with mode 0666 under umask 022 gets 0666 & ~022 = 0644. The mask belongs to the
  // whole process, so it is put back before the first ASSERT, which could leave the test early.
  mode_t old_mask = ::umask(022);
  auto attempt = config::try_lock_app(dir.path());
  ::umask(old_mask);
  ASSERT_EQ(attempt.status, config::LockAttempt::Status::held);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "app.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(TryLockApp, SeesAHolderInAnotherProcessAndReportsErrors) {
  TempDir dir;
  {
    // The block ends with the helper's destructor, which waits for the process to exit. The lock
    // is therefore free again by the time of the next attempt.
    Helper holder("lock", dir.path());
    EXPECT_EQ(config::try_lock_app(dir.path()).status, config::LockAttempt::Status::other_holder);
  }
  EXPECT_EQ(config::try_lock_app(dir.path()).status, config::LockAttempt::Status::held);

  // A missing folder is reported as an error, kept apart from a lock held elsewhere, and carries
  // the system's message.
  auto missing = config::try_lock_app(dir / "missing");
  EXPECT_EQ(missing.status, config::LockAttempt::Status::error);
  EXPECT_EQ(missing.error, std::strerror(ENOENT));
}

// ---- Store location -------------------------------------------------------------------

TEST(StorePath, TakesOverTheFormerStoreAndLeavesNoSideFiles) {
  TempDir dir;
  const fs::path old_db = dir / "emberglade.db", new_db = dir / "tallowreach.db";
  // Closed again by make_db, so no connection stands in the way of the rename.
  make_db(old_db, 3, /*wal=*/true);
  // A stale empty WAL and shared-memory file of a former run.
  tr_test::write_file(with_suffix(old_db, "-shm"), "");

  testing::internal::CaptureStderr();
  // The rename happens inside this call, which also prints the notice and returns the path to use
  // from then on.
  fs::path got = config::store_path_in(dir.path());
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(got, new_db);
  EXPECT_EQ(err, fmt::format("Tallowreach: renamed {} to {}\n", old_db.string(), new_db.string()));
  EXPECT_EQ(count_rows(new_db), 3);
  // The empty suffix covers the database file itself. A side file left behind under the old name
  // would belong to no store.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(exists_no_follow(with_suffix(old_db, suffix))) << suffix;
  // The lock was released.
  EXPECT_EQ(config::try_lock_app(dir.path()).status, config::LockAttempt::Status::held);
}

TEST(StorePath, BothStoresKeepTheFormerUntouched) {
  TempDir dir;
  // The row counts differ, 2 and 5, so a store that was overwritten or swapped would show in the
  // checks below.
  make_db(dir / "emberglade.db", 2, false);
  make_db(dir / "tallowreach.db", 5, false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(config::store_path_in(dir.path()), dir / "tallowreach.db");
  // Called directly as well, since store_path_in may settle the matter before it gets this far.
  // The rename must also refuse to overwrite an existing store.
  EXPECT_EQ(config::rename_old_store(dir.path()), dir / "tallowreach.db");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(count_rows(dir / "emberglade.db"), 2);
  EXPECT_EQ(count_rows(dir / "tallowreach.db"), 5);
  // No lock file was made, so the decision was reached without trying for the lock.
  EXPECT_FALSE(exists_no_follow(dir / "app.lock"));
}

TEST(StorePath, NoFormerStoreGivesTheCurrentName) {
  TempDir dir;
  fs::create_directory(dir / "emberglade.db");  // not a regular file
  EXPECT_EQ(config::store_path_in(dir.path()), dir / "tallowreach.db");
  // A folder that doesn't exist still yields a path; asking for the location creates nothing.
  EXPECT_EQ(config::store_path_in(dir / "nowhere"), dir / "nowhere" / "tallowreach.db");
  EXPECT_FALSE(exists_no_follow(dir / "app.lock"));
  EXPECT_FALSE(exists_no_follow(dir / "nowhere"));
}

TEST(StorePath, FormerStoreOpenElsewhereStaysInUse) {
  TempDir dir;
  const fs::path old_db = dir / "emberglade.db", new_db = dir / "tallowreach.db";
  make_db(old_db, 2, /*wal=*/true);
  {
    // The helper adds one row and keeps its read snapshot, so the store can't be taken over while
    // this block lasts.
    Helper reader("db", old_db);
    // Makes sure the case is the intended one: there must be data in the -wal file that a rename
    // of the main file alone would lose.
    ASSERT_GT(fs::file_size(with_suffix(old_db, "-wal")), 0u);

    testing::internal::CaptureStderr();
    fs::path got = config::store_path_in(dir.path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, old_db);
    EXPECT_EQ(err, fmt::format("Tallowreach: still using {} (could not rename it: another process has it open)\n",
                               old_db.string()));
    EXPECT_FALSE(exists_no_follow(new_db));
    // The side file must survive the refused attempt, because the other process still reads from
    // it.
    EXPECT_TRUE(exists_no_follow(with_suffix(old_db, "-wal")));
  }
  // Nothing was lost: the helper's row is there too.
  EXPECT_EQ(count_rows(old_db), 3);
}

TEST(StorePath, LockErrorKeepsTheFormerStoreWithANotice) {
  TempDir dir;
  const fs::path old_db = dir / "emberglade.db";
  make_db(old_db, 1, false);
  // A directory in place of the lock file makes opening it for writing fail, even for a user whom
  // file permissions wouldn't stop.
  fs::create_directory(dir / "app.lock");
  testing::internal::CaptureStderr();
  EXPECT_EQ(config::store_path_in(dir.path()), old_db);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt::format("Tallowreach: still using {} (could not lock app.lock: {})\n", old_db.string(),
                        std::strerror(EISDIR)));
}

// A held lock means that a running instance uses the store, which is an ordinary state: the former
// path is returned without a notice. Failing to lock and failing to rename, tested above, do print
// one.
TEST(StorePath, RunningInstanceKeepsTheFormerStoreSilently) {
  TempDir dir;
  make_db(dir / "emberglade.db", 1, false);
  Helper holder("lock", dir.path());
  testing::internal::CaptureStderr();
  EXPECT_EQ(config::store_path_in(dir.path()), dir / "emberglade.db");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(exists_no_follow(dir / "tallowreach.db"));
}

TEST(StorePath, UnreadableFormerStoreIsKeptWithTheError) {
  TempDir dir;
  const fs::path old_db = dir / "emberglade.db";
  // The bytes lack SQLite's file header, so SQLite reports that this is not a database. The
  // takeover must give up and leave the file as it was.
  tr_test::write_file(old_db, std::string(4096, 'x'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(config::rename_old_store(dir.path()), old_db);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, fmt::format("Tallowreach: still using {} (could not rename it: {})\n", old_db.string(),
                             ::sqlite3_errstr(SQLITE_NOTADB)));
  EXPECT_EQ(tr_test::read_file(old_db), std::string(4096, 'x'));
  EXPECT_FALSE(exists_no_follow(dir / "tallowreach.db"));
}

// ---- UserFolders ---------------------------------------------------------------

TEST(UserFolders, EachVariableUnsetEmptyRelativeOrSet) {
  using Field = fs::path tr_core::UserFolders::*;
  // The pointer to member lets one loop check a different field for each variable.
  struct Variable {
    const char* name;
    Field field;
    fs::path otherwise;  // with HOME=/h and the variable unset, empty or relative
    // Whether a relative value is used as it stands. Where this is false, a relative value counts
    // as unset and the default applies.
    bool relative_taken;
  } variables[] = {
      {"CLAUDE_CONFIG_DIR", &tr_core::UserFolders::claude, "/h/.claude", true},
      {"XDG_CONFIG_HOME", &tr_core::UserFolders::config, "/h/.config", false},
      {"XDG_DATA_HOME", &tr_core::UserFolders::data, "/h/.local/share", false},
      {"XDG_CACHE_HOME", &tr_core::UserFolders::cache, "/h/.cache", false},
      {"XDG_STATE_HOME", &tr_core::UserFolders::state, "/h/.local/state", false},
      {"XDG_RUNTIME_DIR", &tr_core::UserFolders::runtime, "", false},
      {"AGY_CONFIG_DIR", &tr_core::UserFolders::antigravity, "/h/.gemini/config", true},
  };
  struct Case {
    std::optional<std::string> value;
    bool relative;
  } cases[] = {{std::nullopt, false}, {"", false}, {"rel/dir", true}, {"/set/dir", false}};
  for (const auto& v : variables) {
    for (const auto& c : cases) {
      // The lookup is served from this map and not from the process, so the variables of the
      // machine running the test have no influence. The std::less<> comparison allows searching by
      // string_view.
      std::map<std::string, std::string, std::less<>> env{{"HOME", "/h"}};
      if (c.value) env[v.name] = *c.value;
      const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      };
      // "/account" is the home folder to use when HOME gives none. It must not show up here, as
      // HOME is set in every case.
      const tr_core::UserFolders u = tr_core::UserFolders::from(lookup, "/account");
      // For example, "rel/dir" is expected back unchanged for CLAUDE_CONFIG_DIR, but gives
      // "/h/.config" for XDG_CONFIG_HOME. The value is read only where one is set.
      const fs::path expected =
          c.value == "/set/dir" || (c.relative && v.relative_taken) ? fs::path(*c.value) : v.otherwise;
      EXPECT_EQ(u.*v.field, expected) << v.name << "=" << c.value.value_or("(unset)");
      EXPECT_EQ(u.home, "/h");
    }
  }
}

TEST(UserFolders, HomeFallsBackToTheAccountAndWithoutEitherNothingIsKnown) {
  struct Case {
    std::optional<std::string> home;
    fs::path account, expected;
  } cases[] = {
      {"/h", "/account", "/h"},   {"", "/account", "/account"}, {std::nullopt, "/account", "/account"},
      {"rel", "/account", "rel"}, {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      return name == "HOME" ? c.home : std::nullopt;
    };
    const tr_core::UserFolders u = tr_core::UserFolders::from(lookup, c.account);
    EXPECT_EQ(u.home, c.expected) << c.home.value_or("(unset)");
    // With no home at all, every field must stay empty. Joining onto an empty home would give
    // relative paths such as ".claude", which would point into the current folder.
    if (c.expected.empty()) {
      EXPECT_EQ(u, tr_core::UserFolders{});
      EXPECT_EQ(u.claude_json(), fs::path());
    } else {
      EXPECT_EQ(u.claude, c.expected / ".claude");
      EXPECT_EQ(u.data, c.expected / ".local/share");
      EXPECT_EQ(u.claude_json(), c.expected / ".claude.json");
    }
  }
}

// Without a named folder the file lies in the home folder beside ".claude", not inside it. An
// empty variable counts as not named.
TEST(UserFolders, ClaudeSettingsFileIsInTheNamedFolderOnlyWhenOneIsNamed) {
  const auto with = [](std::optional<std::string> claude) {
    return tr_core::UserFolders::from(
        [&](std::string_view name) -> std::optional<std::string> {
          if (name == "HOME") return "/h";
          return name == "CLAUDE_CONFIG_DIR" ? claude : std::nullopt;
        },
        "");
  };
  EXPECT_EQ(with("/c").claude_json(), "/c/.claude.json");
  EXPECT_EQ(with("").claude_json(), "/h/.claude.json");
  EXPECT_EQ(with(std::nullopt).claude_json(), "/h/.claude.json");
}

TEST(UserFolders, HomeResolvesInTheGivenUsersHome) {
  TempDir home;
  EnvGuard tr("TALLOWREACH_HOME", std::nullopt), eg("EMBERGLADE_HOME", std::nullopt);
  // If resolve() read HOME in spite of the given user, the result would lie under this path and
  // the check would fail.
  EnvGuard h("HOME", "/nonexistent-home-that-is-not-read");
  tr_core::UserFolders user;
  user.home = home.path();
  const tr_core::Home resolved = tr_core::Home::resolve(tr_core::Environment::from_process(), user);
  EXPECT_EQ(resolved.dir, home / ".tallowreach");
  EXPECT_EQ(resolved.user, user);
  // With neither a home variable nor a user home there is no place for the default folder, so this
  // is an error and no path is guessed.
  EXPECT_THROW(tr_core::Home::resolve(tr_core::Environment::from_process(), tr_core::UserFolders{}), tr_core::Error);
}

TEST(Environment, EntriesFillTheKnownFieldsAndKeepEveryVariableByName) {
  // A later entry replaces an earlier one of the same name. Names end at the first "=", so
  // "EQUALS=a=b" has the value "a=b". Entries with an empty name or without "=" are dropped.
  const tr_core::Environment env = tr_core::Environment::from(
      {"PATH=/bin:/usr/bin", "SHELL=", "TALLOWREACH_HOME=/first", "TALLOWREACH_HOME=/second", "TR_MEMORY_X=on",
       "=nameless", "no equals sign", "TR_ANTHROPIC_BASE_URL=http://127.0.0.1:1/", "EQUALS=a=b"});
  EXPECT_EQ(env.path, "/bin:/usr/bin");
  EXPECT_EQ(env.shell, "");  // set, though empty
  EXPECT_EQ(env.tallowreach_home, "/second");
  EXPECT_EQ(env.anthropic_base_url, "http://127.0.0.1:1/");
  EXPECT_EQ(env.home, std::nullopt);
  EXPECT_EQ(env.get("TR_MEMORY_X"), "on");
  EXPECT_EQ(env.get("EQUALS"), "a=b");
  EXPECT_EQ(env.get("PATH"), "/bin:/usr/bin");
  EXPECT_EQ(env.get(""), std::nullopt);
  EXPECT_EQ(env.get("no equals sign"), std::nullopt);
  // The field keeps the difference between empty and unset; nonempty() removes it for callers that
  // treat both alike.
  EXPECT_EQ(tr_core::Environment::nonempty(env.shell), std::nullopt);
  EXPECT_EQ(tr_core::Environment::nonempty(env.path), "/bin:/usr/bin");

  // A field set directly is what get() gives for its name.
  tr_core::Environment given;
  given.user = "ada";
  EXPECT_EQ(given.get("USER"), "ada");
}

TEST(Environment, TheHomeComesFromTheGivenEnvironmentAlone) {
  TempDir dir;
  // The process's own variables name other places; only the given environment counts.
  EnvGuard tr("TALLOWREACH_HOME", (dir / "process").string()), mem("TR_MEMORY_HOME", (dir / "pm").string());
  struct Case {
    std::vector<std::string> entries;
    fs::path dir, memory_dir, memory_env, library_dir;
  };
  const fs::path h = dir / "given";
  // The current names win over the former ones. An empty TR_MEMORY_HOME is not treated as unset,
  // unlike the home and library variables: in the second case it gives an empty memory folder and
  // the relative file ".env", not the default inside the home.
  const std::vector<Case> cases = {
      {{"TALLOWREACH_HOME=" + h.string()}, h, h / "memory", h / "memory" / ".env", h / "library"},
      {{"TALLOWREACH_HOME=", "EMBERGLADE_HOME=" + h.string(), "TR_MEMORY_HOME=", "TR_LIBRARY_HOME="},
       h,
       "",
       ".env",
       h / "library"},
      {{"TALLOWREACH_HOME=" + h.string(), "EG_MEMORY_HOME=/m", "TR_MEMORY_ENV=/e", "EG_LIBRARY_HOME=/l"},
       h,
       "/m",
       "/e",
       "/l"},
      {{"EMBERGLADE_HOME=" + h.string(), "TR_MEMORY_HOME=/n", "EG_MEMORY_HOME=/m", "TR_LIBRARY_HOME=/t",
        "EG_LIBRARY_HOME=/l"},
       h,
       "/n",
       "/n/.env",
       "/t"},
  };
  for (const Case& c : cases) {
    const tr_core::Home home = tr_core::Home::resolve(tr_core::Environment::from(c.entries));
    // Adds the entries of the case to each failure message, since the cases have no names.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.entries, " ")));
    EXPECT_EQ(home.dir, c.dir);
    EXPECT_EQ(home.memory_dir, c.memory_dir);
    EXPECT_EQ(home.memory_env, c.memory_env);
    EXPECT_EQ(home.library_dir, c.library_dir);
    // The home keeps the environment it came from, for what is read beside it.
    EXPECT_EQ(home.environment().all, tr_core::Environment::from(c.entries).all);
  }
  // A home made for a folder has no environment: nothing of the process's shows through it.
  EXPECT_TRUE(tr_core::Home::at(h).environment().all.empty());
  // The process still has TALLOWREACH_HOME set at this point, so an unset field shows that at()
  // didn't read it.
  EXPECT_EQ(tr_core::Home::at(h).environment().tallowreach_home, std::nullopt);
  // Without a home folder in the environment, the given HOME holds it.
  const tr_core::Home in_user = tr_core::Home::resolve(tr_core::Environment::from({"HOME=" + dir.path().string()}));
  EXPECT_EQ(in_user.dir, dir / ".tallowreach");
  EXPECT_EQ(in_user.user.home, dir.path());
}

TEST(Location, EachFileOfTheHomeHasANameOfItsOwnInTheHomeItself) {
  std::map<std::string, int> seen;
  // Casts each number from 0 to files_made, which is included. This covers every location only
  // while the enumerators are numbered without gaps and files_made is the last of them, so a new
  // one must be added before it.
  for (int i = 0; i <= static_cast<int>(tr_core::Location::files_made); ++i) {
    const auto location = static_cast<tr_core::Location>(i);
    const fs::path file = tr_core::Home::at("/h").file(location);
    // The parent must be the home folder itself: a name containing a separator would put the file
    // in a subfolder and fail.
    EXPECT_EQ(file.parent_path(), fs::path("/h")) << i;
    EXPECT_FALSE(tr_core::location_name(location).empty()) << i;
    // The count for a name must be 1 right after it is raised. A second location with the same
    // name would bring it to 2.
    EXPECT_EQ(++seen[std::string(tr_core::location_name(location))], 1) << tr_core::location_name(location);
  }
  EXPECT_EQ(tr_core::Home::at("/h").file(tr_core::Location::config), tr_core::Home::at("/h").config_file());
}

}  // namespace
