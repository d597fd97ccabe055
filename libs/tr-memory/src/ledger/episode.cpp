/*
 * Builds, checks, signs and converts episode records, and derives a project name from a folder.
 * Episode::make fills in a new record and with_reason adds to it; validate throws at the first bad
 * field, but neither make nor decode calls it, so that step is the caller's. The JSON forms all go
 * through write_episode on the way out and decode on the way in, so those two must agree on the
 * keys. Signing does not use JSON: signature_bytes joins escaped fields in a fixed order.
 */
#include "tr_memory/ledger/episode.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/kept_parse.hpp"
#include "common/uuid.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/context.hpp"

namespace tr_memory {

namespace json = tr_core::json;

namespace {

// Position matters: name() indexes this table by the enumerator's value, and decode casts the
// result of read_enum straight back to Kind::Value. A new kind needs the same place in both.
constexpr std::string_view kKindNames[] = {"worked", "failed", "decision", "environment", "note", "procedure"};
constexpr std::string_view kSpaceNames[] = {"private", "team"};
// The same fourteen keys that write_episode writes and decode reads; a new field has to be added
// in all three places.
constexpr std::string_view kEpisodeFields[] = {"uuid", "author",  "created_at", "space", "text", "kind",  "project",
                                               "why",  "instead", "team",       "by",    "sig",  "agent", "procedure"};
constexpr std::string_view kProcedureFields[] = {"request", "failed", "error", "steps", "verify"};

std::string trim(std::string_view s) { return std::string(tr_core::text::trim_unicode(s)); }

// True for an empty view as well, so is_uuid settles the length before it calls this.
bool hex_digits(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The standard text forms: 32 digits, hyphenated, in braces, or as a URN.
bool is_uuid(std::string_view s) {
  if (s.size() == 32) return hex_digits(s);
  // Both wrappers are peeled down to the same 36 characters: 45 less the 9 of `urn:uuid:`, or 38
  // less the two braces. A URN around 32 bare digits is 41 long and is refused.
  if (s.size() == 45 && s.starts_with("urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u})
    if (s[i] != '-') return false;
  return hex_digits(s.substr(0, 8)) && hex_digits(s.substr(9, 4)) && hex_digits(s.substr(14, 4)) &&
         hex_digits(s.substr(19, 4)) && hex_digits(s.substr(24, 12));
}

// Keeps the newline free to separate the parts in signature_bytes. The backslash is doubled too,
// so that a real newline (written as backslash, n) stays distinct from a text that already holds
// those two characters (written as two backslashes, n).
std::string escape_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void append_sentence(std::string& out, std::string_view label, std::string_view value) {
  // Closes the text before it only where needed: `Use make` becomes `Use make. Instead: ...`,
  // while `Stop!` becomes `Stop! Instead: ...`.
  bool ends = !out.empty() && (out.back() == '.' || out.back() == '!' || out.back() == '?');
  out += ends ? " " : ". ";
  out += label;
  out += ": ";
  out += value;
}

}  // namespace

// ---- enumerations ----

Space Space::parse(std::string_view text) {
  // Case counts here, unlike in Kind::parse: ` team ` is accepted, `Team` throws.
  std::string_view t = tr_core::text::trim_unicode(text);
  if (t == "private") return private_;
  if (t == "team") return team;
  tr_core::fail("unknown memory space `{}` (use private or team)", t);
}

std::string_view Kind::name() const { return kKindNames[v_]; }

// Never refuses a word: ` Failure ` gives failed, and one it does not know, such as `tip`, becomes
// a note.
Kind Kind::parse(std::string_view text) {
  std::string t = trim(text);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (t == "worked" || t == "success") return worked;
  if (t == "failed" || t == "failure") return failed;
  if (t == "decision") return decision;
  if (t == "environment" || t == "env") return environment;
  if (t == "procedure") return procedure;
  return note;
}

// A blank text becomes none, so that full_text does not add a label with nothing after it.
Reason Reason::make(std::optional<std::string_view> why, std::optional<std::string_view> instead) {
  auto clean = [](std::optional<std::string_view> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string t = trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
  return {clean(why), clean(instead)};
}

// ---- the record ----

Episode Episode::make(std::string author, Space space, Kind kind, std::optional<std::string> project,
                      std::string_view text) {
  Episode e;
  e.uuid = random_uuid();
  e.author = std::move(author);
  e.created_at = tr_core::time::format_whole_seconds(tr_core::time::now());
  e.space = space;
  e.text = trim(text);
  e.kind = kind;
  e.project = std::move(project);
  return e;
}

void Episode::validate() const {
  // The uuid comes first because the later messages name the episode by it.
  if (!is_uuid(uuid)) tr_core::fail("episode uuid is not a UUID: {}", uuid);
  if (tr_core::text::trim_unicode(author).empty()) tr_core::fail("episode {} has no author", uuid);
  if (!tr_core::time::parse_memory(created_at)) tr_core::fail("episode {} has a bad timestamp", uuid);
  if (tr_core::text::trim_unicode(text).empty()) tr_core::fail("episode {} is empty", uuid);
}

// Replaces both fields, so a part the reason lacks clears what was there. The record is moved out,
// so use the returned one afterwards.
Episode Episode::with_reason(Reason reason) && {
  why = std::move(reason.why);
  instead = std::move(reason.instead);
  return std::move(*this);
}

// Ledger::index stores this text for searching, and Ledger::update drops the vector when it
// changes. Rewording the labels here does not trigger that by itself, since update builds both
// texts with the same code.
std::string Episode::full_text() const {
  std::string out = text;
  if (why) append_sentence(out, "Why it failed", *why);
  if (instead) append_sentence(out, "Instead", *instead);
  return out;
}

std::string Episode::graph_body() const {
  if (project) return fmt::format("[{}] In project {}, {} noted: {}", kind.name(), *project, author, full_text());
  return fmt::format("[{}] {} noted: {}", kind.name(), author, full_text());
}

// The order, the escaping and the separators are all part of what gets signed; changing any of
// them makes earlier signatures stop matching. An absent field keeps its place as an empty part,
// so there are always ten parts and nine separating newlines.
std::string signature_bytes(const Episode& e, std::string_view domain) {
  // A named string, because the views below point into it. With a literal in its place, each
  // conditional would yield a temporary string and leave its view dangling.
  const std::string empty;
  std::string_view parts[] = {domain,
                              e.uuid,
                              e.team ? *e.team : empty,
                              e.by ? *e.by : empty,
                              e.created_at,
                              e.kind.name(),
                              e.project ? *e.project : empty,
                              e.text,
                              e.why ? *e.why : empty,
                              e.instead ? *e.instead : empty};
  std::string out;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (i) out += '\n';
    out += escape_part(parts[i]);
  }
  return out;
}

std::string Episode::signed_bytes() const { return signature_bytes(*this, "emberglade-episode-v1"); }

// The first element has to stay equal to signed_bytes(); the second differs from it only in the
// leading domain.
std::pair<std::string, std::string> Episode::accepted_bytes() const {
  return {signature_bytes(*this, "emberglade-episode-v1"), signature_bytes(*this, "tallowreach-episode-v1")};
}

// ---- JSON forms ----

void write_episode(json::Writer& w, const Episode& e) {
  w.begin_object();
  w.field("uuid", e.uuid).field("author", e.author).field("created_at", e.created_at);
  w.field("space", e.space.name()).field("text", e.text).field("kind", e.kind.name());
  // Absent values are left out rather than written as null; decode turns a missing key back into
  // none.
  auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) w.field(key, *v);
  };
  opt("project", e.project);
  opt("why", e.why);
  opt("instead", e.instead);
  opt("team", e.team);
  opt("by", e.by);
  opt("sig", e.sig);
  opt("agent", e.agent);
  if (e.procedure) {
    const auto& p = *e.procedure;
    w.key("procedure").begin_object();
    w.field("request", p.request).field("failed", p.failed).field("error", p.error).field("steps", p.steps);
    if (p.verify) w.field("verify", *p.verify);
    w.end_object();
  }
  w.end_object();
}

// Goes through the written text, so the value cannot drift from what to_json gives.
json::Value episode_value(const Episode& e) {
  json::Writer w;
  write_episode(w, e);
  return json::parse(w.take());
}

void decode(const json::Node& n, Space& s) { s = static_cast<Space::Value>(json::read_enum(n, kSpaceNames)); }

void decode(const json::Node& n, Kind& k) { k = static_cast<Kind::Value>(json::read_enum(n, kKindNames)); }

namespace procedure {

void decode(const json::Node& n, Procedure& p) {
  json::Fields f(n, "Procedure", kProcedureFields);
  p.request = f.required<std::string>("request");
  p.failed = f.required<std::string>("failed");
  p.error = f.required<std::string>("error");
  p.steps = f.required<std::vector<std::string>>("steps");
  p.verify = f.with_default<std::optional<std::string>>("verify", std::nullopt);
}

}  // namespace procedure

// Five keys are required: uuid, author, created_at, space and text. A record without a kind reads
// as a note.
void decode(const json::Node& n, Episode& e) {
  using Text = std::optional<std::string>;
  json::Fields f(n, "Episode", kEpisodeFields);
  e.uuid = f.required<std::string>("uuid");
  e.author = f.required<std::string>("author");
  e.created_at = f.required<std::string>("created_at");
  e.space = f.required<Space>("space");
  e.text = f.required<std::string>("text");
  e.kind = f.with_default<Kind>("kind", Kind::note);
  e.project = f.with_default<Text>("project", std::nullopt);
  e.why = f.with_default<Text>("why", std::nullopt);
  e.instead = f.with_default<Text>("instead", std::nullopt);
  e.team = f.with_default<Text>("team", std::nullopt);
  e.by = f.with_default<Text>("by", std::nullopt);
  e.sig = f.with_default<Text>("sig", std::nullopt);
  e.agent = f.with_default<Text>("agent", std::nullopt);
  e.procedure = f.with_default<std::optional<procedure::Procedure>>("procedure", std::nullopt);
}

std::string Episode::to_json() const {
  json::Writer w;
  write_episode(w, *this);
  return w.take();
}

json::Value Episode::to_value() const { return episode_value(*this); }

Episode Episode::from_json(std::string_view text) { return json::read_text<Episode>(text); }

Episode Episode::from_kept_json(std::string_view text) {
  // A type local to this function gives it an instantiation of kept_parse::parsed that no other
  // caller shares.
  struct Tag {};
  return kept_parse::parsed<Tag, Episode>(text, &Episode::from_json);
}

Episode Episode::from_value(const json::Value& value) { return json::read_value<Episode>(value); }

// ---- folders ----

std::string project_name(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::path root = folder;
  // Inside a repository its root gives the name, so work in `/src/app/lib` under the root
  // `/src/app` is filed as `app`. Otherwise the folder itself does.
  if (auto found = tr_core::context::repo_root(folder); found && !found->empty()) root = std::move(*found);
  // The last component as Rust-like path semantics see it: none for "/" or a final "..".
  fs::path p = root;
  while (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();  // "a/b/" -> "a/b"
  fs::path name = p.filename();
  if (name.empty() || name == ".." || !p.has_relative_path()) return "home";
  if (name == ".") {
    // "a/." names "a"
    fs::path parent = p.parent_path();
    fs::path pn = parent.filename();
    // A lone `.` has an empty parent and `/.` has the root as its parent, so both end as `home`,
    // as does `../.`.
    if (pn.empty() || pn == ".." || !parent.has_relative_path()) return "home";
    return tr_core::text::lossy_utf8(pn.string());
  }
  // File names may hold bytes that are not UTF-8, which JSON text cannot carry.
  return tr_core::text::lossy_utf8(name.string());
}

}  // namespace tr_memory
