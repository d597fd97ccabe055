#pragma once
// What kind of learning a served learning was, for grading.
#include <cstdint>
#include <optional>
#include <span>

#include "tr_memory/learnlog.hpp"

namespace tr_memory::grading {

enum class What : std::uint8_t { research, user_guidance, procedure, other_learning };

// The kind named by the first learned event; none without one.
std::optional<What> kind_of(std::span<const learnlog::Event> events);

}  // namespace tr_memory::grading
