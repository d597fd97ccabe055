// The pairing protocol: the responder, the initiator and their messages.
#include <fmt/format.h>

#include "node/support.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/store.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/replica_lock.hpp"
#include "tr_sync/stream.hpp"

namespace tr_sync {

// The first frame on the stream, from the device that dials. It becomes JSON text in request_text
// and comes back through decode; a key renamed in one must be renamed in the other.
struct PairRequest {
  std::string token;
  std::string name;
  bool session_only = false;
};

// The one answer to a PairRequest. With ok false, error carries the reason, which the initiator
// puts in its own failure message.
struct PairReply {
  bool ok = false;
  std::string name;
  std::optional<std::string> error;
};

// The readers of the pairing messages, found by the JSON readers.
void decode(const tr_core::json::Node& n, PairRequest& out) {
  tr_core::json::Fields f(n, "PairRequest", {"token", "name", "session_only"});
  out.token = f.required<std::string>("token");
  out.name = f.required<std::string>("name");
  // A request without this key counts as a full pairing.
  out.session_only = f.with_default<bool>("session_only", false);
}

void decode(const tr_core::json::Node& n, PairReply& out) {
  tr_core::json::Fields f(n, "PairReply", {"ok", "name", "error"});
  out.ok = f.required<bool>("ok");
  out.name = f.required<std::string>("name");
  out.error = f.optional<std::string>("error");
}

namespace {

namespace json = tr_core::json;
using detail::Clock;

// Both pairing messages hold a code and a device name: a few dozen bytes. The bound keeps what a
// device that holds no code can make this one read small.
constexpr std::uint32_t kPairMessageLimit = 16U * 1024U;

// A view, not a copy: the string must outlive its use. A temporary passed inside a write_frame
// call lives until that call returns, which is enough.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string request_text(const PairRequest& r) {
  json::Ordered o;
  o["token"] = r.token;
  o["name"] = r.name;
  o["session_only"] = r.session_only;
  return json::write(o);
}

std::string reply_text(const PairReply& r) {
  json::Ordered o;
  o["ok"] = r.ok;
  o["name"] = r.name;
  // A reply without an error still carries the key, as an explicit null.
  o["error"] = r.error ? json::Ordered(*r.error) : json::Ordered(nullptr);
  return json::write(o);
}

// Both devices listed in the replica, the peer readmitted, and its address saved.
void record_pairing(Inner& inner, const std::string& peer, const std::string& peer_name,
                    const tr_net::EndpointAddr& addr) {
  // Both callers already hold the store lock; the replica lock is taken second, the same order as
  // in a sync session and the export in Node::invite. Reversing it in one place could deadlock.
  auto locked = inner.kept->lock();
  auto& replica = locked.replica();
  const auto now = detail::utc_now();
  replica.add_device(inner.id, inner.name, now);
  replica.readmit_device(peer);
  replica.add_device(peer, peer_name, now);
  replica.save();
  locked.keep();
  auto& store = *inner.store->store;
  replica.write_beside(store, [&] { detail::save_peer_address(store, addr); });
  // Done last, so a failure in an earlier step leaves this device's own revocation in force. While
  // the id stays in that list, sync refuses the peer even if the replica trusts it.
  inner.lift_revoked_here(peer);
}

// Claims the token first, then records the peer. A refused claim returns at once, with nothing to
// give back; a failure after the claim releases it, so the same code can be tried again. Failures
// while recording become a reply instead of an exception.
PairReply answer(Inner& inner, const PairRequest& request, const tr_net::Connection& conn) {
  const std::string peer = conn.remote_id().to_string();
  if (!inner.take_token(request.token, peer)) {
    return {false, inner.name, "the code was already used or has expired"};
  }
  std::lock_guard hold(inner.store->lock);
  try {
    if (request.session_only) inner.mark_session_only(peer);
    tr_net::EndpointAddr addr{conn.remote_id(), {}};
    // The address is the one this connection is seen to come from. When there is none, the empty
    // set goes on to save_peer_address, which keeps a saved address that has entries.
    if (auto remote = conn.remote_addr()) addr.addrs.insert(*remote);
    record_pairing(inner, peer, clean_name(request.name), addr);
    return {true, inner.name, std::nullopt};
  } catch (const std::exception& e) {
    inner.give_back_token(request.token, peer);
    return {false, inner.name, tr_core::Error::from(e).chain(": ")};
  }
}

// Admits a few pairing connections at once.
class PairingSlot {
 public:
  // Counts itself before comparing, so two connections arriving together cannot both take the last
  // place. With a limit of 2, a third connection raises the count to 3 and is not held. It is
  // counted even so, and the destructor takes it off again in either case.
  explicit PairingSlot(Inner& inner) : inner_(inner), held_(++inner.pairing_now <= inner.limits.pairing_at_once) {}
  ~PairingSlot() { --inner_.pairing_now; }
  PairingSlot(const PairingSlot&) = delete;
  PairingSlot& operator=(const PairingSlot&) = delete;
  bool held() const { return held_; }

 private:
  Inner& inner_;
  bool held_;
};

}  // namespace

// The slot is declared first and so released last: a connection occupies its place through the
// waits at the end as well.
void serve_pairing(const std::shared_ptr<Inner>& inner, tr_net::Connection conn) {
  PairingSlot slot(*inner);
  if (!slot.held()) {
    conn.close(1, "busy");
    return;
  }
  // One deadline covers reading the request and writing the reply, so a slow sender cannot stretch
  // its time frame by frame.
  const auto deadline = Clock::now() + inner->limits.pair_request;
  auto stream = conn.accept_bi(inner->limits.pair_request);
  TransportStream io(stream, deadline, {&inner->bytes_sent, &inner->bytes_received});
  std::vector<std::uint8_t> frame;
  try {
    frame = read_frame(io, kPairMessageLimit);
  } catch (const std::exception&) {
    // A request that does not come whole (too large, cut off) gets nothing before its time is up,
    // as one that never comes: the device learns nothing from how it failed.
    detail::wait_for_close(conn, detail::left_until(deadline));
    throw;
  }
  const auto request =
      json::read_text_bounded<PairRequest>(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  const auto reply = answer(*inner, request, conn);
  write_frame(io, bytes_of(reply_text(reply)));
  stream.finish();
  // Leaves the initiator time to read the reply and close; returning at once would drop this
  // side's hold on the connection.
  detail::wait_for_close(conn, inner->limits.close_wait);
}

// Dials, sends the token, reads the reply and only then records the peer. The store lock is taken
// after the network part, so a slow peer does not block other users of the store.
std::string Node::pair(const Invite& invite) {
  auto& inner = *inner_;
  const std::string peer = invite.addr.id.to_string();
  if (peer == inner.id) tr_core::fail("that pairing code is from this device");
  auto conn = connect_within(endpoint_, invite.addr, kPairAlpn, inner.limits.dial);
  if (!conn) tr_core::fail("timed out reaching the other device");
  auto stream = conn->open_bi();
  TransportStream io(stream, Clock::now() + inner.limits.session, {&inner.bytes_sent, &inner.bytes_received});
  write_frame(io, bytes_of(request_text({invite.token, inner.name, false})));
  // Ends only the sending direction; the reply still arrives on the same stream.
  stream.finish();
  const auto frame = read_frame(io, kPairMessageLimit);
  const auto reply =
      json::read_text<PairReply>(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  // Closed before the reply is judged, so the responder's wait ends promptly for a refusal too.
  conn->close(0, "paired");
  if (!reply.ok) tr_core::fail("pairing refused: {}", reply.error.value_or(""));
  std::lock_guard hold(inner.store->lock);
  record_pairing(inner, peer, clean_name(reply.name), invite.addr);
  return peer;
}

// The sync finds its way by the address that pair has just saved. If the sync fails, the exception
// goes to the caller but the pairing stays recorded.
SyncReport Node::join(const Invite& invite) { return sync_one(pair(invite)); }

std::optional<JoinedDevice> Node::wait_joined(const Invite& invite, std::chrono::steady_clock::time_point deadline) {
  const auto who = inner_->wait_joined(invite.token, deadline);
  if (!who) return std::nullopt;
  for (const auto& d : devices()) {
    if (d.device.id == *who) return JoinedDevice{*who, d.device.name};
  }
  // The device synced but is not in the list: its id stands in for the name.
  return JoinedDevice{*who, *who};
}

}  // namespace tr_sync
