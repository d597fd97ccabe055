// The agent task protocol over real transport on loopback: the pairing gate and its brake, tasks
// run as chat sessions of a real session manager with the fake Claude, replies too large for a
// frame, and broken frames over many connections.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "agent_fixture.hpp"
#include "server_fixture.hpp"
#include "tr_core/base/paths.hpp"

namespace {

using namespace agent_test;
using tr_session::Status;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotPaired = "not paired: pair this agent with a code from Settings → Phone";

// The fake Claude's script steps and lines.
json::Value emit(json::Value line) { return args({{"emit", std::move(line)}}); }
json::Value wait_user() { return args({{"wait", args({{"type", "user"}})}}); }
json::Value reply(std::string text) { return args({{"reply", std::move(text)}}); }
json::Value init_line() {
  return args({{"type", "system"}, {"subtype", "init"}, {"session_id", "s"}, {"tools", json::Value::array({"Bash"})}});
}

// Reads until this computer ends the stream, then finishes this side as an agent does, so that the close
// waits for nothing; how many frames came first.
int replies_before_end(Link& link) {
  int count = 0;
  try {
    while (link.next()) ++count;
    link.finish();
  } catch (const std::exception&) {
    // The connection went before the stream finished.
  }
  return count;
}
bool replied_before_end(Link& link) { return replies_before_end(link) > 0; }

void expect_refused(Link& link, std::string_view reason) {
  const tr_net::CloseReason closed = link.closed();
  EXPECT_EQ(closed.kind, tr_net::CloseKind::application) << tr_net::describe(closed);
  EXPECT_EQ(closed.code, 2U);
  EXPECT_EQ(closed.reason, reason);
}

// Waits until the session manager reports the session with the status.
bool session_reaches(tr_session::Manager& manager, const std::string& id, Status status) {
  const auto until = Clock::now() + kDeadline;
  for (;;) {
    for (const auto& s : manager.list()) {
      if (s.id == id && s.status == status) return true;
    }
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string session_of(Desk& desk, const std::string& task) {
  for (const auto& t : desk.server().load()) {
    if (t.id == task) return t.session;
  }
  return {};
}

TEST(AgentProtocol, AnUnpairedPeerGetsOneErrorReplyAndIsClosed) {
  Desk desk;
  Agent stranger;
  Link link = stranger.connect(desk);
  EXPECT_EQ(link.request("tasks", json::Value::object(), 7), (args({{"error", kNotPaired}, {"id", 7}, {"ok", false}})));
  EXPECT_FALSE(replied_before_end(link));
  expect_refused(link, "not paired");
}

TEST(AgentProtocol, AgentsPairWithACodesTokenOnceAndNeverWithADevicesKey) {
  Desk desk;
  Agent agent;
  Link link = agent.connect(desk);
  // Pairing opens the gate for the rest of the connection.
  EXPECT_EQ(link.request("pair", args({{"token", desk.token()}, {"name", "  builder  "}})),
            (args({{"id", 1}, {"ok", true}, {"value", args({{"name", "desk"}})}})));
  EXPECT_EQ(link.value("tasks"), args({{"tasks", json::Value::array()}}));
  ASSERT_EQ(desk.node().trust().agents().size(), 1U);
  EXPECT_EQ(desk.node().trust().agents()[0].name, "builder");

  // A request without id or args, and a name that is not a text.
  link.send(args({{"name", "tasks"}}));
  EXPECT_EQ(link.next(), (args({{"id", nullptr}, {"ok", true}, {"value", args({{"tasks", json::Value::array()}})}})));
  link.send(args({{"id", "x"}, {"name", 5}}));
  EXPECT_EQ(link.next(), (args({{"error", "`` is not available to an agent"}, {"id", "x"}, {"ok", false}})));
  EXPECT_EQ(link.error("sessions"), "`sessions` is not available to an agent");
  EXPECT_EQ(link.error("status"), "missing `task`");

  // A used token pairs nobody; a blank name is "Agent".
  const std::string token = desk.token();
  Agent second;
  Link other = second.connect(desk);
  EXPECT_EQ(other.error("pair", args({{"name", "x"}})), "missing `token`");
  (void)other.value("pair", args({{"token", token}, {"name", "   "}}));
  Agent third;
  Link late = third.connect(desk);
  EXPECT_EQ(late.error("pair", args({{"token", token}})), "the code was already used or has expired");
  const auto agents = desk.node().trust().agents();
  ASSERT_EQ(agents.size(), 2U);
  EXPECT_EQ(agents[1].id, second.id());
  EXPECT_EQ(agents[1].name, "Agent");

  // A paired device's key is not an agent's.
  tr_test::TempDir device_home;
  tr_core::config::SyncConfig settings;
  settings.relay = false;
  auto device_store =
      std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(device_home / "tallowreach.db"));
  auto device = tr_sync::Node::start(device_home.path(), {.settings = settings, .store = device_store});
  (void)device->join(desk.invite());
  Agent as_device(device->endpoint());
  Link from_device = as_device.connect(desk);
  EXPECT_EQ(from_device.error("pair", args({{"token", desk.token()}})),
            "this key already belongs to a paired device; an agent needs its own");
  device->shutdown();

  // An agent whose entry went is refused at its next request.
  tr_test::write_file(desk.dir() / "home" / ".tallowreach" / "sync" / "agents.json", "[]");
  EXPECT_EQ(link.request("tasks", json::Value::object(), 2), (args({{"error", kNotPaired}, {"id", 2}, {"ok", false}})));
  EXPECT_FALSE(replied_before_end(link));
  expect_refused(link, "not paired");

  // The agent finishing its stream ends the conversation without error.
  other.finish();
  EXPECT_FALSE(replied_before_end(other));
}

TEST(AgentProtocol, FailedPairingsAreBrakedPerPeer) {
  Desk desk({.pair_window = 4s});
  testing::internal::CaptureStderr();
  const std::string token = desk.token();
  Agent guesser;
  const auto start = Clock::now();
  Link link = guesser.connect(desk);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(link.error("pair", args({{"token", fmt::format("{:032x}", i)}})),
              "the code was already used or has expired");
  }
  EXPECT_FALSE(replied_before_end(link));
  expect_refused(link, "too many pairing attempts");

  // Within the window the peer gets no answer at all, even with a good code, which stays unused.
  Link again = guesser.connect(desk);
  again.send(args({{"id", 1}, {"name", "pair"}, {"args", args({{"token", token}})}}));
  EXPECT_FALSE(replied_before_end(again));
  expect_refused(again, "too many pairing attempts");
  EXPECT_TRUE(desk.node().trust().agents().empty());

  // Another peer is not braked.
  Agent other;
  (void)other.paired(desk);

  std::this_thread::sleep_until(start + 4s + 200ms);
  Link later = guesser.connect(desk);
  EXPECT_EQ(later.value("pair", args({{"token", token}})), args({{"name", "desk"}}));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find(token), std::string::npos) << printed;
  EXPECT_EQ(printed.find(fmt::format("{:032x}", 4)), std::string::npos) << printed;
}

// How this computer closed the link, waiting at most the limit; nothing when it is still open then.
std::optional<tr_net::CloseReason> closed_within(Link& link, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (auto reason = link.connection().close_reason()) return reason;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A pair request whose frame body is `bytes` long, its name padded to that length.
json::Value pair_of_size(std::size_t bytes) {
  json::Value request = args({{"id", 1}, {"name", "pair"}, {"args", args({{"token", "0"}, {"name", ""}})}});
  request["args"]["name"] = std::string(bytes - json::write(request).size(), 'n');
  return request;
}

TEST(AgentProtocol, AnUnpairedPeerHasAFewKiBAndAFewSecondsForEachRequest) {
  Desk desk({.unpaired_request = 400ms});
  Agent stranger;
  {
    Link fits = stranger.connect(desk);
    fits.send(pair_of_size(8192));
    EXPECT_EQ(fits.next().value_or(nullptr)["error"], "the code was already used or has expired");
    // The next request is read with the same limit; the connection ends without a reply.
    fits.send(pair_of_size(8193));
    EXPECT_FALSE(replied_before_end(fits));
    EXPECT_TRUE(closed_within(fits, 3s));
  }
  // A stream with two bytes of a length, and a connection that never opens one, end when the time runs out.
  for (const bool opens : {true, false}) {
    const auto start = Clock::now();
    Link slow = stranger.connect(desk);
    if (opens) slow.send_raw({0, 0});
    EXPECT_TRUE(closed_within(slow, 3s)) << opens;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 400ms) << opens;
    EXPECT_LT(took, 3s) << opens;
  }
  // Paired on its connection, an agent's requests are no longer held to the small size or the time.
  Agent agent;
  Link kept = agent.paired(desk);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(kept.request("tasks", json::Value::object(), std::string(20'000, 'i'))["ok"], true);
}

TEST(AgentProtocol, UnpairedPeersHaveAFewPlacesAndPairedAgentsTakeNone) {
  Desk desk({.unpaired_connections = 2});
  Agent agent;
  (void)agent.paired(desk);
  Agent one;
  Agent two;
  Link first = one.connect(desk);
  Link second = two.connect(desk);
  // An answer shows that each is being served.
  EXPECT_EQ(first.error("pair", args({{"token", "0"}})), "the code was already used or has expired");
  EXPECT_EQ(second.error("pair", args({{"token", "0"}})), "the code was already used or has expired");
  Agent third;
  try {
    Link refused = third.connect(desk);
    const auto closed = closed_within(refused, 3s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1U) << tr_net::describe(*closed);
    EXPECT_EQ(closed->reason, "busy");
  } catch (const std::exception&) {
    // The refusal may come before the handshake is through.
  }
  EXPECT_EQ(agent.connect(desk).value("tasks"), args({{"tasks", json::Value::array()}}));
}

TEST(AgentProtocol, FailedPairingsOfFreshKeysAreBrakedByTheirAddress) {
  Desk desk({.failed_pairs_per_address = 3, .failed_pairs_in_all = 5});
  const std::string token = desk.token();
  for (int i = 0; i < 3; ++i) {
    Agent fresh;
    Link link = fresh.connect(desk);
    EXPECT_EQ(link.error("pair", args({{"token", "0"}})), "the code was already used or has expired");
  }
  // The address is braked for a fresh key too, even with a good code, which stays unused.
  Agent fresh;
  Link braked = fresh.connect(desk);
  braked.send(args({{"id", 1}, {"name", "pair"}, {"args", args({{"token", token}})}}));
  EXPECT_FALSE(replied_before_end(braked));
  const auto closed = closed_within(braked, 3s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "too many pairing attempts");

  // Another address is not, until all failures together reach their limit.
  Agent elsewhere(tr_net::SecretKey::generate(), {127, 0, 0, 2});
  for (int i = 0; i < 2; ++i) {
    Link link = elsewhere.connect(desk);
    EXPECT_EQ(link.error("pair", args({{"token", "0"}})), "the code was already used or has expired");
  }
  Agent last(tr_net::SecretKey::generate(), {127, 0, 0, 3});
  Link everyone = last.connect(desk);
  everyone.send(args({{"id", 1}, {"name", "pair"}, {"args", args({{"token", token}})}}));
  EXPECT_FALSE(replied_before_end(everyone));
  EXPECT_TRUE(closed_within(everyone, 3s));
  EXPECT_TRUE(desk.node().trust().agents().empty());
}

TEST(AgentProtocol, TerminalModeTakesNoTask) {
  Desk desk;
  Agent agent;
  Link link = agent.paired(desk);
  EXPECT_EQ(link.error("submit", args({{"title", "t"}, {"prompt", "p"}})),
            "this computer runs Claude in Terminal mode; switch Tallowreach to Chat mode to take tasks from agents");
  EXPECT_EQ(link.error("submit", args({{"title", " "}, {"prompt", "p"}})), "`title` and `prompt` must not be empty");
  EXPECT_EQ(link.error("submit", args({{"prompt", "p"}})), "missing `title`");
  EXPECT_TRUE(fs::is_empty(desk.agents_dir() / "work"));
  EXPECT_TRUE(desk.manager().list().empty());
  EXPECT_TRUE(desk.server().load().empty());
}

TEST(AgentProtocol, ATaskRunsAsAChatSessionAndIsContinuedAndClosed) {
  Desk desk;
  desk.chat_mode();
  desk.script({emit(init_line()), wait_user(), reply("  answer one  "), wait_user(), reply("answer two"), wait_user()});
  Agent agent;
  Link link = agent.paired(desk);

  const json::Value submitted = link.value(
      "submit", args({{"title", "  Fix the build  "}, {"prompt", " make it green "}, {"context", "ci log"}}));
  const std::string id = submitted["task"];
  EXPECT_EQ(id.size(), 24U);
  EXPECT_EQ(submitted["title"], "Fix the build");
  EXPECT_TRUE(submitted["status"] == "running" || submitted["status"] == "done") << submitted.dump();
  const std::string session = session_of(desk, id);
  const auto view = desk.manager().view(session);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->title, "builder: Fix the build");
  EXPECT_TRUE(tr_core::paths::lies_inside(view->cwd, desk.agents_dir() / "work" / id)) << view->cwd;

  const json::Value done = status_until(link, id, [](const json::Value& s) { return s["status"] == "done"; });
  EXPECT_EQ(done, (args({{"created_at", submitted["created_at"]},
                         {"result", "answer one"},
                         {"status", "done"},
                         {"task", id},
                         {"title", "Fix the build"}})));
  const auto log = desk.manager().chat_log(session);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(std::get<tr_session::chat::User>(log[0]).text, "make it green\n\n<context>\nci log\n</context>");

  // Continue trims the id; the new task reads its own turn's reply, the first keeps its own.
  ASSERT_TRUE(session_reaches(desk.manager(), session, Status::ready));
  const json::Value next = link.value("continue", args({{"task", " " + id + " "}, {"prompt", "and the docs"}}));
  const std::string next_id = next["task"];
  EXPECT_EQ(next["continues"], id);
  EXPECT_EQ(next["title"], "Fix the build");
  EXPECT_EQ(status_until(link, next_id, [](const json::Value& s) { return s["status"] == "done"; })["result"],
            "answer two");
  EXPECT_EQ(link.value("status", args({{"task", id}}))["result"], "answer one");
  EXPECT_EQ(link.error("status", args({{"task", " " + id}})), fmt::format("no task  {}", id));
  const json::Value listed = link.value("tasks");
  ASSERT_EQ(listed["tasks"].size(), 2U);
  EXPECT_EQ(listed["tasks"][0]["task"], id);
  EXPECT_EQ(listed["tasks"][1]["task"], next_id);
  EXPECT_EQ(desk.server().load()[1].turn, 1U);

  // Another agent sees and closes none of them.
  Agent other;
  Link theirs = other.paired(desk, "other");
  EXPECT_EQ(theirs.value("tasks"), args({{"tasks", json::Value::array()}}));
  EXPECT_EQ(theirs.error("status", args({{"task", id}})), fmt::format("no task {}", id));
  EXPECT_EQ(theirs.error("close", args({{"task", id}})),
            fmt::format("task {} was not submitted by this agent; an agent can close only its own tasks", id));
  EXPECT_EQ(theirs.error("close", args({{"task", "nope"}})),
            "no task nope on this computer; an agent can close only tasks it submitted");

  ASSERT_TRUE(session_reaches(desk.manager(), session, Status::ready));
  EXPECT_EQ(link.value("close", args({{"task", id}})),
            (args({{"closed", json::Value::array({id, next_id})}, {"status", "closed"}, {"task", id}})));
  EXPECT_EQ(link.value("status", args({{"task", next_id}}))["status"], "closed");
  EXPECT_EQ(link.value("close", args({{"task", next_id}})), (args({{"already", true},
                                                                   {"closed", json::Value::array({id, next_id})},
                                                                   {"status", "closed"},
                                                                   {"task", next_id}})));
  EXPECT_EQ(desk.server().load().size(), 2U);
  EXPECT_TRUE(fs::is_directory(desk.agents_dir() / "work" / id));

  // Continue brings a closed session back; one the manager forgot is gone.
  const json::Value revived =
      link.value("continue", args({{"task", next_id}, {"prompt", "once more"}, {"title", "Again"}}));
  EXPECT_EQ(revived["title"], "Again");
  EXPECT_EQ(session_of(desk, revived["task"]), session);
  EXPECT_EQ(status_until(link, revived["task"], [](const json::Value& s) { return s["status"] == "done"; })["result"],
            "answer one");
  ASSERT_TRUE(session_reaches(desk.manager(), session, Status::ready));
  (void)link.value("close", args({{"task", id}}));
  desk.manager().forget(session);
  EXPECT_EQ(
      link.error("continue", args({{"task", id}, {"prompt", "p"}})),
      fmt::format("the session for task {} is gone from this computer (closed and forgotten); submit a new task", id));
}

TEST(AgentProtocol, ABusyTaskClosesOnlyWithForceAndThenWithinTheWait) {
  Desk desk({.interrupt_wait = 1500ms});
  desk.chat_mode();
  // The fake reads the prompt and never answers, not even the interrupt.
  desk.script({emit(init_line()), wait_user()});
  Agent agent;
  Link link = agent.paired(desk);
  const std::string id = link.value("submit", args({{"title", "t"}, {"prompt", "p"}}))["task"];
  EXPECT_EQ(link.value("status", args({{"task", id}}))["status"], "running");
  ASSERT_TRUE(session_reaches(desk.manager(), session_of(desk, id), Status::busy));
  EXPECT_EQ(link.error("continue", args({{"task", id}, {"prompt", "more"}})),
            fmt::format("task {}'s session is still working; wait until its task is done, then continue", id));
  EXPECT_EQ(link.error("close", args({{"task", id}, {"force", "yes"}})),
            fmt::format("task {}'s session is still working on a turn; wait until it is done, or close with force to "
                        "stop that turn first",
                        id));
  const auto start = Clock::now();
  EXPECT_EQ(link.value("close", args({{"task", id}, {"force", true}})),
            (args({{"closed", json::Value::array({id})}, {"status", "closed"}, {"task", id}})));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(link.value("status", args({{"task", id}}))["status"], "closed");
  EXPECT_EQ(desk.server().load().size(), 1U);
}

TEST(AgentProtocol, ATaskWaitingForAnAnswerReadsWaitingAndClosesWithForce) {
  Desk desk({.interrupt_wait = 1500ms});
  desk.chat_mode();
  desk.script(
      {emit(init_line()), wait_user(), args({{"ask", args({{"input", args({{"command", "rm -rf build"}})}})}})});
  Agent agent;
  Link link = agent.paired(desk);
  const std::string id = link.value("submit", args({{"title", "t"}, {"prompt", "clean up"}}))["task"];
  const json::Value waiting = status_until(link, id, [](const json::Value& s) { return s["status"] == "waiting"; });
  EXPECT_EQ(waiting,
            (args({{"created_at", waiting["created_at"]}, {"status", "waiting"}, {"task", id}, {"title", "t"}})));
  EXPECT_EQ(link.error("close", args({{"task", id}})),
            fmt::format("task {}'s session is still working on a turn; wait until it is done, or close with force to "
                        "stop that turn first",
                        id));
  EXPECT_EQ(link.value("close", args({{"task", id}, {"force", true}}))["status"], "closed");
  EXPECT_TRUE(desk.manager().list().empty());
}

TEST(AgentProtocol, ATaskWhoseClaudeExitedFailsWithTheLastNotice) {
  Desk desk;
  desk.chat_mode();
  desk.script({emit(init_line()), wait_user(), args({{"exit", 3}})});
  Agent agent;
  Link link = agent.paired(desk);
  const std::string id = link.value("submit", args({{"title", "t"}, {"prompt", "p"}}))["task"];
  const json::Value failed = status_until(link, id, [](const json::Value& s) { return s["status"] == "failed"; });
  EXPECT_EQ(failed["status"], "failed");
  // The session manager's notice of the exit.
  EXPECT_EQ(failed["result"], "Claude exited with code 3.");
  EXPECT_EQ(link.error("continue", args({{"task", id}, {"prompt", "again"}})),
            fmt::format("Claude has stopped in task {}'s session; submit a new task", id));
}

TEST(AgentProtocol, ARepliesTooLargeForAFrameBecomesAFailure) {
  Desk desk;
  Agent agent;
  Link link = agent.paired(desk);
  tr_remote::agent::Task closed;
  closed.id = "0123456789abcdef01234567";
  closed.owner = agent.id();
  closed.session = "gone";
  closed.title = "an old task";
  closed.created_at = "2026-01-02T03:04:05Z";
  desk.server().save_task(agent.id(), closed);
  // A request of exactly the limit whose reply would be longer: the failure keeps the id when it fits.
  struct Case {
    std::size_t id_bytes;
    bool id_kept;
  };
  for (const Case c : {Case{tr_sync::kMaxJsonFrame - 46, true}, Case{tr_sync::kMaxJsonFrame - 34, false}}) {
    const std::string id(c.id_bytes, 'i');
    json::Value request = args({{"id", id}, {"name", "tasks"}, {"args", json::Value::object()}});
    ASSERT_LE(json::write(request).size(), tr_sync::kMaxJsonFrame);
    link.send(request);
    const auto got = link.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(
        *got,
        (args({{"error", "reply too large"}, {"id", c.id_kept ? json::Value(id) : json::Value()}, {"ok", false}})));
  }
  EXPECT_EQ(link.value("tasks")["tasks"][0]["status"], "closed");
}

// A frame's header and body.
std::vector<std::uint8_t> frame_of(std::uint32_t length, std::string_view body) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(length >> 24U), static_cast<std::uint8_t>(length >> 16U),
                                   static_cast<std::uint8_t>(length >> 8U), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

json::Value random_value(std::mt19937& random, int depth) {
  switch (random() % (depth > 0 ? 7 : 5)) {
    case 0:
      return nullptr;
    case 1:
      return static_cast<std::int64_t>(random()) - 100000;
    case 2:
      return random() % 2 == 0;
    case 3:
      return std::string(random() % 40, static_cast<char>('a' + random() % 26));
    case 4:
      return "ü😀 " + std::to_string(random());
    case 5: {
      json::Value list = json::Value::array();
      for (std::uint32_t i = random() % 4; i > 0; --i) list.push_back(random_value(random, depth - 1));
      return list;
    }
    default: {
      json::Value object = json::Value::object();
      static const std::vector<std::string> keys = {"task", "prompt", "title", "context", "force", "token", "x"};
      for (std::uint32_t i = random() % 5; i > 0; --i)
        object[keys[random() % keys.size()]] = random_value(random, depth - 1);
      return object;
    }
  }
}

// The bytes one hostile connection sends, of the kind: 0 oversized, 1 truncated, 2 empty, 3 deeply nested, 4 random
// bytes, 5 well-framed random requests of those names (their count added to requests).
std::vector<std::uint8_t> hostile_bytes(std::mt19937& random, std::uint32_t kind, const std::vector<json::Value>& names,
                                        const std::string& nested, int& requests) {
  std::vector<std::uint8_t> bytes;
  switch (kind) {
    case 0:  // oversized
      bytes = frame_of(tr_sync::kMaxJsonFrame + 1 + random() % 1000, "{}");
      break;
    case 1:  // truncated
      bytes = frame_of(100, R"({"id":1,"na)");
      break;
    case 2:  // empty
      bytes = frame_of(0, "");
      break;
    case 3:  // deeply nested
      bytes = frame_of(static_cast<std::uint32_t>(nested.size()), nested);
      break;
    case 4: {  // random bytes, whatever the header says
      const std::size_t n = random() % 64;
      for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(random()));
      break;
    }
    default: {  // random requests
      for (std::uint32_t i = 1 + random() % 4; i > 0; --i) {
        json::Value request = json::Value::object();
        if (random() % 4 != 0) request["id"] = random_value(random, 2);
        request["name"] = names[random() % names.size()];
        if (random() % 4 != 0) request["args"] = random_value(random, 6);
        const std::string body = json::write(random() % 8 == 0 ? random_value(random, 3) : request);
        const auto framed = frame_of(static_cast<std::uint32_t>(body.size()), body);
        bytes.insert(bytes.end(), framed.begin(), framed.end());
        ++requests;
      }
      break;
    }
  }
  return bytes;
}

// No "pair": a paired agent's guesses are braked like anyone's.
const std::vector<json::Value> kAgentNames = {"status", "close", "continue", "submit", "tasks", "bogus", 7, nullptr};

TEST(AgentFuzz, BrokenFramesOverManyConnectionsLeaveTheServerAnswering) {
  Desk desk;
  Agent agent;
  Link kept = agent.paired(desk);
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(seed);
  std::string nested(60'000, '[');
  nested += std::string(60'000, ']');
  std::atomic<int> connections = 0;
  std::atomic<int> answered_broken = 0;
  std::atomic<int> wrong_count = 0;
  const auto until = Clock::now() + 4s;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + t);
      while (Clock::now() < until) {
        const bool as_agent = random() % 2 == 0;
        Agent stranger;
        Link link = as_agent ? agent.connect(desk) : stranger.connect(desk);
        ++connections;
        const std::uint32_t kind = random() % 6;
        int requests = 0;
        const std::vector<std::uint8_t> bytes = hostile_bytes(random, kind, kAgentNames, nested, requests);
        try {
          link.send_raw(bytes);
          link.finish();
        } catch (const std::exception&) {
          // This computer may already have ended the connection.
        }
        const int replies = replies_before_end(link);
        if (kind <= 3 && replies > 0) ++answered_broken;
        // A paired agent gets every request answered; a stranger one refusal.
        if (kind == 5 && replies != (as_agent ? requests : 1)) ++wrong_count;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(connections.load(), 20);
  EXPECT_EQ(answered_broken.load(), 0) << "a broken frame was answered";
  EXPECT_EQ(wrong_count.load(), 0) << "requests went unanswered";

  EXPECT_EQ(kept.value("tasks"), args({{"tasks", json::Value::array()}}));
  Agent stranger;
  Link refused = stranger.connect(desk);
  EXPECT_EQ(refused.request("tasks")["error"], kNotPaired);
}

// Hostile connections on both protocols of one node, as many as TR_FUZZ_CONNECTIONS says (a long run, by hand): nothing
// crashes, no broken frame is answered, and a paired phone and a paired agent are answered afterwards.
TEST(BothProtocolsFuzz, HostileConnectionsLeaveAPairedPhoneAndAgentAnswered) {
  const char* asked = std::getenv("TR_FUZZ_CONNECTIONS");
  if (asked == nullptr) GTEST_SKIP() << "TR_FUZZ_CONNECTIONS gives the number of connections";
  char* end = nullptr;
  const long total = std::strtol(asked, &end, 10);
  ASSERT_TRUE(*end == '\0' && total > 0) << "TR_FUZZ_CONNECTIONS is not a number of connections: " << asked;
  Desk desk({}, "desk", true);
  Agent agent;
  Link kept = agent.paired(desk);
  remote_test::Home phone("phone");
  const tr_sync::Invite invite = desk.invite();
  phone.node->join(invite);
  ASSERT_TRUE(desk.node().wait_joined(invite, Clock::now() + kDeadline));
  auto dial_phone = [&] { return Link(phone.node->endpoint()->dial(desk.addr(), tr_remote::server::kAlpn)); };
  Link phone_kept = dial_phone();
  ASSERT_EQ(phone_kept.request("list")["ok"], true);

  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(seed);
  std::string nested(60'000, '[');
  nested += std::string(60'000, ']');
  const std::vector<json::Value> session_names = {
      "list",       "pty_screen", "history", "wake_info", "engines", "remote_browser_ping",
      "set_status", "bogus",      7,         nullptr};
  std::atomic<int> next = 0;
  std::atomic<int> answered_broken = 0;
  std::atomic<int> wrong_count = 0;
  std::atomic<int> not_replies = 0;
  std::atomic<int> paired_failed = 0;
  std::atomic<int> on_session = 0;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + t);
      while (next++ < total) {
        const bool session = random() % 2 == 0;
        const bool paired = random() % 2 == 0;
        on_session += session;
        const std::uint32_t kind = random() % 6;
        int requests = 0;
        const std::vector<std::uint8_t> bytes =
            hostile_bytes(random, kind, session ? session_names : kAgentNames, nested, requests);
        Agent stranger;
        try {
          Link link = !session ? (paired ? agent.connect(desk) : stranger.connect(desk))
                               : (paired ? dial_phone() : stranger.connect(desk, tr_remote::server::kAlpn));
          try {
            link.send_raw(bytes);
            link.finish();
          } catch (const std::exception&) {
            // This computer may already have ended the connection.
          }
          int replies = 0;
          try {
            while (auto frame = link.next()) {
              ++replies;
              if (!frame->contains("ok") && !frame->contains("event")) ++not_replies;
            }
          } catch (const std::exception&) {
            // The connection went before the stream finished.
          }
          if (kind <= 3 && replies > 0) ++answered_broken;
          // A paired agent gets every request answered, a stranger agent one refusal; a stranger phone nothing.
          if (!session && kind == 5 && replies != (paired ? requests : 1)) ++wrong_count;
          if (session && !paired && replies > 0) ++wrong_count;
        } catch (const std::exception&) {
          // A stranger's dial may see this computer's refusal before its handshake is through.
          if (paired) ++paired_failed;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << total << " connections (" << on_session << " of the session protocol) in " << seconds << " s\n";
  EXPECT_EQ(answered_broken.load(), 0) << "a broken frame was answered";
  EXPECT_EQ(wrong_count.load(), 0) << "requests went unanswered, or a stranger was answered";
  EXPECT_EQ(not_replies.load(), 0) << "a frame came back that is neither a reply nor an event";
  EXPECT_EQ(paired_failed.load(), 0) << "a paired peer's connection failed";

  EXPECT_EQ(kept.value("tasks"), args({{"tasks", json::Value::array()}}));
  EXPECT_EQ(phone_kept.request("list")["ok"], true);
  EXPECT_EQ(dial_phone().request("list")["ok"], true);
  EXPECT_EQ(agent.connect(desk).value("tasks"), args({{"tasks", json::Value::array()}}));
}

}  // namespace
