#pragma once
// Cross-encoder reranker: scores how well each passage answers a query with a
// BERT sequence classifier run on the CPU. Loaded once per process, on first use,
// from the "rerank/" files of the model folders.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_core::rerank {

class Reranker {
 public:
  // Reads "rerank/config.json", "rerank/model.f16.safetensors" and
  // "rerank/tokenizer.json"; throws the first error met.
  static Reranker load();

  Reranker(Reranker&&) noexcept;
  Reranker& operator=(Reranker&&) noexcept;
  ~Reranker();

  // One raw relevance score (a logit) per passage, in the order of the passages.
  // Safe to call from many threads at once.
  std::vector<float> score(std::string_view query, const std::vector<std::string>& passages) const;

 private:
  struct Impl;
  explicit Reranker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Scores with the process-wide reranker, loading it on the first call. A failed
// load is kept and reported on every call as "loading reranking model: {}".
std::vector<float> score(std::string_view query, const std::vector<std::string>& passages);

// The same when the reranker is installed; nothing when none of its files is in
// any model folder, so that ranking keeps its fused order. A reranker whose
// files are there but cannot be loaded is still an error.
std::optional<std::vector<float>> score_if_installed(std::string_view query, const std::vector<std::string>& passages);
// Whether score_if_installed would score: the reranker's files are installed.
// Loads it as that does, and fails as that does when it cannot be loaded.
bool installed();

}  // namespace tr_core::rerank
