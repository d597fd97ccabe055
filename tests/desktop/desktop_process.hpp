#pragma once
// Starting the real desktop application in a test, and looking at its windows
// on the X display the test runs under.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tr_desktop_test {

namespace fs = std::filesystem;

// Polls the condition every 20 ms until it holds or the time is up.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// One run of the desktop executable; killed on destruction when still running.
class Desktop {
 public:
  // Runs the built executable, or the one given.
  Desktop(const fs::path& home, const std::vector<std::string>& args = {},
          const std::map<std::string, std::string>& env = {}, const fs::path& executable = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it has ended (128 + signal), waiting at most the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  void kill(int signal);
  // What it has written on standard error so far.
  std::string err() const;
  // Where each of its threads is now, as gdb sees them: for the message of a test that waited in vain.
  std::string threads() const;

 private:
  pid_t pid_ = -1;
  fs::path err_file_;
  std::optional<int> status_;
};

// The port of the n-th test bridge the desktop reported on standard error (0:
// the first), once its line is complete; 0 before.
int bridge_port(const std::string& err, int n = 0);
// Waits for that line; its port, or 0 when it did not come in time.
int wait_bridge_port(const Desktop& app, int n = 0);

// True when a process answers on the Unix socket.
bool socket_answers(const fs::path& path);
// Writes the text to the Unix socket and closes; false when nothing answers.
bool socket_send(const fs::path& path, const std::string& text);
// Sends the text on one connection and reads `lines` answer lines (fewer when the socket closes first).
std::vector<std::string> socket_exchange(const fs::path& path, const std::string& text, std::size_t lines);

// The X display of the test's environment.
class Display {
 public:
  Display();
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // The top-level window of the process with this title, or 0.
  unsigned long find_window(pid_t pid, const std::string& title);
  bool viewable(unsigned long window);
  // What a window manager sends when the user closes the window.
  void request_close(unsigned long window);

 private:
  void* display_;
};

}  // namespace tr_desktop_test
