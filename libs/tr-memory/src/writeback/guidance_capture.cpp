// Keeping the guidance of a prompt: recorded through the write-back, or confirming an earlier one.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feedback/guidance.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_memory/writeback.hpp"

namespace tr_memory::guidance {

namespace {

constexpr float kSameInstruction = 0.9f;
constexpr std::string_view kSaidAgain = "the user said it again";

}  // namespace

Captured capture(const config::Config& settings, ledger::Ledger& ledger, std::string_view project,
                 std::string_view prompt, const std::optional<std::string>& session_id) {
  Captured out;
  const auto candidates = extract(typed(prompt));
  if (candidates.empty()) return out;

  std::vector<std::pair<std::string, std::vector<float>>> earlier;
  {
    // Copied out and let go before anything is recorded: a block still held when the
    // recording searches is copied whole to grow.
    const auto vectors = stored_vectors(ledger);
    for (const auto& e : ledger.recent_for_project(project, kRecent)) {
      if (!e.text.starts_with(PREFIX)) continue;
      if (const auto stored = vector_of(*vectors, e.uuid))
        earlier.emplace_back(e.uuid, std::vector<float>(stored->begin(), stored->end()));
    }
  }

  std::vector<std::vector<float>> recorded;
  for (const auto& sentence : candidates) {
    std::string text = std::string(PREFIX) + sentence;
    auto vector = tr_core::embed::embed(text);
    auto like = std::find_if(earlier.begin(), earlier.end(), [&](const auto& e) {
      return tr_core::embed::cosine(vector, e.second) >= kSameInstruction;
    });
    if (like != earlier.end()) {
      auto id = learnlog::learning_of_episode(ledger, like->first);
      if (!id || std::find(out.confirmed.begin(), out.confirmed.end(), *id) != out.confirmed.end()) continue;
      research::grade(ledger, *id, learnlog::Grade::correct, kSaidAgain, session_id);
      out.confirmed.push_back(std::move(*id));
      continue;
    }
    if (std::any_of(recorded.begin(), recorded.end(),
                    [&](const auto& r) { return tr_core::embed::cosine(vector, r) >= kSameInstruction; }))
      continue;
    // A private decision of the project; the guidance already kept like it when there is one.
    out.kept.push_back(writeback::record(settings, ledger, Space::private_, Kind::decision, std::string(project), text,
                                         Reason{}, session_id));
    recorded.push_back(std::move(vector));
  }
  return out;
}

}  // namespace tr_memory::guidance
