// Turns a standard sentence-model folder (config.json, model.safetensors in f32,
// f16 or bf16, and vocab.txt or tokenizer.json) into the files the program reads
// from its model folder ($TR_MODELS_DIR, or "models" beside the executable).
//
//   convert_model MODEL_DIR OUT_DIR [--rerank]
//
// A sentence model gives OUT_DIR/config.json, minilm.f16.safetensors and
// tokenizer.json; with --rerank, a cross-encoder gives the same three under
// OUT_DIR/rerank/ (model.f16.safetensors for the weights).
#include <cstdio>
#include <string>

#include "tr_core/base/error.hpp"
#include "tr_core/embed_convert.hpp"

int main(int argc, char** argv) {
  std::string in, out;
  bool rerank = false;
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rerank")
      rerank = true;
    else if (in.empty())
      in = a;
    else if (out.empty())
      out = a;
    else
      bad = true;
  }
  if (bad || in.empty() || out.empty()) {
    std::fprintf(stderr, "usage: convert_model MODEL_DIR OUT_DIR [--rerank]\n");
    return 2;
  }
  try {
    auto kind = rerank ? tr_core::embed::ModelKind::reranker : tr_core::embed::ModelKind::sentence;
    for (const auto& p : tr_core::embed::convert_model_folder(in, out, kind)) std::printf("wrote %s\n", p.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "convert_model: %s\n", tr_core::Error::from(e).chain().c_str());
    return 1;
  }
  return 0;
}
