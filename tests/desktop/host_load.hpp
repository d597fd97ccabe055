#pragma once
// A steady stream of host calls through the test bridge of a desktop started for it: the
// tab round (make a shell, write 64 KiB to it, rename it with a 2 KB title, make it the
// active tab, take its snapshot, close it, forget it) and session commands with random
// and hostile arguments. The desktop's own page runs the while and makes its calls too.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace tr_desktop_test::load {

namespace fs = std::filesystem;

class HostLoad {
 public:
  // Starts the built desktop (or the executable given) in a user setup of its own.
  explicit HostLoad(const fs::path& executable = {});
  ~HostLoad();
  HostLoad(const HostLoad&) = delete;
  HostLoad& operator=(const HostLoad&) = delete;

  // One tab round; false when a call went unanswered or failed (see why()).
  bool round();
  // One session command with arguments drawn from the generator; false when the
  // desktop did not answer or something outside the user's folders changed.
  bool fuzz_call(std::mt19937_64& random);

  // Whether the desktop process still runs.
  bool alive();
  // What went wrong last, with the exit status and the end of standard error once
  // the desktop has died.
  std::string why();

  std::uint64_t calls() const { return calls_; }
  std::uint64_t failed_calls() const { return failed_; }
  std::uint64_t events() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t calls_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace tr_desktop_test::load
