/*
 * Resolves content hashes to file bytes and builds collection reading, pulling and index sharing
 * on that. blob() is the centre: it tries the cache, then the installed fetcher, then the team
 * service, checks what was downloaded against the hash and caches it. pull() and read() look files
 * up in the store and get their bytes through blob(). Search indexes travel separately:
 * shared_index() and encode_index() produce a compressed file, while decode_index() and
 * take_index() bring one in, possibly before the bytes are here. For that reason blob() cuts newly
 * downloaded bytes again and drops stored chunks that they do not give.
 */
#include "blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "chunk.hpp"
#include "manifest.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/regular_file.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/common/credentials.hpp"
#include "tr_memory/sync/worker.hpp"

namespace tr_library {

namespace {

// Guards the pointer g_fetcher, not the calls made through it.
std::mutex g_fetcher_lock;
std::shared_ptr<const Fetcher> g_fetcher;

// Hands out a shared copy of the pointer, so a slow fetch runs without the lock and the fetcher
// stays alive for as long as the caller uses it.
std::shared_ptr<const Fetcher> installed_fetcher() {
  std::lock_guard lock(g_fetcher_lock);
  return g_fetcher;
}

}  // namespace

// The first fetcher installed stays for the life of the process; a later call changes nothing.
void set_fetcher(Fetcher fetcher) {
  std::lock_guard lock(g_fetcher_lock);
  if (!g_fetcher) g_fetcher = std::make_shared<const Fetcher>(std::move(fetcher));
}

}  // namespace tr_library

namespace tr_library::blobs {

namespace fs = std::filesystem;
namespace json = tr_core::json;

namespace {

bool service_configured(const tr_memory::config::Config& s) { return s.team_id && s.worker_url && s.token; }

// Looks for a NUL in the first 8192 bytes only, so one at offset 9000 goes unnoticed. Empty input
// is not binary.
bool binary_start(std::string_view bytes) {
  return bytes.substr(0, std::min<std::size_t>(bytes.size(), 8192)).find('\0') != std::string_view::npos;
}

// A filter names one file or a whole folder. "docs" and "docs/" both take "docs/a.md" but not
// "docs2/a.md", because the character after the folder name has to be a slash.
bool selected(std::string_view path, const std::optional<std::string>& filter) {
  if (!filter) return true;
  if (path == *filter) return true;
  std::string_view f = *filter;
  while (!f.empty() && f.back() == '/') f.remove_suffix(1);
  return path.size() > f.size() && path.substr(0, f.size()) == f && path[f.size()] == '/';
}

[[noreturn]] void fail_at(const fs::path& p, int err) {
  throw tr_core::Error(fmt::format("{}: {}", p.string(), tr_core::os_error(err)));
}

// The folder of `rel` below the opened destination, opened one part at a time without following
// a link and made where missing, so a folder swapped for a link meanwhile leads nowhere else.
tr_core::UniqueFd open_folder_of(int dest, const fs::path& root, std::string_view rel) {
  // A duplicate, so that the reset in the loop closes this descriptor and never the caller's
  // `dest`.
  tr_core::UniqueFd at(::fcntl(dest, F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) fail_at(root, errno);
  fs::path shown = root;
  // Each round handles one part that ends in a slash. For "a/b/c.txt" it opens "a", then "b", and
  // leaves "c.txt" to the caller; a path without a slash gives the destination itself.
  for (std::size_t start = 0, slash = rel.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = rel.find('/', start)) {
    const std::string part(rel.substr(start, slash - start));
    shown /= part;
    // O_PATH opens a link itself, which fstat then tells apart.
    constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(at.get(), part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means someone else made the entry since the first try. That is accepted, because
      // the second open and the checks below judge whatever is there now.
      if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) fail_at(shown, errno);
      fd = ::openat(at.get(), part.c_str(), kFlags);
    }
    if (fd < 0) fail_at(shown, errno);
    // Owns the descriptor during the checks, so a throw from any of them closes it.
    tr_core::UniqueFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail_at(shown, errno);
    if (S_ISLNK(st.st_mode)) tr_core::fail("unsafe path {}", rel);
    // Without O_DIRECTORY the open also succeeds on a plain file, which is turned down here.
    if (!S_ISDIR(st.st_mode)) fail_at(shown, ENOTDIR);
    // Ownership is released before `at` takes it over, so the descriptor has one owner and is
    // closed once; the reset closes the parent folder.
    fd = opened.release();
    at.reset(fd);
  }
  return at;
}

// The file `name` of the opened folder has these bytes: a regular file (not through a link) of
// that size and hash.
bool holds(int dir, const std::string& name, const FileEntry& f) {
  struct stat st {};
  // A name that cannot be examined, most often because it does not exist yet, counts as not held,
  // and pull() goes on to write it.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A link under the file's own name ends the whole pull rather than being replaced.
  if (S_ISLNK(st.st_mode)) tr_core::fail("unsafe path {}", f.path);
  // Comparing sizes first spares reading and hashing a file that cannot match.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.size) return false;
  try {
    // The reader takes a path, so the open folder is named through its descriptor. This reaches
    // the folder that was checked even if its path now leads elsewhere.
    const fs::path through = fs::path("/proc/self/fd") / std::to_string(dir) / name;
    return sha256_hex(tr_core::read_regular_file(through, f.size)) == f.sha256;
  } catch (const tr_core::Error&) {
    // A file that cannot be read counts as different.
    return false;
  }
}

}  // namespace

// Ends in a slash, so callers append the rest of a key directly, as blob() does with "blobs/" and
// the hash.
std::string library_prefix(std::string_view team_id) { return fmt::format("team/{}/library/", team_id); }

std::string index_key(std::string_view prefix, std::string_view sha256) {
  return fmt::format("{}index/{}.{}.idx.gz", prefix, sha256, kSharedModel);
}

bool shared_embedder(std::string_view embedder) {
  return embedder == kSharedModel || embedder == tr_core::embed::kEarlierModelId || embedder.starts_with("minilm:");
}

// Only text reaches the credential finder. Bytes with an early NUL or invalid UTF-8 give false at
// once; true_chunks() cuts no chunks from such bytes either.
bool may_hold_secret(std::string_view bytes) {
  return !binary_start(bytes) && tr_core::text::valid_utf8(bytes) && tr_memory::credentials::find(bytes).has_value();
}

std::optional<std::string> shared_index(const Library& library, std::string_view sha256) {
  const auto embedder = library.store.embedder_of(sha256);
  if (!embedder) return std::nullopt;
  // Without cached bytes there is nothing to scan for secrets, so no index is given out.
  const auto bytes = library.cached_blob(sha256);
  if (!bytes || may_hold_secret(*bytes)) return std::nullopt;
  auto chunks = library.store.chunks_of(sha256);
  // The zeros also tell take_index() on the receiving side to make vectors of its own.
  if (!shared_embedder(*embedder))
    for (auto& c : chunks) c.embedding.assign(tr_core::embed::kDimension, 0.0f);
  return encode_index(chunks);
}

void take_index(Library& library, std::string_view sha256, std::vector<store::Embedded> chunks) {
  // A single non-zero number anywhere makes the whole index count as one with real vectors, and so
  // does an empty list.
  const bool text_only = !chunks.empty() && std::all_of(chunks.begin(), chunks.end(), [](const store::Embedded& e) {
    return std::all_of(e.embedding.begin(), e.embedding.end(), [](float x) { return x == 0.0f; });
  });
  // Vectors of the shared model are stored without asking for the index state; only the text-only
  // case below gives way to a state already here.
  if (!text_only) {
    library.store.put_chunks(sha256, chunks, kSharedModel);
    return;
  }
  if (library.store.index_state(sha256)) return;
  // Built on the first text-only index and reused for later ones.
  static const tr_core::embed::Embedder lexical = tr_core::embed::Embedder::lexical();
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const auto& c : chunks) texts.push_back(c.chunk.text);
  auto vectors = lexical.embed(texts);
  // Pairs by position: vector i belongs to the text of chunk i.
  for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i].embedding = std::move(vectors[i]);
  // Stored under the lexical embedder's own id, so these vectors are not taken for the shared
  // model's.
  library.store.put_chunks(sha256, chunks, lexical.id());
}

namespace {

// The reference for what a content's chunks should be. Binary or invalid UTF-8 bytes have none, so
// keep_true_chunks() then keeps nothing.
std::vector<chunk::Chunk> true_chunks(std::string_view bytes) {
  if (binary_start(bytes) || !tr_core::text::valid_utf8(bytes)) return {};
  return chunk::chunks(bytes);
}

}  // namespace

// `bytes` must be the content of `sha256`; blob() calls this only after the hash has been checked.
std::size_t keep_true_chunks(const Library& library, std::string_view sha256, std::string_view bytes) {
  return library.store.drop_chunks_except(sha256, true_chunks(bytes));
}

// Compares the chunks but not their vectors. Order and missing chunks do not matter, and an empty
// list matches any bytes.
bool chunks_match(const std::vector<store::Embedded>& chunks, std::string_view bytes) {
  const auto real = true_chunks(bytes);
  return std::all_of(chunks.begin(), chunks.end(), [&](const store::Embedded& e) {
    return std::find(real.begin(), real.end(), e.chunk) != real.end();
  });
}

json::Value to_json(const PullReport& r) {
  return TR_JSON_MEMBERS(json::Value, r, dest, written, unchanged, bytes_downloaded);
}

json::Value to_json(const ReadResult& r) {
  return TR_JSON_MEMBERS(json::Value, r, collection, path, start_line, end_line, total_lines, text);
}

std::string blob(const Library& library, std::string_view sha256, std::optional<std::uint64_t> size) {
  if (!is_sha256(sha256)) throw tr_core::Error("bad hash");
  // A cached copy is returned as it is; `size` is compared only with downloaded bytes.
  if (auto cached = library.cached_blob(sha256)) return std::move(*cached);
  if (auto fetcher = installed_fetcher()) {
    try {
      std::string bytes = (*fetcher)(sha256);
      if ((size && bytes.size() != *size) || sha256_hex(bytes) != sha256)
        throw tr_core::Error("the file a teammate sent does not match its hash; not using it");
      library.cache_blob(sha256, bytes);
      keep_true_chunks(library, sha256, bytes);
      return bytes;
    } catch (const tr_core::Error& e) {
      // Recognised by its text, so this string must stay identical to the one thrown above. A
      // mismatch is final, while other fetch errors fall through to the service.
      if (e.message() == "the file a teammate sent does not match its hash; not using it") throw;
      // With no service to fall back on, the fetcher's own error is the one worth reporting.
      if (!service_configured(library.settings)) throw;
    }
  }
  if (!library.settings.team_id) throw tr_core::Error("TR_TEAM_ID is not set");
  auto worker = tr_memory::sync::worker::Worker::make(library.settings);
  std::string key = library_prefix(*library.settings.team_id) + "blobs/" + std::string(sha256);
  auto fetched = worker.get_bytes({key});
  // The answer is matched by key rather than by position.
  auto it = std::find_if(fetched.begin(), fetched.end(), [&](const auto& f) { return f.key == key; });
  if (it == fetched.end()) throw tr_core::Error("no response");
  if (it->error) throw *it->error;
  if (!it->bytes) throw tr_core::Error("no response");
  if (size && it->bytes->size() != *size)
    tr_core::fail("downloaded file is {} bytes, not the {} its collection names; not using it", it->bytes->size(),
                  *size);
  if (sha256_hex(*it->bytes) != sha256) throw tr_core::Error("downloaded file does not match its hash; not using it");
  library.cache_blob(sha256, *it->bytes);
  // An index may have been stored before these bytes arrived; now its chunks can be checked
  // against them.
  keep_true_chunks(library, sha256, *it->bytes);
  return std::move(*it->bytes);
}

// Works through the manifest in order and stops at the first error; files written before it stay
// in place. Running it again counts those as unchanged.
PullReport pull(const Library& library, std::string_view collection, const std::string& dest,
                const std::optional<std::string>& subdir) {
  auto m = library.store.manifest(collection);
  if (!m) tr_core::fail("no collection {}", collection);
  PullReport report{.dest = dest};
  const fs::path root(dest);
  std::optional<tr_core::UniqueFd> top;  // opened for the first file taken
  std::set<std::string_view> seen;
  for (const auto& f : m->files) {
    if (!selected(f.path, subdir)) continue;
    if (!safe_rel_path(f.path)) tr_core::fail("unsafe path {}", f.path);
    // `seen` holds views into the manifest's paths, so `m` must outlive it and stay unmodified.
    if (!seen.insert(f.path).second) tr_core::fail("duplicate path {}", f.path);
    // If the filter selects nothing, the destination is not even created and the report stays at
    // zero.
    if (!top) {
      std::error_code ec;
      fs::create_directories(root, ec);
      if (ec) throw tr_core::Error(fmt::format("{}: {}", root.string(), ec.message()));
      top.emplace(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (top->get() < 0) fail_at(root, errno);
    }
    const tr_core::UniqueFd dir = open_folder_of(top->get(), root, f.path);
    const std::size_t slash = f.path.rfind('/');
    const std::string name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    if (holds(dir.get(), name, f)) {
      ++report.unchanged;
      continue;
    }
    // Asked before blob(), which caches what it downloads and would make the answer always yes.
    const bool cached = library.has_blob(f.sha256);
    const std::string bytes = blob(library, f.sha256, f.size);
    write_in(dir.get(), name, bytes, root / f.path);
    ++report.written;
    // Two listed files with the same content count as two written, but the download is counted
    // once, as the second finds it cached.
    if (!cached) report.bytes_downloaded += bytes.size();
  }
  return report;
}

ReadResult read(const Library& library, std::string_view collection, std::string_view path,
                std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line) {
  auto f = library.store.file(collection, path);
  if (!f) tr_core::fail("no file {} in {}", path, collection);
  std::string bytes = blob(library, f->sha256, f->size);
  if (binary_start(bytes) || !tr_core::text::valid_utf8(bytes))
    tr_core::fail("{} is binary ({} bytes); use pull to save it", path, bytes.size());
  auto lines = tr_core::text::split_lines(bytes);
  std::uint64_t total = lines.size();
  std::uint64_t start = start_line.value_or(1);
  // Lines are numbered from 1, and a 0 is read as 1.
  if (start == 0) start = 1;
  // An end just one before the start passes and gives empty text: start 5 with end 4 is accepted,
  // end 3 is not.
  if (end_line && *end_line + 1 < start) throw tr_core::Error("`end_line` is before `start_line`");
  // At most kReadWindow lines are returned. Start 1990 with end 5000 stops at 3989, as does start
  // 1990 with no end.
  std::uint64_t end = (end_line && *end_line <= start + (kReadWindow - 1)) ? *end_line : start + (kReadWindow - 1);
  end = std::min<std::uint64_t>(end, std::max<std::uint64_t>(total, 1));
  ReadResult r{.collection = std::string(collection),
               .path = std::string(path),
               .start_line = start,
               .end_line = end,
               .total_lines = total};
  if (start <= total) {
    for (std::uint64_t i = start; i <= end; ++i) {
      if (i > start) r.text += '\n';
      r.text += lines[i - 1];
    }
  }
  return r;
}

}  // namespace tr_library::blobs

namespace tr_library::blobs {

namespace {

// One line of an index file as encode_index() writes it; `q` and `s` come from chunk::quantize and
// go back through chunk::dequantize.
struct IndexLine {
  std::uint64_t n = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text{};
  std::string q{};
  float s = 0;
};

void decode(const json::Node& node, IndexLine& out) {
  // These names are the file format and must match those written in encode_index().
  json::Fields f(node, "IndexLine", {"n", "start", "end", "text", "q", "s"});
  out.n = f.required<std::uint64_t>("n");
  out.start = f.required<std::uint64_t>("start");
  out.end = f.required<std::uint64_t>("end");
  out.text = f.required<std::string>("text");
  out.q = f.required<std::string>("q");
  out.s = f.required<float>("s");
}

constexpr std::size_t kIndexDimension = 384;
// Limits the text after decompression, since a small file can expand to a very large one.
constexpr std::size_t kMaxIndexText = std::size_t{32} << 20;

std::string zlib_failure(const z_stream& zs, std::string_view fallback) {
  return zs.msg != nullptr ? std::string(zs.msg) : std::string(fallback);
}

// The reader's failures in the words of the format.
std::string inflate_failure(int rc, const z_stream& zs) {
  // inflate() reports this when it can make no progress, which here means the input ended before
  // the stream did.
  if (rc == Z_BUF_ERROR) return "incomplete deflate stream";
  const std::string_view msg = zs.msg != nullptr ? std::string_view(zs.msg) : std::string_view();
  // These are zlib's own message texts; one that is not listed ends up as the general error at the
  // bottom.
  if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "unknown header flags set")
    return "invalid gzip header";
  if (msg == "incorrect data check" || msg == "incorrect length check")
    return "corrupt gzip stream does not have a matching checksum";
  return "corrupt deflate stream";
}

}  // namespace

std::string encode_index(const std::vector<store::Embedded>& chunks) {
  std::string text;
  for (const auto& c : chunks) {
    const auto [q, s] = chunk::quantize(c.embedding);
    json::Writer w;
    w.begin_object()
        .field("n", c.chunk.n)
        .field("start", c.chunk.start_line)
        .field("end", c.chunk.end_line)
        .field("text", c.chunk.text)
        .field("q", q)
        .field("s", s)
        .end_object();
    text += w.take();
    text += '\n';
  }
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip wrapper; decode_index() asks for the same.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw tr_core::Error("compressing an index file failed");
  // A zeroed header with a fixed system byte keeps the platform and the time out of the file. zlib
  // keeps a pointer to it, so it must live until deflate() has run.
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&zs, &header);
  // Sized for the worst case, because deflate() is called once and has to finish in that call.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(text.data());
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = out.size() - zs.avail_out;
  // Copied before deflateEnd(), and thrown only after it, so a failure does not leak the stream's
  // memory.
  const std::string failure = zlib_failure(zs, "compressing an index file failed");
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw tr_core::Error(failure);
  out.resize(written);
  return out;
}

std::vector<store::Embedded> decode_index(std::string_view bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw tr_core::Error("invalid gzip header");
  std::string text;
  std::array<char, 65536> buffer{};
  // The cast only satisfies zlib's pointer type; inflate() does not write to its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  // Ends at the stream's end or at the text limit, whichever comes first. A truncated file leaves
  // through the error branch.
  while (rc != Z_STREAM_END && text.size() < kMaxIndexText) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string failure = inflate_failure(rc, zs);
      inflateEnd(&zs);
      throw tr_core::Error(failure);
    }
    text.append(buffer.data(), buffer.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  // The limit is tested between buffers, so the last one can overshoot it by less than 65536
  // bytes.
  if (text.size() > kMaxIndexText) text.resize(kMaxIndexText);
  if (!tr_core::text::valid_utf8(text)) throw tr_core::Error("stream did not contain valid UTF-8");
  std::vector<store::Embedded> out;
  for (const std::string_view line : tr_core::text::split_lines(text)) {
    if (tr_core::text::trim_unicode(line).empty()) continue;
    const auto row = json::read_text<IndexLine>(line);
    // Checked for each row, and any bad row throws, so a caller never receives part of an index.
    if (row.text.size() > chunk::kMaxChunkBytes)
      tr_core::fail("index has a chunk of {} bytes, more than {}", row.text.size(), chunk::kMaxChunkBytes);
    auto embedding = chunk::dequantize(row.q, row.s);
    if (!embedding) throw tr_core::Error("bad embedding");
    if (embedding->size() != kIndexDimension)
      tr_core::fail("index has {}-dim embeddings, expected {}", embedding->size(), kIndexDimension);
    out.push_back({chunk::Chunk{row.n, row.start, row.end, row.text}, std::move(*embedding)});
  }
  return out;
}

}  // namespace tr_library::blobs
