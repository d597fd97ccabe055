// The agent task protocol: one stream of request and reply frames per connection, the pairing gate and the brake
// on failed pairings.
#include <fmt/format.h>

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "shared.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_remote/agent.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/stream.hpp"

namespace tr_remote::agent {

namespace json = tr_core::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNotPaired = "not paired: pair this agent with a code from Settings → Phone";

json::Value failure(const json::Value& id, std::string_view error) {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["ok"] = false;
  out["error"] = error;
  return out;
}

// The reply's frame body; one the peer's reader would refuse becomes the failure "reply too large", without the
// request's id when even that is too large.
std::string reply_body(json::Value reply) {
  std::string body = json::write(reply);
  if (body.size() <= tr_sync::kMaxJsonFrame) return body;
  body = json::write(failure(reply["id"], "reply too large"));
  if (body.size() <= tr_sync::kMaxJsonFrame) return body;
  return json::write(failure(nullptr, "reply too large"));
}

void send_reply(tr_sync::SendStream& out, json::Value reply) {
  tr_sync::write_json_frame_body(out, reply_body(std::move(reply)));
}

}  // namespace

json::Value AgentServer::handle(std::string_view peer, std::string_view name, const json::Value& args) {
  if (name == "pair") {
    const std::string token = text(args, "token");
    std::string proposed = "Agent";
    if (args.is_object()) {
      const auto it = args.find("name");
      if (it != args.end() && it->is_string() && !tr_core::text::trim_unicode(it->get<std::string>()).empty()) {
        proposed = it->get<std::string>();
      }
    }
    json::Value out = json::Value::object();
    out["name"] = trust_.pair_agent(token, peer, proposed);
    return out;
  }
  if (name == "tasks") {
    json::Value list = json::Value::array();
    const auto open = manager_.list();
    for (const auto& t : load()) {
      if (t.owner == peer) list.push_back(session_status(t, open));
    }
    json::Value out = json::Value::object();
    out["tasks"] = std::move(list);
    return out;
  }
  if (name == "close") return close(peer, args);
  if (name == "submit") return submit(peer, args);
  if (name == "status") return status(task(peer, text(args, "task")));
  if (name == "continue") return follow_up(peer, args);
  tr_core::fail("`{}` is not available to an agent", name);
}

std::array<std::string, 3> AgentServer::brake_keys(const tr_net::Connection& conn) {
  const auto addr = conn.remote_addr();
  return {"peer " + conn.remote_id().to_string(), "address " + (addr ? addr->ip_string() : std::string("relay")),
          "all"};
}

bool AgentServer::pairing_braked(const std::array<std::string, 3>& keys) const {
  std::lock_guard hold(shared_->pairs_lock);
  const auto since = Clock::now() - limits_.pair_window;
  // Every old failure goes, so the map holds only those of the last window.
  for (auto it = shared_->failed_pairs.begin(); it != shared_->failed_pairs.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= since) times.pop_front();
    it = times.empty() ? shared_->failed_pairs.erase(it) : std::next(it);
  }
  const std::array<int, 3> most = {limits_.failed_pairs, limits_.failed_pairs_per_address, limits_.failed_pairs_in_all};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto it = shared_->failed_pairs.find(keys[i]);
    if (it != shared_->failed_pairs.end() && std::cmp_greater_equal(it->second.size(), most[i])) return true;
  }
  return false;
}

bool AgentServer::pair_failed(const std::array<std::string, 3>& keys) const {
  {
    std::lock_guard hold(shared_->pairs_lock);
    for (const auto& key : keys) shared_->failed_pairs[key].push_back(Clock::now());
  }
  return pairing_braked(keys);
}

void AgentServer::serve_connection(tr_net::Connection conn) {
  const std::string peer = conn.remote_id().to_string();
  const auto brake = brake_keys(conn);
  // An unpaired peer holds one of a few places, and one of its address's, until it pairs.
  class Place {
   public:
    Place(Shared& shared, std::string address) : shared_(&shared), address_(std::move(address)) {}
    ~Place() { leave(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    bool take(const Limits& limits) {
      std::lock_guard hold(shared_->places_lock);
      const int here = shared_->unpaired_at.contains(address_) ? shared_->unpaired_at[address_] : 0;
      if (shared_->unpaired >= limits.unpaired_connections || here >= limits.unpaired_per_address) return false;
      ++shared_->unpaired;
      ++shared_->unpaired_at[address_];
      held_ = true;
      return true;
    }
    void leave() {
      if (!held_) return;
      std::lock_guard hold(shared_->places_lock);
      --shared_->unpaired;
      if (--shared_->unpaired_at[address_] == 0) shared_->unpaired_at.erase(address_);
      held_ = false;
    }

   private:
    Shared* shared_;
    std::string address_;
    bool held_ = false;
  } place(*shared_, brake[1]);
  bool paired = trust_.is_agent(peer);
  if (!paired && !place.take(limits_)) {
    conn.close(1, "busy");
    throw tr_core::Error(fmt::format("refused agent connection from unpaired peer {}: too many at once", peer));
  }
  tr_net::Stream stream = conn.accept_bi(paired ? tr_net::Timeout() : tr_net::Timeout(limits_.unpaired_request));
  tr_sync::TransportStream io(stream, std::nullopt);
  // The place goes before the peer can see its connection end.
  const auto refuse = [&](std::string_view reason, std::string error) {
    place.leave();
    stream.finish();
    conn.close(2, reason);
    throw tr_core::Error(std::move(error));
  };
  try {
    for (;;) {
      std::optional<json::Value> request;
      if (paired) {
        request = tr_sync::read_json_frame(io);
      } else {
        tr_sync::TransportStream timed(stream, Clock::now() + limits_.unpaired_request);
        request = tr_sync::read_json_frame(timed, limits_.unpaired_frame);
      }
      if (!request) {
        place.leave();
        stream.finish();
        return;
      }
      json::Value id;
      std::string name;
      json::Value args = json::Value::object();
      if (request->is_object()) {
        if (const auto it = request->find("id"); it != request->end()) id = *it;
        if (const auto it = request->find("name"); it != request->end() && it->is_string()) name = *it;
        if (const auto it = request->find("args"); it != request->end()) args = *it;
      }
      if (name != "pair" && !trust_.is_agent(peer)) {
        send_reply(io, failure(id, kNotPaired));
        refuse("not paired", fmt::format("refused agent request from unpaired peer {}", peer));
      }
      if (name == "pair" && pairing_braked(brake)) {
        refuse("too many pairing attempts", fmt::format("refused pairing from {} after too many failed codes", peer));
      }
      json::Value reply = json::Value::object();
      reply["id"] = id;
      bool failed = false;
      try {
        reply["value"] = handle(peer, name, args);
        reply["ok"] = true;
      } catch (const std::exception& e) {
        reply = failure(id, tr_core::Error::from(e).chain());
        failed = true;
      } catch (...) {
        reply = failure(id, "the operation failed");
        failed = true;
      }
      send_reply(io, std::move(reply));
      if (failed && name == "pair" && pair_failed(brake)) {
        refuse("too many pairing attempts", fmt::format("refused pairing from {} after too many failed codes", peer));
      }
      if (!paired && !failed && name == "pair") {
        paired = true;
        place.leave();
      }
    }
  } catch (...) {
    place.leave();
    throw;
  }
}

tr_net::Handler AgentServer::handler() const {
  return [server = *this](tr_net::Connection conn) mutable { server.serve_connection(std::move(conn)); };
}

}  // namespace tr_remote::agent
