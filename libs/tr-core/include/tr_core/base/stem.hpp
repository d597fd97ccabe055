#pragma once
// English word forms: stems and stop words, for the searches by words and by meaning.
#include <string>
#include <string_view>

namespace tr_core::text {

// The English stem of a case-folded UTF-8 word (Snowball's English stemmer), so
// that "formatting", "formatted" and "formats" all give "format".
std::string stem(std::string_view word);

// Whether a case-folded word is one of the frequent English words ("the", "how",
// "should", ...) that carry little of a text's meaning.
bool stop_word(std::string_view word);

}  // namespace tr_core::text
