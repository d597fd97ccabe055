#pragma once
// The embedding of a query, kept for a second search of the same text.
#include <string_view>
#include <vector>

namespace tr_memory {

// tr_core::embed::embed of the text; the last text's vector is kept, per thread, for a
// second search of the same text (a digest searches learnings and research alike).
std::vector<float> query_vector(std::string_view text);

}  // namespace tr_memory
