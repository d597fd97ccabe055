#include "build.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "chunk.hpp"
#include "manifest.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/common/secrets.hpp"
#include "tr_memory/config.hpp"
#include "walk.hpp"

namespace tr_library::build {

namespace fs = std::filesystem;
namespace json = tr_core::json;

namespace {

bool ends_with_text(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool binary_bytes(std::string_view bytes) {
  return bytes.substr(0, std::min<std::size_t>(bytes.size(), 8192)).find('\0') != std::string_view::npos;
}

// A name that says the file holds a token, a key or a password ("token.txt", "github_token").
bool named_for_a_secret(std::string_view rel) {
  const std::string name = tr_core::text::ascii_lower(rel.substr(rel.rfind('/') + 1));
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](std::string_view w) { return name.find(w) != std::string::npos; });
}

// The whole text is one word of token characters with letters, digits and no pattern to it: a
// token or key pasted into a file of its own.
bool bare_token(std::string_view text) {
  const std::string_view word = tr_core::text::trim_unicode(text);
  if (word.size() < 16 || word.size() > 1024 || tr_memory::secrets::looks_like_placeholder(word)) return false;
  std::array<std::size_t, 256> counts{};
  bool letter = false;
  bool digit = false;
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && std::string_view("-_.+/=:~").find(c) == std::string_view::npos) return false;
    letter = letter || std::isalpha(u) != 0;
    digit = digit || std::isdigit(u) != 0;
    ++counts[u];
  }
  if (!letter || !digit) return false;
  double bits = 0;
  for (const std::size_t n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(word.size());
    bits -= p * std::log2(p);
  }
  return bits >= kTokenBitsPerChar;
}

struct Queued {
  std::string sha256;
  std::vector<chunk::Chunk> chunks;
};

}  // namespace

json::Ordered to_json(const AddReport& r) {
  json::Ordered o = json::Ordered::object();
  o["collection"] = r.collection;
  o["files"] = r.files;
  o["bytes"] = r.bytes;
  o["newly_indexed"] = r.newly_indexed;
  o["chunks"] = r.chunks;
  o["skipped"] = r.skipped;
  return o;
}

bool secret_file_name(std::string_view rel) {
  std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  if (name == ".env") return true;
  if (name.starts_with(".env.")) {
    return !(ends_with_text(name, ".example") || ends_with_text(name, ".sample") || ends_with_text(name, ".template"));
  }
  static const std::set<std::string_view> kNames = {"id_rsa",  "id_dsa", "id_ecdsa", "id_ed25519",      ".npmrc",
                                                    ".pypirc", ".netrc", ".pgpass",  ".git-credentials"};
  if (kNames.contains(name)) return true;
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".kdbx"})
    if (ends_with_text(name, ext)) return true;
  return rel == ".aws/credentials" || ends_with_text(rel, "/.aws/credentials");
}

AddReport add(Library& library, std::string_view path, const AddOptions& options) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) throw tr_core::Error(fmt::format("{} not found", path), {ec.message()});

  std::string name = canonical.has_filename() ? tr_core::text::lossy_utf8(canonical.filename().native()) : "files";
  std::string id = tr_memory::config::sanitize_id(options.id ? *options.id : name);
  if (id.empty()) throw tr_core::Error("give the collection an id (letters, digits, - or _)");

  fs::path root;
  std::vector<fs::path> list;
  if (!fs::is_directory(canonical, ec)) {
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
      throw tr_core::Error("file has no folder");
    root = canonical.parent_path();
    list.push_back(canonical);
  } else {
    root = canonical;
    list = walk::files(root, kMaxFiles);
  }

  AddReport report{.collection = id};
  std::vector<FileEntry> entries;
  std::vector<Queued> queue;
  std::set<std::string> queued;
  std::uint64_t new_blob_bytes = 0;

  for (const auto& file : list) {
    auto rel = rel_path(root, file);
    if (!rel) continue;
    std::uint64_t size = 0;
    if (auto s = fs::file_size(file, ec); !ec) size = s;
    if (size > kMaxFileBytes) {
      report.skipped.push_back(fmt::format("{}: larger than {} MB", *rel, 25));
      continue;
    }
    if (secret_file_name(*rel)) {
      report.skipped.push_back(fmt::format("{}: may hold a secret", *rel));
      continue;
    }
    auto bytes = tr_core::paths::read_file(file);
    if (!bytes) {
      report.skipped.push_back(fmt::format("{}: {}", *rel, tr_core::os_error(errno ? errno : EIO)));
      continue;
    }
    bool text = !binary_bytes(*bytes) && tr_core::text::valid_utf8(*bytes);
    if (text && (tr_memory::secrets::find(*bytes) || (named_for_a_secret(*rel) && bare_token(*bytes)))) {
      report.skipped.push_back(fmt::format("{}: may hold a secret", *rel));
      continue;
    }
    std::string sha = sha256_hex(*bytes);
    if (!library.has_blob(sha)) {
      if (new_blob_bytes + bytes->size() > options.max_new_blob_bytes)
        tr_core::fail("more than {} GB under {}; add a smaller folder", options.max_new_blob_bytes >> 30,
                      root.string());
      library.cache_blob(sha, *bytes);
      new_blob_bytes += bytes->size();
    }
    FileEntry entry{.path = *rel, .sha256 = sha, .size = size};
    if (auto state = library.store.index_state(sha)) {
      entry.indexed = *state == store::IndexState::Indexed;
    } else if (!text || bytes->size() > kMaxIndexedBytes) {
      library.store.mark_unindexed(sha);
    } else {
      auto cut = chunk::chunks(*bytes);
      if (cut.empty()) {
        library.store.mark_unindexed(sha);
      } else {
        entry.indexed = true;
        if (queued.insert(sha).second) queue.push_back(Queued{sha, std::move(cut)});
      }
    }
    report.bytes += size;
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) throw tr_core::Error(fmt::format("nothing to add in {}", canonical.string()), report.skipped);

  if (!queue.empty()) {
    const tr_core::embed::Embedder& embedder = options.embedder ? *options.embedder : tr_core::embed::embedder();
    for (auto& q : queue) {
      std::vector<store::Embedded> done;
      done.reserve(q.chunks.size());
      for (std::size_t at = 0; at < q.chunks.size(); at += kEmbedBatch) {
        std::vector<std::string> texts;
        for (std::size_t i = at; i < std::min(q.chunks.size(), at + kEmbedBatch); ++i)
          texts.push_back(q.chunks[i].text);
        auto vectors = embedder.embed(texts);
        for (std::size_t i = 0; i < vectors.size(); ++i)
          done.push_back(store::Embedded{std::move(q.chunks[at + i]), std::move(vectors[i])});
      }
      library.store.put_chunks(q.sha256, done, embedder.id());
      report.chunks += done.size();
    }
    report.newly_indexed = queue.size();
  }

  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::optional<Manifest> stored;
  try {
    stored = library.store.manifest(id);
  } catch (const std::exception&) {
    stored.reset();
  }
  Manifest m{.version = 1,
             .collection = id,
             .title = options.title ? *options.title : (stored ? stored->title : name),
             .author = library.settings.user_id,
             .created_at = now_millis(),
             .model = std::string(kModelLabel),
             .deleted = false,
             .files = std::move(entries),
             .team = options.team ? options.team : (stored ? stored->team : std::nullopt)};
  report.files = m.files.size();
  library.store.put_collection(m, canonical.string(), true, std::nullopt);
  return report;
}

void remove(Library& library, std::string_view id) {
  auto m = library.store.manifest(id);
  if (!m) tr_core::fail("no collection {}", id);
  m->deleted = true;
  m->files.clear();
  m->author = library.settings.user_id;
  m->created_at = now_millis();
  m->by.reset();
  m->sig.reset();
  library.store.put_collection(*m, std::nullopt, true, std::nullopt);
}

}  // namespace tr_library::build
