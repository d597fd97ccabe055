#pragma once
// A collection's files by content hash: from the blob cache, a teammate or the team memory
// service, always verified; and the reading and writing out of files built on that.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library.hpp"
#include "tr_core/base/json.hpp"
#include "tr_library/blobs.hpp"

namespace tr_library::blobs {

struct PullReport {
  std::string dest{};
  std::uint64_t written = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t bytes_downloaded = 0;
};
tr_core::json::Value to_json(const PullReport& r);

struct ReadResult {
  std::string collection{};
  std::string path{};
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::uint64_t total_lines = 0;
  std::string text{};
};
tr_core::json::Value to_json(const ReadResult& r);

inline constexpr std::uint64_t kReadWindow = 2000;

// The bytes of a hash; with a size, a downloaded copy of another length is refused unread.
std::string blob(const Library& library, std::string_view sha256, std::optional<std::uint64_t> size = {});

PullReport pull(const Library& library, std::string_view collection, const std::string& dest,
                const std::optional<std::string>& subdir);

ReadResult read(const Library& library, std::string_view collection, std::string_view path,
                std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line);

// The service's object key prefix of a team's library.
std::string library_prefix(std::string_view team_id);
// The key of a blob's shared index file under the prefix; always labelled with the shared model.
std::string index_key(std::string_view prefix, std::string_view sha256);

// The model whose vectors teammates share, as index files and keys name it.
inline constexpr std::string_view kSharedModel = "minilm-l6";
// Whether this embedder's vectors are the shared model's: the sentence model's, not the lexical
// stand-in's.
bool shared_embedder(std::string_view embedder);
// Text in which the credential finder fires; such a file never leaves this device.
bool may_hold_secret(std::string_view bytes);
// The content's index file for teammates: none when it has no chunks or its cached bytes may hold
// a secret. Chunks of another embedder than the shared model go with all-zero vectors, which
// match nothing by meaning: their words are what teammates search.
std::optional<std::string> shared_index(const Library& library, std::string_view sha256);
// Stores a teammate's index of the content, unless it has an index state here. An index whose
// vectors are all zero is embedded here with the lexical embedder.
void take_index(Library& library, std::string_view sha256, std::vector<store::Embedded> chunks);
// Drops the content's chunks that cutting the bytes again does not give; how many went.
std::size_t keep_true_chunks(const Library& library, std::string_view sha256, std::string_view bytes);
// Whether every chunk of an index file is one that cutting the bytes gives.
bool chunks_match(const std::vector<store::Embedded>& chunks, std::string_view bytes);

// A blob's shared index file: gzip (fixed header, level 6) of one compact JSON line per chunk
// with n, start, end, text and its embedding quantised to q and s.
std::string encode_index(const std::vector<store::Embedded>& chunks);
// The chunks of an index file, each embedding 384 floats of unit length (or all zero); the first
// fault fails the whole file. At most 32 MiB of text is read, and a chunk's text is at most
// 2000 bytes.
std::vector<store::Embedded> decode_index(std::string_view bytes);

}  // namespace tr_library::blobs
