#pragma once
// Local sentence embedder: a small BERT sentence model, run on the CPU, that
// turns texts into unit-length vectors so that texts can be compared by meaning.
// The model is loaded once per process, on first use, and shared by all threads.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tr_core::embed {

// One embedding: `hidden_size` floats (384 for the shipped model) of unit length.
using Vector = std::vector<float>;
using Bytes = std::vector<std::uint8_t>;

// The whole content of a model file, looked up by its name relative to the model
// folder ("config.json", "rerank/config.json", ...) in, in order: $TR_MODELS_DIR
// (when not empty), "../Resources/models" and "models" beside the running
// executable's canonical path, and the folder fixed at build time. Throws
// tr_core::Error "model file {} not found (looked in {})" when none has it.
Bytes read_model_file(std::string_view name);

class Embedder {
 public:
  // Reads "config.json", "minilm.f16.safetensors" and "tokenizer.json" and builds
  // the embedder; throws the first error met. Used by the process-wide slot.
  static Embedder load();

  Embedder(Embedder&&) noexcept;
  Embedder& operator=(Embedder&&) noexcept;
  ~Embedder();

  // One vector per text, in the order of the texts. Safe to call from many
  // threads at once.
  std::vector<Vector> embed(const std::vector<std::string>& texts) const;

  // The length of the vectors (the model's hidden size).
  std::size_t dimension() const;

 private:
  struct Impl;
  explicit Embedder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide embedder, loaded on first use. A failed load is kept and
// reported on every call as "loading embedding model: {}".
const Embedder& embedder();

// Embeds one text with the process-wide embedder.
Vector embed(std::string_view text);

// Sum of a[i] * b[i] over the shorter length, in single precision, in index
// order, starting at -0.0f. For unit vectors this is their cosine similarity.
float cosine(std::span<const float> a, std::span<const float> b);

// The vector blob: each float as 4 bytes IEEE 754, little-endian, no header.
Bytes to_blob(std::span<const float> v);

}  // namespace tr_core::embed
