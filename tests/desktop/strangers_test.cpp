// Strangers, keys of no paired device or agent, against the running desktop's agent task protocol: what they make
// it hold, for how long, and how many pairing codes they may try. The desktop's threads and memory are read from
// /proc while they do.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "phone_link.hpp"
#include "session_bridge.hpp"
#include "tr_core/base/json.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_sync/invite.hpp"

namespace {
namespace strangers_test {

using namespace tr_desktop_test;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAgentProtocol = "tallowreach/agent/1";

// A figure of the process's status file ("Threads", or "VmRSS" in kB); -1 when it cannot be read.
long status_figure(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

// The fewest threads the process shows over a short while: its idle figure, passing threads left out.
long idle_threads(pid_t pid) {
  long fewest = status_figure(pid, "Threads");
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    fewest = std::min(fewest, status_figure(pid, "Threads"));
  }
  return fewest;
}

// The desktop's address on loopback: its key and the port of its first direct address.
tr_net::EndpointAddr on_loopback(const tr_net::EndpointAddr& addr) {
  tr_net::EndpointAddr out{addr.id, {}};
  for (const auto& a : addr.direct_addresses()) {
    out.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, a.port));
    break;
  }
  return out;
}

// The running desktop with its sync node up, and a pairing code of it.
struct Desk {
  UserSetup u;
  Tabs t{u.home, loopback_only(u)};
  tr_sync::Invite code = invite(t);
  tr_net::EndpointAddr addr = on_loopback(code.addr);

  static tr_sync::Invite invite(Tabs& t) {
    EXPECT_TRUE(sync_runs(t));
    const Json made = t.invoke("api", Json{{"name", "sync_invite"}, {"args", Json::object()}});
    return tr_sync::Invite::decode(made["value"]["code"].get<std::string>());
  }
  pid_t pid() const { return t.app.pid(); }
};

// A peer with a fresh key on a loopback address of its own choosing.
class Stranger {
 public:
  explicit Stranger(std::array<std::uint8_t, 4> ip = {127, 0, 0, 1})
      : endpoint_(
            tr_net::Endpoint::bind({.key = tr_net::SecretKey::generate(), .bind = tr_net::SocketAddr::v4(ip, 0)})) {}
  ~Stranger() {
    streams_.clear();
    conns_.clear();
    endpoint_->close();
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  // Dials and keeps the connection; false when this computer refused it first.
  bool dial(const Desk& desk) {
    try {
      conns_.push_back(endpoint_->dial(desk.addr, kAgentProtocol));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Opens a stream on the last connection and sends the bytes on it, keeping it open.
  bool send(std::string_view bytes) {
    try {
      streams_.push_back(conns_.back().open_bi());
      streams_.back().write(bytes);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The next frame on the last stream as text; nothing when it ended or 5 s passed first.
  std::optional<std::string> reply() {
    try {
      auto head = streams_.back().read_exact(4, 5000ms);
      if (!head) return std::nullopt;
      const auto& h = *head;
      const std::size_t n = (std::size_t{h[0]} << 24U) | (std::size_t{h[1]} << 16U) | (std::size_t{h[2]} << 8U) | h[3];
      auto body = streams_.back().read_exact(n, 5000ms);
      if (!body) return std::nullopt;
      return std::string(body->begin(), body->end());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  std::shared_ptr<tr_net::Endpoint> endpoint_;
  std::vector<tr_net::Connection> conns_;
  std::vector<tr_net::Stream> streams_;
};

// Runs `each(i)` for i below `count` on a few threads.
template <typename F>
void on_threads(int count, F each) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < count; i += 4) each(i);
    });
  }
  for (auto& th : threads) th.join();
}

std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24U), static_cast<char>(n >> 16U), static_cast<char>(n >> 8U),
                     static_cast<char>(n)};
}

TEST(Strangers, HoldAFewThreadsOfTheDesktopAndOnlyForAFewSeconds) {
  Desk desk;
  const long idle = idle_threads(desk.pid());
  ASSERT_GT(idle, 0);
  // Half send two bytes of a frame's length, half send nothing; all keep their connections open.
  constexpr int kStrangers = 48;
  std::vector<std::unique_ptr<Stranger>> strangers(kStrangers);
  for (auto& s : strangers) s = std::make_unique<Stranger>();
  on_threads(kStrangers, [&](int i) {
    if (strangers[i]->dial(desk) && i % 2 == 0) strangers[i]->send(std::string(2, '\0'));
  });
  const auto dialled = Clock::now();
  // The refused ones are gone within a second; those let in hold a thread each until their time runs out.
  std::this_thread::sleep_for(1500ms);
  const long held = status_figure(desk.pid(), "Threads");
  EXPECT_LE(held, idle + 16 + 4) << "idle " << idle;
  EXPECT_TRUE(eventually([&] { return status_figure(desk.pid(), "Threads") <= idle + 2; }, 7s))
      << "idle " << idle << ", still " << status_figure(desk.pid(), "Threads");
  std::cout << "threads: idle " << idle << ", held " << held << ", back after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dialled).count() << " ms\n";
}

TEST(Strangers, LargestFirstFramesMakeTheDesktopHoldNoMemory) {
  Desk desk;
  (void)idle_threads(desk.pid());
  const long idle = status_figure(desk.pid(), "VmRSS");
  ASSERT_GT(idle, 0);
  // Each announces the largest frame a paired agent may send and sends its first 64 KiB.
  constexpr int kStrangers = 16;
  const std::string start = header(16U * 1024U * 1024U - 1U) + "\"" + std::string(65535, 'x');
  std::vector<std::unique_ptr<Stranger>> strangers(kStrangers);
  for (auto& s : strangers) s = std::make_unique<Stranger>();
  on_threads(kStrangers, [&](int i) {
    if (strangers[i]->dial(desk)) strangers[i]->send(start);
  });
  long peak = 0;
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, status_figure(desk.pid(), "VmRSS"));
    std::this_thread::sleep_for(50ms);
  }
  std::cout << "resident: idle " << idle / 1024 << " MiB, peak " << peak / 1024 << " MiB\n";
  // Reading the announced frames would take 256 MiB; the desktop's own work beside them (more under the
  // sanitizers) stays well inside this.
  EXPECT_LT(peak - idle, 64L * 1024L) << "idle " << idle << " kB, peak " << peak << " kB";
}

TEST(Strangers, FreshKeysGetFewPairingGuessesAnsweredAndAnotherAddressStillPairs) {
  Desk desk;
  // One guess each, as fast as they come.
  constexpr int kGuessers = 48;
  const std::string guess =
      frame(Json{{"id", 1}, {"name", "pair"}, {"args", {{"token", std::string(32, '0')}, {"name", "guess"}}}});
  std::vector<std::unique_ptr<Stranger>> strangers(kGuessers);
  for (auto& s : strangers) s = std::make_unique<Stranger>();
  std::mutex lock;
  int answered = 0;
  on_threads(kGuessers, [&](int i) {
    if (!strangers[i]->dial(desk) || !strangers[i]->send(guess)) return;
    if (auto got = strangers[i]->reply()) {
      std::lock_guard hold(lock);
      ++answered;
      EXPECT_EQ(tr_core::json::parse(*got)["error"], "the code was already used or has expired") << *got;
    }
    strangers[i].reset();  // gone after its answer, as a guesser that dials again with a new key
  });
  std::cout << "answered guesses: " << answered << " of " << kGuessers << "\n";
  // Twenty failures from one address brake it; the four guessing at once may each have had one in flight.
  EXPECT_LE(answered, 20 + 4);
  EXPECT_GT(answered, 0);

  // While strangers hold every place of their address, an agent at another address pairs with a real code.
  std::vector<std::unique_ptr<Stranger>> holding(8);
  for (auto& s : holding) {
    s = std::make_unique<Stranger>();
    if (s->dial(desk)) s->send(std::string(2, '\0'));
  }
  Stranger agent({127, 0, 0, 2});
  ASSERT_TRUE(agent.dial(desk));
  ASSERT_TRUE(agent.send(
      frame(Json{{"id", 1}, {"name", "pair"}, {"args", {{"token", desk.code.token}, {"name", "builder"}}}})));
  const auto paired = agent.reply();
  ASSERT_TRUE(paired);
  EXPECT_EQ(tr_core::json::parse(*paired)["ok"], true) << *paired;
}

}  // namespace strangers_test
}  // namespace
