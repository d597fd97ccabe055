// Files dragged onto the main window's page, by a drag source that speaks the
// X drag-and-drop protocol (XDND 5) as file managers do; the page's events
// are read from the bridge's stream.
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "tr_test.hpp"

// Last: Xlib's macros (Success, None, Status) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

namespace {
namespace drag_drop_test {

using tr_desktop_test::Desktop;
using tr_desktop_test::eventually;
namespace fs = std::filesystem;

constexpr const char* kToken = "drag-drop-token-0123456789";

// The source side of a drag: its own window owns the drag selection and
// answers requests for it with the file list.
class DragSource {
 public:
  explicit DragSource(std::string uri_list) : uris_(std::move(uri_list)), d_(XOpenDisplay(nullptr)) {
    if (!d_) throw std::runtime_error("no X display; run under scripts/with-display");
    source_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    for (const char* name : {"XdndAware", "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave",
                             "XdndDrop", "XdndFinished", "XdndActionCopy", "text/uri-list", "XdndTypeList"})
      atoms_[name] = XInternAtom(d_, name, False);
    XSetSelectionOwner(d_, atoms_["XdndSelection"], source_, CurrentTime);
    XFlush(d_);
  }
  ~DragSource() {
    XDestroyWindow(d_, source_);
    XCloseDisplay(d_);
  }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  void enter(Window target) {
    target_ = target;
    send("XdndEnter", {static_cast<long>(source_), 5L << 24, static_cast<long>(atoms_["text/uri-list"]), 0, 0});
  }
  // A point on the screen.
  void move(int x, int y) {
    send("XdndPosition", {static_cast<long>(source_), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
                          static_cast<long>(atoms_["XdndActionCopy"])});
  }
  void drop() { send("XdndDrop", {static_cast<long>(source_), 0, CurrentTime, 0, 0}); }
  void leave() { send("XdndLeave", {static_cast<long>(source_), 0, 0, 0, 0}); }

  // Handles what has arrived: selection requests are answered, status and
  // finished messages counted.
  void pump() {
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
      if (ev.type == ClientMessage && ev.xclient.message_type == atoms_["XdndStatus"]) ++statuses;
      if (ev.type == ClientMessage && ev.xclient.message_type == atoms_["XdndFinished"]) ++finished;
    }
  }

  // The window's origin on the screen.
  std::pair<int, int> origin(Window w) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  int statuses = 0;
  int finished = 0;

 private:
  void send(const char* type, std::array<long, 5> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.display = d_;
    ev.xclient.window = target_;
    ev.xclient.message_type = atoms_[type];
    ev.xclient.format = 32;
    for (int i = 0; i < 5; ++i) ev.xclient.data.l[i] = data[static_cast<size_t>(i)];
    XSendEvent(d_, target_, False, NoEventMask, &ev);
    XFlush(d_);
  }

  void answer(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = req.display;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = 0;
    if (req.target == atoms_["text/uri-list"]) {
      Atom property = req.property ? req.property : req.target;
      XChangeProperty(d_, req.requestor, property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
      reply.xselection.property = property;
    }
    XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  std::string uris_;
  ::Display* d_;
  Window source_ = 0;
  Window target_ = 0;
  std::map<std::string, Atom> atoms_;
};

TEST(DragDropTest, DraggedFilesReachThePageWithPathsAndPositions) {
  tr_test::TempDir dir;
  const fs::path a = dir / "a notes.md";
  const fs::path b = dir / "b.txt";
  tr_test::write_file(a, "a");
  tr_test::write_file(b, "b");

  Desktop app(dir / "home", {}, {{"TR_TEST_BRIDGE", "0"}, {"TR_TEST_BRIDGE_TOKEN", kToken}});
  int port = tr_desktop_test::wait_bridge_port(app);
  ASSERT_NE(port, 0) << app.err();
  tr_desktop_test::Display display;
  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] {
    window = display.find_window(app.pid(), "Tallowreach");
    return window != 0 && display.viewable(window);
  }));

  std::mutex mutex;
  std::string received;
  std::atomic<bool> open{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    c.Get("/events?token=" + std::string(kToken), [&](const char* data, size_t len) {
      open = true;
      std::lock_guard lock(mutex);
      received.append(data, len);
      return received.find("tallowreach://drag-leave") == std::string::npos;
    });
  });
  auto seen = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    return received.find(text) != std::string::npos;
  };

  DragSource source("file://" + a.string().replace(a.string().find(' '), 1, "%20") + "\r\nfile://" + b.string() +
                    "\r\nhttps://example.com/\r\n");
  auto [x, y] = source.origin(window);
  // Well inside the page, below the menu bar.
  const int px = x + 60, py = y + 120;
  // The stream is open once the first event arrives; emit until it does.
  ASSERT_TRUE(eventually([&] {
    httplib::Client c("127.0.0.1", port);
    c.Post("/invoke/plugin:event%7Cemit", {{"x-tr-token", kToken}}, R"({"event":"tr:ready"})", "application/json");
    return open.load();
  }));
  source.enter(window);
  ASSERT_TRUE(eventually([&] {
    source.move(px, py);
    source.pump();
    return seen("tallowreach://drag-enter");
  })) << received;
  source.move(px + 10, py + 5);
  ASSERT_TRUE(eventually([&] {
    source.pump();
    return seen("event: tallowreach://drag-over\ndata: {\"position\":{\"x\":70,\"y\":");
  })) << received;
  source.drop();
  ASSERT_TRUE(eventually([&] {
    source.pump();
    return seen("event: tallowreach://drag-drop");
  })) << received;

  // A second drag that leaves without dropping.
  source.enter(window);
  ASSERT_TRUE(eventually([&] {
    source.move(px, py);
    source.pump();
    std::lock_guard lock(mutex);
    return received.find("tallowreach://drag-enter") != received.rfind("tallowreach://drag-enter");
  })) << received;
  source.leave();
  reader.join();

  const std::string paths = "\"paths\":[\"" + a.string() + "\",\"" + b.string() + "\"]";
  std::lock_guard lock(mutex);
  auto enter = received.find("event: tallowreach://drag-enter\ndata: {" + paths + ",\"position\":{\"x\":60,\"y\":");
  auto drop = received.find("event: tallowreach://drag-drop\ndata: {" + paths + ",\"position\":{\"x\":70,\"y\":");
  auto leave = received.find("event: tallowreach://drag-leave\ndata: null\n\n");
  EXPECT_NE(enter, std::string::npos) << received;
  EXPECT_NE(drop, std::string::npos) << received;
  EXPECT_NE(leave, std::string::npos) << received;
  EXPECT_LT(enter, drop);
  EXPECT_LT(drop, leave);
  // A drop is not also a leave.
  EXPECT_EQ(received.find("tallowreach://drag-leave"), received.rfind("tallowreach://drag-leave")) << received;
}

}  // namespace drag_drop_test
}  // namespace
