#pragma once
// A generated sentence model in the shapes of the shipped one (hidden 384, 12
// heads, intermediate 1536, vocabulary 30,522, 512 positions, 2 token types) with
// deterministic random half-precision weights, for tests that embed or rerank.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tr_test {

// Writes "config.json", "minilm.f16.safetensors" and "tokenizer.json" into dir
// (created if needed), and with_reranker also "rerank/config.json",
// "rerank/model.f16.safetensors" and "rerank/tokenizer.json". The same
// arguments always give the same files. Point TR_MODELS_DIR at dir before the
// process first embeds.
void write_test_model(const std::filesystem::path& dir, int layers = 6, bool with_reranker = true);

// The same files, always made anew rather than copied from the ones the build
// wrote ahead (`tr_test_models`).
void generate_test_model(const std::filesystem::path& dir, int layers, bool with_reranker);

// The "tokenizer.json" built from the standard uncased BERT vocabulary, with the
// given truncation length in its own settings.
std::string test_tokenizer_json(int max_length = 256);

// Writes a one-layer model without reranker into a folder that lives as long
// as the process and points TR_MODELS_DIR at it, once per process (the
// embedder is loaded on first use and kept).
void use_test_model();

// Path of the vocabulary list the tokenizer is made from.
std::filesystem::path bert_vocab_path();

}  // namespace tr_test
