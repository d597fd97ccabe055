// Files dragged onto the main window's page, by a drag source that speaks the
// X drag-and-drop protocol (XDND 5) as file managers do; the page's events
// are read from the bridge's stream.
#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // A drop and the next drag's enter, move and answer to the request for its
  // files, in one go: the answer goes where the last request came from before
  // that request is made, so the window has the new drag's files while the
  // drop's messages are still being handled.
  void drop_and_drag_again(int x, int y) {
    drop();
    enter(target_);
    move(x, y);
    XChangeProperty(d_, requestor_, property_, atoms_["text/uri-list"], 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d_;
    reply.xselection.requestor = requestor_;
    reply.xselection.selection = atoms_["XdndSelection"];
    reply.xselection.target = atoms_["text/uri-list"];
    reply.xselection.time = CurrentTime;
    reply.xselection.property = property_;
    XSendEvent(d_, requestor_, False, NoEventMask, &reply);
    XFlush(d_);
  }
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
      requestor_ = req.requestor;
      property_ = property;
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
  // Where the last request for the files came from.
  Window requestor_ = 0;
  Atom property_ = 0;
  std::map<std::string, Atom> atoms_;
};

// The desktop with two files to drag onto it, and the page's events read from
// the bridge's stream until the first leave.
class DragDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tr_test::write_file(a_, "a");
    tr_test::write_file(b_, "b");
    app_ = std::make_unique<Desktop>(
        dir_ / "home", std::vector<std::string>{},
        std::map<std::string, std::string>{{"TR_TEST_BRIDGE", "0"}, {"TR_TEST_BRIDGE_TOKEN", kToken}});
    port_ = tr_desktop_test::wait_bridge_port(*app_);
    ASSERT_NE(port_, 0) << app_->err();
    ASSERT_TRUE(eventually([&] {
      window_ = display_.find_window(app_->pid(), "Tallowreach");
      return window_ != 0 && display_.viewable(window_);
    }));
    reader_ = std::thread([this] {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(30, 0);
      c.Get("/events?token=" + std::string(kToken), [&](const char* data, size_t len) {
        open_ = true;
        std::lock_guard lock(mutex_);
        received_.append(data, len);
        return received_.find("tallowreach://drag-leave") == std::string::npos;
      });
    });
    // The stream is open once the first event arrives; emit until it does.
    ASSERT_TRUE(eventually([&] {
      httplib::Client c("127.0.0.1", port_);
      c.Post("/invoke/plugin:event%7Cemit", {{"x-tr-token", kToken}}, R"({"event":"tr:ready"})", "application/json");
      return open_.load();
    }));
    auto [x, y] = source_.origin(window_);
    // Well inside the page, below the menu bar.
    px_ = x + 60;
    py_ = y + 120;
  }
  // A test that stopped early ends the desktop, which ends the stream.
  void TearDown() override {
    if (!reader_.joinable()) return;
    app_.reset();
    reader_.join();
  }

  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (size_t at = received_.find(text); at != std::string::npos; at = received_.find(text, at + 1)) ++n;
    return n;
  }
  // The first drag: it enters, moves and, unless told otherwise, drops.
  void drag_and_drop(bool drop = true) {
    source_.enter(window_);
    ASSERT_TRUE(eventually([&] {
      source_.move(px_, py_);
      source_.pump();
      return count("tallowreach://drag-enter") == 1;
    })) << received();
    source_.move(px_ + 10, py_ + 5);
    ASSERT_TRUE(eventually([&] {
      source_.pump();
      return count("event: tallowreach://drag-over\ndata: {\"position\":{\"x\":70,\"y\":") > 0;
    })) << received();
    if (drop) source_.drop();
  }
  // The stream as read once the first leave has come.
  std::string until_leave() {
    source_.leave();
    reader_.join();
    return received();
  }

  tr_test::TempDir dir_;
  const fs::path a_ = dir_ / "a notes.md";
  const fs::path b_ = dir_ / "b.txt";
  const std::string paths_ = "\"paths\":[\"" + a_.string() + "\",\"" + b_.string() + "\"]";
  std::unique_ptr<Desktop> app_;
  int port_ = 0;
  tr_desktop_test::Display display_;
  unsigned long window_ = 0;
  DragSource source_{"file://" + a_.string().replace(a_.string().find(' '), 1, "%20") + "\r\nfile://" + b_.string() +
                     "\r\nhttps://example.com/\r\n"};
  int px_ = 0, py_ = 0;

 private:
  std::mutex mutex_;
  std::string received_;
  std::atomic<bool> open_{false};
  std::thread reader_;
};

TEST_F(DragDropTest, DraggedFilesReachThePageWithPathsAndPositions) {
  drag_and_drop();
  ASSERT_TRUE(eventually([&] {
    source_.pump();
    return count("event: tallowreach://drag-drop") == 1;
  })) << received();

  // A second drag that leaves without dropping.
  source_.enter(window_);
  ASSERT_TRUE(eventually([&] {
    source_.move(px_, py_);
    source_.pump();
    return count("tallowreach://drag-enter") == 2;
  })) << received();
  const std::string received = until_leave();

  auto enter = received.find("event: tallowreach://drag-enter\ndata: {" + paths_ + ",\"position\":{\"x\":60,\"y\":");
  auto drop = received.find("event: tallowreach://drag-drop\ndata: {" + paths_ + ",\"position\":{\"x\":70,\"y\":");
  auto leave = received.find("event: tallowreach://drag-leave\ndata: null\n\n");
  EXPECT_NE(enter, std::string::npos) << received;
  EXPECT_NE(drop, std::string::npos) << received;
  EXPECT_NE(leave, std::string::npos) << received;
  EXPECT_LT(enter, drop);
  EXPECT_LT(drop, leave);
  // A drop is not also a leave.
  EXPECT_EQ(received.find("tallowreach://drag-leave"), received.rfind("tallowreach://drag-leave")) << received;
}

// The next drag begins, and its files arrive, before the window is idle after
// the drop.
TEST_F(DragDropTest, ADragBegunRightAfterADropIsToldAsItsOwn) {
  drag_and_drop(false);
  source_.drop_and_drag_again(px_, py_);
  ASSERT_TRUE(eventually([&] {
    source_.move(px_, py_);
    source_.pump();
    return count("tallowreach://drag-enter") == 2;
  })) << received();
  const std::string received = until_leave();

  auto drop = received.find("event: tallowreach://drag-drop\ndata: {" + paths_);
  auto second = received.find("event: tallowreach://drag-enter\ndata: {" + paths_, drop);
  auto leave = received.find("event: tallowreach://drag-leave\ndata: null\n\n");
  ASSERT_NE(drop, std::string::npos) << received;
  EXPECT_NE(second, std::string::npos) << received;
  EXPECT_LT(second, leave) << received;
  // The first drag's end leaves the second alone: its moves are told, and one leave ends it.
  EXPECT_NE(received.find("event: tallowreach://drag-over", second), std::string::npos) << received;
  EXPECT_EQ(received.find("tallowreach://drag-leave"), received.rfind("tallowreach://drag-leave")) << received;
}

}  // namespace drag_drop_test
}  // namespace
