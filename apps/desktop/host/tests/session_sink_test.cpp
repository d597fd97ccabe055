// The desktop's sink for the session manager's own events, and the notifier's
// view of the manager's tabs.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notify/session_events.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_session/manager/events.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_test.hpp"

namespace {
namespace session_sink_test {

namespace fs = std::filesystem;
using namespace tr_desktop_lib;
namespace ev = tr_session::event;

// Each pending line is a JSON object whose "e" field holds the event's name. The names come back
// in the order in which the lines are pending.
std::vector<std::string> usage_events(const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& line : tr_core::telemetry::pending_in(home))
    out.push_back(tr_core::json::parse(line)["e"].get<std::string>());
  return out;
}

TEST(SessionSinkTest, ManagerEventsReachThePageAsWrittenAndThePhonesAsTrees) {
  // Counting is switched on before the sink sees an event, because the test later reads the usage
  // record.
  tr_core::telemetry::set_counting(true);
  tr_test::TempDir dir;
  auto home = tr_core::Home::at(dir.path());
  // The sink's callbacks fill these vectors by reference, so they are declared before it and
  // outlive it.
  std::vector<std::string> observed, page;
  auto sender = tr_core::broadcast::channel<notify::Event>(8);
  SessionEventSink sink(
      home, [&](const std::string& id) { observed.push_back(id); }, {}, sender,
      [&](const std::string& text) { page.push_back(text); });

  // Without a phone nothing is queued for phones, and the page still gets it.
  sink(tr_session::SessionEvent(ev::Pty{"t1", 0, "aGk="}));
  // Subscribing after the first event means that event reaches the page but not this receiver, so
  // the receiver's first item is events[0].
  auto phones = sender.subscribe();
  const std::vector<tr_session::SessionEvent> events = {
      ev::StatusChange{"t1", tr_session::Status::starting, tr_session::Mode::terminal}, ev::Pty{"t1", 2, "IQ=="},
      ev::StatusChange{"t1", tr_session::Status::waiting, tr_session::Mode::terminal},
      ev::Title{"t1", "build \xff", tr_session::TitleSource::manual},  // not UTF-8: still written
  };
  for (const auto& e : events) sink(e);

  ASSERT_EQ(page.size(), 5u);
  // page[0] is the event sent before the subscription, so events[i] is found at page[i + 1]. One
  // early event and four later ones make the five expected.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(page[i + 1], tr_session::write_event(events[i]));
  EXPECT_EQ(page[2], R"({"type":"pty","id":"t1","offset":2,"data":"IQ=="})");
  EXPECT_EQ(observed, std::vector<std::string>{"t1"});  // only the waiting status starts a check
  // Two status changes for the same tab give a single usage event.
  EXPECT_EQ(usage_events(dir.path()), std::vector<std::string>{"session_started"});
  // The first three events are compared as trees. The title with the invalid byte is checked in
  // the page's text above and not here.
  for (std::size_t i = 0; i < 3; ++i) {
    auto got = phones.try_recv();
    ASSERT_TRUE(got && std::holds_alternative<notify::Event>(*got)) << i;
    EXPECT_EQ(std::get<notify::Event>(*got), notify::Event(tr_session::event_tree(events[i])));
  }
}

TEST(SessionSinkTest, TheNotifierSeesTheQuestionOfAManagersTab) {
  tr_test::TempDir dir;
  // HOME is changed before the home and the manager are built, so the tab opens on the test's own
  // folder.
  tr_test::EnvGuard user_home("HOME", (dir / "user").string());
  fs::create_directories(dir / "user");
  fs::create_directories(dir / "data");
  const tr_core::Home home = tr_test::home_at(dir / "data");
  auto manager = tr_session::Manager::open(
      home, std::make_shared<const tr_session::spawn::Login>(home.environment(), home.user.home),
      [](const tr_session::SessionEvent&) {});
  ManagerSessions sessions(manager);
  EXPECT_FALSE(sessions.find("nope"));

  // An agent tab in the home folder waits on its question instead of starting.
  auto view = manager.create_agent(std::nullopt);
  auto found = sessions.find(view.id);
  // The manager is shut down before the first assertion that can leave the test early, so a failed
  // ASSERT does not skip the shutdown. found was taken beforehand and is read afterwards.
  manager.shutdown();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "~");
  ASSERT_TRUE(found->prompt);
  EXPECT_EQ(found->prompt->question, "Start in your home folder?");
  EXPECT_FALSE(found->prompt->detail.empty());
  // rfind with position 0 matches at the start alone, so a result of 0 means the body begins with
  // the question and a space.
  EXPECT_EQ(notify::waiting_body(*found, sessions.permission_requests(view.id)).rfind("Start in your home folder? ", 0),
            0u);
}

}  // namespace session_sink_test
}  // namespace
