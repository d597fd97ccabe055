/*
 * Turns manifests and file entries into JSON and back, makes the byte strings that signatures
 * cover, and holds the rules for paths and for which version wins. write_entry serves both the
 * stored form and the signed form, so a change to it alters both. Reading checks no id, hash or
 * path; validate() is the separate step for that.
 */
#include "manifest.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_memory/config.hpp"

namespace tr_library {

namespace json = tr_core::json;

namespace {

constexpr std::string_view kDomain = "emberglade-collection-v1";
constexpr std::string_view kOldDomain = "tallowreach-collection-v1";

// The domain stands first, so the same manifest gives different bytes under another domain. The
// order of the values is part of what is signed: moving, adding or dropping one changes the bytes,
// and signatures made earlier stop matching.
std::string signed_array(const Manifest& m, std::string_view domain) {
  json::Writer w;
  w.begin_array().value(domain).value(m.collection).value(m.title).value(m.created_at).value(m.model).value(m.deleted);
  w.begin_array();
  for (const auto& f : m.files) write_entry(w, f);
  w.end_array();
  w.value(m.team).value(m.by).end_array();
  return w.take();
}

bool is_git_name(std::string_view name) { return tr_core::text::ascii_lower(name) == ".git"; }

}  // namespace

// Text order is time order only while the times share one fixed-width form, as now_millis() makes
// them. With equal times and signers "a" and "b", the one by "b" is newer; with the same signer,
// or none on both sides, neither is, so a version never beats itself.
bool Manifest::newer_than(const Manifest& other) const {
  if (created_at != other.created_at) return created_at > other.created_at;
  if (!by) return false;
  if (!other.by) return true;
  return *by > *other.by;
}

std::string Manifest::signed_bytes() const { return signed_array(*this, kDomain); }

std::vector<std::string> Manifest::accepted_bytes() const {
  return {signed_array(*this, kDomain), signed_array(*this, kOldDomain)};
}

void Manifest::validate() const {
  if (collection.empty() || tr_memory::config::sanitize_id(collection) != collection)
    throw tr_core::Error("bad collection id");
  // The views point into files, which stays unchanged here. Store::put_collection keys its rows by
  // collection and path, so of two entries with one path only the last would remain.
  std::set<std::string_view> seen;
  for (const auto& f : files) {
    if (!is_sha256(f.sha256)) tr_core::fail("bad file hash for {}", f.path);
    if (!safe_rel_path(f.path)) tr_core::fail("unsafe path {}", f.path);
    if (!seen.insert(f.path).second) tr_core::fail("duplicate path {}", f.path);
  }
}

void write_entry(json::Writer& w, const FileEntry& f) {
  w.begin_object().field("path", f.path).field("sha256", f.sha256).field("size", f.size).field("indexed", f.indexed);
  w.end_object();
}

std::string write_manifest(const Manifest& m) {
  json::Writer w;
  TR_JSON_FIELDS(w.begin_object(), m, version, collection, title, author, created_at, model, deleted);
  w.key("files").begin_array();
  for (const auto& f : m.files) write_entry(w, f);
  w.end_array();
  if (m.team) w.field("team", *m.team);
  if (m.by) w.field("by", *m.by);
  if (m.sig) w.field("sig", *m.sig);
  w.end_object();
  return w.take();
}

void decode(const json::Node& n, FileEntry& out) {
  json::Fields f(n, "FileEntry", {"path", "sha256", "size", "indexed"});
  out.path = f.required<std::string>("path");
  out.sha256 = f.required<std::string>("sha256");
  out.size = f.required<std::uint64_t>("size");
  out.indexed = f.required<bool>("indexed");
}

void decode(const json::Node& n, Manifest& out) {
  json::Fields f(
      n, "Manifest",
      {"version", "collection", "title", "author", "created_at", "model", "deleted", "files", "team", "by", "sig"});
  out.version = f.required<std::uint32_t>("version");
  out.collection = f.required<std::string>("collection");
  out.title = f.required<std::string>("title");
  out.author = f.required<std::string>("author");
  out.created_at = f.required<std::string>("created_at");
  out.model = f.required<std::string>("model");
  out.deleted = f.with_default<bool>("deleted", false);
  out.files = f.required<std::vector<FileEntry>>("files");
  out.team = f.optional<std::string>("team");
  out.by = f.optional<std::string>("by");
  out.sig = f.optional<std::string>("sig");
}

Manifest read_manifest(std::string_view text) { return json::read_text<Manifest>(text); }

bool safe_rel_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (unsigned char c : path)
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || is_git_name(part)) return false;
    if (end == std::string_view::npos) return true;
    // After a trailing slash start equals the length, the next part is empty and the path is
    // refused: "a/" fails just as "a//b" does.
    start = end + 1;
  }
}

std::optional<std::string> rel_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::filesystem::path base = root.has_filename() ? root : root.parent_path();  // no trailing separator
  // Compares whole components as written, without asking the disk: below "/data/lib",
  // "/data/lib/a/b.txt" gives "a/b.txt", while "/data/library/x" fails at "library".
  auto p = path.begin();
  for (auto r = base.begin(); r != base.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return std::nullopt;
  std::string out;
  for (; p != path.end(); ++p) {
    if (!out.empty()) out += '/';
    out += tr_core::text::lossy_utf8(p->native());
  }
  if (!safe_rel_path(out)) return std::nullopt;
  return out;
}

std::string now_millis() {
  // {fmt}'s chrono formatting needs the locale part of the shared library, which the program does not link.
  const tr_core::time::Time t = tr_core::time::now();
  // floor rounds down before the epoch too, where a truncating cast would not, so ms stays within
  // 0 to 999.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::string whole = tr_core::time::format_whole_seconds(secs);
  // "07:08:09Z" with 42 ms becomes "07:08:09.042Z"; the three fixed digits keep text order equal
  // to time order, which newer_than() needs.
  whole.pop_back();  // the "Z"
  return fmt::format("{}.{:03}Z", whole, ms);
}

}  // namespace tr_library
