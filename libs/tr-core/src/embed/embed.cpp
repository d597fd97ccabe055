#include "tr_core/embed.hpp"

#include <cmath>
#include <cstring>

#include "embed/bert.hpp"
#include "embed/loading.hpp"
#include "embed/tokenizer.hpp"

namespace tr_core::embed {

using detail::BertModel;
using detail::Packed;
using detail::Tokenizer;

namespace {
constexpr std::size_t kMaxTokens = 256;
}  // namespace

struct Embedder::Impl {
  BertModel model;
  Tokenizer tokenizer;
};

Embedder::Embedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Embedder::Embedder(Embedder&&) noexcept = default;
Embedder& Embedder::operator=(Embedder&&) noexcept = default;
Embedder::~Embedder() = default;

Embedder Embedder::load() {
  auto loaded = detail::load_model(detail::read_config("config.json"), "minilm.f16.safetensors", "tokenizer.json",
                                   kMaxTokens);
  return Embedder(std::make_unique<Impl>(Impl{std::move(loaded.model), std::move(loaded.tokenizer)}));
}

std::size_t Embedder::dimension() const { return static_cast<std::size_t>(impl_->model.config().hidden_size); }

std::vector<Vector> Embedder::embed(const std::vector<std::string>& texts) const {
  if (texts.empty()) return {};
  const Packed batch = detail::pack(impl_->tokenizer.encode_batch(texts));
  const auto hidden = impl_->model.forward(batch);
  const std::size_t h = dimension();
  std::vector<Vector> out(texts.size(), Vector(h, 0.0f));
  for (std::size_t s = 0; s < texts.size(); ++s) {
    Vector& v = out[s];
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
    norm = std::sqrt(norm);
    for (auto& x : v) x /= norm;
  }
  return out;
}

const Embedder& embedder() { return detail::shared_model<Embedder>("loading embedding model"); }

Vector embed(std::string_view text) {
  auto v = embedder().embed({std::string(text)});
  return std::move(v.front());
}

float cosine(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

Bytes to_blob(std::span<const float> v) {
  Bytes out(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    out[4 * i] = static_cast<std::uint8_t>(bits);
    out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
  }
  return out;
}

}  // namespace tr_core::embed
