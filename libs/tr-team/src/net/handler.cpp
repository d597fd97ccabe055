// The serving side of the team protocol.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/frames.hpp"
#include "tr_core/base/error.hpp"
#include "tr_sync/stream.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_team {

namespace {

constexpr std::string_view kServeFailed = "team sync failed";

thread_local bool t_serving = false;

}  // namespace

bool net::serving_here() { return t_serving; }

Handler::Handler(std::shared_ptr<const Teams> teams) : teams_(std::move(teams)) {}

bool Handler::wait_idle(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (serving_->load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Handler::accept(tr_net::Connection conn) const {
  const NetLimits limits = net_limits();
  if (serving_->fetch_add(1) >= limits.connections_at_once) {
    serving_->fetch_sub(1);
    conn.close(1, kServeFailed);
    return;
  }
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { count.fetch_sub(1); }
  } leave{*serving_};
  struct Mark {
    Mark() { t_serving = true; }
    ~Mark() { t_serving = false; }
  } mark;

  // Past the limit the connection is closed wherever serving stands, a write or a lock wait
  // included: the serving thread's next step on it then fails.
  const auto deadline = net::Clock::now() + limits.serve;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_until(lock, deadline, [&] { return done; })) conn.close(1, kServeFailed);
  });
  bool failed = false;
  try {
    serve(conn, deadline);
  } catch (const std::exception&) {
    // The dialer sees only the close; the error's text stays here.
    failed = true;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watch.join();
  if (failed) conn.close(1, kServeFailed);
}

void Handler::serve(tr_net::Connection& conn, std::chrono::steady_clock::time_point deadline) const {
  const std::string peer = conn.remote_id().to_string();
  for (;;) {
    std::optional<tr_net::Stream> stream;
    try {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - net::Clock::now());
      if (left.count() <= 0) throw tr_core::Error("team sync timed out");
      stream.emplace(conn.accept_bi(left));
    } catch (const std::exception&) {
      if (net::Clock::now() >= deadline) throw tr_core::Error("team sync timed out");
      // The dialer is done with the connection.
      return;
    }
    tr_sync::TransportStream io(*stream, deadline);
    const Request request = Request::parse(net::read_message(io));
    const Reply reply = teams_->respond(peer, request);
    net::write_message(io, reply.json());
    if (reply.ok && !request.grant && request.kind != Kind::blob)
      teams_->take_final(peer, request, Final::parse(net::read_message(io)));
    stream->finish();
  }
}

}  // namespace tr_team
