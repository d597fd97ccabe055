#pragma once
// The built-in lexical embedder, used when no sentence model is installed:
// hashed features of case-folded text: the English stems of its words, pairs of
// neighbouring stems, and the character trigrams of each word.
#include <cstddef>
#include <string_view>

#include "tr_core/embed.hpp"

namespace tr_core::embed::detail {

// A unit vector of `dimension` floats; the same text always gives the same
// vector, on every platform.
Vector lexical_embed(std::string_view text, std::size_t dimension);

}  // namespace tr_core::embed::detail
