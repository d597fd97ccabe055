#pragma once
// Child processes on pipes: a program started with its standard input, output and error
// piped, in a process group of its own. Each handle owns its own descriptor, so a reader,
// a writer and a waiter can live on different threads and be released in any order.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tr_session::proc {

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Changes to the inherited environment, in order: a value sets, none removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Reads one pipe line by line through an 8192-byte buffer; lines may be of any length.
class LineReader {
 public:
  // The next line without its line feed (a carriage return before it is kept); none at the
  // end of the output or on a read error. A last line without a line feed is returned.
  std::optional<std::string> next_line();
  // The rest of the output as bytes, up to its end or a read error.
  std::string rest();
  void close();

 private:
  friend struct Access;
  int fd_ = -1;
  std::shared_ptr<void> owner_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

// How long a write waits for a child that does not read before it fails.
inline constexpr std::chrono::seconds kWriteLimit{5};

// The child's standard input.
class Writer {
 public:
  // Writes every byte, waiting at most kWriteLimit for room in the pipe; fails
  // (tr_core::Error) with the system's reason on a write error, a closed pipe or the time
  // limit. Never raises SIGPIPE.
  void write_all(std::string_view bytes);
  // The same with another time limit.
  void write_all(std::string_view bytes, std::chrono::milliseconds limit);
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  friend struct Access;
  int fd_ = -1;
  std::shared_ptr<void> owner_;
};

// The started process. Shared between the waiter and whoever stops it: kill() after the
// child was reaped does nothing, so a recycled pid is never hit.
class Child {
 public:
  pid_t pid() const { return pid_; }
  // Blocks until the child ends and reaps it: its exit code when it exited, none when a
  // signal ended it or the wait failed. Later calls give the same answer at once. A kill()
  // while this waits still reaches the child.
  std::optional<int> wait();
  // SIGKILL to the child's process group; nothing once it has been reaped; never fails.
  void kill() noexcept;

 private:
  friend struct Access;
  pid_t pid_ = -1;
  std::mutex mu_;
  bool reaped_ = false;
  std::optional<int> code_;
};

struct Spawned {
  std::shared_ptr<Child> child;
  Writer in;
  LineReader out;
  LineReader err;
};

// Kills the child at the time limit unless it is destroyed first; the destructor waits for
// its thread.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<Child> child, std::chrono::milliseconds limit);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

 private:
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread thread_;
};

// What a program run to its end printed, and its exit code (none when a signal or the
// watchdog ended it).
struct Finished {
  std::optional<int> code;
  std::string output;  // standard output, each line ending in a line feed
};

// Starts the command with no input, keeps its standard output, reads its standard error away
// and kills it at the time limit. Nothing when it cannot be started.
std::optional<Finished> run_to_end(const Command& command, std::chrono::milliseconds limit);

// Both outputs of a program run to its end, as the bytes it wrote, and its exit code (none
// when a signal or the time limit ended it).
struct Captured {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Starts the command with no input and waits for its end, keeping both outputs; with a limit,
// kills it (and its process group) then. Fails as spawn() does when it cannot be started.
Captured capture(const Command& command, std::optional<std::chrono::milliseconds> limit);

// Starts the program (found through the changed environment's PATH when it has no "/") in
// the folder, in a new process group, with the environment changes. Fails with
// "running {program}" caused by the system's error.
Spawned spawn(const Command& command);

}  // namespace tr_session::proc
