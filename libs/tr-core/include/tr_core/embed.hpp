#pragma once
// Local sentence embedder: a small BERT sentence model, run on the CPU, that
// turns texts into unit-length vectors so that texts can be compared by meaning.
// Without installed model files a built-in lexical embedder of the same
// dimension stands in. Loaded once per process, on first use, shared by all threads.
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
// folder ("config.json", "rerank/config.json", ...) in, in order: the bundle's `models`
// (`Bundle::current()`), "../Resources/models" and "models" beside the running
// executable's canonical path, and the folder fixed at build time. Throws
// tr_core::Error "model file {} not found (looked in {})" when none has it.
Bytes read_model_file(std::string_view name);

// Which model files a process would load now: for the embedder's and the reranker's
// files, the path found first and its device, inode, size, modification and change
// times, one line each ("-" for a file not found). Reads no file.
std::string model_files_identity();

// Ids of what made a stored vector. Vectors with different ids are never compared.
inline constexpr std::string_view kLexicalId = "lexical-v2";
// Vectors stored before the ids were recorded: made by the sentence model.
inline constexpr std::string_view kEarlierModelId = "minilm";
inline constexpr std::size_t kDimension = 384;

class Embedder {
 public:
  // Reads "config.json", "minilm.f16.safetensors" and "tokenizer.json" and builds
  // the embedder; throws the first error met. When none of the three is in any
  // model folder, the lexical embedder instead. Used by the process-wide slot.
  static Embedder load();
  // The built-in lexical embedder: word, word-pair and character-trigram
  // features of case-folded text, hashed into kDimension floats.
  static Embedder lexical();

  Embedder(Embedder&&) noexcept;
  Embedder& operator=(Embedder&&) noexcept;
  ~Embedder();

  // One vector per text, in the order of the texts. Safe to call from many
  // threads at once.
  std::vector<Vector> embed(const std::vector<std::string>& texts) const;

  // The length of the vectors (the model's hidden size).
  std::size_t dimension() const;

  // kLexicalId, or "minilm:" and 16 hex digits of the SHA-256 of the model's
  // config and weights.
  const std::string& id() const;
  // One line for people: "lexical (no model files in {folders})" or
  // "model minilm ({folder})".
  const std::string& description() const;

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
// cosine(query, v) for every v, each equal to what cosine gives; several vectors
// are summed side by side.
std::vector<float> cosines(std::span<const float> query, std::span<const std::span<const float>> vectors);

// The vector blob: each float as 4 bytes IEEE 754, little-endian, no header.
Bytes to_blob(std::span<const float> v);

}  // namespace tr_core::embed
