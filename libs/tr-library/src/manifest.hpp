#pragma once
// The records of a collection: its manifest and file entries, their JSON forms and signed
// bytes, and the hash and path rules every other part of the library relies on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/digest.hpp"
#include "tr_core/base/json.hpp"

namespace tr_library {

struct FileEntry {
  std::string path{};
  std::string sha256{};
  std::uint64_t size = 0;
  bool indexed = false;
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::uint32_t version = 1;
  std::string collection{};
  std::string title{};
  std::string author{};
  std::string created_at{};
  std::string model{};
  bool deleted = false;
  std::vector<FileEntry> files{};
  std::optional<std::string> team{};
  std::optional<std::string> by{};
  std::optional<std::string> sig{};
  bool operator==(const Manifest&) const = default;

  // Orders versions by (created_at, by), compared as bytes; a version with a signer beats
  // one without at the same time.
  bool newer_than(const Manifest& other) const;
  // The bytes a new signature covers, and the two a received one may cover.
  std::string signed_bytes() const;
  std::vector<std::string> accepted_bytes() const;
  // The id, every hash and every path: "bad collection id", "bad file hash for {}",
  // "unsafe path {}", "duplicate path {}".
  void validate() const;
};

// Compact JSON in declaration order; team, by and sig left out when absent.
std::string write_manifest(const Manifest& m);
void write_entry(tr_core::json::Writer& w, const FileEntry& f);
Manifest read_manifest(std::string_view text);

void decode(const tr_core::json::Node& n, FileEntry& out);
void decode(const tr_core::json::Node& n, Manifest& out);

// File hashes are tr-core's SHA-256 digests.
using tr_core::digest::is_sha256;
using tr_core::digest::sha256_hex;

// Not empty, not absolute, no backslash, NUL or other control byte, no empty, ".", ".."
// component and no component named ".git" in any case.
bool safe_rel_path(std::string_view path);

// The path below `root` with "/" between its components, or none when it does not lie
// below the root or is not a safe relative path.
std::optional<std::string> rel_path(const std::filesystem::path& root, const std::filesystem::path& path);

// RFC 3339 in UTC with milliseconds and "Z".
std::string now_millis();

}  // namespace tr_library
