#include "tr_core/rerank.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "embed/bert.hpp"
#include "embed/models.hpp"
#include "embed/tokenizer.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/error.hpp"

namespace tr_core::rerank {

using embed::detail::BertConfig;
using embed::detail::BertModel;
using embed::detail::Dense;
using embed::detail::Packed;
using embed::detail::Tokenizer;

namespace {
constexpr std::size_t kMaxTokens = 320;

std::string as_text(const embed::Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

struct Reranker::Impl {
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
  auto config = BertConfig::parse(as_text(embed::read_model_file("rerank/config.json")));
  const int h = config.hidden_size;
  Dense pooler, classifier;
  auto model = [&] {
    auto file = embed::detail::ModelFile::open("rerank/model.f16.safetensors");
    embed::detail::SafeTensors weights(file);
    return BertModel::load(config, weights,
                           {{"bert.pooler.dense", h, h, &pooler}, {"classifier", h, 1, &classifier}});
  }();
  auto tokenizer = Tokenizer::from_json(as_text(embed::read_model_file("rerank/tokenizer.json")));
  tokenizer.set_truncation(kMaxTokens);
  return Reranker(std::make_unique<Impl>(
      Impl{std::move(model), std::move(pooler), std::move(classifier), std::move(tokenizer)}));
}

std::vector<float> Reranker::score(std::string_view query, const std::vector<std::string>& passages) const {
  if (passages.empty()) return {};
  auto encodings = impl_->tokenizer.encode_pair_batch(query, passages);
  Packed batch;
  for (const auto& e : encodings) {
    batch.ids.insert(batch.ids.end(), e.ids.begin(), e.ids.end());
    batch.type_ids.insert(batch.type_ids.end(), e.type_ids.begin(), e.type_ids.end());
    batch.offsets.push_back(batch.ids.size());
  }
  const auto hidden = impl_->model.forward(batch);
  const auto h = static_cast<std::size_t>(impl_->model.config().hidden_size);
  const std::size_t n = passages.size();
  // The first token of every pair, through the pooler (tanh) and the classifier.
  std::vector<float> first(n * h), pooled(n * h), out(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (batch.offsets[s] == batch.offsets[s + 1]) fail("a query and passage pair gave no tokens");
    std::copy_n(hidden.data() + batch.offsets[s] * h, h, first.data() + s * h);
  }
  embed::detail::apply_dense(impl_->pooler, first.data(), n, pooled.data());
  for (auto& x : pooled) x = std::tanh(x);
  embed::detail::apply_dense(impl_->classifier, pooled.data(), n, out.data());
  return out;
}

namespace {
struct Slot {
  std::optional<Reranker> model;
  std::string failure;
};

const Slot& slot() {
  static const Slot s = [] {
    Slot out;
    try {
      out.model.emplace(Reranker::load());
    } catch (const std::exception& e) {
      out.failure = Error::from(e).chain(": ");
    }
    return out;
  }();
  return s;
}
}  // namespace

std::vector<float> score(std::string_view query, const std::vector<std::string>& passages) {
  const Slot& s = slot();
  if (!s.model) fail("loading reranking model: {}", s.failure);
  return s.model->score(query, passages);
}

}  // namespace tr_core::rerank
