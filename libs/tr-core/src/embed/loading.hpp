#pragma once
// Steps shared by the sentence models: reading a model from the model folders,
// packing encodings for the encoder, and the process-wide slot of a model.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/bert.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/embed/tokenizer.hpp"

namespace tr_core::embed::detail {

// Parses the named "config.json" from the model folders.
BertConfig read_config(std::string_view name);

struct LoadedModel {
  BertModel model;
  Tokenizer tokenizer;
};

// Reads the encoder (with the extra dense layers) from the named weights file
// and the tokenizer from the named "tokenizer.json", truncating to max_tokens;
// throws the first error met.
LoadedModel load_model(const BertConfig& config, std::string_view weights, std::string_view tokenizer,
                       std::size_t max_tokens, const std::vector<DenseSpec>& extra = {});

// The encodings one after another, with their offsets.
Packed pack(const std::vector<Encoding>& encodings);

// The process-wide model M, loaded by M::load() on first use. A failed load is
// kept and reported on every call as "{what}: {cause}".
template <class M>
const M& shared_model(std::string_view what) {
  struct Slot {
    std::optional<M> model;
    std::string failure;
  };
  static const Slot s = [] {
    Slot out;
    try {
      out.model.emplace(M::load());
    } catch (const std::exception& e) {
      out.failure = Error::from(e).chain(": ");
    }
    return out;
  }();
  if (!s.model) fail("{}: {}", what, s.failure);
  return *s.model;
}

}  // namespace tr_core::embed::detail
