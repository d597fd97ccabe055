#pragma once
// Pseudo-terminals: a child started on the terminal's child side in a session and
// process group of its own, and the handles the manager keeps of it. Each handle
// owns its own descriptor, so the reader, the writer and the waiter can live on
// different threads and be released in any order.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tr_session::pty {

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Changes to the inherited environment, in order: a value sets, none removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

class Reader {
 public:
  // Blocks; 0 at the end of the output (the child side closed) or on an error.
  std::size_t read(std::span<char> buffer);
  // (one owned descriptor)
 private:
  friend struct Access;
  int fd_ = -1;
  std::shared_ptr<void> owner_;
};

class Writer {
 public:
  // Writes every byte; fails (tr_core::Error) on a write error.
  void write_all(std::string_view bytes);

 private:
  friend struct Access;
  int fd_ = -1;
  std::shared_ptr<void> owner_;
};

class Master {
 public:
  // Pixel sizes 0; fails (tr_core::Error) on an error.
  void resize(std::uint16_t rows, std::uint16_t cols);
  // The terminal's foreground process group.
  std::optional<pid_t> foreground_group() const;
  // Whether the program reads keys one by one: it turned the terminal's line editing off.
  bool reads_keys() const;

 private:
  friend struct Access;
  int fd_ = -1;
  std::shared_ptr<void> owner_;
};

class Killer {
 public:
  // SIGHUP to the child's process group; errors are ignored.
  void hangup() noexcept;

 private:
  friend struct Access;
  pid_t pid_ = -1;
};

class Child {
 public:
  pid_t pid() const { return pid_; }
  // Blocks until the child ends: its exit code, 1 when a signal ended it; fails on a wait error.
  int wait();

 private:
  friend struct Access;
  pid_t pid_ = -1;
};

struct Spawned {
  Master master;
  Reader reader;
  Writer writer;
  Killer killer;
  Child child;
};

// Opens a terminal pair of rows×cols, starts the program on its child side with the
// environment changes, in the folder. Fails (tr_core::Error) with the system's reason.
Spawned spawn(const Command& command, std::uint16_t rows, std::uint16_t cols);

}  // namespace tr_session::pty
