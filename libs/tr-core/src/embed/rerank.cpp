/*
 * Scores passages against a query with a BERT model: the query and a passage are tokenised as one
 * pair, and the first token's output goes through two dense layers down to one number. Loading
 * reads the configuration first, because the layer shapes depend on it, then moves the loaded
 * parts into Impl. The free functions work on shared instances; score_if_installed and installed
 * go through Installed, which may hold no reranker.
 */
#include "tr_core/rerank.hpp"

#include <cmath>

#include "embed/bert.hpp"
#include "embed/loading.hpp"
#include "embed/models.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/embed/tokenizer.hpp"

namespace tr_core::rerank {

using embed::detail::BertModel;
using embed::detail::Dense;
using embed::detail::Packed;
using embed::detail::Tokenizer;

namespace {
constexpr std::size_t kMaxTokens = 320;
}  // namespace

// The reranker when its files are installed.
struct Installed {
  std::optional<Reranker> reranker;
  static Installed load() {
    // An empty result makes a missing model an ordinary answer: score_if_installed then returns
    // nullopt. The free score function loads a Reranker without this check.
    if (!embed::detail::any_model_file({"rerank/config.json", "rerank/model.f16.safetensors", "rerank/tokenizer.json"}))
      return {};
    return {Reranker::load()};
  }
};

struct Reranker::Impl {
  // load fills these by position, and pooler and classifier share a type, so swapping the two here
  // would still compile.
  BertModel model;
  Dense pooler;
  Dense classifier;
  Tokenizer tokenizer;
};

Reranker::Reranker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reranker::Reranker(Reranker&&) noexcept = default;
Reranker& Reranker::operator=(Reranker&&) noexcept = default;
Reranker::~Reranker() = default;

Reranker Reranker::load() {
  const auto config = embed::detail::read_config("rerank/config.json");
  const int h = config.hidden_size;
  Dense pooler, classifier;
  auto loaded = embed::detail::load_model(config, "rerank/model.f16.safetensors", "rerank/tokenizer.json", kMaxTokens,
                                          {{"bert.pooler.dense", h, h, &pooler}, {"classifier", h, 1, &classifier}});
  return Reranker(std::make_unique<Impl>(
      Impl{std::move(loaded.model), std::move(pooler), std::move(classifier), std::move(loaded.tokenizer)}));
}

std::vector<float> Reranker::score(std::string_view query, const std::vector<std::string>& passages) const {
  if (passages.empty()) return {};
  const Packed batch = embed::detail::pack(impl_->tokenizer.encode_pair_batch(query, passages));
  const std::size_t n = passages.size();
  // The model is asked for the first token of every pair, so a pair without tokens has nothing to
  // give. The test reads offsets up to index n.
  for (std::size_t s = 0; s < n; ++s)
    if (batch.offsets[s] == batch.offsets[s + 1]) fail("a query and passage pair gave no tokens");
  // The first token of every pair, through the pooler (tanh) and the classifier.
  const auto first = impl_->model.forward_first(batch);
  const auto h = static_cast<std::size_t>(impl_->model.config().hidden_size);
  std::vector<float> pooled(n * h), out(n);
  embed::detail::apply_dense(impl_->pooler, first.data(), n, pooled.data());
  for (auto& x : pooled) x = std::tanh(x);
  // The h values of a passage become one, so out[i] belongs to passages[i]. The number is returned
  // as the layer gives it, with no sigmoid.
  embed::detail::apply_dense(impl_->classifier, pooled.data(), n, out.data());
  return out;
}

std::vector<float> score(std::string_view query, const std::vector<std::string>& passages) {
  return embed::detail::shared_model<Reranker>("loading reranking model").score(query, passages);
}

std::optional<std::vector<float>> score_if_installed(std::string_view query, const std::vector<std::string>& passages) {
  const auto& slot = embed::detail::shared_model<Installed>("loading reranking model");
  if (!slot.reranker) return std::nullopt;
  return slot.reranker->score(query, passages);
}

bool installed() { return embed::detail::shared_model<Installed>("loading reranking model").reranker.has_value(); }

}  // namespace tr_core::rerank
