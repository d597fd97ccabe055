// The device sync protocol: the session loop, its responder and initiator,
// and the node's device operations built on them.
#include <fmt/format.h>

#include <algorithm>

#include "node/support.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/store.hpp"
#include "tr_replica/crdt.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/replica_lock.hpp"
#include "tr_sync/stream.hpp"

namespace tr_sync {

namespace {

using detail::Clock;
using tr_replica::Replica;

// A sync message comes only from a paired device (trust is checked before a stream is taken) and
// may carry the whole replica: the frame limit.
constexpr std::uint32_t kSyncMessageLimit = kMaxFrame;

std::string full_text(const std::exception& e) { return tr_core::Error::from(e).chain(": "); }

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Revocations made here come back whatever the merge brought.
void keep_revocations(const Inner& inner, Replica& replica) {
  const auto revoked = inner.revoked_here();
  if (revoked.empty()) return;
  for (const auto& d : replica.devices()) {
    if (!d.revoked_at && listed(revoked, d.id)) replica.revoke_device(d.id, detail::utc_now());
  }
}

SyncReport run_session(Inner& inner, Replica& replica, tr_core::store::Store& store, tr_net::Stream& stream,
                       Clock::time_point deadline, const std::string& peer, bool initiator) {
  replica.export_store(store);
  TransportStream io(stream, deadline, {&inner.bytes_sent, &inner.bytes_received});
  tr_replica::crdt::SyncState state;
  const int limit = inner.limits.rounds;
  int round = 1;
  for (;; ++round) {
    if (round > limit) tr_core::fail("sync did not settle after {} rounds", limit);
    bool quiet = false;
    if (initiator) {
      auto mine = replica.sync_message(state);
      write_frame(io, mine ? std::span<const std::uint8_t>(*mine) : std::span<const std::uint8_t>());
      auto theirs = read_frame(io, kSyncMessageLimit);
      if (!theirs.empty()) replica.receive_sync_message(state, theirs);
      quiet = !mine && theirs.empty();
    } else {
      auto theirs = read_frame(io, kSyncMessageLimit);
      if (!theirs.empty()) replica.receive_sync_message(state, theirs);
      auto mine = replica.sync_message(state);
      write_frame(io, mine ? std::span<const std::uint8_t>(*mine) : std::span<const std::uint8_t>());
      quiet = !mine && theirs.empty();
    }
    if (quiet) break;
  }
  stream.finish();
  // With nothing new on either side there is nothing to import.
  const auto stats = replica.in_step(store) ? tr_replica::ImportStats{} : replica.import_store(store);
  keep_revocations(inner, replica);
  if (replica.unsaved()) replica.save();
  return SyncReport{peer, static_cast<std::uint64_t>(round), stats};
}

// The trust rule as the protocols apply it.
bool trusted_by(const Inner& inner, const Replica& replica, std::string_view id) {
  return id != inner.id && !listed(inner.revoked_here(), id) && replica.is_trusted(id);
}
bool trusted_by(Inner& inner, std::string_view id) {
  return id != inner.id && !listed(inner.revoked_here(), id) && inner.kept->is_trusted(id);
}

// The stream is the caller's, so a failure closes the connection before the stream goes.
void serve_sync_session(Inner& inner, tr_net::Connection& conn, std::optional<tr_net::Stream>& stream_slot,
                        const std::string& peer, Clock::time_point deadline) {
  // Trust first, before a stream or a lock: an unpaired device gets nothing.
  if (!trusted_by(inner, peer)) {
    conn.close(2, "not paired");
    tr_core::fail("refused sync from unpaired device {}", peer);
  }
  auto& stream = stream_slot.emplace(conn.accept_bi(detail::left_until(deadline)));
  // Only once the device opened its stream: a connection that never asks for a session ends none.
  const auto serial = inner.start_serving(peer, conn);
  struct Serving {
    Inner& inner;
    const std::string& peer;
    std::uint64_t serial;
    ~Serving() { inner.stop_serving(peer, serial); }
  } serving{inner, peer, serial};
  std::unique_lock store_lock(inner.store->lock, std::defer_lock);
  if (!store_lock.try_lock_for(std::min(inner.limits.busy, detail::left_until(deadline)))) {
    tr_core::fail("this device is busy syncing");
  }
  auto& store = *inner.store->store;
  {
    auto locked = inner.kept->lock();
    if (!trusted_by(inner, locked.replica(), peer)) {
      conn.close(2, "not paired");
      tr_core::fail("refused sync from unpaired device {}", peer);
    }
    tr_net::EndpointAddr addr{conn.remote_id(), {}};
    if (auto remote = conn.remote_addr()) addr.addrs.insert(*remote);
    locked.replica().write_beside(store, [&] { detail::save_peer_address(store, addr); });
    (void)run_session(inner, locked.replica(), store, stream, deadline, peer, false);
    locked.keep();
  }
  store.record_sync_result(peer, std::nullopt);
  store_lock.unlock();
  // Told once the device has closed (or the wait ran out): a waiter that then ends this node cuts off no session.
  detail::wait_for_close(conn, inner.limits.close_wait);
  inner.note_synced(peer);
}

}  // namespace

void serve_sync(const std::shared_ptr<Inner>& inner, tr_net::Connection conn) {
  const std::string peer = conn.remote_id().to_string();
  const auto deadline = Clock::now() + inner->limits.session;
  std::optional<tr_net::Stream> stream;
  try {
    serve_sync_session(*inner, conn, stream, peer, deadline);
  } catch (const std::exception& e) {
    const std::string text = Clock::now() >= deadline ? "sync timed out" : full_text(e);
    // Recorded before the close goes out, so that whoever sees the close finds the record.
    {
      std::unique_lock store_lock(inner->store->lock, std::try_to_lock);
      if (store_lock.owns_lock()) {
        try {
          inner->store->store->record_sync_result(peer, text);
        } catch (const std::exception&) {
          // The failure is the transport's to see; its record is best effort.
        }
      }
    }
    conn.close(1, "sync failed");
  }
}

SyncReport Node::sync_device(std::string_view id) {
  return sync_device_until(id, detail::Clock::now() + inner_->limits.session);
}

SyncReport Node::sync_device_until(std::string_view id, std::chrono::steady_clock::time_point deadline) {
  tr_net::EndpointId parsed = [&] {
    try {
      return tr_net::EndpointId::parse(id);
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap("bad device id", e);
    }
  }();
  auto& inner = *inner_;
  tr_net::EndpointAddr addr{parsed, {}};
  {
    std::unique_lock store_lock(inner.store->lock, std::defer_lock);
    if (!store_lock.try_lock_until(deadline)) tr_core::fail("sync timed out");
    if (!trusted_by(inner, parsed.to_string())) {
      tr_core::fail("device {} is not paired with this one", id);
    }
    for (const auto& p : inner.store->store->sync_peers()) {
      if (p.id != id) continue;
      try {
        addr = tr_net::EndpointAddr::parse_json(p.addr);
      } catch (const std::exception&) {
        // An address that does not read: the device is dialled by its id alone.
      }
      break;
    }
  }
  std::optional<tr_net::Connection> conn;
  try {
    conn = connect_within(endpoint_, addr, kSyncAlpn, std::min(inner.limits.dial, detail::left_until(deadline)));
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("could not reach the device", e);
  }
  if (!conn) tr_core::fail("timed out reaching the device");
  auto stream = conn->open_bi(detail::left_until(deadline));
  std::unique_lock store_lock(inner.store->lock, std::defer_lock);
  if (!store_lock.try_lock_until(deadline)) tr_core::fail("sync timed out");
  auto locked = inner.kept->lock();
  try {
    auto report = run_session(inner, locked.replica(), *inner.store->store, stream, deadline, std::string(id), true);
    locked.keep();
    conn->close(0, "done");
    return report;
  } catch (...) {
    // A session cut by its time limit is dropped without "done".
    if (detail::Clock::now() < deadline) conn->close(0, "done");
    throw;
  }
}

SyncReport Node::sync_one(std::string_view id) {
  const auto deadline = detail::Clock::now() + inner_->limits.session;
  std::optional<SyncReport> report;
  std::optional<std::string> error;
  std::optional<tr_core::Error> failure;
  try {
    report = sync_device_until(id, deadline);
  } catch (const std::exception& e) {
    failure = detail::Clock::now() >= deadline ? tr_core::Error("sync timed out") : tr_core::Error::from(e);
    error = failure->chain(": ");
  }
  {
    std::lock_guard hold(inner_->store->lock);
    inner_->store->store->record_sync_result(id, error);
  }
  if (failure) throw *failure;
  inner_->note_synced(id);
  return *report;
}

std::vector<std::pair<std::string, SyncOutcome>> Node::sync_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard hold(inner_->store->lock);
    const auto revoked = inner_->revoked_here();
    for (const auto& d : inner_->kept->devices()) {
      if (!d.revoked_at && d.id != inner_->id && !listed(revoked, d.id)) ids.push_back(d.id);
    }
  }
  const auto session_only = inner_->session_only();
  std::vector<std::pair<std::string, SyncOutcome>> out;
  for (const auto& id : ids) {
    if (listed(session_only, id)) continue;
    try {
      out.emplace_back(id, sync_one(id));
    } catch (const std::exception& e) {
      out.emplace_back(id, full_text(e));
    }
  }
  return out;
}

std::vector<DeviceView> Node::devices() {
  std::lock_guard hold(inner_->store->lock);
  const auto peers = inner_->store->store->sync_peers();
  auto list = inner_->kept->devices();
  if (std::none_of(list.begin(), list.end(), [&](const auto& d) { return d.id == inner_->id; })) {
    list.insert(list.begin(), tr_replica::Device{inner_->id, inner_->name, "", std::nullopt});
  }
  std::vector<DeviceView> out;
  for (auto& d : list) {
    DeviceView v;
    v.this_device = d.id == inner_->id;
    for (const auto& p : peers) {
      if (p.id != d.id) continue;
      v.last_sync_at = p.last_sync_at;
      v.last_error = p.last_error;
    }
    d.name = clean_name(d.name);
    v.device = std::move(d);
    out.push_back(std::move(v));
  }
  return out;
}

void Node::revoke(std::string_view id) {
  if (id == inner_->id) tr_core::fail("can't revoke this device from itself; revoke it from another device");
  std::lock_guard hold(inner_->store->lock);
  auto locked = inner_->kept->lock();
  locked.replica().revoke_device(id, detail::utc_now());
  locked.replica().save();
  locked.keep();
  inner_->store->store->remove_sync_peer(id);
  inner_->mark_revoked_here(std::string(id));
}

}  // namespace tr_sync
