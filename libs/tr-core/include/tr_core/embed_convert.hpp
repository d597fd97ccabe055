#pragma once
// Turns a standard sentence-model folder into the files the program reads.
#include <filesystem>
#include <vector>

namespace tr_core::embed {

enum class ModelKind { sentence, reranker };

// Reads `from` (config.json, model.safetensors with F32, F16 or BF16 tensors,
// and tokenizer.json or vocab.txt) and writes into `to` "config.json",
// "minilm.f16.safetensors" and "tokenizer.json" for a sentence model, or
// "rerank/config.json", "rerank/model.f16.safetensors" and
// "rerank/tokenizer.json" for a cross-encoder. Floating-point tensors become
// half precision; others are copied. Checks every file before writing any, and
// returns the paths written.
std::vector<std::filesystem::path> convert_model_folder(const std::filesystem::path& from,
                                                        const std::filesystem::path& to, ModelKind kind);

}  // namespace tr_core::embed
