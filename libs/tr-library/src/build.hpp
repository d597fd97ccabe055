#pragma once
// Turning a local folder (or one file) into a collection, and withdrawing a collection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/embed.hpp"

namespace tr_library::build {

struct AddReport {
  std::string collection{};
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t newly_indexed = 0;
  std::uint64_t chunks = 0;
  std::vector<std::string> skipped{};
};
tr_core::json::Ordered to_json(const AddReport& r);

inline constexpr std::size_t kMaxFiles = 50000;
inline constexpr std::uint64_t kMaxFileBytes = 25ull << 20;
inline constexpr std::uint64_t kMaxIndexedBytes = 1ull << 20;
inline constexpr std::uint64_t kMaxNewBlobBytes = 2ull << 30;
inline constexpr std::size_t kEmbedBatch = 32;
inline constexpr std::string_view kModelLabel = "minilm-l6";
// Parts of file names that say what the file holds, and the spread of characters (bits each)
// above which a lone word in such a file is taken for a token.
inline constexpr std::string_view kSecretWords[] = {"token",   "secret", "apikey",   "api_key",
                                                    "api-key", "passwd", "password", "credential"};
inline constexpr double kTokenBitsPerChar = 3.0;

struct AddOptions {
  std::optional<std::string> id{};
  std::optional<std::string> title{};
  std::optional<std::string> team{};
  // The process-wide embedder when none is given.
  const tr_core::embed::Embedder* embedder = nullptr;
  std::uint64_t max_new_blob_bytes = kMaxNewBlobBytes;
};

// Files left out are listed in the report's `skipped`; when nothing is left, "nothing to add in
// {}" carries that list as its causes.
AddReport add(Library& library, std::string_view path, const AddOptions& options = {});
void remove(Library& library, std::string_view id);

// A file name that usually holds credentials (".env", private keys, token files).
bool secret_file_name(std::string_view rel_path);

}  // namespace tr_library::build
