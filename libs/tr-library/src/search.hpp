#pragma once
// Free-text search of the library: passages ranked by meaning and by words, fused by
// reciprocal rank, and files whose path holds a word of the query.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/embed.hpp"

namespace tr_library::search {

struct Hit {
  std::string collection{};
  std::string path{};
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::string snippet{};
  float score = 0;
};
tr_core::json::Value to_json(const Hit& h);

inline constexpr std::size_t kCandidates = 60;
inline constexpr std::size_t kPathFiles = 5;
inline constexpr std::size_t kSnippetChars = 600;

// Which of the two rankings a search uses; both unless asked otherwise.
enum class Sides { both, meaning, text };

struct Options {
  // The process-wide embedder when none is given.
  const tr_core::embed::Embedder* embedder = nullptr;
  Sides sides = Sides::both;
  bool path_hits = true;
};

// A file whose title (its first line that is not blank) or name is the query itself comes first. With the lexical
// embedder the meaning side only adds, after the words' hits, the chunks the words missed.
std::vector<Hit> search(Library& library, std::string_view query, std::size_t limit,
                        const std::optional<std::string>& collection, const Options& options = {});

}  // namespace tr_library::search
