#pragma once
// The opened library: its home folder, the memory settings and the library database, and the
// content-addressed blob cache beside the database.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store.hpp"
#include "tr_core/home.hpp"
#include "tr_memory/config.hpp"

namespace tr_library {

// The library home the entry resolved into `home` (`Home::library_dir`).
std::filesystem::path library_home(const tr_core::Home& home);

// A new blob's bytes written under a temporary name of this writer in the cache: keep() renames
// them into place; otherwise they are removed when this is dropped.
class StagedBlob {
 public:
  StagedBlob() = default;
  StagedBlob(StagedBlob&& other) noexcept;
  StagedBlob& operator=(StagedBlob&& other) noexcept;
  StagedBlob(const StagedBlob&) = delete;
  StagedBlob& operator=(const StagedBlob&) = delete;
  ~StagedBlob();
  bool staged() const { return !temp_.empty(); }
  void keep();

 private:
  friend struct Library;
  std::filesystem::path target_{};
  std::string temp_{};  // the whole path
  void drop() noexcept;
};

struct Library {
  std::filesystem::path home{};
  tr_memory::config::Config settings;
  store::Store store;

  static Library open(const tr_core::Home& app);
  // Creates "blobs" and opens "library.db" in `home`.
  static Library open_at(const std::filesystem::path& home, tr_memory::config::Config settings);

  // blobs/<first two>/<hash>.
  std::filesystem::path blob_path(std::string_view sha256) const;
  // Stores the bytes under their hash: "content does not match its hash" when they do not
  // have it. An entry that does not verify is replaced; each writer uses a temporary file
  // of its own, renamed into place.
  void cache_blob(std::string_view sha256, std::string_view bytes) const;
  // cache_blob of bytes whose hash the caller has just made from them, and of which it found
  // no copy that verifies.
  void cache_new_blob(std::string_view sha256, std::string_view bytes) const;
  // The first half of cache_new_blob, which many threads may do at once; the rename is keep().
  StagedBlob stage_new_blob(std::string_view sha256, std::string_view bytes) const;
  // The cached bytes, only while they still have the hash.
  std::optional<std::string> cached_blob(std::string_view sha256) const;
  // Whether the cache holds a copy that verifies, without keeping it.
  bool has_blob(std::string_view sha256) const;
  // The cache holds these bytes, whose hash is `sha256`: its copy is compared, not hashed again.
  bool holds_blob(std::string_view sha256, std::string_view bytes) const;
};

// Writes `bytes` as `name` in the open folder `dir` through a temporary file of this writer
// beside it (a short name of its own, whatever the length of `name`) and a rename, which
// replaces a link there rather than following it; the temporary file is removed on failure.
// Errors name `shown`.
void write_in(int dir, const std::string& name, std::string_view bytes, const std::filesystem::path& shown);
// write_in of the target's folder.
void write_replacing(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tr_library
