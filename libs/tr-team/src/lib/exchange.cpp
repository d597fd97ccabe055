/*
 * Turns the three messages of an exchange, Request, Reply and Final, into JSON text and back.
 * Writing goes through small helpers for the nested forms; reading goes through a reader struct
 * per message, whose decode fills in defaults for what is absent. The writers emit members in the
 * same order as the name lists in the decoders, so a new member has to be added to both in the
 * same place.
 */
#include "tr_team/lib/exchange.hpp"

#include <array>

#include "tr_core/base/error.hpp"

namespace tr_team {

namespace json = tr_core::json;

namespace {

// The enum's number is the index into the names, so their order must follow Kind and match the
// list in the decode for Kind below. A value beyond the three throws from at().
void write_kind(json::Writer& w, Kind k) {
  static constexpr std::array<std::string_view, 3> names{"sync", "library", "blob"};
  w.value(names.at(static_cast<std::size_t>(k)));
}

void write_episodes(json::Writer& w, const std::vector<tr_memory::Episode>& episodes) {
  w.begin_array();
  // Each episode writes its own JSON text; parsing it again embeds it as an object instead of a
  // quoted string.
  for (const auto& e : episodes) w.value(json::Ordered::parse(e.to_json()));
  w.end_array();
}

void write_keys(json::Writer& w, const std::map<std::string, backup::BackupKey>& keys) {
  w.begin_object();
  for (const auto& [id, k] : keys) {
    w.key(id);
    forms::write(w, k);
  }
  w.end_object();
}

void write_entries(json::Writer& w, const std::vector<log::Entry>& entries) {
  w.begin_array();
  for (const auto& e : entries) forms::write(w, e);
  w.end_array();
}

// Each id maps to a two-element array, as in {"c1":["x","y"]}.
void write_stamps(json::Writer& w, const CollectionStamps& stamps) {
  w.begin_object();
  for (const auto& [id, s] : stamps) w.key(id).begin_array().value(s.first).value(s.second).end_array();
  w.end_object();
}

// An array of two-element arrays, not an object, so the order and repeated first values survive.
void write_pairs(json::Writer& w, const std::vector<std::pair<std::string, std::string>>& pairs) {
  w.begin_array();
  for (const auto& [a, b] : pairs) w.begin_array().value(a).value(b).end_array();
  w.end_array();
}

// A type of its own, so that reading a member of this type comes to the decode below and from
// there to decode_episodes.
struct EpisodeList {
  std::vector<tr_memory::Episode> items;
};

void decode(const json::Node& n, EpisodeList& out) { decode_episodes(n, out.items); }

// Optional members read through with_default: missing (also at the end of the array form) or
// null, they are absent.
struct RequestReader {
  Request r;
};
struct ReplyReader {
  Reply r;
};
struct FinalReader {
  Final r;
};

AddrMap read_addrs(json::Fields& f) {
  AddrMap out;
  // A message without addresses gives an empty map, which makes merge_addrs a no-op on the
  // receiving side.
  if (auto a = f.maybe_node("addrs")) decode_addrs(*a, out);
  return out;
}

// The team is the one member that must be there: {"team":"t"} reads as a plain sync request with
// no grant and empty lists. Whether the text is a proper team id is checked later, in
// Teams::answer.
void decode(const json::Node& n, RequestReader& out) {
  json::Fields f(n, "Request",
                 {"team", "kind", "collections", "indexes", "blob", "grant", "entries", "addrs", "have", "projects"});
  Request& r = out.r;
  r.team = f.required<std::string>("team");
  r.kind = f.with_default<Kind>("kind", Kind::sync);
  r.collections = f.with_default<CollectionStamps>("collections", {});
  r.indexes = f.with_default<std::vector<std::string>>("indexes", {});
  r.blob = f.with_default<std::optional<std::string>>("blob", std::nullopt);
  r.grant = f.with_default<std::optional<log::Grant>>("grant", std::nullopt);
  r.entries = f.with_default<std::vector<log::Entry>>("entries", {});
  r.addrs = read_addrs(f);
  r.have = f.with_default<std::vector<std::string>>("have", {});
  // Kept optional, so a sender that says nothing about projects can be told from one that sends an
  // empty set.
  r.projects = f.with_default<std::optional<std::set<std::string>>>("projects", std::nullopt);
}

// Needs just "ok", so a refusal can be as short as {"ok":false,"error":"x"}.
void decode(const json::Node& n, ReplyReader& out) {
  json::Fields f(n, "Reply",
                 {"ok", "error", "entries", "addrs", "have", "projects", "episodes", "keys", "collections",
                  "lib_indexes", "lib_have", "have_indexes", "blob"});
  Reply& r = out.r;
  r.ok = f.required<bool>("ok");
  r.error = f.with_default<std::optional<std::string>>("error", std::nullopt);
  r.entries = f.with_default<std::vector<log::Entry>>("entries", {});
  r.addrs = read_addrs(f);
  r.have = f.with_default<std::vector<std::string>>("have", {});
  r.projects = f.with_default<std::optional<std::set<std::string>>>("projects", std::nullopt);
  r.episodes = f.with_default<EpisodeList>("episodes", {}).items;
  r.keys = f.with_default<std::map<std::string, backup::BackupKey>>("keys", {});
  r.collections = f.with_default<std::vector<json::Value>>("collections", {});
  r.lib_indexes = f.with_default<std::vector<std::pair<std::string, std::string>>>("lib_indexes", {});
  r.lib_have = f.with_default<CollectionStamps>("lib_have", {});
  r.have_indexes = f.with_default<std::vector<std::string>>("have_indexes", {});
  r.blob = f.with_default<std::optional<std::string>>("blob", std::nullopt);
}

// Nothing is required here: {} reads as a Final that brings nothing.
void decode(const json::Node& n, FinalReader& out) {
  json::Fields f(n, "Final", {"episodes", "keys", "collections", "lib_indexes"});
  Final& r = out.r;
  r.episodes = f.with_default<EpisodeList>("episodes", {}).items;
  r.keys = f.with_default<std::map<std::string, backup::BackupKey>>("keys", {});
  r.collections = f.with_default<std::vector<json::Value>>("collections", {});
  r.lib_indexes = f.with_default<std::vector<std::pair<std::string, std::string>>>("lib_indexes", {});
}

}  // namespace

void decode(const json::Node& n, Kind& out) {
  // The position in this list becomes the enum value, the reverse of write_kind: "library" is at 1
  // and reads as the Kind numbered 1.
  out = static_cast<Kind>(json::read_enum(n, {"sync", "library", "blob"}));
}

// Leaves the rest at its defaults. The callers set the kind just for a library request and
// otherwise rely on the default being a sync.
Request Request::empty(std::string team) {
  Request r;
  r.team = std::move(team);
  return r;
}

// Writes every member whatever the kind, so a sync request also carries empty library members. A
// missing grant is written as null, which the reader takes as absent.
std::string Request::json() const {
  json::Writer w;
  w.begin_object().field("team", team).key("kind");
  write_kind(w, kind);
  w.key("collections");
  write_stamps(w, collections);
  w.field("indexes", indexes).field("blob", blob).key("grant");
  if (grant)
    forms::write(w, *grant);
  else
    w.null();
  w.key("entries");
  write_entries(w, entries);
  w.key("addrs");
  forms::write(w, addrs);
  w.field("have", have).field("projects", projects).end_object();
  return w.take();
}

// Text that does not read as a request throws; answer_json turns that into a failed reply.
Request Request::parse(std::string_view text) { return json::read_text_bounded<RequestReader>(text).r; }

// One shape serves all kinds of reply: the members that do not belong to the answered kind go out
// with their defaults.
std::string Reply::json() const {
  json::Writer w;
  w.begin_object().field("ok", ok).field("error", error).key("entries");
  write_entries(w, entries);
  w.key("addrs");
  forms::write(w, addrs);
  w.field("have", have).field("projects", projects).key("episodes");
  write_episodes(w, episodes);
  w.key("keys");
  write_keys(w, keys);
  w.field("collections", collections).key("lib_indexes");
  write_pairs(w, lib_indexes);
  w.key("lib_have");
  write_stamps(w, lib_have);
  w.field("have_indexes", have_indexes).field("blob", blob).end_object();
  return w.take();
}

Reply Reply::parse(std::string_view text) { return json::read_text_bounded<ReplyReader>(text).r; }

// The closing message of an exchange, with the learnings and keys of a sync or the collections and
// indexes of a library round; the other half stays empty.
std::string Final::json() const {
  json::Writer w;
  w.begin_object().key("episodes");
  write_episodes(w, episodes);
  w.key("keys");
  write_keys(w, keys);
  w.field("collections", collections).key("lib_indexes");
  write_pairs(w, lib_indexes);
  w.end_object();
  return w.take();
}

Final Final::parse(std::string_view text) { return json::read_text_bounded<FinalReader>(text).r; }

}  // namespace tr_team
