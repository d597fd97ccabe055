#include "build.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "chunk.hpp"
#include "manifest.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/parallel.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/common/credentials.hpp"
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
  if (word.size() < 16 || word.size() > 1024 || tr_memory::credentials::looks_like_placeholder(word)) return false;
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

// Files in a window, at most: the transactions end where windows do.
constexpr std::size_t kWindowFiles = 32;
constexpr std::uint64_t kWindowBytes = 8ull << 20;
// Files written in one transaction, at most: the first one window's, each next twice the last.
constexpr std::size_t kTransactionFiles = 256;
constexpr std::uint64_t kTransactionBytes = 64ull << 20;
// Files read and embedded ahead of the one being taken, at most, in number and in bytes: enough
// for a whole transaction while the last one is written.
constexpr std::size_t kAheadFiles = kTransactionFiles + kWindowFiles;
constexpr std::uint64_t kAheadBytes = kTransactionBytes + kWindowBytes;

struct Queued {
  std::string sha256;
  std::vector<chunk::Chunk> chunks;
  std::optional<std::vector<store::Embedded>> done;  // embedded already
};

// Runs prepare(i) for every item i of the windows on the cores, on a thread of its own, while the
// calling thread hands the results to take(i, result) one after another in order and calls taken(w)
// after each window's last. The cores take the items in order, each as soon as one is free, up to
// kAheadFiles items and kAheadBytes of weight past the one to be taken next: an item that is slow
// holds up only its own taking, never the cores. What prepare throws is rethrown where take would
// have been given that result, so the items before it are taken as they would be one by one.
template <class Result, class Prepare, class Take, class Taken, class Weight>
void in_order(const std::vector<std::pair<std::size_t, std::size_t>>& windows, Weight weight_of, Prepare prepare,
              Take take, Taken taken) {
  const std::size_t n = windows.empty() ? 0 : windows.back().second;
  const std::size_t threads = tr_core::parallel::cap();
  if (threads < 2 || n < 2) {
    for (std::size_t w = 0; w < windows.size(); ++w) {
      for (std::size_t i = windows[w].first; i < windows[w].second; ++i) take(i, prepare(i));
      taken(w);
    }
    return;
  }
  // The weight of the items before each one.
  std::vector<std::uint64_t> before(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) before[i + 1] = before[i] + weight_of(i);
  struct Slot {
    std::optional<Result> result;
    std::exception_ptr error;
    bool ready = false;
  };
  std::vector<Slot> slots(kAheadFiles);  // item i in slots[i % kAheadFiles]
  std::mutex m;
  std::condition_variable room;   // the taking thread moved on
  std::condition_variable ready;  // an item is prepared
  std::size_t next = 0;           // the item to be taken next
  bool stop = false;
  std::exception_ptr failed;  // of the preparing thread itself
  auto may_start = [&](std::size_t i) {
    return i == next || (i < next + slots.size() && before[i + 1] - before[next] <= kAheadBytes);
  };
  std::thread producer([&] {
    // One core stays with the taking thread.
    tr_core::parallel::Limit limit(threads - 1);
    try {
      tr_core::parallel::for_each(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          {
            std::unique_lock lock(m);
            room.wait(lock, [&] { return stop || may_start(i); });
            if (stop) return;
          }
          std::optional<Result> result;
          std::exception_ptr error;
          try {
            result.emplace(prepare(i));
          } catch (...) {
            error = std::current_exception();
          }
          std::lock_guard lock(m);
          Slot& slot = slots[i % slots.size()];
          slot.result = std::move(result);
          slot.error = error;
          slot.ready = true;
          ready.notify_all();
        }
      });
    } catch (...) {
      std::lock_guard lock(m);
      failed = std::current_exception();
      ready.notify_all();
    }
  });
  struct Join {
    std::mutex& m;
    std::condition_variable& room;
    bool& stop;
    std::thread& t;
    ~Join() {
      {
        std::lock_guard lock(m);
        stop = true;
      }
      room.notify_all();
      t.join();
    }
  } join{m, room, stop, producer};
  for (std::size_t w = 0; w < windows.size(); ++w) {
    for (std::size_t i = windows[w].first; i < windows[w].second; ++i) {
      Slot& slot = slots[i % slots.size()];
      std::optional<Result> result;
      {
        std::unique_lock lock(m);
        ready.wait(lock, [&] { return slot.ready || failed; });
        if (!slot.ready) std::rethrow_exception(failed);
        if (slot.error) std::rethrow_exception(slot.error);
        result = std::move(slot.result);
        slot.result.reset();
        slot.ready = false;
        ++next;
      }
      room.notify_all();
      take(i, std::move(*result));
    }
    taken(w);
  }
}

// Consecutive items in windows of at most `count` items and `weight` in all, each at least one.
template <class Weight>
std::vector<std::pair<std::size_t, std::size_t>> windows_of(std::size_t n, std::size_t count, std::uint64_t weight,
                                                            Weight weight_of) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > begin && (i - begin == count || sum + weight_of(i) > weight)) {
      out.emplace_back(begin, i);
      begin = i;
      sum = 0;
    }
    sum += weight_of(i);
  }
  if (begin < n) out.emplace_back(begin, n);
  return out;
}

// Renames staged blobs into place on a thread of its own, batch after batch in the order given.
// Every batch given is kept, even one still waiting when it goes, as its transaction may have been
// written; after a failure, rethrown by the next add() or by finish(), the later ones are dropped.
class Keeper {
 public:
  Keeper() = default;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(std::vector<StagedBlob> batch) {
    std::lock_guard lock(m_);
    if (error_) std::rethrow_exception(error_);
    if (batch.empty()) return;
    batches_.push_back(std::move(batch));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
  }

  // Waits until every batch given is kept.
  void finish() {
    std::unique_lock lock(m_);
    changed_.wait(lock, [&] { return error_ || (batches_.empty() && !busy_); });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    while (true) {
      changed_.wait(lock, [&] { return stop_ || !batches_.empty(); });
      if (batches_.empty()) return;
      std::vector<StagedBlob> batch = std::move(batches_.front());
      batches_.pop_front();
      busy_ = true;
      lock.unlock();
      std::exception_ptr error;
      try {
        for (auto& b : batch) b.keep();
      } catch (...) {
        error = std::current_exception();
      }
      batch.clear();
      lock.lock();
      busy_ = false;
      error_ = error;
      changed_.notify_all();
      if (error_) return;
    }
  }

  std::mutex m_;
  std::condition_variable changed_;
  std::deque<std::vector<StagedBlob>> batches_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// What adding learns of one file by itself, before the library is asked about it.
struct Read {
  std::optional<std::string> rel;      // none for a file outside the root
  std::optional<std::string> skipped;  // why the file is left out
  std::uint64_t size = 0;
  std::uint64_t read = 0;  // bytes read; they are let go on the thread that read them
  bool text = false;
  std::string sha256;
  bool cached = false;
  std::vector<chunk::Chunk> chunks;  // of a text small enough to be indexed
  std::optional<std::vector<store::Embedded>> embedded;
  StagedBlob blob;  // of a content the cache has no copy of
};

std::vector<store::Embedded> embedded(std::vector<chunk::Chunk>& chunks, const tr_core::embed::Embedder& embedder);

// A content new to the cache is staged for it, and taken for new to the index too and embedded.
// `size` is what the list of files found; the entry's is that of the bytes read.
template <class EmbedderOf>
Read read_file(const Library& library, const fs::path& root, const fs::path& file, std::uint64_t size,
               EmbedderOf embedder_of) {
  Read r;
  r.rel = rel_path(root, file);
  if (!r.rel) return r;
  r.size = size;
  if (r.size > kMaxFileBytes) {
    r.skipped = fmt::format("{}: larger than {} MB", *r.rel, 25);
    return r;
  }
  if (secret_file_name(*r.rel)) {
    r.skipped = fmt::format("{}: may hold a secret", *r.rel);
    return r;
  }
  auto bytes = tr_core::paths::read_file(file);
  if (!bytes) {
    r.skipped = fmt::format("{}: {}", *r.rel, tr_core::os_error(errno ? errno : EIO));
    return r;
  }
  r.size = bytes->size();
  r.text = !binary_bytes(*bytes) && tr_core::text::valid_utf8(*bytes);
  if (r.text && (tr_memory::credentials::find(*bytes) || (named_for_a_secret(*r.rel) && bare_token(*bytes)))) {
    r.skipped = fmt::format("{}: may hold a secret", *r.rel);
    return r;
  }
  r.sha256 = sha256_hex(*bytes);
  r.cached = library.holds_blob(r.sha256, *bytes);
  if (r.text && bytes->size() <= kMaxIndexedBytes) r.chunks = chunk::chunks(*bytes);
  if (!r.cached) r.blob = library.stage_new_blob(r.sha256, *bytes);
  if (!r.cached && !r.chunks.empty()) r.embedded = embedded(r.chunks, embedder_of());
  r.read = bytes->size();
  return r;
}

// The vectors of one content's chunks, embedded in batches of kEmbedBatch.
std::vector<store::Embedded> embedded(std::vector<chunk::Chunk>& chunks, const tr_core::embed::Embedder& embedder) {
  std::vector<store::Embedded> done;
  done.reserve(chunks.size());
  for (std::size_t at = 0; at < chunks.size(); at += kEmbedBatch) {
    std::vector<std::string> texts;
    for (std::size_t i = at; i < std::min(chunks.size(), at + kEmbedBatch); ++i) texts.push_back(chunks[i].text);
    auto vectors = embedder.embed(texts);
    for (std::size_t i = 0; i < vectors.size(); ++i)
      done.push_back(store::Embedded{std::move(chunks[at + i]), std::move(vectors[i])});
  }
  chunks.clear();
  return done;
}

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
  std::vector<walk::File> list;
  if (!fs::is_directory(canonical, ec)) {
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
      throw tr_core::Error("file has no folder");
    root = canonical.parent_path();
    std::error_code size_ec;
    const auto size = fs::file_size(canonical, size_ec);
    list.push_back(walk::File{canonical, size_ec ? 0 : size});
  } else {
    root = canonical;
    list = walk::files(root, kMaxFiles);
  }

  AddReport report{.collection = id};
  std::vector<FileEntry> entries;
  std::vector<Queued> queue;
  std::set<std::string> queued;
  std::set<std::string> cached_now;
  std::uint64_t new_blob_bytes = 0;

  // The embedder is chosen once, when a first content is to be embedded.
  std::once_flag chosen;
  const tr_core::embed::Embedder* embedder = options.embedder;
  auto embedder_of = [&]() -> const tr_core::embed::Embedder& {
    std::call_once(chosen, [&] {
      if (embedder == nullptr) embedder = &tr_core::embed::embedder();
    });
    return *embedder;
  };
  // New blobs of the files taken since the last transaction; each transaction's are renamed into
  // place while it and the next ones are written.
  std::vector<StagedBlob> to_keep;
  Keeper keeper;
  auto keep_taken = [&] {
    keeper.add(std::move(to_keep));
    to_keep.clear();
  };
  // Contents queued and not yet stored, stored in one transaction once enough files are taken.
  std::optional<store::ChunkWriter> writer;
  std::optional<store::BackgroundCheckpoints> checkpoints;
  std::size_t stored_upto = 0;
  auto store_queued = [&] {
    if (stored_upto == queue.size()) return;
    for (; stored_upto < queue.size(); ++stored_upto) {
      Queued& q = queue[stored_upto];
      if (!q.done) q.done = embedded(q.chunks, embedder_of());
      report.chunks += q.done->size();
      if (!writer) {
        checkpoints.emplace(library.store);
        writer.emplace(library.store, embedder_of().id());
      }
      writer->put(q.sha256, *q.done);
      q.done.reset();
    }
    writer->commit();
  };

  // Files are read, scanned, hashed, cut and, when new, embedded on the cores; the library is
  // asked and written about them one by one, in the order of the list.
  const auto weight = [&](std::size_t i) { return std::min(list[i].size, kMaxFileBytes); };
  const auto file_windows = windows_of(list.size(), kWindowFiles, kWindowBytes, weight);
  auto take = [&](Read r) {
    if (!r.rel) return;
    if (r.skipped) {
      report.skipped.push_back(std::move(*r.skipped));
      return;
    }
    if (!r.cached && !cached_now.contains(r.sha256)) {
      if (new_blob_bytes + r.read > options.max_new_blob_bytes)
        tr_core::fail("more than {} GB under {}; add a smaller folder", options.max_new_blob_bytes >> 30,
                      root.string());
      to_keep.push_back(std::move(r.blob));
      cached_now.insert(r.sha256);
      new_blob_bytes += r.read;
    }
    FileEntry entry{.path = *r.rel, .sha256 = r.sha256, .size = r.size};
    const bool has_chunks = !r.chunks.empty() || (r.embedded && !r.embedded->empty());
    if (auto state = library.store.index_state(r.sha256)) {
      entry.indexed = *state == store::IndexState::Indexed;
    } else if (!r.text || r.read > kMaxIndexedBytes || !has_chunks) {
      library.store.mark_unindexed(r.sha256);
    } else {
      entry.indexed = true;
      if (queued.insert(r.sha256).second) queue.push_back(Queued{r.sha256, std::move(r.chunks), std::move(r.embedded)});
    }
    report.bytes += r.size;
    entries.push_back(std::move(entry));
  };
  // Where transactions end depends on the files alone, never on how fast the cores were.
  std::size_t transaction_files = 0;
  std::uint64_t transaction_bytes = 0;
  std::size_t transaction_limit = kWindowFiles;
  in_order<Read>(
      file_windows, weight,
      [&](std::size_t i) { return read_file(library, root, list[i].path, list[i].size, embedder_of); },
      [&](std::size_t i, Read r) {
        ++transaction_files;
        transaction_bytes += weight(i);
        take(std::move(r));
      },
      [&](std::size_t w) {
        if (w + 1 < file_windows.size() && transaction_files < transaction_limit &&
            transaction_bytes < kTransactionBytes)
          return;
        keep_taken();
        store_queued();
        transaction_files = 0;
        transaction_bytes = 0;
        transaction_limit = std::min(2 * transaction_limit, kTransactionFiles);
      });
  keeper.finish();
  if (entries.empty()) throw tr_core::Error(fmt::format("nothing to add in {}", canonical.string()), report.skipped);
  report.newly_indexed = queue.size();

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
