#pragma once
// Prompt guidance: what a user typed, the standing instructions in it, and
// keeping each instruction once as a private learning of the project.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "search/vector_block.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::guidance {

// The mark of a guidance learning: its text begins with it.
inline constexpr std::string_view PREFIX = "User guidance: ";

// Standing-instruction phrases, asked first.
extern const std::span<const std::string_view> STANDING_PHRASES;
// Directive words, asked when no standing phrase is found.
extern const std::span<const std::string_view> DIRECTIVE_WORDS;

// True when the text holds " {phrase} " for some phrase (byte-wise).
bool mentions_any(std::span<const std::string_view> phrases, std::string_view text);

// The prompt without the agent harness's tagged blocks, trimmed. An opening
// whose closing tag is missing drops the rest of the prompt.
std::string typed(std::string_view prompt);

// The sentences of the text that read as standing guidance, cleaned of list
// marks, in order, each once. Fenced code is skipped.
std::vector<std::string> extract(std::string_view text);

// Whether the sentence licenses a destructive action without a caution.
bool permits_destructive(std::string_view sentence);

// How many of a project's most recent learnings new guidance and a write-back are compared with.
inline constexpr std::int64_t kRecent = 500;

// The stored vectors of the current embedder, once the pending learnings are indexed.
std::shared_ptr<const search::VectorBlock> stored_vectors(ledger::Ledger& ledger);
// The vector of the learning in the block, if it has one.
std::optional<std::span<const float>> vector_of(const search::VectorBlock& block, const std::string& uuid);

struct Captured {
  std::vector<Episode> kept;           // one per recorded sentence, in order
  std::vector<std::string> confirmed;  // learning ids graded correct, each once
};

// Keeps the guidance of the prompt as private decisions of the project: an
// instruction like an earlier guidance learning confirms that one instead.
// Stops at the first ledger or embedder error; what was done before stays.
// In guidance_capture.cpp, above the write-back it records through.
Captured capture(const config::Config& settings, ledger::Ledger& ledger, std::string_view project,
                 std::string_view prompt, const std::optional<std::string>& session_id);

// The guidance learning already kept for a guidance text (the project's 500
// most recent learnings, or all learnings oldest first without a project).
std::optional<Episode> already_kept(ledger::Ledger& ledger, std::optional<std::string_view> project,
                                    std::string_view text);

}  // namespace tr_memory::guidance
