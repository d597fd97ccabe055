#pragma once
// The built-in lexical embedder, used when no sentence model is installed:
// hashed word, word-pair and character-trigram features of case-folded text.
#include <cstddef>
#include <string_view>

#include "tr_core/embed.hpp"

namespace tr_core::embed::detail {

// A unit vector of `dimension` floats; the same text always gives the same
// vector, on every platform.
Vector lexical_embed(std::string_view text, std::size_t dimension);

}  // namespace tr_core::embed::detail
