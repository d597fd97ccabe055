/*
 * Converts team records to and from JSON text: the team file, its log entries, invite grants,
 * backup settings and peer status. Reading starts from text in a read_ function, and the decode
 * overloads then work down through the nested records by type. Writing passes one Writer down
 * through the write overloads, so a nested record lands wherever the writer stands and its key
 * must be written first. Field names on the two sides have to stay in step. Signatures cover a
 * different text, built by signed_bytes in log.cpp, so the layout chosen here does not affect
 * them.
 */
#include "tr_team/lib/forms.hpp"

#include <exception>

#include "tr_core/base/json_members.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_net/address_json.hpp"
#include "tr_sync/read_addr.hpp"

namespace tr_team {

namespace json = tr_core::json;

void decode(const json::Node& n, PeerStatus& out) {
  json::Fields f(n, "PeerStatus", {"last_sync_at", "last_error"});
  out.last_sync_at = f.optional<std::string>("last_sync_at");
  out.last_error = f.optional<std::string>("last_error");
}

// The shape is checked before the old contents are cleared. If the same key comes up twice,
// insert_or_assign keeps the later address.
void decode_addrs(const json::Node& n, AddrMap& out) {
  json::detail::expect_object(n, "a map");
  out.clear();
  for (auto& [k, member] : json::detail::members(n)) out.insert_or_assign(std::string(k), tr_sync::read_addr(member));
}

void decode_addr_list(const json::Node& n, std::vector<tr_net::EndpointAddr>& out) {
  json::detail::expect_list(n, "a sequence");
  out.clear();
  for (std::size_t i = 0; i < n.value().size(); ++i) out.push_back(tr_sync::read_addr(n.at(i)));
}

// Appends to `out` without clearing it, unlike decode_addr_list, so a caller who wants just this
// list passes an empty vector. When an element fails, the episodes before it are already in `out`.
void decode_episodes(const json::Node& n, std::vector<tr_memory::Episode>& out) {
  json::detail::expect_list(n, "a sequence");
  for (std::size_t i = 0; i < n.value().size(); ++i) {
    try {
      out.push_back(tr_memory::Episode::from_value(n.at(i).value()));
    } catch (const json::ReadError&) {
      // This handler has to stand before the std::exception one, since the first match wins. A
      // ReadError goes on unchanged, while other errors are reported through the node of element
      // i, which ties the message to its place in the list.
      throw;
    } catch (const std::exception& e) {
      n.at(i).fail(e.what());
    }
  }
}

// The log is the one part that must be there. Peers, keys and projects fall back to empty maps, so
// a file holding just a log still reads.
void decode(const json::Node& n, TeamFile& out) {
  json::Fields f(n, "TeamFile", {"log", "addrs", "peers", "keys", "projects", "backup"});
  out.log = f.required<log::Log>("log");
  // Cleared here as well as in decode_addrs, because that function is skipped when the key is
  // absent and a reused `out` would keep its old addresses.
  out.addrs.clear();
  if (auto a = f.maybe_node("addrs")) decode_addrs(*a, out.addrs);
  out.peers = f.with_default<std::map<std::string, PeerStatus>>("peers", {});
  out.keys = f.with_default<std::map<std::string, backup::BackupKey>>("keys", {});
  out.projects = f.with_default<std::map<std::string, std::set<std::string>>>("projects", {});
  out.backup = f.optional<backup::BackupConf>("backup");
}

namespace forms {

// Writes a complete object. Inside a join entry the caller sets the "grant" key first; grant_json
// uses the same function for a grant that stands alone.
void write(Writer& w, const log::Grant& g) {
  w.begin_object()
      .field("team", g.team)
      .field("invite", g.invite)
      .field("role", log::role_name(g.role))
      .field("expires_at", g.expires_at)
      .field("by", g.by)
      .field("sig", g.sig)
      .end_object();
}

namespace {
// Adds an operation's fields to the entry object that is already open, so it neither begins nor
// ends one. A removal therefore comes out flat, as {..., "op":"remove","member":"x","sig":...},
// which is the shape the Entry decoder reads. Leave has no fields beyond its tag.
struct OpFields {
  Writer& w;
  void operator()(const log::op::Create& o) const { w.field("name", o.name).field("member_name", o.member_name); }
  void operator()(const log::op::Join& o) const {
    w.key("grant");
    write(w, o.grant);
    w.field("member_name", o.member_name);
  }
  void operator()(const log::op::Remove& o) const { w.field("member", o.member); }
  void operator()(const log::op::SetRole& o) const {
    w.field("member", o.member).field("role", log::role_name(o.role));
  }
  void operator()(const log::op::Rename& o) const { w.field("name", o.name); }
  void operator()(const log::op::Leave&) const {}
};
}  // namespace

// The object stays open across the visit: shared fields and the "op" tag go in first, then the
// fields of that operation, then the signature.
void write(Writer& w, const log::Entry& e) {
  TR_JSON_FIELDS(w.begin_object(), e, team, id, at, by, after).field("op", log::op_name(e.op));
  std::visit(OpFields{w}, e.op);
  w.field("sig", e.sig).end_object();
}

void write(Writer& w, const log::Log& l) {
  w.begin_object().field("team", l.team).key("entries").begin_array();
  for (const auto& e : l.entries) write(w, e);
  w.end_array().end_object();
}

void write(Writer& w, const backup::BackupKey& k) {
  TR_JSON_FIELDS(w.begin_object(), k, key, created_at, excludes, generation).end_object();
}

void write(Writer& w, const backup::BackupConf& c) {
  TR_JSON_FIELDS(w.begin_object(), c, dir, last_at, last_error, last_digest).end_object();
}

void write(Writer& w, const PeerStatus& p) {
  w.begin_object().field("last_sync_at", p.last_sync_at).field("last_error", p.last_error).end_object();
}

void write(Writer& w, const AddrMap& addrs) {
  w.begin_object();
  for (const auto& [id, addr] : addrs) w.key(id).value(tr_net::to_json_value(addr));
  w.end_object();
}

void write(Writer& w, const TeamFile& f) {
  w.begin_object().key("log");
  write(w, f.log);
  w.key("addrs");
  write(w, f.addrs);
  w.key("peers").begin_object();
  for (const auto& [id, p] : f.peers) {
    w.key(id);
    write(w, p);
  }
  w.end_object().key("keys").begin_object();
  for (const auto& [id, k] : f.keys) {
    w.key(id);
    write(w, k);
  }
  w.end_object().field("projects", f.projects).key("backup");
  // An unset backup is written as null because its key is already out and needs a value. The
  // decoder reads it back as an optional.
  if (f.backup)
    write(w, *f.backup);
  else
    w.null();
  w.end_object();
}

// The team file uses the pretty layout; single entries and grants use the writer's default one.
std::string team_file_text(const TeamFile& f) {
  Writer w(tr_core::json::Layout::pretty);
  write(w, f);
  return w.take();
}

TeamFile read_team_file(std::string_view text) { return json::read_text<TeamFile>(text); }

std::string entry_json(const log::Entry& e) {
  Writer w;
  write(w, e);
  return w.take();
}

log::Entry read_entry(std::string_view text) { return json::read_text<log::Entry>(text); }

std::string grant_json(const log::Grant& g) {
  Writer w;
  write(w, g);
  return w.take();
}

log::Grant read_grant(std::string_view text) { return json::read_text<log::Grant>(text); }

}  // namespace forms
}  // namespace tr_team

namespace tr_team::log {

namespace json = tr_core::json;

// read_enum gives the position in the list, so "admin" is 0 and "member" is 1. The word "user",
// which parse_role takes as member, is not in this list.
void decode(const json::Node& n, Role& out) {
  out = json::read_enum(n, {"admin", "member"}) == 0 ? Role::admin : Role::member;
}

void decode(const json::Node& n, Grant& out) {
  json::Fields f(n, "Grant", {"team", "invite", "role", "expires_at", "by", "sig"});
  out.team = f.required<std::string>("team");
  out.invite = f.required<std::string>("invite");
  out.role = f.required<Role>("role");
  out.expires_at = f.required<std::string>("expires_at");
  out.by = f.required<std::string>("by");
  out.sig = f.required<std::string>("sig");
}

// An operation's fields lie beside the shared ones in the same object, so node `n` is read twice:
// first for what every entry has, then for what its "op" tag calls for.
void decode(const json::Node& n, Entry& out) {
  if (!n.value().is_object()) n.fail_type("struct Entry");
  {
    json::Fields f(n, "Entry", {"team", "id", "at", "by", "after", "sig"});
    out.team = f.required<std::string>("team");
    out.id = f.required<std::string>("id");
    out.at = f.required<std::string>("at");
    out.by = f.required<std::string>("by");
    out.after = f.required<std::vector<std::string>>("after");
    out.sig = f.required<std::string>("sig");
  }
  // The result is an index into this list, and the cases below depend on its order: "set_role"
  // gives 3 and lands in case 3. "leave" gives 5 and falls to the default, so a new operation
  // needs its own case or it would be read as a leave.
  const std::size_t variant =
      json::read_tag(n, "op", "Op", {"create", "join", "remove", "set_role", "rename", "leave"});
  const json::RecordOptions tagged{.tag = "op"};
  switch (variant) {
    case 0: {
      json::Fields f(n, "Create", {"name", "member_name"}, tagged);
      op::Create o;
      o.name = f.required<std::string>("name");
      o.member_name = f.required<std::string>("member_name");
      out.op = std::move(o);
      break;
    }
    case 1: {
      json::Fields f(n, "Join", {"grant", "member_name"}, tagged);
      op::Join o;
      o.grant = f.required<Grant>("grant");
      o.member_name = f.required<std::string>("member_name");
      out.op = std::move(o);
      break;
    }
    case 2: {
      json::Fields f(n, "Remove", {"member"}, tagged);
      out.op = op::Remove{f.required<std::string>("member")};
      break;
    }
    case 3: {
      json::Fields f(n, "SetRole", {"member", "role"}, tagged);
      op::SetRole o;
      o.member = f.required<std::string>("member");
      o.role = f.required<Role>("role");
      out.op = std::move(o);
      break;
    }
    case 4: {
      json::Fields f(n, "Rename", {"name"}, tagged);
      out.op = op::Rename{f.required<std::string>("name")};
      break;
    }
    default:
      out.op = op::Leave{};
      break;
  }
}

void decode(const json::Node& n, Log& out) {
  json::Fields f(n, "Log", {"team", "entries"});
  out.team = f.required<std::string>("team");
  out.entries = f.required<std::vector<Entry>>("entries");
}

}  // namespace tr_team::log

namespace tr_team::backup {

namespace json = tr_core::json;

// A key without excludes or generation still reads, with an empty list and generation 0.
void decode(const json::Node& n, BackupKey& out) {
  json::Fields f(n, "BackupKey", {"key", "created_at", "excludes", "generation"});
  out.key = f.required<std::string>("key");
  out.created_at = f.required<std::string>("created_at");
  out.excludes = f.with_default<std::vector<std::string>>("excludes", {});
  out.generation = f.with_default<std::uint64_t>("generation", 0);
}

// Only the directory is required; the last_ fields stay unset until there is something to record.
void decode(const json::Node& n, BackupConf& out) {
  json::Fields f(n, "BackupConf", {"dir", "last_at", "last_error", "last_digest"});
  out.dir = f.required<std::string>("dir");
  out.last_at = f.optional<std::string>("last_at");
  out.last_error = f.optional<std::string>("last_error");
  out.last_digest = f.optional<std::string>("last_digest");
}

}  // namespace tr_team::backup
