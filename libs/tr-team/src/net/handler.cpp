// The serving side of the team protocol.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "net/frames.hpp"
#include "tr_core/base/error.hpp"
#include "tr_sync/stream.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_team {

namespace {

constexpr std::string_view kServeFailed = "team sync failed";

// How long a device that presented a valid invite counts as known, so that the sync that follows
// its join is served as a member's; and how many such devices are kept.
constexpr std::chrono::minutes kAdmittedFor{10};
constexpr std::size_t kAdmittedAtMost = 64;

thread_local bool t_serving = false;

}  // namespace

// The connections served now, by room (strangers also by address), and the devices lately
// admitted by an invite.
struct Handler::Rooms {
  std::atomic<int> serving{0};
  std::atomic<int> members{0};
  std::mutex lock;
  // Told of each connection that ends and each exchange that may have changed a team here.
  std::condition_variable_any changed;
  std::uint64_t exchanges = 0;
  int strangers = 0;
  std::map<std::string, int> strangers_from;
  std::map<std::string, net::Clock::time_point> admitted;

  bool enter_stranger(const std::string& from, const NetLimits& limits) {
    std::lock_guard hold(lock);
    int& here = strangers_from[from];
    if (strangers >= std::min(limits.strangers_at_once, limits.connections_at_once) ||
        here >= limits.strangers_per_address) {
      if (here == 0) strangers_from.erase(from);
      return false;
    }
    ++strangers;
    ++here;
    return true;
  }
  void leave_stranger(const std::string& from) {
    std::lock_guard hold(lock);
    --strangers;
    if (--strangers_from[from] <= 0) strangers_from.erase(from);
  }

  bool was_admitted(const std::string& peer) {
    std::lock_guard hold(lock);
    auto it = admitted.find(peer);
    return it != admitted.end() && it->second > net::Clock::now();
  }
  void admit(const std::string& peer) {
    std::lock_guard hold(lock);
    const auto now = net::Clock::now();
    std::erase_if(admitted, [&](const auto& a) { return a.second <= now; });
    if (admitted.size() >= kAdmittedAtMost) {
      auto oldest = admitted.begin();
      for (auto it = admitted.begin(); it != admitted.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      admitted.erase(oldest);
    }
    admitted.insert_or_assign(peer, now + kAdmittedFor);
  }
  void exchanged() {
    {
      std::lock_guard hold(lock);
      ++exchanges;
    }
    changed.notify_all();
  }
  void leave() {
    {
      std::lock_guard hold(lock);
      serving.fetch_sub(1);
    }
    changed.notify_all();
  }
};

// Closes the connection at its deadline unless stopped first.
class Handler::Watch {
 public:
  Watch(tr_net::Connection& conn, net::Clock::time_point start, net::Clock::duration limit)
      : conn_(conn), start_(start), deadline_(start + limit), thread_([this] { run(); }) {}
  ~Watch() { stop(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  net::Clock::time_point deadline() {
    std::lock_guard hold(lock_);
    return deadline_;
  }
  // The deadline becomes `limit` after the start, when that is later.
  void extend(net::Clock::duration limit) {
    std::lock_guard hold(lock_);
    deadline_ = std::max(deadline_, start_ + limit);
    changed_.notify_all();
  }
  void stop() {
    {
      std::lock_guard hold(lock_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock hold(lock_);
    while (!done_) {
      if (changed_.wait_until(hold, deadline_) == std::cv_status::timeout && !done_ && net::Clock::now() >= deadline_) {
        conn_.close(1, kServeFailed);
        return;
      }
    }
  }

  tr_net::Connection& conn_;
  const net::Clock::time_point start_;
  std::mutex lock_;
  std::condition_variable changed_;
  net::Clock::time_point deadline_;
  bool done_ = false;
  std::thread thread_;
};

bool net::serving_here() { return t_serving; }

Handler::Handler(std::shared_ptr<const Teams> teams) : teams_(std::move(teams)), rooms_(std::make_shared<Rooms>()) {}

bool Handler::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock hold(rooms_->lock);
  return rooms_->changed.wait_for(hold, limit, [&] { return rooms_->serving.load() == 0; });
}

std::uint64_t Handler::exchanges() const {
  std::lock_guard hold(rooms_->lock);
  return rooms_->exchanges;
}

bool Handler::wait_exchange(std::uint64_t seen, std::chrono::steady_clock::time_point until,
                            const std::stop_token& stop) const {
  std::unique_lock hold(rooms_->lock);
  return rooms_->changed.wait_until(hold, stop, until, [&] { return rooms_->exchanges > seen; });
}

void Handler::accept(tr_net::Connection conn) const {
  const NetLimits limits = net_limits();
  const std::string peer = conn.remote_id().to_string();
  const bool known = rooms_->was_admitted(peer) || teams_->knows(peer);
  // The strangers' room is never larger than the members', nor a stranger's time longer.
  std::string from = "relay";
  if (const auto remote = conn.remote_addr()) from = fmt::format("{}", fmt::join(remote->ip, "."));
  if (known ? rooms_->members.fetch_add(1) >= limits.connections_at_once : !rooms_->enter_stranger(from, limits)) {
    if (known) rooms_->members.fetch_sub(1);
    conn.close(1, kServeFailed);
    return;
  }
  rooms_->serving.fetch_add(1);
  struct Leave {
    Rooms& rooms;
    bool known;
    const std::string& from;
    ~Leave() {
      if (known)
        rooms.members.fetch_sub(1);
      else
        rooms.leave_stranger(from);
      rooms.leave();
    }
  } leave{*rooms_, known, from};
  struct Mark {
    Mark() { t_serving = true; }
    ~Mark() { t_serving = false; }
  } mark;

  // Past the limit the connection is closed wherever serving stands, a write or a lock wait
  // included: the serving thread's next step on it then fails. A stranger's limit is short until
  // it shows it is a member.
  Watch watch(conn, net::Clock::now(), known ? limits.serve : std::min(limits.stranger, limits.serve));
  bool failed = false;
  try {
    serve(conn, known, watch);
  } catch (const std::exception&) {
    // The dialer sees only the close; the error's text stays here.
    failed = true;
  }
  watch.stop();
  if (failed) conn.close(1, kServeFailed);
}

void Handler::serve(tr_net::Connection& conn, bool known, Watch& watch) const {
  const std::string peer = conn.remote_id().to_string();
  for (;;) {
    const auto deadline = watch.deadline();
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
    const Request request =
        Request::parse(net::text_of(tr_sync::read_frame(io, known ? net::kRequestLimit : net::kStrangerRequestLimit)));
    const Reply reply = teams_->respond(peer, request);
    net::write_message(io, reply.json());
    if (reply.ok && request.grant) {
      // Its join's first sync comes next, on a connection of its own.
      rooms_->admit(peer);
    } else if (reply.ok && !known && request.kind == Kind::sync) {
      // A sync answered is a member's: the rest of the connection is served as one.
      known = true;
      watch.extend(net_limits().serve);
    }
    if (reply.ok && !request.grant && request.kind != Kind::blob) {
      tr_sync::TransportStream final_io(*stream, watch.deadline());
      teams_->take_final(peer, request, Final::parse(net::text_of(tr_sync::read_frame(final_io, net::kFinalLimit))));
    }
    if (reply.ok && request.kind != Kind::blob) rooms_->exchanged();
    stream->finish();
  }
}

}  // namespace tr_team
