#include "tr_core/embed.hpp"

#include <cmath>
#include <cstring>
#include <optional>

#include "embed/bert.hpp"
#include "embed/models.hpp"
#include "embed/tokenizer.hpp"
#include "tr_core/error.hpp"

namespace tr_core::embed {

using detail::BertConfig;
using detail::BertModel;
using detail::Packed;
using detail::Tokenizer;

namespace {
constexpr std::size_t kMaxTokens = 256;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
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
  auto config = BertConfig::parse(as_text(read_model_file("config.json")));
  auto model = [&] {
    auto file = detail::ModelFile::open("minilm.f16.safetensors");
    detail::SafeTensors weights(file);
    return BertModel::load(config, weights);
  }();
  auto tokenizer = Tokenizer::from_json(as_text(read_model_file("tokenizer.json")));
  tokenizer.set_truncation(kMaxTokens);
  return Embedder(std::make_unique<Impl>(Impl{std::move(model), std::move(tokenizer)}));
}

std::size_t Embedder::dimension() const { return static_cast<std::size_t>(impl_->model.config().hidden_size); }

std::vector<Vector> Embedder::embed(const std::vector<std::string>& texts) const {
  if (texts.empty()) return {};
  auto encodings = impl_->tokenizer.encode_batch(texts);
  Packed batch;
  for (const auto& e : encodings) {
    batch.ids.insert(batch.ids.end(), e.ids.begin(), e.ids.end());
    batch.type_ids.insert(batch.type_ids.end(), e.type_ids.begin(), e.type_ids.end());
    batch.offsets.push_back(batch.ids.size());
  }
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

namespace {
struct Slot {
  std::optional<Embedder> model;
  std::string failure;
};

const Slot& slot() {
  static const Slot s = [] {
    Slot out;
    try {
      out.model.emplace(Embedder::load());
    } catch (const std::exception& e) {
      out.failure = Error::from(e).chain(": ");
    }
    return out;
  }();
  return s;
}
}  // namespace

const Embedder& embedder() {
  const Slot& s = slot();
  if (!s.model) fail("loading embedding model: {}", s.failure);
  return *s.model;
}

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
