// The content of team exchanges: what a device merges from a teammate and how it answers.
#include <sodium.h>

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/merge.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/digest.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/parallel.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_team {

namespace {

// Takes the addresses of members of the merged team under their own endpoint id; the sender's
// replaces the stored one, a third device's only fills a gap.
void merge_addrs(AddrMap& into, const AddrMap& received, const log::State& state, const std::string& self,
                 const std::optional<std::string>& sender) {
  for (const auto& [member, addr] : received) {
    // Skips this device's own address, an address filed under another endpoint's id, and ids the
    // log never had as members. Former members pass, since ever() is asked and not current().
    if (member == self || addr.id.to_string() != member || state.ever(member) == nullptr) continue;
    if (sender && *sender == member)
      into.insert_or_assign(member, addr);
    else
      into.emplace(member, addr);
  }
}

// True when `at` is later than `end`; a time that does not read is never later.
bool dated_after(std::string_view at, std::string_view end) {
  const auto t = tr_core::time::parse_memory(at);
  const auto e = tr_core::time::parse_memory(end);
  // Both times must read and the first be strictly later; equal times give false.
  return t && e && *t > *e;
}

// The learnings whose uuid the other side does not list.
std::vector<tr_memory::Episode> lacking(std::vector<tr_memory::Episode> offered, const std::vector<std::string>& have) {
  const std::unordered_set<std::string> held(have.begin(), have.end());
  std::erase_if(offered, [&](const tr_memory::Episode& e) { return held.contains(e.uuid); });
  return offered;
}

std::vector<std::string> uuids_of(const std::vector<tr_memory::Episode>& learnings) {
  std::vector<std::string> out;
  out.reserve(learnings.size());
  for (const auto& e : learnings) out.push_back(e.uuid);
  return out;
}

// The applied entries that ended the memberships of `member` (its removals and leaves), with
// every entry they follow; empty while it is a current member or was never one.
std::vector<log::Entry> membership_end(const log::Log& log, const std::string& member) {
  const log::State state = log.state();
  if (state.ever(member) == nullptr || state.current(member) != nullptr) return {};
  // The pointers lead into log.entries, which must not change while the walk below runs.
  std::map<std::string, const log::Entry*> by_id;
  for (const auto& e : log.entries) by_id.emplace(e.id, &e);
  std::set<std::string> wanted;
  std::vector<std::string> todo;
  for (const auto& e : log.entries) {
    // A removal or leave that the state did not apply ended nothing, so it is no starting point.
    if (!state.applied.contains(e.id)) continue;
    const auto* removal = std::get_if<log::op::Remove>(&e.op);
    const bool ends = (removal != nullptr && removal->member == member) ||
                      (std::holds_alternative<log::op::Leave>(e.op) && e.by == member);
    if (ends && wanted.insert(e.id).second) todo.push_back(e.id);
  }
  // Walks back along the `after` links. If removal C follows B and B follows A, wanted grows from
  // {C} to {C, B} to {C, B, A}. An entry is queued when it first enters the set, so shared parents
  // are visited once and the loop ends.
  while (!todo.empty()) {
    const std::string id = std::move(todo.back());
    todo.pop_back();
    const auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    for (const auto& parent : it->second->after)
      if (by_id.contains(parent) && wanted.insert(parent).second) todo.push_back(parent);
  }
  std::vector<log::Entry> out;
  // Collected in the order of the log, not in that of the walk.
  for (const auto& e : log.entries)
    if (wanted.contains(e.id)) out.push_back(e);
  return out;
}

// The highest generation add_keys accepts, 4294967296 itself included. newest_key prefers the
// highest generation, so a key with a huge one would outrank those made after it.
constexpr std::uint64_t kMaxKeyGeneration = std::uint64_t{1} << 32;

}  // namespace

std::string Teams::sign(std::string_view bytes) const { return log::sign_text(key_, bytes); }

LibraryHoldings Teams::lib_have(std::string_view id, const log::State& state) const {
  // Without a library the three calls that exchange its content throw, while teams_holding answers
  // with an empty set.
  if (!library_) throw tr_core::Error("this device holds no team library");
  return library_->have(*this, id, state);
}

LibraryOffer Teams::lib_offer(std::string_view id, const log::State& state, const LibraryHoldings& theirs) const {
  if (!library_) throw tr_core::Error("this device holds no team library");
  return library_->offer(*this, id, state, theirs);
}

std::size_t Teams::lib_apply(std::string_view id, const log::State& state, const LibraryOffer& received) const {
  if (!library_) throw tr_core::Error("this device holds no team library");
  return library_->apply(*this, id, state, received);
}

std::set<std::string> Teams::teams_holding(std::string_view sha256) const {
  if (!library_) return {};
  return library_->teams_holding(*this, sha256);
}

std::pair<std::size_t, log::State> Teams::absorb(std::string_view id, const std::vector<log::Entry>& entries,
                                                 const AddrMap& addrs, const std::optional<std::string>& sender) const {
  std::size_t added = 0;
  log::State state;
  locked_maybe(id, [&](TeamFile& file) {
    // The merge is done on a copy, so the stored log is still untouched when the sender is judged.
    log::Log merged = file.log;
    const std::size_t n = merge_received(merged, entries);
    log::State s = merged.state();
    // The sender is looked up in the merged state, not the stored one: a new member's Join may
    // arrive in these very entries, as it does in the sync at the end of join.
    if (sender && s.ever(*sender) == nullptr) {
      // Someone who was never in the team stores nothing here.
      state = file.log.state();
      return false;
    }
    merge_addrs(file.addrs, addrs, s, id_, sender);
    file.log = std::move(merged);
    added = n;
    state = std::move(s);
    return true;
  });
  // Gives the number of entries added and the state of the log as it now stands, by which callers
  // judge membership. For a refused sender that is 0 and the state of the stored log.
  return {added, std::move(state)};
}

void Teams::works_on(std::string_view id, const std::string& member,
                     const std::optional<std::set<std::string>>& projects) const {
  // A teammate that reports no projects is recorded with an empty set, which replaces what it
  // reported before.
  const std::set<std::string> wanted = projects.value_or(std::set<std::string>{});
  const TeamFile current = load(id);
  // Avoids rewriting the team file on each sync when nothing changed. A member without a record
  // still gets one, even for an empty set.
  if (auto it = current.projects.find(member); it != current.projects.end() && it->second == wanted) return;
  locked(id, [&](TeamFile& file) { file.projects.insert_or_assign(member, wanted); });
}

void Teams::add_keys(std::string_view id, const std::map<std::string, backup::BackupKey>& keys) const {
  if (keys.empty()) return;
  locked(id, [&](TeamFile& file) {
    for (const auto& [key_id, key] : keys) {
      // A key that is over the limit or does not decode is passed over, and the others are still
      // taken.
      if (key.generation > kMaxKeyGeneration) continue;
      try {
        // Decoded just to see that it is a whole key; the raw bytes are wiped at once.
        auto raw = backup::decode_key(key);
        sodium_memzero(raw.data(), raw.size());
      } catch (const tr_core::Error&) {
        continue;
      }
      // An id that is already stored keeps its key, so a received one cannot replace it.
      file.keys.emplace(key_id, key);
    }
  });
}

std::size_t Teams::import(std::string_view id, const log::State& state,
                          const std::vector<tr_memory::Episode>& learnings) const {
  auto ledger = tr_memory::ledger::Ledger::open(ledger_);
  std::size_t stored = 0;
  // A copy, because the author is rewritten before the insert.
  for (auto episode : learnings) {
    if (!episode.by || !episode.sig) continue;
    // Former members count too, so what they wrote while in the team can still arrive through
    // others. A learning without a signer or signature has been skipped already.
    const log::Member* signer = state.ever(*episode.by);
    if (signer == nullptr) continue;
    // With left_at 10:00, a learning created at 10:01 is skipped and one from 10:00 is kept.
    if (signer->left_at && dated_after(episode.created_at, *signer->left_at)) continue;
    if (episode.space != tr_memory::Space::team || episode.team != id) continue;
    try {
      episode.validate();
    } catch (const std::exception&) {
      continue;
    }
    // There are two byte forms a signature may cover, and a match with either is enough.
    const auto [former, current] = episode.accepted_bytes();
    const std::array<std::string, 2> candidates{former, current};
    if (!log::verify_sig(*episode.by, candidates, *episode.sig)) continue;
    // The name comes from the team log, not from the received learning.
    episode.author = signer->name;
    if (ledger.insert(episode, true)) ++stored;
  }
  return stored;
}

Reply Teams::answer(const std::string& requester, const Request& request) const {
  // Must come before path(), which is given the id the requester sent.
  if (!is_team_id(request.team)) throw tr_core::Error("not a team id");
  std::error_code ec;
  if (!std::filesystem::exists(path(request.team), ec)) throw tr_core::Error("this device is not in that team");
  Reply reply;
  reply.ok = true;
  if (request.kind == Kind::sync && !request.grant) {
    // The entries are merged before membership is judged, since they may hold the requester's own
    // Join or the removal of either side. The tests that follow therefore use the state absorb
    // returns.
    const auto [added, state] = absorb(request.team, request.entries, request.addrs, requester);
    (void)added;
    if (state.current(id_) == nullptr) throw tr_core::Error("this device is no longer in the team");
    if (state.current(requester) == nullptr) throw tr_core::Error("you are not a member of this team");
    works_on(request.team, requester, request.projects);
    auto offered = prepare(request.team, state);
    // Loaded after absorb and works_on, so the reply carries the merged log and addresses.
    const TeamFile file = load(request.team);
    reply.entries = file.log.entries;
    reply.addrs = file.addrs;
    reply.keys = file.keys;
    // Lists all that is offered, and must be taken before `offered` is moved below. The requester
    // uses it to leave out of its Final what this device already has.
    reply.have = uuids_of(offered);
    reply.projects = my_projects(request.team);
    reply.episodes = lacking(std::move(offered), request.have);
    return reply;
  }
  const TeamFile file = load(request.team);
  const log::State state = file.log.state();
  // A sync with a grant comes from someone who is joining and need not be a member yet. It is only
  // read here: nothing is stored, and the reply holds the log and addresses but no keys or
  // learnings. Those follow in the ordinary sync that join runs next.
  if (request.kind == Kind::sync) {
    const log::Grant& g = *request.grant;
    // The admin is judged by the present log, so an invite ends with its maker's admin role.
    if (g.team != request.team || !g.verify() || !state.is_admin(g.by))
      throw tr_core::Error("the invite is not valid (was the admin who made it removed?)");
    if (g.expires_at < log::now()) throw tr_core::Error("this invite has expired; ask an admin for a new one");
    for (const auto& e : file.log.entries) {
      const auto* join = std::get_if<log::op::Join>(&e.op);
      // An invite counts as used when an applied Join by another device carries it. The same
      // requester may ask again, so a join that broke off can be repeated.
      if (join != nullptr && join->grant.invite == g.invite && state.applied.contains(e.id) && e.by != requester)
        throw tr_core::Error("this invite was already used; ask an admin for a new one");
    }
    reply.entries = file.log.entries;
    reply.addrs = file.addrs;
    return reply;
  }
  // Library and blob requests merge no entries, so membership is judged by the log as stored.
  if (state.current(id_) == nullptr) throw tr_core::Error("this device is no longer in the team");
  if (state.current(requester) == nullptr) throw tr_core::Error("you are not a member of this team");
  if (request.kind == Kind::library) {
    // The request says what the requester holds, and the offer is made against that. The reply
    // also lists this device's own holdings, from which the requester builds its Final.
    LibraryOffer offer = lib_offer(request.team, state, LibraryHoldings{request.collections, request.indexes});
    LibraryHoldings have = lib_have(request.team, state);
    reply.collections = std::move(offer.collections);
    reply.lib_indexes = std::move(offer.indexes);
    reply.lib_have = std::move(have.collections);
    reply.have_indexes = std::move(have.indexes);
    return reply;
  }
  // What is left is a blob request, which must name its file by a SHA-256 hash.
  if (!request.blob) throw tr_core::Error("which file?");
  if (!tr_core::digest::is_sha256(*request.blob)) throw tr_core::Error("bad hash");
  if (!library_) throw tr_core::Error("this device holds no team library");
  // JSON cannot carry raw bytes, so the file travels as base64.
  reply.blob = tr_core::base64::encode(library_->blob(*this, request.team, *request.blob));
  return reply;
}

// Turns an exception from answer into a reply whose ok stays at its default, with the error chain
// as text.
Reply Teams::respond(const std::string& requester, const Request& request) const {
  try {
    return answer(requester, request);
  } catch (const std::exception& e) {
    Reply failed;
    failed.error = tr_core::Error::from(e).chain();
    // Only an ordinary sync is told how its membership ended. For a current member or a stranger
    // the list stays empty; sync_through reads it on the other side.
    if (request.kind == Kind::sync && !request.grant) {
      try {
        failed.entries = membership_end(load(request.team).log, requester);
      } catch (const std::exception&) {
        // A team that cannot be read has nothing to tell.
      }
    }
    return failed;
  }
}

// Handles just text that does not parse; a request that reads but is refused gets its failed reply
// from respond.
std::string Teams::answer_json(const std::string& requester, const std::string& request_json) const {
  Request request;
  try {
    request = Request::parse(request_json);
  } catch (const std::exception& e) {
    Reply failed;
    failed.error = tr_core::Error::from(e).chain();
    return failed.json();
  }
  return respond(requester, request).json();
}

void Teams::take_final(const std::string& requester, const std::string& request_json,
                       const std::string& final_json) const {
  const Request request = Request::parse(request_json);
  // A join and a blob request end with the reply, so for them the final text is not even parsed.
  if (request.grant || request.kind == Kind::blob) return;
  take_final(requester, request, Final::parse(final_json));
}

void Teams::take_final(const std::string& requester, const Request& request, const Final& fin) const {
  if (request.grant || request.kind == Kind::blob) return;
  // Membership is read afresh, since the log may have changed between the reply and this message.
  const log::State state = load(request.team).log.state();
  const bool member = state.current(requester) != nullptr;
  if (request.kind == Kind::library) {
    if (member) lib_apply(request.team, state, LibraryOffer{fin.collections, fin.lib_indexes});
    return;
  }
  if (member) {
    import(request.team, state, fin.episodes);
    add_keys(request.team, fin.keys);
  }
  locked(request.team, [&](TeamFile& file) {
    // Records the exchange as done now and clears an earlier error.
    file.peers.insert_or_assign(requester, PeerStatus{log::now(), std::nullopt});
  });
}

// Runs the asking side over one channel: request, reply and Final for the log, learnings and keys,
// then the same three steps for the library. A failure in the first round throws, one in the
// second is only noted in the report.
SyncReport Teams::sync_through(std::string_view id, const std::string& peer, Channel& channel) const {
  const TeamFile file = load(id);
  SyncReport report;
  report.peer = peer;
  Request request = Request::empty(std::string(id));
  request.entries = file.log.entries;
  request.addrs = file.addrs;
  // The address the channel knows for this device takes the place of a stored one.
  if (auto own = channel.own_address()) request.addrs.insert_or_assign(id_, *own);
  request.have = uuids_of(prepare(id, file.log.state()));
  request.projects = my_projects(id);
  const Reply reply = Reply::parse(channel.request(request.json()));
  if (!reply.ok) {
    // A refusal tells a former member how its membership ended; anything else in it is not taken.
    if (!reply.entries.empty()) {
      // Tried on a copy first: the entries are stored only if they show that this device is out of
      // the team. No addresses are passed on.
      log::Log merged = file.log;
      merge_received(merged, reply.entries);
      if (merged.state().current(id_) == nullptr) absorb(id, reply.entries, {}, peer);
    }
    channel.close("refused");
    throw tr_core::Error(reply.error.value_or("the member refused to sync"));
  }
  const auto [added, state] = absorb(id, reply.entries, reply.addrs, peer);
  report.entries = added;
  // Checked after the merge, since the peer's own entries may show that it has left. Nothing else
  // from its reply has been taken by then.
  if (state.current(peer) == nullptr) {
    channel.close("not a member");
    throw tr_core::Error("that device is no longer in the team");
  }
  works_on(id, peer, reply.projects);
  report.received = import(id, state, reply.episodes);
  add_keys(id, reply.keys);
  Final fin;
  // Loaded again after add_keys, so it includes keys that just arrived. Sending those back does no
  // harm, as known ids are left alone there.
  fin.keys = load(id).keys;
  // Prepared anew after the import, then reduced by what the peer listed: holding a, b and c
  // against a peer with b sends a and c, and report.sent is 2.
  fin.episodes = lacking(prepare(id, state), reply.have);
  report.sent = fin.episodes.size();
  channel.finish(fin.json());
  // Skipped when this device has no library. The first round is complete by now, so a failure in
  // here must not undo the sync.
  if (library_) {
    try {
      Request lib = Request::empty(std::string(id));
      lib.kind = Kind::library;
      LibraryHoldings have = lib_have(id, state);
      lib.collections = std::move(have.collections);
      lib.indexes = std::move(have.indexes);
      const Reply got = Reply::parse(channel.request(lib.json()));
      if (!got.ok) throw tr_core::Error(got.error.value_or("the member refused"));
      report.collections = lib_apply(id, state, LibraryOffer{got.collections, got.lib_indexes});
      // Made against the holdings the peer listed in its reply, not against what was just applied
      // here.
      LibraryOffer offer = lib_offer(id, state, LibraryHoldings{got.lib_have, got.have_indexes});
      Final lib_fin;
      lib_fin.collections = std::move(offer.collections);
      lib_fin.lib_indexes = std::move(offer.indexes);
      channel.finish(lib_fin.json());
      report.collections_sent = lib_fin.collections.size();
    } catch (const std::exception& e) {
      // Collections may have been applied before the failure; the report still shows 0 for both
      // counts, along with the error.
      report.collections = 0;
      report.collections_sent = 0;
      report.library_error = tr_core::Error::from(e).chain();
    }
  }
  channel.close("done");
  return report;
}

TeamView Teams::join(const Link& link, std::string_view member_name, const std::string& admin, Channel& channel) const {
  if (tr_core::text::trim_unicode(member_name).empty()) throw tr_core::Error("say what your teammates should call you");
  Request request = Request::empty(link.team);
  request.grant = link.grant;
  const Reply reply = Reply::parse(channel.request(request.json()));
  if (!reply.ok) throw tr_core::Error(reply.error.value_or(""));
  TeamFile file;
  file.log.team = link.team;
  merge_received(file.log, reply.entries);
  // The Join is signed with this device's key and appended to the log the admin sent, so the state
  // taken next already includes this device.
  file.log.append(key_, log::op::Join{link.grant, std::string(member_name)});
  const log::State state = file.log.state();
  AddrMap offered = reply.addrs;
  // An address from the reply wins over one in the link, which only fills gaps. merge_addrs then
  // drops those of devices that are not in the log.
  for (const auto& a : link.addrs) offered.emplace(a.id.to_string(), a);
  merge_addrs(file.addrs, offered, state, id_, admin);
  // When the team is not saved as new, the log and addresses are merged into the stored file
  // instead, and no join is recorded in telemetry.
  if (save_new(link.team, file))
    tr_core::telemetry::record(home_, tr_core::telemetry::Event::team_joined());
  else
    absorb(link.team, file.log.entries, file.addrs, admin);
  // This sync carries the Join to the admin, whose answer merges it before testing membership, and
  // brings back learnings and keys. The team file is already saved, so it stays if this throws.
  sync_through(link.team, admin, channel);
  return view(link.team);
}

}  // namespace tr_team
