/*
 * Builds a model and its tokenizer from files looked up by name in the model folders, and flattens
 * encodings into one batch for the encoder.
 */
#include "embed/loading.hpp"

#include "embed/models.hpp"
#include "tr_core/embed.hpp"

namespace tr_core::embed::detail {

namespace {
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

BertConfig read_config(std::string_view name) { return BertConfig::parse(as_text(read_model_file(name))); }

LoadedModel load_model(const BertConfig& config, std::string_view weights, std::string_view tokenizer,
                       std::size_t max_tokens, const std::vector<DenseSpec>& extra) {
  // The lambda ends the lives of file and tensors once the model is built, before the tokenizer is
  // read, so the model must not refer to them.
  auto model = [&] {
    auto file = ModelFile::open(weights);
    SafeTensors tensors(file);
    return BertModel::load(config, tensors, extra);
  }();
  auto tok = Tokenizer::from_json(as_text(read_model_file(tokenizer)));
  tok.set_truncation(max_tokens);
  return LoadedModel{std::move(model), std::move(tok)};
}

Packed pack(const std::vector<Encoding>& encodings) {
  Packed batch;
  for (const auto& e : encodings) {
    batch.ids.insert(batch.ids.end(), e.ids.begin(), e.ids.end());
    batch.type_ids.insert(batch.type_ids.end(), e.type_ids.begin(), e.type_ids.end());
    // Each offset is the end of its encoding: lengths 3 and 5 push 3 and 8.
    batch.offsets.push_back(batch.ids.size());
  }
  return batch;
}

}  // namespace tr_core::embed::detail
