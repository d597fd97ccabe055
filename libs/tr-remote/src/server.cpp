// The session server: accepting a paired device, its request loop and the forwarders of its events.
#include "tr_remote/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/manager/api.hpp"
#include "tr_sync/frame.hpp"

namespace tr_remote::server {

namespace {

using tr_core::json::member;
using tr_core::json::Ordered;
using tr_core::json::text_member;

// Events forwarded after one trust check, at most.
constexpr std::size_t kBatch = 64;
// How long the end of a connection waits for a frame being written.
constexpr std::chrono::seconds kFinishWait{5};
// The budget of the chat log's tail.
constexpr std::uint64_t kChatTail = std::uint64_t{4} * 1024U * 1024U;

// The session commands a phone runs (some adapted, run_session_call), the desktop's parts, Web Push and the remote
// browsers; then the actions inside the envelopes. Backups set, restores and forgetting a team stay on this computer.
constexpr std::array<Capability, 76> kCapabilities = {{
    {"list", Part::sessions},
    {"history", Part::sessions},
    {"history_search", Part::sessions},
    {"chat_log", Part::sessions},
    {"files", Part::sessions},
    {"file_view", Part::sessions},
    {"file_version", Part::sessions},
    {"dir_list", Part::sessions},
    {"file_search", Part::sessions},
    {"file_save", Part::sessions},
    {"file_create", Part::sessions},
    {"file_rename", Part::sessions},
    {"file_delete", Part::sessions},
    {"file_upload", Part::sessions},
    {"send", Part::sessions},
    {"respond", Part::sessions},
    {"answer", Part::sessions},
    {"interrupt", Part::sessions},
    {"reopen", Part::sessions},
    {"create", Part::sessions},
    {"create_agent", Part::sessions},
    {"create_worktree", Part::sessions},
    {"create_engine", Part::sessions},
    {"engines", Part::sessions},
    {"agents", Part::sessions},
    {"pty_screen", Part::sessions},
    {"permissions", Part::sessions},
    {"revoke_trust", Part::sessions},
    {"set_settings", Part::sessions},
    {"ensure", Part::sessions},
    {"restart", Part::sessions},
    {"rename", Part::sessions},
    {"close", Part::sessions},
    {"set_mode", Part::sessions},
    {"wake_info", Part::sessions},
    {"microbrowser_replay", Part::microbrowser},
    {"test_runs", Part::microbrowser},
    {"screenshot", Part::microbrowser},
    {"browse", Part::microbrowser},
    {"knowledge", Part::memory},
    {"usage", Part::memory},
    {"memory_settings", Part::memory},
    {"memory_set", Part::memory},
    {"push_key", Part::push},
    {"push_subscribe", Part::push},
    {"push_unsubscribe", Part::push},
    {"remote_browser_attach", Part::browsers},
    {"remote_browser_result", Part::browsers},
    {"remote_browser_ping", Part::browsers},
    {"teams", Part::teams},
    {"team", Part::library},
    {"schedule", Part::scheduling},
    {"projects", Part::projects},
    {"teams_list", Part::teams, Reach::both},
    {"teams_create", Part::teams, Reach::both},
    {"teams_invite", Part::teams, Reach::both},
    {"teams_join", Part::teams, Reach::both},
    {"teams_leave", Part::teams, Reach::both},
    {"teams_remove", Part::teams, Reach::both},
    {"teams_rename", Part::teams, Reach::both},
    {"teams_role", Part::teams, Reach::both},
    {"teams_sync", Part::teams, Reach::both},
    {"teams_backup_now", Part::teams, Reach::both},
    {"teams_recovery_key", Part::teams, Reach::both},
    {"library_search", Part::library, Reach::both},
    {"library_list", Part::library, Reach::both},
    {"library_sync", Part::library, Reach::both},
    {"goals", Part::projects, Reach::envelope},
    {"add_goal", Part::projects, Reach::envelope},
    {"add_task", Part::projects, Reach::envelope},
    {"plan_goal", Part::projects, Reach::envelope},
    {"set_status", Part::projects, Reach::envelope},
    {"update_task", Part::projects, Reach::envelope},
    {"task_history", Part::projects, Reach::envelope},
    {"complete_task", Part::projects, Reach::envelope},
    {"set_goal_status", Part::projects, Reach::envelope},
}};

std::string error_text(const std::exception& e) { return tr_core::Error::from(e).chain(": "); }

// The member as sent, or `absent` when the object lacks it (a null sent stays null).
Value member_or(const Value& object, std::string_view key, Value absent) {
  if (!object.is_object()) return absent;
  const auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

Value failure_reply(const Value& id, std::string error) {
  return Value{{"error", std::move(error)}, {"id", id}, {"ok", false}};
}

// The reply as written, never above the frame limit a reader accepts.
Value bounded(Value reply) {
  if (tr_core::json::write(reply).size() <= tr_sync::kMaxJsonFrame) return reply;
  Value small = failure_reply(reply["id"], "reply too large");
  if (tr_core::json::write(small).size() <= tr_sync::kMaxJsonFrame) return small;
  return failure_reply(nullptr, "reply too large");
}

template <typename F>
void run_task(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    // A write that failed ends the task; the request loop sees the broken stream itself.
  }
}

// Forwards what the receiver gets as frames (`frame` of the value, or of null after lost values; nothing skips
// it), those that arrived together after one trust check.
template <typename T, typename Frame>
void forward_batches(const std::stop_token& stop, tr_core::broadcast::Receiver<T>& from, TrustCheck& trust,
                     SendLock& out, Frame frame) {
  using Item = typename tr_core::broadcast::Receiver<T>::Item;
  using Out = typename std::invoke_result_t<Frame&, T*>::value_type;
  run_task([&] {
    bool closed = false;
    std::vector<Out> batch;
    auto take = [&](Item& item) {
      std::optional<Out> next;
      if (auto* value = std::get_if<T>(&item)) {
        next = frame(value);
      } else if (std::holds_alternative<tr_core::broadcast::Lagged>(item)) {
        next = frame(nullptr);
      } else {
        closed = true;
      }
      if (next) batch.push_back(std::move(*next));
    };
    while (!closed) {
      auto first = from.recv(stop);
      if (!first) return;
      take(*first);
      while (!closed && batch.size() < kBatch) {
        auto more = from.try_recv();
        if (!more) break;
        take(*more);
      }
      if (batch.empty()) continue;
      if (!trust.passes()) return;
      for (const auto& f : batch) out.write(f);
      batch.clear();
    }
  });
}

}  // namespace

const Capability* capability(std::string_view name) {
  for (const Capability& c : kCapabilities)
    if (c.name == name) return &c;
  return nullptr;
}

std::string_view envelope(Part part) {
  switch (part) {
    case Part::teams:
      return "teams";
    case Part::library:
      return "team";
    case Part::scheduling:
      return "schedule";
    case Part::projects:
      return "projects";
    default:
      return {};
  }
}

void SendLock::ready() const {
  if (finished_) tr_core::fail("the stream is finished");
}

void SendLock::write(const Value& frame) {
  std::lock_guard hold(mutex_);
  ready();
  tr_sync::write_json_frame(out_, frame);
}

void SendLock::write(const Ordered& frame) {
  std::lock_guard hold(mutex_);
  ready();
  tr_sync::write_json_frame(out_, frame);
}

bool SendLock::finish(const std::function<void()>& finish, std::chrono::milliseconds wait) {
  std::unique_lock hold(mutex_, std::defer_lock);
  if (!hold.try_lock_for(wait)) return false;
  finished_ = true;
  finish();
  return true;
}

bool TrustCheck::paired() {
  try {
    return trust_.is_trusted(device_);
  } catch (const std::exception&) {
    conn_.close(1, "trust check failed");
    throw;
  }
}

void TrustCheck::check() {
  if (!paired()) {
    conn_.close(2, "revoked");
    tr_core::fail("device {} was revoked", device_);
  }
}

bool TrustCheck::passes() noexcept {
  try {
    check();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

SessionServer::SessionServer(tr_session::Manager manager, tr_core::broadcast::Sender<Ordered> events,
                             tr_sync::Trust trust)
    : manager_(std::move(manager)), events_(std::move(events)), trust_(std::move(trust)) {}

SessionServer SessionServer::with_endpoint(std::shared_ptr<tr_net::Endpoint> endpoint) && {
  endpoint_ = std::move(endpoint);
  return std::move(*this);
}
SessionServer SessionServer::with_parts(Parts parts) && {
  parts_ = std::move(parts);
  return std::move(*this);
}
SessionServer SessionServer::with_microbrowser(std::shared_ptr<LiveFeed> feed, OwnedOpHandler handler) && {
  parts_.feed = std::move(feed);
  parts_.microbrowser = std::move(handler);
  return std::move(*this);
}
SessionServer SessionServer::with_memory(SyncOpHandler handler) && {
  parts_.memory = std::move(handler);
  return std::move(*this);
}
SessionServer SessionServer::with_team(OpHandler handler) && {
  parts_.team = std::move(handler);
  return std::move(*this);
}
SessionServer SessionServer::with_scheduling(OpHandler handler) && {
  parts_.scheduling = std::move(handler);
  return std::move(*this);
}
SessionServer SessionServer::with_projects(OpHandler handler) && {
  parts_.projects = std::move(handler);
  return std::move(*this);
}
SessionServer SessionServer::with_remote_browsers(std::shared_ptr<browsers::RemoteBrowsers> registry) && {
  browsers_ = std::move(registry);
  return std::move(*this);
}
SessionServer SessionServer::with_push(std::shared_ptr<web_push::Push> push) && {
  push_ = std::move(push);
  return std::move(*this);
}
SessionServer SessionServer::with_trust_interval(std::chrono::milliseconds interval) && {
  trust_interval_ = std::clamp<std::chrono::milliseconds>(interval, std::chrono::milliseconds(1), kTrustInterval);
  return std::move(*this);
}

void SessionServer::accept(tr_net::Connection conn) const {
  const std::string device = conn.remote_id().to_string();
  TrustCheck trust(conn, trust_, device);
  if (!trust.paired()) {
    conn.close(2, "not paired");
    tr_core::fail("refused session connection from unpaired device {}", device);
  }
  // A device that only listens, or never opens its stream, sends no request to be checked at.
  Task timer([this, &trust](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any tick;
    std::unique_lock lock(mutex);
    for (;;) {
      tick.wait_for(lock, stop, trust_interval_, [&] { return stop.stop_requested(); });
      if (stop.stop_requested() || !trust.passes()) return;
    }
  });
  tr_net::Stream stream = conn.accept_bi();
  tr_sync::TransportStream io(stream, std::nullopt);
  SendLock out(io);
  BrowserSlot slot;
  std::exception_ptr failure;
  {
    Task events([this, &trust, &out, rx = events_.subscribe()](const std::stop_token& stop) mutable {
      forward_session_events(stop, std::move(rx), trust, out);
    });
    Task feed;
    if (parts_.feed) {
      feed = Task([this, &trust, &out, rx = parts_.feed->subscribe()](const std::stop_token& stop) mutable {
        forward_live_feed(stop, std::move(rx), trust, out);
      });
    }
    try {
      serve_connection(io, trust, out, slot);
    } catch (...) {
      failure = std::current_exception();  // the end below runs for every failure
    }
    events.request_stop();
    feed.request_stop();
    timer.request_stop();
    slot.forwarder.request_stop();
    // A device that finished hears the end of this side too; otherwise, or when a forwarder waits on a write the
    // device no longer reads, closing ends it.
    bool finished = false;
    if (!failure) {
      try {
        finished = out.finish([&] { stream.finish(); }, kFinishWait);
      } catch (const std::exception&) {
        finished = false;
      }
    }
    if (!finished) conn.close(0, "");
    slot.forwarder = Task();
    if (slot.token && browsers_) browsers_->detach(device, *slot.token);
  }
  if (failure) std::rethrow_exception(failure);
}

void SessionServer::serve_connection(tr_sync::RecvStream& in, TrustCheck& trust, SendLock& out,
                                     BrowserSlot& slot) const {
  for (;;) {
    auto request = tr_sync::read_json_frame(in);
    if (!request) return;
    const Value id = member(*request, "id");
    trust.check();
    Value reply;
    try {
      const std::string name = text_member(*request, "name").value_or("");
      const Capability* called = capability(name);
      if (called == nullptr || called->reach == Reach::envelope) {
        tr_core::fail("`{}` is not available from a phone", name);
      }
      Value value = called->part == Part::browsers
                        ? browser_request(*called, member(*request, "args"), trust, out, slot)
                        : serve(*called, member_or(*request, "args", Value::object()), trust.device());
      reply = Value{{"id", id}, {"ok", true}, {"value", std::move(value)}};
    } catch (const std::exception& e) {
      reply = failure_reply(id, error_text(e));
    }
    out.write(bounded(std::move(reply)));
  }
}

Value SessionServer::browser_request(const Capability& called, const Value& args, TrustCheck& trust, SendLock& out,
                                     BrowserSlot& slot) const {
  const std::string_view name = called.name;
  if (!browsers_) tr_core::fail("this computer doesn't drive remote browsers");
  if (name == "remote_browser_ping") return Value::object();
  if (name == "remote_browser_result") {
    const auto call = browsers::whole_number(member(args, "call"));
    if (!call) tr_core::fail("missing `call`");
    const Value& ok = member(args, "ok");
    browsers::Answer answer =
        (ok.is_boolean() && ok.get<bool>())
            ? browsers::Answer(member(args, "value"))
            : browsers::Answer(tr_core::Error(text_member(args, "error").value_or("the browser couldn't do that")));
    browsers_->answer(trust.device(), *call, std::move(answer));
    return Value::object();
  }
  if (slot.token) {
    slot.forwarder = Task();
    browsers_->detach(trust.device(), *slot.token);
    slot.token.reset();
  }
  auto label = text_member(args, "name");
  if (!label || tr_core::text::trim_unicode(*label).empty()) label = "Browser";
  const Value& features = member(args, "features");
  Value description{{"agent", text_member(args, "agent").value_or("")},
                    {"features", features.is_array() ? features : Value::array()}};
  auto [token, calls] = browsers_->attach(trust.device(), *label, std::move(description));
  slot.token = token;
  slot.forwarder = Task([this, &trust, &out, rx = std::move(calls)](const std::stop_token& stop) mutable {
    forward_browser_calls(stop, std::move(rx), trust, out);
  });
  return Value{{"id", trust.device()}};
}

Value SessionServer::serve(const Capability& called, const Value& args, const std::string& device) const {
  const std::string_view name = called.name;
  switch (called.part) {
    case Part::push:
      if (!push_) tr_core::fail("this computer doesn't send web push");
      if (name == "push_key") return Value{{"key", push_->public_key()}};
      if (name == "push_subscribe") {
        push_->subscribe(device, member(args, "subscription"));
      } else {
        push_->unsubscribe(device);
      }
      return Value::object();
    case Part::teams:
    case Part::library:
      if (!parts_.team) tr_core::fail("teams are off on this desktop");
      // The team hook reads the envelope; an action named by itself is put in it.
      if (name == envelope(called.part)) return parts_.team(name, args).get();
      return parts_.team(envelope(called.part), Value{{"name", name}, {"args", args}}).get();
    case Part::scheduling:
    case Part::projects: {
      const bool scheduling = called.part == Part::scheduling;
      const OpHandler& hook = scheduling ? parts_.scheduling : parts_.projects;
      if (!hook) {
        tr_core::fail("{}",
                      scheduling ? "scheduled sessions are off on this desktop" : "projects are off on this desktop");
      }
      return hook(text_member(args, "name").value_or(""), member_or(args, "args", nullptr)).get();
    }
    case Part::microbrowser:
      if (!parts_.feed || !parts_.microbrowser) tr_core::fail("the microbrowser is off on this desktop");
      if (name == "microbrowser_replay") return Value{{"events", parts_.feed->replay()}};
      return parts_.microbrowser(std::string(name), args).get();
    case Part::memory:
      if (!parts_.memory) tr_core::fail("learning memory is off on this desktop");
      return parts_.memory(name, args);
    case Part::browsers:  // answered by browser_request, which holds the connection's slot
    case Part::sessions:
      break;
  }
  tr_session::Manager manager = manager_;
  return run_session_call(manager, name, args, name == "wake_info" ? direct_addrs() : std::vector<std::string>{});
}

std::vector<std::string> SessionServer::direct_addrs() const {
  std::vector<std::string> addrs;
  if (!endpoint_) return addrs;
  for (const auto& addr : endpoint_->addr().addrs) {
    if (const auto* ip = std::get_if<tr_net::SocketAddr>(&addr)) addrs.push_back(ip->to_string());
  }
  return addrs;
}

Value SessionServer::run_session_call(tr_session::Manager& manager, std::string_view name, Value args,
                                      const std::vector<std::string>& addrs) {
  if (name == "set_mode") {
    tr_session::Mode mode{};
    try {
      mode = tr_session::mode_from_json(member(args, "mode"));
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap("bad `mode`", e);
    }
    auto settings = manager.settings();
    settings.mode = mode;
    manager.set_settings(std::move(settings));
    Value sessions = Value::array();
    for (const auto& view : manager.list()) sessions.push_back(tr_session::to_json(view));
    return Value{{"sessions", std::move(sessions)}, {"settings", tr_session::to_json(manager.settings())}};
  }
  if (name == "chat_log") {
    auto tail = manager.chat_log_tail(text_member(args, "id").value_or(""), kChatTail);
    Value items = Value::array();
    for (const auto& item : tail.items) items.push_back(tr_session::chat::to_json(item));
    Value log{{"items", std::move(items)}, {"truncated", tail.truncated}};
    trim_log(log);
    return log;
  }
  if (name == "set_settings") keep_mac_only_settings(args, manager);
  Value reply = tr_session::api::dispatch(manager, name, args);
  if (name == "wake_info") reply["addrs"] = addrs;
  return reply;
}

void SessionServer::forward_session_events(const std::stop_token& stop, tr_core::broadcast::Receiver<Ordered> events,
                                           TrustCheck& trust, SendLock& out) const {
  forward_batches(stop, events, trust, out, [](Ordered* event) -> std::optional<Ordered> {
    if (event == nullptr) return Ordered{{"event", Ordered{{"type", "resync"}}}};
    const auto type = event->find("type");
    if (type != event->end() && type->is_string() &&
        (type->get_ref<const std::string&>() == "pty" || type->get_ref<const std::string&>() == "pty_reset")) {
      return std::nullopt;  // terminal output stays on this computer
    }
    return Ordered{{"event", std::move(*event)}};
  });
}

void SessionServer::forward_live_feed(const std::stop_token& stop, tr_core::broadcast::Receiver<Value> feed,
                                      TrustCheck& trust, SendLock& out) const {
  forward_batches(stop, feed, trust, out, [](Value* event) -> std::optional<Value> {
    Value payload = event == nullptr ? Value{{"type", "resync"}} : std::move(*event);
    return Value{{"event", {{"event", std::move(payload)}, {"type", "microbrowser"}}}};
  });
}

void SessionServer::forward_browser_calls(const std::stop_token& stop, browsers::CallReceiver calls, TrustCheck& trust,
                                          SendLock& out) const {
  run_task([&] {
    while (auto call = calls.recv(stop)) {
      if (!trust.passes()) return;
      out.write(Value{{"event", std::move(*call)}});
    }
  });
}

}  // namespace tr_remote::server
