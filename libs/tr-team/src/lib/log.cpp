/*
 * Signs team log entries and works out from them who is in the team. The log is a graph in which
 * each entry names the ones its author had last seen; Causal puts it in an order that does not
 * depend on how the entries are stored, and Replay judges them one by one in that order, keeping a
 * reason for each one it rejects. State is recomputed from the entries on each call. Log::append
 * signs an entry, replays the whole log with it and keeps it only if it was applied.
 */
#include "tr_team/lib/log.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <queue>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/parallel.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"

namespace tr_team::log {

namespace {

std::string b64url(std::span<const std::uint8_t> bytes) {
  return tr_core::base64::encode_url({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::string q(std::string_view s) { return tr_core::json::quote(s); }

// Part of the text that a join's signature covers, including the grant's own signature. Changing
// the field order or adding a space would make existing join entries fail to verify.
void append_grant_object(std::string& out, const Grant& g) {
  out += R"({"team":)" + q(g.team) + R"(,"invite":)" + q(g.invite) + R"(,"role":)" + q(role_name(g.role)) +
         R"(,"expires_at":)" + q(g.expires_at) + R"(,"by":)" + q(g.by) + R"(,"sig":)" + q(g.sig) + "}";
}

// Writes an operation as it is signed: a complete object with no spaces and a fixed field order.
// This is separate from the stored form in forms.cpp, and a change here breaks the signatures
// already made.
struct OpBytes {
  std::string& out;
  void operator()(const op::Create& o) const {
    out += R"({"op":"create","name":)" + q(o.name) + R"(,"member_name":)" + q(o.member_name) + "}";
  }
  void operator()(const op::Join& o) const {
    out += R"({"op":"join","grant":)";
    append_grant_object(out, o.grant);
    out += R"(,"member_name":)" + q(o.member_name) + "}";
  }
  void operator()(const op::Remove& o) const { out += R"({"op":"remove","member":)" + q(o.member) + "}"; }
  void operator()(const op::SetRole& o) const {
    out += R"({"op":"set_role","member":)" + q(o.member) + R"(,"role":)" + q(role_name(o.role)) + "}";
  }
  void operator()(const op::Rename& o) const { out += R"({"op":"rename","name":)" + q(o.name) + "}"; }
  void operator()(const op::Leave&) const { out += R"({"op":"leave"})"; }
};

std::string trimmed(std::string_view s) { return std::string(tr_core::text::trim_unicode(s)); }

}  // namespace

std::string_view role_name(Role role) { return role == Role::admin ? "admin" : "member"; }

// Surrounding space is ignored and "user" counts as member. Case matters, so "Admin" throws.
Role parse_role(std::string_view text) {
  const std::string_view t = tr_core::text::trim_unicode(text);
  if (t == "admin") return Role::admin;
  if (t == "member" || t == "user") return Role::member;
  throw tr_core::Error(fmt::format("unknown role `{}` (use admin or member)", t));
}

std::string now() { return tr_core::time::format_whole_seconds(tr_core::time::now()); }

std::string new_uuid() {
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  // Sets the version and variant bits of a random (version 4) UUID and keeps the other bits
  // random. A byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The id is the public key as text, which lets verify_sig get the key back from the signer's name
// with no lookup.
std::string member_id(const tr_net::SecretKey& key) { return key.public_key().to_string(); }

std::string sign_text(const tr_net::SecretKey& key, std::string_view bytes) {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.seed().data());
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                       sk.data());
  // The expanded secret key is wiped before returning; libsodium's call is used because a plain
  // memset could be optimised away.
  sodium_memzero(sk.data(), sk.size());
  return b64url(sig);
}

// True when the signature fits at least one of the candidate texts. A signer or signature that
// can't be parsed gives false instead of an exception, so one malformed entry does not stop a
// replay.
bool verify_sig(std::string_view signer, std::span<const std::string> candidates, std::string_view sig) {
  for (const auto& bytes : candidates) {
    std::array<std::uint8_t, 32> pk{};
    try {
      pk = tr_net::EndpointId::parse(signer).bytes();
    } catch (const std::exception&) {
      continue;
    }
    // The spare byte lets a 65-byte value decode and be turned away by the length check below;
    // longer ones already fail in the decoder.
    std::array<std::uint8_t, crypto_sign_BYTES + 1> raw{};
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(raw.data(), raw.size(), sig.data(), sig.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != sig.data() + sig.size())
      continue;
    if (len != crypto_sign_BYTES) continue;
    if (crypto_sign_verify_detached(raw.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                    pk.data()) == 0)
      return true;
  }
  return false;
}

Grant Grant::make(const tr_net::SecretKey& key, std::string team, Role role, std::string expires_at) {
  Grant g;
  g.team = std::move(team);
  g.invite = new_uuid();
  g.role = role;
  g.expires_at = std::move(expires_at);
  g.by = member_id(key);
  g.sig = sign_text(key, g.signed_bytes(kGrantDomain));
  return g;
}

// Covers every field but the signature itself. The domain comes first so that text signed for one
// purpose can't be taken for another, and quoting keeps a comma or quote inside a value from
// shifting the fields.
std::string Grant::signed_bytes(std::string_view domain) const {
  return "[" + q(domain) + "," + q(team) + "," + q(invite) + "," + q(role_name(role)) + "," + q(expires_at) + "," +
         q(by) + "]";
}

// Either domain is accepted here, while Grant::make signs with kGrantDomain alone.
bool Grant::verify() const {
  const std::array<std::string, 2> candidates{signed_bytes(kGrantDomain), signed_bytes(kGrantDomainAlt)};
  return verify_sig(by, candidates, sig);
}

// Indexed by the variant's position, so the names must follow the order of the alternatives in Op.
std::string_view op_name(const Op& op) {
  static constexpr std::array<std::string_view, 6> names{"create", "join", "remove", "set_role", "rename", "leave"};
  return names.at(op.index());
}

// The parent ids are signed in the order they are stored, so sorting `after` later would break the
// signature.
std::string Entry::signed_bytes(std::string_view domain) const {
  std::string out = "[" + q(domain) + "," + q(team) + "," + q(id) + "," + q(at) + "," + q(by) + ",[";
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i != 0) out += ",";
    out += q(after[i]);
  }
  out += "],";
  std::visit(OpBytes{out}, op);
  out += "]";
  return out;
}

bool Entry::verify() const {
  const std::array<std::string, 2> candidates{signed_bytes(kEntryDomain), signed_bytes(kEntryDomainAlt)};
  return verify_sig(by, candidates, sig);
}

// Past memberships stay in the list with left_at set, so an id can occur several times; this finds
// the open one. The pointer leads into `members` and is good only until that vector changes.
const Member* State::current(std::string_view id) const {
  for (const auto& m : members)
    if (m.id == id && !m.left_at) return &m;
  return nullptr;
}

// Searches from the back, so someone who left and joined again is found with the latest
// membership.
const Member* State::ever(std::string_view id) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->id == id) return &*it;
  return nullptr;
}

bool State::is_admin(std::string_view id) const {
  const Member* m = current(id);
  return m != nullptr && m->role == Role::admin;
}

Log Log::create(const tr_net::SecretKey& key, std::string_view name, std::string_view member_name) {
  Log log;
  log.team = new_uuid();
  Entry e;
  e.team = log.team;
  // The first entry takes the team's id as its own and names no parents. The replay requires both
  // before it accepts a creation.
  e.id = log.team;
  e.at = now();
  e.by = member_id(key);
  e.op = op::Create{trimmed(name), trimmed(member_name)};
  e.sig = sign_text(key, e.signed_bytes(kEntryDomain));
  log.entries.push_back(std::move(e));
  return log;
}

// The ids that no entry names as a parent, sorted. If B and C both follow A, the heads are B and
// C, and the next entry appended names both and so brings the two branches together.
std::vector<std::string> Log::heads() const {
  std::set<std::string_view> named;
  for (const auto& e : entries)
    for (const auto& a : e.after) named.insert(a);
  std::set<std::string> out;
  for (const auto& e : entries)
    if (!named.contains(e.id)) out.insert(e.id);
  return {out.begin(), out.end()};
}

namespace {

// The entries in causal order, with each one's ancestors as a bitset over order positions.
class Causal {
 public:
  explicit Causal(const std::vector<Entry>& entries) : entries_(entries) {
    std::unordered_map<std::string_view, std::size_t> by_id;
    by_id.reserve(entries.size());
    // When an id occurs more than once, the last copy wins the slot and the check below skips the
    // others.
    for (std::size_t i = 0; i < entries.size(); ++i) by_id[entries[i].id] = i;
    const std::size_t n = entries.size();
    std::vector<std::vector<std::size_t>> parents(n);
    std::vector<std::vector<std::size_t>> children(n);
    std::vector<std::size_t> waiting(n, 0);
    std::vector<bool> stands(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      if (by_id[entries[i].id] != i) continue;
      stands[i] = true;
      for (const auto& a : entries[i].after) {
        auto it = by_id.find(a);
        // A parent that is not in the log is ignored and does not hold the entry back.
        if (it == by_id.end()) continue;
        parents[i].push_back(it->second);
        children[it->second].push_back(i);
        // A parent named twice is counted twice here but is also listed twice among the children,
        // so the count still comes down to zero.
        ++waiting[i];
      }
    }
    // The priority queue gives out its largest element first, so the comparison is turned round:
    // the earliest time comes out first, and the smaller id when times are equal. Copies of a log
    // with the same entries in another sequence thus get the same order.
    auto later = [&](std::size_t a, std::size_t b) {
      const auto& x = entries[a];
      const auto& y = entries[b];
      return std::tie(x.at, x.id) > std::tie(y.at, y.id);
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> ready(later);
    for (std::size_t i = 0; i < n; ++i)
      if (stands[i] && waiting[i] == 0) ready.push(i);
    std::vector<std::size_t> pos(n, n);
    // An entry is placed once its last known parent has been. Entries that wait on each other in a
    // circle never reach zero and stay out of the order, so the replay neither applies nor rejects
    // them.
    while (!ready.empty()) {
      const std::size_t i = ready.top();
      ready.pop();
      pos[i] = order_.size();
      order_.push_back(i);
      for (std::size_t c : children[i])
        if (--waiting[c] == 0) ready.push(c);
    }
    const std::size_t m = order_.size();
    // One bit per position, rounded up to whole words: 64 entries need one word per row and 65
    // need two.
    words_ = (m + 63) / 64;
    bits_.assign(m * words_, 0);
    parents_.resize(m);
    for (std::size_t p = 0; p < m; ++p) {
      std::uint64_t* row = &bits_[p * words_];
      // Parents come earlier in the order, so their rows are already complete. An entry's
      // ancestors are its parents' ancestors plus the parents themselves.
      for (std::size_t parent : parents[order_[p]]) {
        const std::size_t pp = pos[parent];
        parents_[p].push_back(pp);
        const std::uint64_t* prow = &bits_[pp * words_];
        // Everything before `pp` lies in the words up to pp / 64, so the rest of the row need not
        // be copied. For pp = 70 that is words 0 and 1, and the parent's own bit is bit 6 of word
        // 1.
        for (std::size_t w = 0; w <= pp / 64; ++w) row[w] |= prow[w];
        row[pp / 64] |= std::uint64_t{1} << (pp % 64);
      }
    }
  }

  std::size_t size() const { return order_.size(); }
  const Entry& at(std::size_t p) const { return entries_[order_[p]]; }
  // `a` is an ancestor of `b` (positions in the order).
  bool precedes(std::size_t a, std::size_t b) const {
    // An ancestor has a lower position, so the first test settles half the cases without reading
    // the table. An entry does not precede itself.
    return a < b && ((bits_[b * words_ + a / 64] >> (a % 64)) & 1U) != 0;
  }
  // Neither author had seen the other's entry, whatever the times on them say.
  bool concurrent(std::size_t a, std::size_t b) const { return a != b && !precedes(a, b) && !precedes(b, a); }

 private:
  // A reference, so the entries must outlive this object and stay unchanged while it is in use.
  const std::vector<Entry>& entries_;
  std::vector<std::size_t> order_;
  std::size_t words_ = 0;
  std::vector<std::uint64_t> bits_;
  std::vector<std::vector<std::size_t>> parents_;
};

// Per member id: (order position of the removal or demotion, removed).
using Revocations = std::map<std::string, std::set<std::pair<std::size_t, bool>>>;

struct PassResult {
  State state;
  Revocations revocations;
};

class Replay {
 public:
  explicit Replay(const Log& log) : log_(log), causal_(log.entries) {
    // Every signature once, spread over the cores: they are most of a replay's work.
    sig_ok_.assign(causal_.size(), 0);
    grant_ok_.assign(causal_.size(), 0);
    tr_core::parallel::for_each(causal_.size(), 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        const Entry& e = causal_.at(p);
        sig_ok_[p] = e.verify() ? 1 : 0;
        if (const auto* j = std::get_if<op::Join>(&e.op)) grant_ok_[p] = j->grant.verify() ? 1 : 0;
      }
    });
  }

  // Removing or demoting someone also affects entries made at the same time that may stand earlier
  // in the order, which a single pass learns too late. Each pass therefore judges with the
  // revocations found by the one before, starting from none. The result is final when they repeat,
  // and the fourth pass is taken as it is so that the loop ends.
  State run() {
    Revocations previous;
    for (int i = 0; i < 4; ++i) {
      PassResult r = pass(previous);
      if (i == 3 || r.revocations == previous) return std::move(r.state);
      previous = std::move(r.revocations);
    }
    return {};
  }

 private:
  bool sig_ok(std::size_t p) const { return sig_ok_[p] == 1; }
  bool grant_ok(std::size_t p) const { return grant_ok_[p] == 1; }

  // Working state of one pass. `current` maps an id to the index of its open membership, an index
  // because the vector may move its elements as it grows. `admins` must equal the number of open
  // memberships with the admin role, since the last-admin rules rest on it.
  struct Pass {
    State state;
    Revocations revocations;
    std::unordered_map<std::string, std::size_t> current;
    std::set<std::string> used_invites;
    std::size_t admins = 0;

    Member* member(const std::string& id) {
      auto it = current.find(id);
      return it == current.end() ? nullptr : &state.members[it->second];
    }
    bool is_admin(const std::string& id) {
      const Member* m = member(id);
      return m != nullptr && m->role == Role::admin;
    }
    void add(Member m) {
      if (m.role == Role::admin) ++admins;
      // The id and index are taken before the push, which moves `m` away and changes the size.
      current[m.id] = state.members.size();
      state.members.push_back(std::move(m));
    }
    // The id must have an open membership, as the pointer is used unchecked; the callers in judge
    // look it up first. The record stays in the list with its end time, and the id is free to join
    // again.
    void end(const std::string& id, const std::string& at) {
      Member* m = member(id);
      if (m->role == Role::admin) --admins;
      m->left_at = at;
      current.erase(id);
    }
  };

  // The rule E breaks, or nothing after applying it.
  std::optional<std::string_view> judge(Pass& s, std::size_t p, const Revocations& previous) {
    // In each branch the checks come before the changes, so an entry that breaks a rule leaves the
    // pass as it was.
    const Entry& e = causal_.at(p);
    if (!sig_ok(p)) return "bad signature";
    // The team id is signed with the entry: one made for another team counts in that team only.
    if (e.team != log_.team) return "signed for another team";
    const bool needs_admin = std::holds_alternative<op::Remove>(e.op) || std::holds_alternative<op::SetRole>(e.op) ||
                             std::holds_alternative<op::Rename>(e.op);
    // A removal voids everything its target signed without having seen it; a demotion voids just
    // what needs an admin. So if someone is demoted while they rename the team and also leave, the
    // rename is refused and the leave can still count. Entries made after seeing the revocation
    // are judged by the current roles instead.
    if (auto it = previous.find(e.by); it != previous.end())
      for (const auto& [r, removed] : it->second)
        if ((removed || needs_admin) && causal_.concurrent(r, p))
          return "signed by someone who was losing that right at the time";
    const bool is_create = std::holds_alternative<op::Create>(e.op);
    // Members who leave stay in this list, so it is empty only until the creation has been
    // applied. A team that everyone has left can't be created again.
    if (s.state.members.empty()) {
      if (!is_create) return "the team must be created first";
      const auto& c = std::get<op::Create>(e.op);
      if (!s.state.name.empty() || e.id != log_.team || !e.after.empty())
        return "only the first entry creates the team";
      s.state.name = c.name;
      s.add(Member{e.by, c.member_name, e.at, std::nullopt, Role::admin});
      return std::nullopt;
    }
    if (is_create) return "only the first entry creates the team";
    if (const auto* o = std::get_if<op::Remove>(&e.op)) {
      if (!s.is_admin(e.by)) return "only an admin can remove members";
      Member* target = s.member(o->member);
      if (target == nullptr) return "not a member";
      if (target->role == Role::admin && s.admins == 1)
        return "the last admin can't be removed; make someone else an admin first";
      s.end(o->member, e.at);
      // Someone who removes themselves is not recorded, so their other entries from the same time
      // are not voided by it.
      if (o->member != e.by) s.revocations[o->member].insert({p, true});
      return std::nullopt;
    }
    if (const auto* o = std::get_if<op::SetRole>(&e.op)) {
      if (!s.is_admin(e.by)) return "only an admin can change roles";
      Member* target = s.member(o->member);
      if (target == nullptr) return "not a member";
      const bool demoted = target->role == Role::admin && o->role == Role::member;
      if (demoted && s.admins == 1) return "the last admin can't be made a member; make someone else an admin first";
      // Taking the old role off and adding the new one keeps the count right for every change:
      // admin to admin ends where it began, and member to admin adds one.
      if (target->role == Role::admin) --s.admins;
      if (o->role == Role::admin) ++s.admins;
      target->role = o->role;
      if (demoted && o->member != e.by) s.revocations[o->member].insert({p, false});
      return std::nullopt;
    }
    if (const auto* o = std::get_if<op::Rename>(&e.op)) {
      if (!s.is_admin(e.by)) return "only an admin can rename the team";
      std::string name = trimmed(o->name);
      if (name.empty()) return "a team needs a name";
      s.state.name = std::move(name);
      return std::nullopt;
    }
    if (std::holds_alternative<op::Leave>(e.op)) {
      Member* m = s.member(e.by);
      if (m == nullptr) return "not a member";
      // The last admin may leave when nobody else is left, which leaves the team with no current
      // members.
      if (m->role == Role::admin && s.admins == 1 && s.current.size() > 1)
        return "the last admin can't leave; make someone else an admin first";
      s.end(e.by, e.at);
      return std::nullopt;
    }
    const auto& j = std::get<op::Join>(e.op);
    const Grant& g = j.grant;
    if (g.team != log_.team || !grant_ok(p)) return "the invite is not valid for this team";
    if (!s.is_admin(g.by)) return "the invite was made by someone who is not an admin";
    // Inviting takes an admin, so a demotion counts here as much as a removal. A grant has no
    // place in the order of its own, so the revocation is compared with the join that uses it.
    if (auto it = previous.find(g.by); it != previous.end())
      for (const auto& rev : it->second)
        if (causal_.concurrent(rev.first, p)) return "the invite was made by someone who is not an admin";
    // The times are compared as text, which works as long as both are in the same format. A join
    // at the exact expiry time is still accepted.
    if (e.at > g.expires_at) return "the invite has expired";
    if (s.used_invites.contains(g.invite)) return "the invite was already used";
    if (s.member(e.by) != nullptr) return "already a member";
    std::string name = trimmed(j.member_name);
    if (name.empty()) return "a member needs a name";
    // Marked as used only once all checks have passed, so a refused join does not use up the
    // invite.
    s.used_invites.insert(g.invite);
    s.add(Member{e.by, std::move(name), e.at, std::nullopt, g.role});
    return std::nullopt;
  }

  // Starts from an empty Pass each time and carries over nothing but the revocations given.
  // Rejected entries keep their place in the order and still link their descendants to what came
  // before.
  PassResult pass(const Revocations& previous) {
    Pass s;
    for (std::size_t p = 0; p < causal_.size(); ++p) {
      const Entry& e = causal_.at(p);
      if (auto rule = judge(s, p, previous))
        s.state.rejected[e.id] = std::string(*rule);
      else
        s.state.applied.insert(e.id);
    }
    return {std::move(s.state), std::move(s.revocations)};
  }

  const Log& log_;
  Causal causal_;
  // Elements are char because the workers write to them in parallel; std::vector<bool> packs
  // several into one word, and writes to neighbours would race.
  std::vector<char> sig_ok_;
  std::vector<char> grant_ok_;
};

}  // namespace

State Log::state() const { return Replay(*this).run(); }

Entry Log::append(const tr_net::SecretKey& key, Op op) {
  Entry e;
  e.team = team;
  e.id = new_uuid();
  e.at = now();
  e.by = member_id(key);
  // Taken before the new entry is pushed, or the entry would count among the heads and name itself
  // as a parent.
  e.after = heads();
  e.op = std::move(op);
  e.sig = sign_text(key, e.signed_bytes(kEntryDomain));
  entries.push_back(e);
  // The replay that judges received entries also judges this one, so both follow the same rules.
  // If it was not applied it is taken off again, and the log is as it was before the error is
  // thrown.
  State s = state();
  if (s.applied.contains(e.id)) return e;
  entries.pop_back();
  auto it = s.rejected.find(e.id);
  throw tr_core::Error(it == s.rejected.end() ? std::string() : it->second);
}

}  // namespace tr_team::log
