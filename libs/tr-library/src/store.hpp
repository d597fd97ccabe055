#pragma once
// The library database "library.db": collections with their manifests, their files, the index
// state of every content, the chunks with their embeddings and a full-text index over them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "chunk.hpp"
#include "manifest.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/json.hpp"

namespace tr_library::store {

struct CollectionInfo {
  std::string id{};
  std::string title{};
  std::string author{};
  std::string updated_at{};
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::optional<std::string> source{};
  bool pending = false;
};
tr_core::json::Ordered to_json(const CollectionInfo& c);

enum class IndexState { Indexed, NotIndexed };

struct Embedded {
  chunk::Chunk chunk{};
  std::vector<float> embedding{};
};

struct StoredVector {
  std::int64_t id = 0;
  std::string sha256{};
  std::vector<float> embedding{};
};

struct Location {
  std::string collection{};
  std::string path{};
};

struct PathMatch {
  std::string collection{};
  std::string path{};
  std::string sha256{};
};

class Store {
 public:
  // Creates the folder and the file when missing; WAL journal, 5-second busy timeout.
  static Store open(const std::filesystem::path& file);

  void put_collection(const Manifest& manifest, const std::optional<std::string>& source, bool pending,
                      const std::optional<std::string>& version_key);
  std::optional<Manifest> manifest(std::string_view id) const;
  std::optional<Manifest> any_manifest(std::string_view id) const;
  std::vector<Manifest> all_manifests() const;
  std::vector<Manifest> pending_collections() const;
  std::vector<CollectionInfo> collections() const;
  void mark_pushed(std::string_view id, std::string_view version_key);

  std::optional<FileEntry> file(std::string_view collection, std::string_view path) const;
  std::vector<PathMatch> files_matching(std::string_view text, const std::optional<std::string>& collection,
                                        std::int64_t limit) const;
  std::vector<Location> locations(std::string_view sha256, const std::optional<std::string>& collection) const;
  // Files (of the collection) named `name`, with or without their extension, ASCII case aside.
  std::vector<PathMatch> files_named(std::string_view name, const std::optional<std::string>& collection) const;
  // The first chunks of contents that some file lists, among those holding the words of
  // `phrase` one after another: id, content and text.
  std::vector<std::tuple<std::int64_t, std::string, std::string>> first_chunks_with(std::string_view phrase) const;

  std::optional<IndexState> index_state(std::string_view sha256) const;
  void mark_unindexed(std::string_view sha256);

  // Records the content as indexed with its chunks, made by `embedder`, unless it has a state.
  void put_chunks(std::string_view sha256, const std::vector<Embedded>& chunks, std::string_view embedder);
  std::vector<Embedded> chunks_of(std::string_view sha256) const;
  // The id of the embedder that made the content's chunks; none without chunks.
  std::optional<std::string> embedder_of(std::string_view sha256) const;
  // Removes the content's chunks that are not among `kept`; how many went.
  std::size_t drop_chunks_except(std::string_view sha256, const std::vector<chunk::Chunk>& kept) const;
  std::pair<std::string, chunk::Chunk> chunk(std::int64_t id) const;
  std::int64_t chunk_count() const;
  // The vectors made by `embedder` of chunks that some file (of the collection) lists.
  std::vector<StoredVector> all_embeddings(const std::optional<std::string>& collection,
                                           std::string_view embedder) const;
  // The best full-text matches among chunks that some file (of the collection) lists.
  std::vector<std::pair<std::int64_t, std::string>> fts(std::string_view query, std::int64_t limit,
                                                        const std::optional<std::string>& collection = {}) const;
  // The quoted words of a query joined by " OR ", or empty when no word is left.
  static std::string fts_query(std::string_view query);

  // Raised by every change of the chunks or the files, in the same transaction.
  std::int64_t generation() const;
  // The contents that files of the collection list.
  std::vector<std::string> hashes_of(std::string_view collection) const;

  bool is_uploaded(std::string_view key) const;
  void mark_uploaded(std::string_view key);
  bool is_seen(std::string_view key) const;
  void mark_seen(std::string_view key);
  // The device that signed the first version of a collection taken in here.
  std::optional<std::string> first_signer(std::string_view collection) const;
  void keep_first_signer(std::string_view collection, std::string_view device);

  const std::filesystem::path& path() const { return path_; }
  tr_core::db::Database& db() { return *db_; }

 private:
  Store(std::filesystem::path path, std::unique_ptr<tr_core::db::Database> db);
  std::vector<Manifest> read_manifests(tr_core::db::Statement& st) const;
  std::filesystem::path path_{};
  std::unique_ptr<tr_core::db::Database> db_{};
  // Asked once per file of an add; prepared at the first call.
  mutable std::unique_ptr<tr_core::db::Statement> index_state_{};
};

// Contents recorded as put_chunks records each, in a transaction that stays open over the puts
// until commit(); the next put begins another. What is not committed is undone when it goes.
class ChunkWriter {
 public:
  ChunkWriter(Store& store, std::string_view embedder);
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter();
  void put(std::string_view sha256, const std::vector<Embedded>& chunks);
  void commit();

 private:
  tr_core::db::Database& db_;
  std::string embedder_;
  std::unique_ptr<tr_core::db::WriteTx> tx_{};
  bool added_ = false;  // a content with chunks since the transaction began
  std::unique_ptr<tr_core::db::Statement> mark_{};
  std::unique_ptr<tr_core::db::Statement> insert_{};
  std::unique_ptr<tr_core::db::Statement> fts_row_{};
};

// While it lives, the store's connection copies no log into the file: after a commit that leaves
// at least `log_frames` pages in the log (0: 8 MB of them), another connection on a thread of its
// own does, so that a long add never waits for the disk midway. Closing the file copies what is left.
class BackgroundCheckpoints {
 public:
  explicit BackgroundCheckpoints(Store& store, int log_frames = 0);
  BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
  BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;
  // Waits for the checkpoint asked for last.
  ~BackgroundCheckpoints();

 private:
  struct State;
  tr_core::db::Database& db_;
  std::unique_ptr<State> state_;
};

}  // namespace tr_library::store
