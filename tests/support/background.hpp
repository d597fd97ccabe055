#pragma once
// A program a test runs in the background, its standard output on a pipe read line by line.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_test {

class Background {
 public:
  // Starts argv[0] with this process's environment, each entry of `env` set (or, without a value, removed).
  explicit Background(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env = {});
  ~Background();  // kills what still runs
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line; empty when none comes in time.
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The lines up to the first that starts with `prefix`, that one last; empty when it does not come in time.
  std::vector<std::string> lines_until(std::string_view prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The first line that starts with `prefix`; empty when none comes in time.
  std::string line_starting(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The exit status (128 + signal), or -1 when it has not ended in time.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends the signal, then wait().
  int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  pid_t pid() const { return pid_; }

 private:
  // Reads more output, up to the deadline; false when none came.
  bool read_more(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace tr_test
