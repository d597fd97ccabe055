// The agent task protocol: one stream of request and reply frames per connection, the pairing gate and the brake
// on failed pairings.
#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>

#include "shared.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_remote/agent.hpp"
#include "tr_remote/frame.hpp"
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
  if (body.size() <= kMaxFrame) return body;
  body = json::write(failure(reply["id"], "reply too large"));
  if (body.size() <= kMaxFrame) return body;
  return json::write(failure(nullptr, "reply too large"));
}

void send_reply(tr_sync::SendStream& out, json::Value reply) { write_frame_body(out, reply_body(std::move(reply))); }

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

bool AgentServer::pairing_braked(const std::string& peer) const {
  std::lock_guard hold(shared_->pairs_lock);
  const auto since = Clock::now() - limits_.pair_window;
  // Every peer's old failures go, so the map holds only peers of the last window.
  for (auto it = shared_->failed_pairs.begin(); it != shared_->failed_pairs.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= since) times.pop_front();
    it = times.empty() ? shared_->failed_pairs.erase(it) : std::next(it);
  }
  const auto it = shared_->failed_pairs.find(peer);
  return it != shared_->failed_pairs.end() && std::cmp_greater_equal(it->second.size(), limits_.failed_pairs);
}

bool AgentServer::pair_failed(const std::string& peer) const {
  std::lock_guard hold(shared_->pairs_lock);
  auto& times = shared_->failed_pairs[peer];
  times.push_back(Clock::now());
  return std::cmp_greater_equal(times.size(), limits_.failed_pairs);
}

void AgentServer::serve_connection(tr_net::Connection conn) {
  const std::string peer = conn.remote_id().to_string();
  tr_net::Stream stream = conn.accept_bi();
  tr_sync::TransportStream io(stream, std::nullopt);
  const auto refuse = [&](std::string_view reason, std::string error) {
    stream.finish();
    conn.close(2, reason);
    throw tr_core::Error(std::move(error));
  };
  for (;;) {
    const auto request = read_frame(io);
    if (!request) {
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
    if (name == "pair" && pairing_braked(peer)) {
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
    if (failed && name == "pair" && pair_failed(peer)) {
      refuse("too many pairing attempts", fmt::format("refused pairing from {} after too many failed codes", peer));
    }
  }
}

tr_net::Handler AgentServer::handler() const {
  return [server = *this](tr_net::Connection conn) mutable { server.serve_connection(std::move(conn)); };
}

}  // namespace tr_remote::agent
