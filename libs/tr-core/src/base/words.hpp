#pragma once
// Enumerations stored and typed as one word each.
#include <array>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"

namespace tr_core::words {

// The enumerator at the word's place in the list; "invalid {type}: {word}" when no word matches.
template <class E, std::size_t N>
E parse(const std::array<std::string_view, N>& words, std::string_view word, std::string_view type) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return static_cast<E>(i);
  throw Error(fmt::format("invalid {}: {}", type, word));
}

}  // namespace tr_core::words
