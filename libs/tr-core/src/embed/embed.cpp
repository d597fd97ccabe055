/*
 * Maps texts to vectors and compares them, using a BERT model when its files are present and a
 * lexical method otherwise. With a model, texts are tokenized and packed into one batch, run
 * through the encoder, averaged over their tokens and scaled to unit length. The presence of a
 * model in the shared state decides the path, the dimension and the id together. The comparison
 * functions are plain dot products, so they give a cosine only for unit-length vectors.
 */
#include "tr_core/embed.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "embed/bert.hpp"
#include "embed/lexical.hpp"
#include "embed/loading.hpp"
#include "embed/models.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/embed/tokenizer.hpp"

namespace tr_core::embed {

using detail::BertModel;
using detail::Packed;
using detail::Tokenizer;

namespace {
constexpr std::size_t kMaxTokens = 256;
constexpr std::string_view kConfig = "config.json";
constexpr std::string_view kWeights = "minilm.f16.safetensors";
constexpr std::string_view kTokenizer = "tokenizer.json";
}  // namespace

struct Embedder::Impl {
  // Absent for the lexical embedder.
  std::unique_ptr<detail::LoadedModel> model;
  std::string id;
  std::string description;
};

// The special members are defined here, where Impl is complete, because unique_ptr needs the full
// type to destroy it.
Embedder::Embedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Embedder::Embedder(Embedder&&) noexcept = default;
Embedder& Embedder::operator=(Embedder&&) noexcept = default;
Embedder::~Embedder() = default;

Embedder Embedder::load() {
  // The lexical fallback is taken only when none of the three files is found; a partial set goes
  // on to the model loader.
  if (!detail::any_model_file({kConfig, kWeights, kTokenizer})) {
    auto e = lexical();
    e.impl_->description = fmt::format("lexical (no model files in {})", detail::joined_folders());
    return e;
  }
  auto loaded = detail::load_model(detail::read_config(kConfig), kWeights, kTokenizer, kMaxTokens);
  auto impl = std::make_unique<Impl>();
  impl->model = std::make_unique<detail::LoadedModel>(std::move(loaded));
  // The digest ties the id to the config and weights, so different model contents give a different
  // id.
  impl->id = "minilm:" + detail::files_digest({kConfig, kWeights});
  impl->description = fmt::format("model minilm ({})", detail::ModelFile::open(kWeights).path().parent_path().string());
  return Embedder(std::move(impl));
}

Embedder Embedder::lexical() {
  auto impl = std::make_unique<Impl>();
  impl->id = std::string(kLexicalId);
  impl->description = "lexical";
  return Embedder(std::move(impl));
}

std::size_t Embedder::dimension() const {
  return impl_->model ? static_cast<std::size_t>(impl_->model->model.config().hidden_size) : kDimension;
}

const std::string& Embedder::id() const { return impl_->id; }
const std::string& Embedder::description() const { return impl_->description; }

std::vector<Vector> Embedder::embed(const std::vector<std::string>& texts) const {
  if (texts.empty()) return {};
  if (!impl_->model) {
    std::vector<Vector> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(detail::lexical_embed(t, kDimension));
    return out;
  }
  // All texts go through the encoder together; its result has one row of h floats per token, in
  // the order of the packed positions.
  const Packed batch = detail::pack(impl_->model->tokenizer.encode_batch(texts));
  const auto hidden = impl_->model->model.forward(batch);
  const std::size_t h = dimension();
  std::vector<Vector> out(texts.size(), Vector(h, 0.0f));
  for (std::size_t s = 0; s < texts.size(); ++s) {
    Vector& v = out[s];
    // Offsets are token rows: with offsets {0, 3, 5}, text 1 averages rows 3 and 4.
    const std::size_t b = batch.offsets[s], e = batch.offsets[s + 1];
    // Mean over the real tokens, then unit length.
    for (std::size_t t = b; t < e; ++t) {
      const float* row = hidden.data() + t * h;
      for (std::size_t k = 0; k < h; ++k) v[k] += row[k];
    }
    const auto count = static_cast<float>(e - b);
    float norm = 0.0f;
    for (auto& x : v) {
      x /= count;
      norm += x * x;
    }
    // A mean of (3, 4) gives a sum of squares of 25 and a norm of 5, hence (0.6, 0.8).
    norm = std::sqrt(norm);
    for (auto& x : v) x /= norm;
  }
  return out;
}

const Embedder& embedder() { return detail::shared_model<Embedder>("loading embedding model"); }

Vector embed(std::string_view text) {
  // One text in gives exactly one vector out, so front() is valid.
  auto v = embedder().embed({std::string(text)});
  return std::move(v.front());
}

// Dot product over the shorter length; extra elements of the longer span are ignored.
float cosine(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Negative zero is the exact identity of float addition: starting from +0.0 would turn a sum of
  // negative zeros into +0.0. Empty input returns -0.0.
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Scores the query against each vector, results in input order. For 20 vectors, two blocks cover
// 0..15 and the tail loop handles 16..19.
std::vector<float> cosines(std::span<const float> query, std::span<const std::span<const float>> vectors) {
  constexpr std::size_t kLanes = 8;
  std::vector<float> out(vectors.size());
  std::size_t v = 0;
  // Eight vectors of one length at a time: each sum keeps cosine's order of additions.
  for (; v + kLanes <= vectors.size(); v += kLanes) {
    const std::size_t n = std::min(query.size(), vectors[v].size());
    bool same = true;
    // The shared inner loop reads n elements from all eight rows, so their usable lengths must
    // agree; otherwise this block falls back to cosine one by one.
    for (std::size_t k = 1; k < kLanes; ++k) same = same && std::min(query.size(), vectors[v + k].size()) == n;
    if (!same) {
      for (std::size_t k = 0; k < kLanes; ++k) out[v + k] = cosine(query, vectors[v + k]);
      continue;
    }
    std::array<const float*, kLanes> rows{};
    for (std::size_t k = 0; k < kLanes; ++k) rows[k] = vectors[v + k].data();
    std::array<float, kLanes> sums;
    // Same starting value as in cosine, so a result does not depend on which path computed it.
    sums.fill(-0.0f);
    // Element by element across the eight rows, so the lanes are independent sums that the
    // compiler can keep in one vector register.
    for (std::size_t i = 0; i < n; ++i) {
      const float q = query[i];
      for (std::size_t k = 0; k < kLanes; ++k) sums[k] += q * rows[k][i];
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[v + k] = sums[k];
  }
  for (; v < vectors.size(); ++v) out[v] = cosine(query, vectors[v]);
  return out;
}

Bytes to_blob(std::span<const float> v) { return db::float_blob(v); }

}  // namespace tr_core::embed
