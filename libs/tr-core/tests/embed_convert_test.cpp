// Turning a standard sentence-model folder (f32 weights, vocab.txt) into the
// files the program reads, checked by loading both and comparing their outputs.
#include "tr_core/embed_convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "embed/half.hpp"
#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/rerank.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using tr_core::embed::convert_model_folder;
using tr_core::embed::Embedder;
using tr_core::embed::ModelKind;

// The same tensors in single precision, as most published models ship.
std::string to_f32(const std::string& f16) {
  // A safetensors file starts with the header's length as eight bytes, lowest first, then the JSON
  // header, then the tensor data. Going from byte 7 down to 0 puts the highest byte in first.
  std::uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(f16[static_cast<std::size_t>(i)]);
  // The ordered form keeps the tensors in the file's order, so the header is written back in the
  // sequence in which the data is laid out.
  auto header = nlohmann::ordered_json::parse(f16.substr(8, len));
  const char* data = f16.data() + 8 + len;
  std::string out_data;
  for (auto& [name, t] : header.items()) {
    if (name == "__metadata__") continue;
    // Offsets count from the start of the data, not of the file. They are read here before the new
    // ones overwrite them below. The tensor is taken to be in half precision without a look at its
    // dtype.
    const auto begin = t["data_offsets"][0].get<std::size_t>(), end = t["data_offsets"][1].get<std::size_t>();
    const std::size_t at = out_data.size();
    // Each two-byte value becomes four bytes, so a tensor of 6 bytes grows to 12. The output
    // pointer is taken after this call, because resizing may move the buffer.
    out_data.resize(at + 2 * (end - begin));
    char* out = out_data.data() + at;
    for (std::size_t i = begin; i < end; i += 2, out += 4) {
      std::uint16_t h;
      // Copied bytewise, as the data follows a header of any length and may not be aligned for a
      // 16-bit read.
      std::memcpy(&h, data + i, 2);
      const float f = tr_core::embed::detail::half_to_float(h);
      std::memcpy(out, &f, 4);
    }
    t["dtype"] = "F32";
    t["data_offsets"] = {at, out_data.size()};
  }
  // Dumped after the loop, since the new offsets can change the header's length, which is written
  // in front of it.
  std::string text = header.dump();
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((text.size() >> (8 * i)) & 0xff);
  return out + text + out_data;
}

// BERT's vocab.txt: the tokenizer's tokens, one a line, in id order.
std::string vocab_txt(const std::string& tokenizer_json) {
  const auto vocab = nlohmann::json::parse(tokenizer_json)["model"]["vocab"];
  std::vector<std::string> tokens(vocab.size());
  // Turns the token-to-id map round, so that the line's position gives the id. at() throws for an
  // id outside the vocabulary's size instead of writing past the end.
  for (const auto& [tok, id] : vocab.items()) tokens.at(id.get<std::size_t>()) = tok;
  std::string out;
  for (const auto& t : tokens) out += t + "\n";
  return out;
}

// A standard folder made from the generated model: f32 weights, vocab.txt.
void write_standard(const fs::path& made, const fs::path& dir, const std::string& weights, int max_length) {
  fs::create_directories(dir);
  tr_test::write_file(dir / "config.json", tr_test::read_file(made / "config.json"));
  tr_test::write_file(dir / "model.safetensors", to_f32(tr_test::read_file(made / weights)));
  tr_test::write_file(dir / "vocab.txt", vocab_txt(tr_test::test_tokenizer_json(max_length)));
}

TEST(ConvertModel, AStandardF32FolderGivesTheSameEmbeddings) {
  tr_test::TempDir t;
  tr_test::write_test_model(t / "made", 2, false);
  write_standard(t / "made", t / "standard", "minilm.f16.safetensors", 256);

  const auto written = convert_model_folder(t / "standard", t / "out", ModelKind::sentence);
  EXPECT_EQ(written, (std::vector<fs::path>{t / "out" / "config.json", t / "out" / "minilm.f16.safetensors",
                                            t / "out" / "tokenizer.json"}));
  // The standard folder has no tokenizer.json, so this one was built from vocab.txt, and it must
  // match the generator's text byte for byte.
  EXPECT_EQ(tr_test::read_file(t / "out" / "tokenizer.json"), tr_test::test_tokenizer_json(256));

  const std::vector<std::string> texts = {"Fix the login bug", "tests flake on CI", "an unrelated sentence"};
  auto embed_with = [&](const fs::path& dir) {
    // The guard lasts until the lambda returns, so the variable names this folder while the model
    // loads and is not left set for the next call.
    tr_test::EnvGuard env("TR_MODELS_DIR", dir.string());
    return Embedder::load().embed(texts);
  };
  const auto original = embed_with(t / "made");
  const auto converted = embed_with(t / "out");
  for (std::size_t i = 0; i < texts.size(); ++i)
    for (std::size_t k = 0; k < original[i].size(); ++k) ASSERT_NEAR(original[i][k], converted[i][k], 1e-5f) << i;
}

TEST(ConvertModel, ACrossEncoderGoesUnderRerank) {
  tr_test::TempDir t;
  tr_test::write_test_model(t / "made", 1, true);
  // The generated cross-encoder lies in the "rerank" subfolder, while the standard folder holds
  // its files directly.
  write_standard(t / "made" / "rerank", t / "standard", "model.f16.safetensors", 320);
  // A tokenizer.json given is taken as it is.
  tr_test::write_file(t / "standard" / "tokenizer.json", tr_test::test_tokenizer_json(320));
  convert_model_folder(t / "standard", t / "out", ModelKind::reranker);
  for (const char* f : {"config.json", "model.f16.safetensors", "tokenizer.json"})
    EXPECT_TRUE(fs::exists(t / "out" / "rerank" / f)) << f;

  const std::vector<std::string> passages = {"a passage about logins", "something else"};
  auto score_with = [&](const fs::path& dir) {
    // The variable names the parent folder in both calls; the reranker is looked for in "rerank"
    // below it, which is where the conversion has to put it.
    tr_test::EnvGuard env("TR_MODELS_DIR", dir.string());
    return tr_core::rerank::Reranker::load().score("login", passages);
  };
  const auto original = score_with(t / "made");
  const auto converted = score_with(t / "out");
  for (std::size_t i = 0; i < passages.size(); ++i) EXPECT_NEAR(original[i], converted[i], 1e-4f) << i;
}

// One folder is broken in three ways in turn, and each step first mends the fault before it, so
// that the conversion gets as far as the next check.
TEST(ConvertModel, BadFoldersAreRefusedBeforeAnythingIsWritten) {
  tr_test::TempDir t;
  tr_test::write_test_model(t / "made", 1, false);
  write_standard(t / "made", t / "standard", "minilm.f16.safetensors", 256);
  fs::remove(t / "standard" / "vocab.txt");
  EXPECT_EQ(tr_test::error_of([&] { convert_model_folder(t / "standard", t / "out", ModelKind::sentence); }),
            (t / "standard").string() + " has neither tokenizer.json nor vocab.txt");

  // "hello" stands on two lines, which would give one token two ids. Just the fact of an error is
  // checked, not its text.
  tr_test::write_file(t / "standard" / "vocab.txt", "[PAD]\nhello\nhello\n");
  EXPECT_NE(tr_test::error_of([&] { convert_model_folder(t / "standard", t / "out", ModelKind::sentence); }),
            "(no error)");

  tr_test::write_file(t / "standard" / "vocab.txt", vocab_txt(tr_test::test_tokenizer_json(256)));
  // Five bytes are fewer than the eight that hold the header's length.
  tr_test::write_file(t / "standard" / "model.safetensors", "short");
  EXPECT_NE(tr_test::error_of([&] {
              convert_model_folder(t / "standard", t / "out", ModelKind::sentence);
            }).find("is not a safetensors file"),
            std::string::npos);
  // Checked once, after all three refusals: had any of them made the output folder, it would still
  // be there.
  EXPECT_FALSE(fs::exists(t / "out"));
}

}  // namespace
