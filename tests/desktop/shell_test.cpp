// The tray on the session bus, the menu's shortcuts and the remembered window,
// on the real executable.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <httplib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../../apps/desktop/host/shell/shell.h"
#include "desktop_process.hpp"
#include "tr_test.hpp"
#include "tray_bus.hpp"

// Last: Xlib's macros (Success, None, Status) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {
namespace shell_test {

using tr_desktop_test::Desktop;
using tr_desktop_test::eventually;
namespace fs = std::filesystem;

using tr_desktop_test::click;
using tr_desktop_test::item_property;
using tr_desktop_test::menu_layout;
using tr_desktop_test::MenuEntry;
using tr_desktop_test::Watcher;

// The desktop with the tray registered at the watcher and its menu read.
struct WithTray {
  WithTray(const fs::path& home, Watcher& watcher, const std::vector<std::string>& args = {},
           const std::map<std::string, std::string>& env = {})
      : before(watcher.count()), app(home, args, env) {
    bool registered = eventually([&] {
      if (auto found = watcher.item(before)) item = *found;
      return !item.first.empty();
    });
    EXPECT_TRUE(registered) << app.err();
    if (!registered) return;
    menu_path = item_property(item, "Menu");
    entries = menu_layout(item.first, menu_path);
  }
  int id_of(const std::string& label) const {
    for (const auto& e : entries)
      if (e.label == label) return e.id;
    ADD_FAILURE() << "no menu entry " << label;
    return -1;
  }
  size_t before;
  Desktop app;
  std::pair<std::string, std::string> item;
  std::string menu_path;
  std::vector<MenuEntry> entries;
};

// The X display, for what the helper's Display does not offer.
struct X {
  X() : d(XOpenDisplay(nullptr)) {
    if (!d) throw std::runtime_error("no X display");
  }
  ~X() { XCloseDisplay(d); }
  X(const X&) = delete;
  X& operator=(const X&) = delete;
  struct Geometry {
    int x, y, width, height;
  };
  Geometry geometry(unsigned long window) const {
    XWindowAttributes a{};
    XGetWindowAttributes(d, window, &a);
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return Geometry{x, y, a.width, a.height};
  }
  void move_resize(unsigned long window, int x, int y, int width, int height) const {
    XMoveResizeWindow(d, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(d, False);
  }
  // Presses the key with Control (and Shift) held, in the window that has the focus.
  void control(unsigned long window, KeySym key, bool shift = false) const {
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), k = XKeysymToKeycode(d, key);
    KeyCode shift_key = XKeysymToKeycode(d, XK_Shift_L);
    XTestFakeKeyEvent(d, ctrl, True, 0);
    if (shift) XTestFakeKeyEvent(d, shift_key, True, 0);
    XTestFakeKeyEvent(d, k, True, 0);
    XTestFakeKeyEvent(d, k, False, 0);
    if (shift) XTestFakeKeyEvent(d, shift_key, False, 0);
    XTestFakeKeyEvent(d, ctrl, False, 0);
    XSync(d, False);
  }
  Display* d;
};

TEST(ShellTest, TrayMenuOpensTheHiddenWindowAndQuits) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  Watcher watcher;
  tr_desktop_test::Display x;
  WithTray tray(home, watcher);
  EXPECT_EQ(item_property(tray.item, "Id"), "main");
  EXPECT_EQ(item_property(tray.item, "Title"), "Tallowreach");

  ASSERT_EQ(tray.entries.size(), 4u);
  EXPECT_EQ(tray.entries[0].label, "Running, so your phone can reach your sessions");
  EXPECT_FALSE(tray.entries[0].enabled);
  EXPECT_EQ(tray.entries[1].type, "separator");
  EXPECT_EQ(tray.entries[2].label, "Open Tallowreach");
  EXPECT_TRUE(tray.entries[2].enabled);
  EXPECT_EQ(tray.entries[3].label, "Quit Tallowreach");
  EXPECT_TRUE(tray.entries[3].enabled);

  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] { return x.viewable(window = x.find_window(tray.app.pid(), "Tallowreach")); }));
  x.request_close(window);
  ASSERT_TRUE(eventually([&] { return !x.viewable(window); }));
  // The disabled note does nothing; "Open" brings the window back.
  click(tray.item.first, tray.menu_path, tray.entries[0].id);
  click(tray.item.first, tray.menu_path, tray.id_of("Open Tallowreach"));
  EXPECT_TRUE(eventually([&] { return x.viewable(window); }));
  EXPECT_TRUE(tray.app.running());

  click(tray.item.first, tray.menu_path, tray.id_of("Quit Tallowreach"));
  EXPECT_EQ(tray.app.wait(), 0) << tray.app.err();
}

TEST(ShellTest, WindowComesBackWhereItWasAndABackgroundStartShowsNothing) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  Watcher watcher;
  tr_desktop_test::Display x;
  X raw;
  fs::path state_file = home / "data" / "com.tallowreach.desktop" / ".window-state.json";
  {
    WithTray first(home, watcher);
    unsigned long window = 0;
    ASSERT_TRUE(eventually([&] { return x.viewable(window = x.find_window(first.app.pid(), "Tallowreach")); }));
    raw.move_resize(window, 37, 45, 812, 604);
    // The close request reaches the window after the new geometry.
    x.request_close(window);
    ASSERT_TRUE(eventually([&] { return !x.viewable(window); }));
    click(first.item.first, first.menu_path, first.id_of("Quit Tallowreach"));
    ASSERT_EQ(first.app.wait(), 0) << first.app.err();
  }
  std::string saved = tr_test::read_file(state_file);
  EXPECT_NE(saved.find("\"visible\":false"), std::string::npos) << saved;

  // Saved hidden, and started in the background: no window comes forward.
  {
    WithTray quiet(home, watcher, {"--background"});
    unsigned long window = 0;
    ASSERT_TRUE(eventually([&] { return (window = x.find_window(quiet.app.pid(), "Tallowreach")) != 0; }));
    XSync(raw.d, False);
    EXPECT_FALSE(x.viewable(window));
    click(quiet.item.first, quiet.menu_path, quiet.id_of("Quit Tallowreach"));
    ASSERT_EQ(quiet.app.wait(), 0) << quiet.app.err();
  }

  // Started by the user, the window is shown with its remembered geometry.
  WithTray next(home, watcher);
  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] { return x.viewable(window = x.find_window(next.app.pid(), "Tallowreach")); }));
  auto g = raw.geometry(window);
  EXPECT_EQ(g.width, 812);
  EXPECT_EQ(g.height, 604);
  EXPECT_EQ(g.x, 37);
  EXPECT_EQ(g.y, 45);
}

TEST(ShellTest, ShortcutsSendSessionItemsToThePageAndControlAloneSendsNothing) {
  constexpr const char* kToken = "shell-token-0123456789";
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  X raw;
  Desktop app(home, {}, {{"TR_TEST_BRIDGE", "0"}, {"TR_TEST_BRIDGE_TOKEN", kToken}});
  int port = tr_desktop_test::wait_bridge_port(app);
  ASSERT_NE(port, 0) << app.err();
  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] { return x.viewable(window = x.find_window(app.pid(), "Tallowreach")); }));

  std::mutex mutex;
  std::string received;
  std::atomic<bool> subscribed{false};
  auto menu_events = [&] {
    std::lock_guard lock(mutex);
    size_t count = 0;
    for (size_t at = received.find("event: menu\n"); at != std::string::npos;
         at = received.find("event: menu\n", at + 1))
      ++count;
    return count;
  };
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    c.Get("/events?token=" + std::string(kToken), [&](const char* data, size_t len) {
      subscribed = true;
      {
        std::lock_guard lock(mutex);
        received.append(data, len);
      }
      return menu_events() < 2;
    });
  });
  // The stream is open once the first event arrives; send until it does.
  bool open = eventually([&] {
    tr_desktop_test::socket_send(home / "live.sock", "{\"type\":\"step\",\"run_id\":\"r0\"}\n");
    return subscribed.load();
  });
  if (open) {
    // Control alone is the terminal's; the menu's shortcuts are Control+Shift.
    raw.control(window, XK_c);
    raw.control(window, XK_4);
    raw.control(window, XK_comma);
    raw.control(window, XK_o);
    raw.control(window, XK_o, true);
    raw.control(window, XK_b, true);
  }
  reader.join();
  ASSERT_TRUE(open);
  std::lock_guard lock(mutex);
  std::vector<std::string> payloads;
  const std::string event = "event: menu\ndata: ";
  for (size_t at = received.find(event); at != std::string::npos; at = received.find(event, at + 1)) {
    size_t start = at + event.size();
    payloads.push_back(received.substr(start, received.find('\n', start) - start));
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"\"session:list\"", "\"session:sidebar\""})) << received;
}

// The window shell on its own, serving a page whose inline script marks that
// it ran and whose own script file reports the mark by the name of an image it
// loads. Gives the name of that image, or what went wrong.
// What a forked shell child writes on the pipe until it closes it (at most
// 30 s of silence); then the child is ended and its status kept.
std::string collect_child(int fd, pid_t pid, int& status) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  while (::poll(&p, 1, 30000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return got;
}

std::string inline_script_result(const char* csp) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    static int out = fds[1];
    static const TrShell* shell = nullptr;
    void* module = ::dlopen((tr_test::bin_dir() / "tallowreach-desktop.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = module ? reinterpret_cast<TrShellEntry>(::dlsym(module, "tr_shell")) : nullptr;
    shell = entry ? entry() : nullptr;
    if (!shell || shell->abi != TR_SHELL_ABI) ::_exit(2);
    auto page = [](void*, const char* path, const char** data, size_t* size, const char** mime, void** handle) -> int {
      *handle = nullptr;  // the bytes are static: nothing to give back
      static const std::string index =
          "<!doctype html><html><body><script>window.inlineRan = true;</script>"
          "<script src=\"report.js\"></script></body></html>";
      static const std::string report = "new Image().src = window.inlineRan ? 'result-ran.png' : 'result-blocked.png';";
      std::string p = path;
      if (p.rfind("result-", 0) == 0) {
        std::string line = p + "\n";
        (void)!::write(out, line.data(), line.size());
        shell->quit();
        return 0;
      }
      const std::string& body = p == "report.js" ? report : index;
      *data = body.data();
      *size = body.size();
      *mime = p == "report.js" ? "text/javascript" : "text/html";
      return 1;
    };
    TrShellHost host{nullptr, nullptr, page, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    TrWindowConfig window{"main", "Tallowreach", "tallowreach://app/index.html", 400, 500, 360, 480, csp};
    char err[256];
    if (shell->build(&host, &window, err, sizeof(err)) != 0) ::_exit(3);
    shell->run();
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  std::string got = collect_child(fds[0], pid, status);
  return got.empty() ? "no result; the shell ended with " + std::to_string(status) : got;
}

TEST(ShellTest, PagesPolicyStopsInlineScripts) {
  // The page's own script files run either way; inline ones only without a policy.
  EXPECT_EQ(inline_script_result(nullptr), "result-ran.png\n");
  EXPECT_EQ(inline_script_result(
                "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
                "http://ipc.localhost"),
            "result-blocked.png\n");
}

// What a page's calls do, as the page and a host stub see them: a line per
// call the host got ("call <name> <window> <local> <args>"), then the page's
// report of what its calls resolved or rejected with, then "ended" once the
// shell's loop is over and a late answer to a call left waiting was ignored.
const char* const kCallingScript = R"(
const tr = window.__TR__;
const r = {};
const settle = (key, p) => p.then((v) => { r[key] = v; }, (e) => { r[key] = "rejected: " + e; });
tr.invoke("waits", {});
settle("echo", tr.invoke("echo", {word: "hi"}))
  .then(() => settle("fail", tr.invoke("fail", null)))
  .then(() => settle("bytes", tr.invoke("bytes", new Uint8Array([1, 2]))))
  .then(() => tr.invoke("report", r));
)";

std::string page_calls(const std::string& url, const char* csp) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    static int out = fds[1];
    static const TrShell* shell = nullptr;
    static void* waiting = nullptr;
    void* module = ::dlopen((tr_test::bin_dir() / "tallowreach-desktop.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = module ? reinterpret_cast<TrShellEntry>(::dlsym(module, "tr_shell")) : nullptr;
    shell = entry ? entry() : nullptr;
    if (!shell || shell->abi != TR_SHELL_ABI) ::_exit(2);
    auto write_line = [](const std::string& line) { (void)!::write(out, line.data(), line.size()); };
    auto page = [](void*, const char* path, const char** data, size_t* size, const char** mime, void** handle) -> int {
      *handle = nullptr;  // the bytes are static: nothing to give back
      static const std::string index = "<!doctype html><html><body><script src=\"calls.js\"></script></body></html>";
      static const std::string script = kCallingScript;
      bool js = std::string(path) == "calls.js";
      *data = js ? script.data() : index.data();
      *size = js ? script.size() : index.size();
      *mime = js ? "text/javascript" : "text/html";
      return 1;
    };
    auto invoke = [](void*, const char* label, int local, const char* name, const char* args, void* call) {
      std::string n = name;
      std::string line = "call " + n + " " + label + " " + std::to_string(local) + " " + (args ? args : "(bytes)");
      (void)!::write(out, (line + "\n").data(), line.size() + 1);
      if (n == "waits") {
        waiting = call;
      } else if (n == "echo") {
        std::thread([call] { shell->answer(call, 1, R"({"answer":[1,"two"]})"); }).detach();
      } else if (n == "fail") {
        shell->answer(call, 0, R"("no such thing: \"x\"")");
        shell->answer(call, 1, "true");  // a second answer is not seen
      } else if (n == "bytes") {
        shell->answer(call, 1, R"("got bytes")");
      } else {
        shell->answer(call, 1, "null");
        shell->quit();
      }
    };
    TrShellHost host{nullptr, nullptr, page, nullptr, nullptr, invoke, nullptr, nullptr, nullptr};
    TrWindowConfig window{"main", "Tallowreach", url.c_str(), 400, 500, 360, 480, csp};
    char err[256];
    if (shell->build(&host, &window, err, sizeof(err)) != 0) ::_exit(3);
    shell->run();
    if (waiting) shell->answer(waiting, 1, "\"too late\"");
    write_line("ended\n");
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  return collect_child(fds[0], pid, status);
}

TEST(ShellTest, PageCallsReachTheHostAndSettleOnceWithItsAnswer) {
  std::string inline_page = std::string("<!doctype html><script>") + kCallingScript + "</script>";
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(inline_page.data()), inline_page.size());
  std::string remote = std::string("data:text/html;base64,") + encoded;
  g_free(encoded);
  struct Case {
    std::string url;
    const char* csp;
    const char* local;
  };
  const Case cases[] = {
      {"tallowreach://app/index.html", "default-src 'self'; connect-src ipc: http://ipc.localhost", "1"},
      {remote, nullptr, "0"},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, const char*> calls[] = {
        {"waits", "{}"},
        {"echo", R"({"word":"hi"})"},
        {"fail", "null"},
        {"bytes", "(bytes)"},
        {"report", R"({"echo":{"answer":[1,"two"]},"fail":"rejected: no such thing: \"x\"","bytes":"got bytes"})"},
    };
    std::string expected;
    for (const auto& [name, answer] : calls)
      expected.append("call ").append(name).append(" main ").append(c.local).append(" ").append(answer).append("\n");
    expected += "ended\n";
    EXPECT_EQ(page_calls(c.url, c.csp), expected) << c.url.substr(0, 30);
  }
}

}  // namespace shell_test
}  // namespace
