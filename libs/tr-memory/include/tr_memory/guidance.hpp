#pragma once
// Phrase tests of the prompt guidance extraction.
#include <span>
#include <string_view>

namespace tr_memory::guidance {

// Standing-instruction phrases, asked first.
extern const std::span<const std::string_view> STANDING_PHRASES;
// Directive words, asked when no standing phrase is found.
extern const std::span<const std::string_view> DIRECTIVE_WORDS;

// True when the text holds " {phrase} " for some phrase (byte-wise).
bool mentions_any(std::span<const std::string_view> phrases, std::string_view text);

}  // namespace tr_memory::guidance
