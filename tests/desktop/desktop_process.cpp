/*
 * Runs the desktop program as a child process and watches it from outside, through its error
 * output, Unix sockets and X windows. During static initialization the test binary restarts itself
 * on a virtual display where needed. Desktop starts the child with its folders under the test's
 * home and an error file that err() rereads; bridge_port() finds ports in that text. Waits for a
 * port or an exit poll through eventually(). Display finds windows and hands out plain ids, with 0
 * for none.
 */
#include "desktop_process.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "tr_test.hpp"

namespace tr_desktop_test {

namespace {

// A test run starts again on a virtual X display of its own with a private
// session bus and runtime folder (scripts/with-display), unless it is there
// already or only lists the tests.
const bool kOnVirtualDisplay = [] {
  if (std::getenv("TR_TEST_ON_XVFB")) return true;
  std::string cmdline = tr_test::read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  // Each argument ends with a zero byte: a, zero, b, zero gives the two arguments a and b, and the
  // last zero adds no empty one.
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& a : args)
    if (a.rfind("--gtest_list_tests", 0) == 0) return false;
  ::setenv("TR_TEST_ON_XVFB", "1", 1);
  std::vector<std::string> argv{(tr_test::source_dir() / "scripts/with-display").string(),
                                fs::read_symlink("/proc/self/exe").string()};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execvp(raw[0], raw.data());
  // execvp returns only when it fails; the process then ends here, so no test runs without the
  // display.
  std::perror("scripts/with-display");
  std::_Exit(127);
}();

}  // namespace

// The condition is tried at least once, even with a limit of zero. The clock is read only between
// tries, so a slow condition can run past the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Counts the announcements from zero: n = 1 gives the port of the second. Returns 0 until that
// line has its newline, since a port read earlier could be cut short, 4312 seen as 43.
int bridge_port(const std::string& err, int n) {
  const std::string line = "Tallowreach: test bridge on http://127.0.0.1:";
  std::size_t at = err.find(line);
  for (int i = 0; i < n && at != std::string::npos; ++i) at = err.find(line, at + 1);
  if (at == std::string::npos || err.find('\n', at) == std::string::npos) return 0;
  return std::stoi(err.substr(at + line.size()));
}

std::string Desktop::threads() const {
  if (pid_ <= 0) return "no process";
  const tr_test::RunResult gdb =
      tr_test::run({"/usr/bin/gdb", "-p", std::to_string(pid_), "-batch", "-nx", "-ex", "thread apply all bt 20"});
  std::string out;
  for (std::size_t start = 0, end; start < gdb.out.size(); start = end + 1) {
    end = gdb.out.find('\n', start);
    if (end == std::string::npos) end = gdb.out.size();
    const std::string_view line = std::string_view(gdb.out).substr(start, end - start);
    if (line.starts_with('#') || line.starts_with("Thread ")) out.append(line).append("\n");
  }
  return out.empty() ? "gdb saw no threads: " + gdb.err : out;
}

int wait_bridge_port(const Desktop& app, int n) {
  int port = 0;
  eventually([&] { return (port = bridge_port(app.err(), n)) != 0; });
  return port;
}

Desktop::Desktop(const fs::path& home, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const fs::path& executable) {
  static int counter = 0;
  // The process id and the counter give each Desktop a file of its own, also when several test
  // binaries run side by side.
  err_file_ =
      fs::temp_directory_path() / ("desktop-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".err");
  std::string exe = (executable.empty() ? tr_test::bin_dir() / "tallowreach" : executable).string();
  // The telemetry upload goes to a port on this computer where nothing listens, unless the
  // test wrote its own settings.
  std::error_code ec;
  if (fs::create_directories(home, ec), !ec) {
    const fs::path config = home / "config.toml";
    if (!fs::exists(config)) tr_test::write_file(config, "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n");
    // The sync node dials nothing beyond this computer unless the test chose its own [sync] settings.
    const std::string text = tr_test::read_file(config);
    if (text.find("[sync]") == std::string::npos) tr_test::write_file(config, text + "\n[sync]\nrelay = false\n");
  }
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::optional<std::string>> vars{
      {"TALLOWREACH_HOME", home.string()},
      // What the desktop writes under the user's home (agents' skills and settings, links) stays with the test.
      {"HOME", home.string()},
      {"TR_MEMORY_HOME", (home / "memory").string()},
      // The window-state file and the web view's data stay with the test.
      {"XDG_DATA_HOME", (home / "data").string()},
      // So does the autostart entry.
      {"XDG_CONFIG_HOME", (home / "xdg-config").string()},
      // So does Antigravity's configuration, which the agents' brief writes into.
      {"AGY_CONFIG_DIR", (home / "antigravity" / "config").string()},
      // Agent tabs would start the memory graph's containers: tests that want them say so.
      {"TR_AGENT_MEMORY_GRAPH", "off"},
      {"TR_TEST_BRIDGE", std::nullopt},
      {"TR_TEST_BRIDGE_TOKEN", std::nullopt}};
  // Applied last, so a test's own value replaces a default of the same name.
  for (const auto& [k, v] : env) vars[k] = v;
  pid_ = tr_test::spawn_quiet(argv, vars, err_file_);
}

Desktop::~Desktop() {
  if (running()) {
    kill(SIGKILL);
    // Reaps the child, which would otherwise stay a zombie until the test binary exits. One that
    // ended by itself was already reaped by running().
    wait();
  }
  std::error_code ec;
  fs::remove(err_file_, ec);
}

std::optional<int> Desktop::wait(std::chrono::milliseconds limit) {
  eventually(
      [&] {
        // waitpid reports an exit only once, so the status is kept and later calls answer from it.
        if (status_) return true;
        int st = 0;
        // An exit code is kept as it is; a death by signal becomes 128 plus the signal's number,
        // as in a shell, so SIGKILL (9) gives 137.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_.has_value();
      },
      limit);
  return status_;
}

bool Desktop::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Desktop::kill(int signal) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent after that.
  if (!status_) ::kill(pid_, signal);
}

std::string Desktop::err() const {
  std::error_code ec;
  return fs::exists(err_file_, ec) ? tr_test::read_file(err_file_) : std::string();
}

namespace {

int connect_to(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool socket_answers(const fs::path& path) {
  int fd = connect_to(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool socket_send(const fs::path& path, const std::string& text) {
  int fd = connect_to(path);
  if (fd < 0) return false;
  // MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE that would end the test
  // run. Success means the bytes were queued, not that the peer has read them.
  bool ok = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

namespace {
// Windows come and go while a test looks: a failed request just finds nothing.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }
}  // namespace

Display::Display() : display_(XOpenDisplay(nullptr)) {
  // The handler holds for the whole process. Xlib's default one exits the program on a failed
  // request, such as one for a window that has just gone.
  XSetErrorHandler(ignore_errors);
  if (!display_) throw std::runtime_error("no X display; run under scripts/with-display");
}

Display::~Display() { XCloseDisplay(static_cast<::Display*>(display_)); }

// Looks only at direct children of the root window. Both the exact title and the pid must match,
// and the first such window wins.
unsigned long Display::find_window(pid_t pid, const std::string& title) {
  auto* d = static_cast<::Display*>(display_);
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  unsigned long found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (!XFetchName(d, children[i], &name) || !name) continue;
    bool same_title = title == name;
    XFree(name);
    if (!same_title) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      // Xlib hands back 32-bit property items as an array of longs, even where a long has 64 bits,
      // hence the cast.
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) found = children[i];
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

bool Display::viewable(unsigned long window) {
  auto* d = static_cast<::Display*>(display_);
  if (window == 0) return false;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs)) return false;
  return attrs.map_state == IsViewable;
}

// Asks the way a window manager does, so the program can run its own close handling or decline.
void Display::request_close(unsigned long window) {
  auto* d = static_cast<::Display*>(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  // No reply is awaited here, so without the flush the event could stay in Xlib's output buffer.
  XFlush(d);
}

std::vector<std::string> socket_exchange(const fs::path& path, const std::string& text, std::size_t lines) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  std::vector<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    std::string line;
    char c;
    // Blocks until enough lines have come or the peer closes. Text without a final newline is
    // dropped: a line "ok", then "by" and a close, gives just "ok".
    while (out.size() < lines && ::recv(fd, &c, 1, 0) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      out.push_back(line);
      line.clear();
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tr_desktop_test
