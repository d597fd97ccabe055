/*
 * Embeds a query and keeps one result per thread, so repeating the same text costs a comparison
 * instead of an embedding.
 */
#include "search/query_vector.hpp"

#include <string>

#include "tr_core/base/error.hpp"
#include "tr_core/embed.hpp"

namespace tr_memory {

std::vector<float> query_vector(std::string_view text) {
  struct Last {
    const tr_core::embed::Embedder* embedder = nullptr;
    std::string text;
    std::vector<float> vector;
  };
  thread_local Last last;
  const auto& embedder = tr_core::embed::embedder();
  // The embedder's address is part of the key, because another embedder's vector for the same text
  // is not comparable.
  if (last.embedder == &embedder && last.text == text) return last.vector;
  auto embedded = embedder.embed({std::string(text)});
  if (embedded.empty()) throw tr_core::Error("the embedder gave no vector for the query");
  last = Last{&embedder, std::string(text), std::move(embedded.front())};
  return last.vector;
}

}  // namespace tr_memory
