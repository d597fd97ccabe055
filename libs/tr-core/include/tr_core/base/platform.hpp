#pragma once
// Small operating-system helpers: owner-only permissions, reading and writing whole files,
// exclusive file locks, finding programs on a search list and stopping processes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_core::platform {

// Sets the permission bits of the file (a link's target) to 0600, clearing all
// others. Throws tr_core::Error holding the system's error text.
void owner_only(const std::filesystem::path& path);

// An exclusive flock held on an open file until destroyed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend FileLock lock_file(const std::filesystem::path& path);
  friend std::optional<FileLock> try_lock_file(const std::filesystem::path& path);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits for an exclusive lock on the file, creating it when missing. The file
// stays in place afterwards. Throws tr_core::Error "locking {path}" with the
// system's error text.
FileLock lock_file(const std::filesystem::path& path);
// The same lock without waiting: nothing while another holds it.
std::optional<FileLock> try_lock_file(const std::filesystem::path& path);

enum class FinalLink { follow, refuse };

// The file's bytes, read through the system calls. With FinalLink::refuse a
// link as the last path component is not followed and fails (ELOOP). Throws
// tr_core::Error holding the system's error text.
std::string read_whole(const std::filesystem::path& path, FinalLink final_link);

// Writes all of `bytes` to `fd`, again after a signal; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// The first executable found for the name: a name with "/" or "\" is tested as
// a path; otherwise each ":"-separated directory of the search list is tried in
// order (an empty entry means the current folder). The result is the path as
// built: not made absolute, links not resolved. Never fails.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_list);

// The file names to try for a program; here just the name itself.
std::vector<std::string> program_names(std::string_view name);

// Starts the program (a path, not searched) in a process group of its own, with
// standard output and error on /dev/null, and standard input too unless
// `keep_stdin`. Returns the child's id, or nothing with `err` set to the
// system's error number when it could not be started.
std::optional<int> spawn_in_own_group(const char* program, char* const argv[], char* const envp[], bool keep_stdin,
                                      int& err);

// What a program printed and how it ended (its wait status).
struct ProgramOutput {
  std::string out;
  int status = 0;
  bool succeeded() const;  // exited with status 0
};

// Runs the program (found through PATH when the name has no slash) with `args`, standard input
// from /dev/null and standard error discarded, and waits for it, keeping the first `cap` bytes of
// its standard output. Nothing when it could not be started.
std::optional<ProgramOutput> run_for_output(const std::string& program, const std::vector<std::string>& args,
                                            std::size_t cap);

// Runs "kill <pid>" (found through PATH) and waits for it; its status and any
// failure to start it are ignored.
void kill_pid(std::uint32_t pid);

// Hands the first SIGINT, SIGTERM or SIGHUP (also one the process was started ignoring) to `then` on a thread of its
// own; from then on those signals take their default action again. For an entry that must clean up before it ends:
// the first call installs, later ones are ignored.
void on_stop_signal(std::function<void(int signal)> then);

// Ends the process as the signal's default action does: the caller's parent sees it killed by the signal.
[[noreturn]] void die_of(int signal);

// The scheduler's time slice this asks for: the shortest Linux gives.
inline constexpr std::uint64_t kShortSliceNs = 100'000;

// Asks the scheduler to run the calling thread, and the threads and processes it starts later, in short
// time slices: work that wakes for a few milliseconds at a time is then let on a busy machine's processors
// soon after it wakes, for the same share of them. Its priority and policy stay as they were; a system
// without the setting (Linux before 6.12) leaves it as it was.
void prefer_short_slices();

}  // namespace tr_core::platform
