/*
 * Classes a learning by its first learned event: one without an episode is research, and the
 * guidance prefix is asked before the kind, so a procedure with that prefix counts as user
 * guidance.
 */
#include "tr_memory/grading.hpp"

namespace tr_memory::grading {

std::optional<What> kind_of(std::span<const learnlog::Event> events) {
  for (const auto& e : events) {
    const auto* learned = std::get_if<learnlog::Learned>(&e.body);
    if (!learned) continue;
    const auto* episode = learned->learning.episode();
    if (!episode) return What::research;
    if (episode->text.starts_with("User guidance: ")) return What::user_guidance;
    if (episode->kind == Kind::procedure) return What::procedure;
    return What::other_learning;
  }
  return std::nullopt;
}

}  // namespace tr_memory::grading
