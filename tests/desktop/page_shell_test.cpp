// What the page gets from the window shell beyond its calls: events delivered
// to its listeners, the window's state, images, and revealing files; first on
// the shell module alone, then on the real executable through the bridge.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <httplib.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../apps/desktop/host/shell/shell.h"
#include "bus_service.hpp"
#include "desktop_process.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {
namespace page_shell_test {

using tr_desktop_test::Desktop;
using tr_desktop_test::eventually;
using Json = tr_core::json::Value;
namespace fs = std::filesystem;

// Any failure, be it a missing module, a missing entry point or another ABI number, gives null.
// The module is never closed, so the returned table stays valid for the rest of the process.
// RTLD_NOW makes unresolved symbols fail here rather than at some later call.
const TrShell* load_module() {
  void* module = ::dlopen((tr_test::bin_dir() / "tallowreach-desktop.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = module ? reinterpret_cast<TrShellEntry>(::dlsym(module, "tr_shell")) : nullptr;
  const TrShell* shell = entry ? entry() : nullptr;
  return shell && shell->abi == TR_SHELL_ABI ? shell : nullptr;
}

// The page registers three listeners; one throws, one removes itself after
// its first event, one asks for the report.
const char* const kListeningScript = R"(
const tr = window.__TR__;
const got = [];
let stopPing;
Promise.all([
  tr.listen("boom", () => { throw new Error("a failing handler"); }),
  tr.listen("ping", (e) => { got.push(e); stopPing().then(() => tr.invoke("again", {})); }),
  tr.listen("done", () => tr.invoke("report", got)),
]).then(([, ping]) => { stopPing = ping; return tr.invoke("ready", {}); });
)";

// Runs the shell with the page in a child process: a line per call the host
// got, the page's report, what the window's state read from another thread
// gave, and whether it could still be read after the loop ended.
std::string listening_page() {
  // Close-on-exec keeps programs started by the child from inheriting the pipe. One that still
  // held the writing end would keep the reader from seeing the end of the output.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  // The shell's loop runs in a process of its own, so a hang or a crash there ends up as missing
  // text in the result and leaves the test program running.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The host's table takes plain function pointers, and only lambdas without captures turn into
    // those. What the callbacks share is therefore static.
    static int out = fds[1];
    static const TrShell* shell = load_module();
    // _exit leaves without running the exit handlers and flushing the buffers that the child has
    // copied from the test program.
    if (!shell) ::_exit(2);
    // Each file in a copy of its own, which the shell gives back once read.
    auto page = [](void*, const char* path, const char** data, size_t* size, const char** mime, void** handle) -> int {
      bool js = std::string(path) == "listen.js";
      // The shell reads through pointers into this string, so it has to live on the heap until
      // release deletes it. Every path other than listen.js gets the HTML page.
      auto* copy = new std::string(js ? kListeningScript
                                      : "<!doctype html><html><body><script src=\"listen.js\"></script></body></html>");
      *data = copy->data();
      *size = copy->size();
      *mime = js ? "text/javascript" : "text/html";
      *handle = copy;
      return 1;
    };
    auto release = [](void*, void* handle) { delete static_cast<std::string*>(handle); };
    auto invoke = [](void*, const char*, int, const char* name, const char* args, void* call) {
      std::string n = name;
      // The line is written before the call is answered, so the log keeps the order in which calls
      // came in. Null arguments stand for a call whose body was bytes.
      std::string line = "call " + n + " " + (args ? args : "(bytes)") + "\n";
      (void)!::write(out, line.data(), line.size());
      if (n == "plugin:event|listen") {
        const int handler = nlohmann::json::parse(args).at("handler").get<int>();
        // The id is 10 plus the handler's number: boom gets 11, ping 12 and done 13. These are the
        // ids the events below carry and the one the page later gives to unlisten.
        shell->answer(call, 1, std::to_string(10 + handler).c_str());
      } else if (n == "ready") {
        shell->answer(call, 1, "null");
        // A separate thread shows that window_info and deliver can be called from outside the
        // thread that runs the loop.
        std::thread([] {
          TrWindowInfo info{};
          int read = shell->window_info(&info);
          std::string state = "state " + std::to_string(read) + " visible " + std::to_string(info.visible) +
                              " monitors " + std::to_string(info.monitor_count > 0) + "\n";
          (void)!::write(out, state.data(), state.size());
          // A batch is a list of pairs of handler and event. Handler 1 throws, and the next pair
          // must reach handler 2 all the same; no listener has the number 999, so that pair must
          // leave no trace in the report.
          shell->deliver(R"([[1,{"event":"boom","id":11,"payload":null}],)"
                         R"([2,{"event":"ping","id":12,"payload":{"n":1}}],)"
                         R"([999,{"event":"ping","id":99,"payload":{"n":0}}]])");
        }).detach();
      } else if (n == "again") {
        // Text that is not a JSON batch never runs in the page.
        shell->deliver("1); window.__TR__.invoke(\"injected\", {}); (");
        // The page calls again only after its unlisten was answered. The second ping must
        // therefore not be recorded, while done makes the page send its report.
        shell->deliver(
            R"([[2,{"event":"ping","id":12,"payload":{"n":2}}],[3,{"event":"done","id":13,"payload":null}]])");
        shell->answer(call, 1, "null");
      } else {
        shell->answer(call, 1, "null");
        // The report is the last thing awaited. It is answered first, and then the loop is told to
        // end, which lets run return.
        if (n == "report") shell->quit();
      }
    };
    auto loaded = [](void*) { (void)!::write(out, "loaded\n", 7); };
    TrShellHost host{nullptr, nullptr, page, release, nullptr, invoke, nullptr, loaded, nullptr};
    TrWindowConfig window{"main", "Tallowreach", "tallowreach://app/index.html", 400, 500, 360, 480, nullptr};
    char err[256];
    if (shell->build(&host, &window, err, sizeof(err)) != 0) ::_exit(3);
    shell->run();
    // Read once more after the loop has ended: the call must return 0 then instead of touching a
    // window that is gone.
    TrWindowInfo info{};
    std::string after = "after " + std::to_string(shell->window_info(&info)) + "\n";
    (void)!::write(out, after.data(), after.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  pollfd p{fds[0], POLLIN, 0};
  char buf[256];
  // The limit of 30 seconds holds for each silence, not for the whole run. The loop normally ends
  // when the child exits and read returns 0; after a timeout the text is incomplete and the
  // comparison fails. The child is then killed and reaped in either case.
  while (::poll(&p, 1, 30000) > 0) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

TEST(PageShellTest, ListenersGetTheirEventsUntilTheyStop) {
  const std::string listen = R"(call plugin:event|listen {"event":")";
  // The prefix stops inside the quoted event name, which each line completes. The whole text is
  // compared, so the order counts too, and a call named injected would show. The report holds only
  // the ping with n 1, and visible is 0 because the window was built but not shown.
  EXPECT_EQ(listening_page(), "loaded\n" + listen + R"(boom","target":{"kind":"Any"},"handler":1})" + "\n" + listen +
                                  R"(ping","target":{"kind":"Any"},"handler":2})" + "\n" + listen +
                                  R"(done","target":{"kind":"Any"},"handler":3})" + "\n" + "call ready {}\n" +
                                  "state 1 visible 0 monitors 1\n" +
                                  R"(call plugin:event|unlisten {"event":"ping","eventId":12})" + "\n" +
                                  "call again {}\n" + R"(call report [{"event":"ping","id":12,"payload":{"n":1}}])" +
                                  "\n" + "after 0\n");
}

TEST(PageShellTest, DecodesImageFilesToRgba) {
  const TrShell* shell = load_module();
  ASSERT_NE(shell, nullptr);
  std::ifstream in(tr_test::source_dir() / "apps/desktop/host/shell/tray-icon.png", std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(png.empty());
  unsigned char* rgba = nullptr;
  int width = 0, height = 0;
  char err[256] = {0};
  ASSERT_EQ(shell->decode_image(reinterpret_cast<const unsigned char*>(png.data()), png.size(), &rgba, &width, &height,
                                err, sizeof(err)),
            0)
      << err;
  EXPECT_EQ(width, 44);
  EXPECT_EQ(height, 44);
  // Black on transparent: every pixel is black, some are seen and the corner is not.
  bool black = true, some_seen = false;
  for (int i = 0; i < width * height; ++i) {
    // Each pixel takes four bytes, row after row. At a width of 44 the second pixel of the second
    // row is number 45 and starts at byte 180.
    const unsigned char* px = rgba + static_cast<std::ptrdiff_t>(i) * 4;
    black = black && px[0] == 0 && px[1] == 0 && px[2] == 0;
    some_seen = some_seen || px[3] == 255;
  }
  EXPECT_TRUE(black);
  EXPECT_TRUE(some_seen);
  // Byte 3 is the alpha of the first pixel, the top-left corner.
  EXPECT_EQ(rgba[3], 0);
  // The module allocated the pixels, so they go back through its own function.
  shell->free_image(rgba);

  for (const std::string& bad : {std::string("not an image"), std::string()}) {
    // A pointer that is not null beforehand, so the check below proves that a failed decode sets
    // it to null itself.
    rgba = reinterpret_cast<unsigned char*>(1);
    EXPECT_NE(shell->decode_image(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), &rgba, &width,
                                  &height, err, sizeof(err)),
              0);
    EXPECT_EQ(rgba, nullptr);
    EXPECT_STRNE(err, "");
  }
}

constexpr const char* kToken = "page-shell-token-0123456789";

// A desktop with its bridge on a free port.
struct WithBridge {
  // The caller's variables come in by value, and the bridge's two are added before the application
  // starts. This has to happen in the initializer, as the constructor of app already launches it
  // with them.
  WithBridge(const fs::path& home, const std::vector<std::string>& args, std::map<std::string, std::string> env = {})
      : app(home, args, [&] {
          env["TR_TEST_BRIDGE"] = "0";
          env["TR_TEST_BRIDGE_TOKEN"] = kToken;
          return env;
        }()) {
    port = tr_desktop_test::wait_bridge_port(app);
    EXPECT_NE(port, 0) << app.err();
  }
  // Each call gets a client of its own, so commands can still be sent while another thread holds
  // the event stream open.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c;
  }
  // The command's value; a failure comes back as "error: " and its text.
  Json invoke(const std::string& command, const Json& args) const {
    auto res = client().Post("/invoke/" + command, {{"x-tr-token", kToken}}, args.dump(), "application/json");
    if (!res) return "no answer";
    Json reply = tr_core::json::parse(res->body);
    return reply["ok"] == true ? reply["value"] : Json("error: " + reply["error"].get<std::string>());
  }
  Desktop app;
  int port = 0;
};

TEST(DesktopShellTest, WindowAndWebViewStateThroughTheBridge) {
  tr_test::TempDir dir;
  WithBridge b(dir / "home", {});
  ASSERT_TRUE(eventually([&] { return b.invoke("plugin:window|is_visible", Json::object()) == true; }));
  // A window is visible before its first layout, and the display applies its size after the
  // layout asked for it: read the sizes once the window has settled. The page then fills the
  // window below its menu bar.
  Json inner, view, position;
  // All three values are read again on each try and must fit together. With a window 500 high and
  // a menu bar of 30, the page has to report y 30 and height 470.
  ASSERT_TRUE(eventually([&] {
    inner = b.invoke("plugin:window|inner_size", Json::object());
    view = b.invoke("plugin:webview|webview_size", {{"label", "main"}});
    position = b.invoke("plugin:webview|webview_position", {{"label", "main"}});
    if (!inner.is_object() || !view.is_object() || !position.is_object()) return false;
    return view["width"] == inner["width"] &&
           position["y"].get<int>() + view["height"].get<int>() == inner["height"].get<int>();
  })) << inner.dump()
      << " " << view.dump() << " " << position.dump();
  EXPECT_GT(view["width"].get<int>(), 1);
  EXPECT_EQ(position["x"], 0);
  EXPECT_GT(position["y"].get<int>(), 0);  // the menu bar

  // Without a window manager there are no decorations around the client area.
  EXPECT_EQ(b.invoke("plugin:window|outer_size", Json::object()), inner);
  EXPECT_EQ(b.invoke("plugin:window|outer_position", Json::object()),
            b.invoke("plugin:window|inner_position", Json::object()));
  EXPECT_EQ(b.invoke("plugin:window|scale_factor", Json::object()), 1.0);
  EXPECT_EQ(b.invoke("plugin:window|is_minimized", Json::object()), false);
  EXPECT_EQ(b.invoke("plugin:window|is_resizable", Json::object()), true);
  EXPECT_EQ(b.invoke("plugin:window|theme", Json::object()), "light");
  EXPECT_EQ(b.invoke("plugin:window|get_all_windows", Json::object()), Json({"main"}));

  // The virtual display is one screen.
  Json monitors = b.invoke("plugin:window|available_monitors", Json::object());
  ASSERT_TRUE(monitors.is_array()) << monitors.dump();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(b.invoke("plugin:window|current_monitor", Json::object()), monitors[0]);
  EXPECT_EQ(b.invoke("plugin:window|primary_monitor", Json::object()), monitors[0]);
  EXPECT_EQ(b.invoke("plugin:window|monitor_from_point", {{"x", 1}, {"y", 1}}), monitors[0]);
  // Columns count from 0, so an x equal to the width is the first one past the right edge: on a
  // screen 1280 wide, 1279 is still inside and 1280 gives null.
  int right = monitors[0]["size"]["width"].get<int>();
  EXPECT_EQ(b.invoke("plugin:window|monitor_from_point", {{"x", right}, {"y", 1}}), nullptr);

  // Closing hides the window; the getters then say so.
  tr_desktop_test::Display display;
  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] { return (window = display.find_window(b.app.pid(), "Tallowreach")) != 0; }));
  // Closing must not end the application, as the bridge has to answer the question that follows.
  display.request_close(window);
  EXPECT_TRUE(eventually([&] { return b.invoke("plugin:window|is_visible", Json::object()) == false; }));
}

TEST(DesktopShellTest, EventsThePageEmitsReachItsListenersAndTheStream) {
  tr_test::TempDir dir;
  WithBridge b(dir / "home", {"--background"});
  Json id = b.invoke("plugin:event|listen", {{"event", "tr:note"}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
  ASSERT_TRUE(id.is_number()) << id.dump();

  std::string received;
  // Set by the reader's thread and polled by the test's, hence atomic. The received text needs no
  // lock, because the test reads it only after the join.
  std::atomic<bool> subscribed{false};
  std::thread reader([&] {
    auto c = b.client();
    // Returning false ends the request. The reader thus stops by itself once the event with "last"
    // has come in.
    c.Get("/events?token=" + std::string(kToken), [&](const char* data, size_t len) {
      subscribed = true;
      received.append(data, len);
      return received.find("\"last\"") == std::string::npos;
    });
  });
  // The stream is open once the first event arrives; send until it does.
  ASSERT_TRUE(eventually([&] {
    b.invoke("plugin:event|emit", {{"event", "tr:note"}, {"payload", "first"}});
    return subscribed.load();
  }));
  EXPECT_EQ(b.invoke("plugin:event|emit_to", {{"target", {{"kind", "Window"}, {"label", "elsewhere"}}},
                                              {"event", "tr:note"},
                                              {"payload", "not here"}}),
            nullptr);
  EXPECT_EQ(b.invoke("plugin:event|unlisten", {{"event", "tr:note"}, {"eventId", id}}), nullptr);
  // The page's listener is gone by now, yet the stream must still carry the event, as its target
  // is the main window.
  EXPECT_EQ(b.invoke("plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}},
                                              {"event", "tr:note"},
                                              {"payload", {{"last", true}}}}),
            nullptr);
  // Joining first makes the reader's writes visible here and guarantees that the text is complete.
  reader.join();
  EXPECT_NE(received.find("event: tr:note\ndata: \"first\"\n\n"), std::string::npos) << received;
  EXPECT_NE(received.find("event: tr:note\ndata: {\"last\":true}\n\n"), std::string::npos) << received;
  EXPECT_EQ(received.find("not here"), std::string::npos) << received;
  EXPECT_EQ(b.invoke("plugin:event|emit", {{"event", "no spaces"}}),
            "error: the event name `no spaces` may only hold letters, digits, `-`, `/`, `:` and `_`, and not be "
            "empty");
}

// A file manager on the session bus, as desktops run one: it records the
// items it is asked to show.
class FileManager {
 public:
  FileManager() = default;
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  std::vector<std::string> shown() {
    // The calls from the bus may arrive on another thread than the test's, so the list is copied
    // under the lock.
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // The iterator is newly allocated and must be freed, while &s only borrows the startup id from
    // the parameters.
    g_variant_get(params, "(as&s)", &uris, &startup);
    auto* f = static_cast<FileManager*>(self);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) {
      std::lock_guard lock(f->mutex_);
      // The borrowed text is copied into a string of the list's own, since it is only valid as
      // long as the parameters are.
      f->shown_.push_back(uri);
    }
    g_variant_iter_free(uris);
    // The method has no return values, but it still has to be answered, or the caller would wait
    // until its call times out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static constexpr GDBusInterfaceVTable kVtable{on_call, nullptr, nullptr, {}};

  std::mutex mutex_;
  std::vector<std::string> shown_;
  // Last, so that it stops before what its calls use goes.
  tr_desktop_test::BusService service_{kXml, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", &kVtable,
                                       this};
};

TEST(DesktopShellTest, RevealAsksTheFileManagerElseOpensTheFolder) {
  tr_test::TempDir dir;
  // An opener in the desktop's PATH that writes down its arguments.
  fs::create_directories(dir / "bin");
  const fs::path opened = dir / "opened.txt";
  {
    std::ofstream script(dir / "bin/xdg-open");
    // The script writes each argument on a line of its own, so the file shows how many there were
    // and where each one ended.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << opened.string() << "'; done\n";
  }
  ::chmod((dir / "bin/xdg-open").c_str(), 0755);
  // A space, a semicolon and a command substitution in the name: if the path went through a shell,
  // it would be split or run and the recorded line would differ.
  const fs::path folder = dir / "a folder; $(true)";
  fs::create_directories(folder);
  tr_test::write_file(folder / "notes.md", "x");
  const std::string file = (folder / "notes.md").string();

  // The test's directory comes first in PATH, so its xdg-open is found before one the system may
  // have. The rest of PATH is kept for the other programs.
  WithBridge b(dir / "home", {"--background"},
               {{"PATH", (dir / "bin").string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}});
  {
    // The scope decides who answers: the file manager's name is on the bus only within this block,
    // so the same request further down finds nobody and falls back to the opener.
    FileManager manager;
    EXPECT_EQ(b.invoke("plugin:opener|reveal_item_in_dir", {{"path", file}}), nullptr);
    // The file manager gets a URI, in which the space and other special characters are escaped, so
    // the expected value is made by GLib as well. The text returned belongs to the caller.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(manager.shown(), std::vector<std::string>{uri});
    g_free(uri);
  }
  EXPECT_FALSE(fs::exists(opened));
  // No file manager: the folder opens, given as one argument.
  EXPECT_EQ(b.invoke("plugin:opener|reveal_item_in_dir", {{"paths", {file}}}), nullptr);
  EXPECT_TRUE(eventually([&] { return fs::exists(opened); }));
  // The file can exist before the script has written its line, so the content is polled too. It
  // must be the folder, not the file in it, and nothing more.
  EXPECT_TRUE(eventually([&] { return tr_test::read_file(opened) == folder.string() + "\n"; }))
      << tr_test::read_file(opened);
  EXPECT_EQ(b.invoke("plugin:opener|reveal_item_in_dir", {{"path", (dir / "missing").string()}}),
            "error: " + (dir / "missing").string() + " does not exist");
}

}  // namespace page_shell_test
}  // namespace
