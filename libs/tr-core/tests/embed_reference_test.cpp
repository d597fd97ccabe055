// The encoder, the pooling and the cross-encoder head against a reference
// forward pass written in numpy, on a generated model of the shipped shapes;
// the encoder on several threads against itself on one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "embed/bert.hpp"
#include "embed/models.hpp"
#include "test_model.hpp"
#include "tr_core/base/parallel.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/embed/tokenizer.hpp"
#include "tr_core/rerank.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = tr_core::embed::detail;

// One generated model serves all tests of the suite, since writing it for each test would be
// repeated work. The members are static because the suite's set-up runs before any test object
// exists. Tests compare the C++ passes either with the output of reference() or with another C++
// pass over the same packed batch.
class Reference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tr_test::TempDir();
    // The last argument is true because the tests below also read the files under rerank/.
    tr_test::write_test_model(dir_->path(), 6, true);
  }
  static void TearDownTestSuite() {
    delete dir_;
    // The pointer is cleared so that nothing can use the deleted folder; a repeated run of the
    // suite creates a new one in its set-up.
    dir_ = nullptr;
  }

  // Runs the numpy reference on the packed batch; returns its float32 output.
  static std::vector<float> reference(const std::string& prefix, const d::Packed& batch) {
    nlohmann::json req = {{"ids", nlohmann::json::array()}, {"type_ids", nlohmann::json::array()}};
    // Sequence s owns the tokens from offsets[s] up to, but not including, offsets[s + 1]. With
    // lengths 3 and 2 the offsets are 0, 3, 5, and sequence 1 is made of tokens 3 and 4. The
    // request holds one list per sequence instead of the packed form.
    for (std::size_t s = 0; s < batch.sequences(); ++s) {
      auto b = batch.ids.begin() + static_cast<std::ptrdiff_t>(batch.offsets[s]);
      auto e = batch.ids.begin() + static_cast<std::ptrdiff_t>(batch.offsets[s + 1]);
      req["ids"].push_back(std::vector<std::uint32_t>(b, e));
      auto tb = batch.type_ids.begin() + static_cast<std::ptrdiff_t>(batch.offsets[s]);
      auto te = batch.type_ids.begin() + static_cast<std::ptrdiff_t>(batch.offsets[s + 1]);
      req["type_ids"].push_back(std::vector<std::uint32_t>(tb, te));
    }
    tr_test::write_file(dir_->path() / "request.json", req.dump());
    const fs::path script = tr_test::source_dir() / "libs/tr-core/tests/embed_reference.py";
    // The script gets the model folder, the prefix of the model's files in it, the request and the
    // file for its output, in this order.
    auto r = tr_test::run({"/usr/bin/python3", script.string(), dir_->path().string(), prefix,
                           (dir_->path() / "request.json").string(), (dir_->path() / "out.bin").string()},
                          options());
    // ASSERT cannot be used in a function that returns a value, so a failed script is recorded and
    // the code goes on. The callers' ASSERT on the size of the result is what stops the test then.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string raw = tr_test::read_file(dir_->path() / "out.bin");
    // The output is bare 4-byte floats with no header, so its size alone tells how many there are.
    // They are copied as they are, which takes the script and this process to use the same byte
    // order.
    std::vector<float> out(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), out.size() * 4);
    return out;
  }

  static tr_test::RunOptions options() {
    tr_test::RunOptions o;
    // Python has to load the model and run a whole pass, so the script gets up to 300 seconds.
    o.timeout_secs = 300;
    return o;
  }

  // Joins the encodings end to end. Only the end of each sequence is pushed, so the offsets rely
  // on a new Packed already holding the leading 0.
  static d::Packed pack(const std::vector<d::Encoding>& encs) {
    d::Packed p;
    for (const auto& e : encs) {
      p.ids.insert(p.ids.end(), e.ids.begin(), e.ids.end());
      p.type_ids.insert(p.type_ids.end(), e.type_ids.begin(), e.type_ids.end());
      p.offsets.push_back(p.ids.size());
    }
    return p;
  }

  // The limit must be the one the shipped classes apply, 256 tokens for the embedder and 320 for
  // the reranker. Otherwise a long text would be cut at different places on the two sides of a
  // comparison.
  static d::Tokenizer tokenizer(const std::string& prefix, std::size_t max) {
    auto t = d::Tokenizer::from_json(tr_test::read_file(dir_->path() / (prefix + "tokenizer.json")));
    t.set_truncation(max);
    return t;
  }

  // The config is read straight from the folder, but the weights are opened by a name relative to
  // the models folder. That is why each test sets TR_MODELS_DIR before it calls this.
  static d::BertModel model(const std::string& prefix, const std::string& weights, const d::Kernels* kernels,
                            bool half_weights = true) {
    auto cfg = d::BertConfig::parse(tr_test::read_file(dir_->path() / (prefix + "config.json")));
    auto file = d::ModelFile::open(prefix + weights);
    d::SafeTensors st(file);
    return d::BertModel::load(cfg, st, {}, kernels, half_weights);
  }

  // Reports the largest absolute difference and its index in one message, instead of one failure
  // for each of thousands of floats.
  static void expect_close(const float* got, const float* want, std::size_t n, const char* what) {
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double diff = std::fabs(double(got[i]) - double(want[i]));
      if (!(diff <= worst)) {
        worst = diff;
        at = i;
      }
    }
    EXPECT_LE(worst, 1e-4) << what << ": largest difference at " << at << " (" << got[at] << " vs " << want[at] << ")";
  }

  static tr_test::TempDir* dir_;
};

tr_test::TempDir* Reference::dir_ = nullptr;

// The texts cover a plain sentence, an empty one, accents and a dash, a 40-letter word beside
// Chinese characters, a single word, and 150 words. Their lengths differ widely, so a batch of
// them also shows whether sequences stay apart.
const std::vector<std::string> kTexts = {
    "Add retries to the flaky upload step before the release.",
    "",
    "Café naïve résumé — über straße!",
    "The quick brown fox jumps over the lazy dog. " + std::string(40, 'x') + " 我爱北京天安门",
    "one",
    [] {
      std::string s;
      // The number runs from 0 to 36 and starts again, so the words repeat but neighbours differ.
      for (int i = 0; i < 150; ++i) s += "word" + std::to_string(i % 37) + " ";
      return s;
    }(),
};

TEST_F(Reference, EncoderAndPoolingMatchNumpy) {
  tr_test::EnvGuard env("TR_MODELS_DIR", dir_->path().string());
  auto tok = tokenizer("", 256);
  auto batch = pack(tok.encode_batch(kTexts));
  auto want = reference("", batch);
  const std::size_t h = 384;
  // The reference writes 384 floats for each token and then 384 for each text. With 10 tokens and
  // 2 texts that is 3840 + 768 = 4608 floats, and the pooled vectors start at 3840.
  ASSERT_EQ(want.size(), batch.tokens() * h + kTexts.size() * h);
  // Every instruction set this processor runs.
  for (const d::Kernels* k : d::supported_kernels()) {
    // The model is loaded anew for each kernel set, while the numpy result is computed once and
    // serves them all.
    auto hidden = model("", "minilm.f16.safetensors", k).forward(batch);
    ASSERT_EQ(hidden.size(), batch.tokens() * h);
    expect_close(hidden.data(), want.data(), hidden.size(), k->name);
  }
  const std::size_t pooled_at = batch.tokens() * h;

  // This goes through the public class, from raw text to pooled vector, so its own tokenizing and
  // batching are checked along with the pooling.
  auto embedder = tr_core::embed::Embedder::load();
  auto vectors = embedder.embed(kTexts);
  ASSERT_EQ(vectors.size(), kTexts.size());
  for (std::size_t s = 0; s < kTexts.size(); ++s) {
    ASSERT_EQ(vectors[s].size(), h);
    expect_close(vectors[s].data(), want.data() + pooled_at + s * h, h, "pooled vector");
  }
}

TEST_F(Reference, CrossEncoderMatchesNumpy) {
  tr_test::EnvGuard env("TR_MODELS_DIR", dir_->path().string());
  const std::string query = "how do I retry a failed upload?";
  auto tok = tokenizer("rerank/", 320);
  auto batch = pack(tok.encode_pair_batch(query, kTexts));
  auto want = reference("rerank/", batch);
  const std::size_t h = 384;
  // After the hidden states comes one float per text, its score, where the sentence model has a
  // vector of 384.
  ASSERT_EQ(want.size(), batch.tokens() * h + kTexts.size());
  auto hidden = model("rerank/", "model.f16.safetensors", nullptr).forward(batch);
  expect_close(hidden.data(), want.data(), hidden.size(), "hidden states");

  auto reranker = tr_core::rerank::Reranker::load();
  // The reranker pairs the query with the texts itself, so the scores agree only if it builds the
  // same pairs as encode_pair_batch above.
  auto scores = reranker.score(query, kTexts);
  ASSERT_EQ(scores.size(), kTexts.size());
  expect_close(scores.data(), want.data() + hidden.size(), scores.size(), "scores");
}

TEST_F(Reference, OneSequenceOnSeveralThreadsGivesTheBytesOfOne) {
  tr_test::EnvGuard env("TR_MODELS_DIR", dir_->path().string());
  auto tok = tokenizer("", 256);
  // Each text alone, the longest cut at 256 tokens, and a batch of a few tokens.
  std::vector<d::Packed> batches;
  // A batch of one sequence leaves no other sequences to share out, so several threads can only
  // divide the work inside it.
  for (const auto& text : kTexts) batches.push_back(pack({tok.encode(text)}));
  batches.push_back(pack({tok.encode(std::string(2000, 'y') + " z")}));
  batches.push_back(pack(tok.encode_batch({"", "one", "two"})));
  // On a small machine cores() may repeat one of the other caps, which costs time but changes
  // nothing.
  const std::size_t caps[] = {2, 3, tr_core::parallel::cores()};
  for (const d::Kernels* k : d::supported_kernels()) {
    const auto m = model("", "minilm.f16.safetensors", k);
    for (std::size_t b = 0; b < batches.size(); ++b) {
      std::vector<float> one;
      {
        // The inner block ends this limit before the loop below sets its own, so the two are never
        // in force together.
        tr_core::parallel::Limit limit(1);
        one = m.forward(batches[b]);
      }
      for (std::size_t cap : caps) {
        tr_core::parallel::Limit limit(cap);
        const auto many = m.forward(batches[b]);
        ASSERT_EQ(many.size(), one.size());
        // Comparing bytes is stricter than comparing floats, as it also tells 0.0 from -0.0.
        // Dividing the work must therefore not change the order in which floats are added up.
        EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0)
            << k->name << ", batch " << b << " of " << batches[b].tokens() << " tokens, " << cap << " threads";
      }
    }
  }
}

// Weights kept in half precision give the bytes of the same weights in single precision, with
// every kernel set that takes them, for a sequence alone and a batch spread over the threads.
TEST_F(Reference, HalfPrecisionWeightsGiveTheBytesOfSinglePrecisionOnes) {
  tr_test::EnvGuard env("TR_MODELS_DIR", dir_->path().string());
  auto tok = tokenizer("", 256);
  const std::vector<d::Packed> batches = {pack({tok.encode(kTexts[0])}), pack(tok.encode_batch(kTexts))};
  for (const d::Kernels* k : d::supported_kernels()) {
    const auto half = model("", "minilm.f16.safetensors", k);
    const auto single = model("", "minilm.f16.safetensors", k, false);
    // Weights stay in half precision only if the kernel set has a gemm_half. For a set without
    // one, both models hold single precision and the comparison below must hold as well.
    EXPECT_EQ(half.half_weights(), k->gemm_half != nullptr) << k->name;
    EXPECT_FALSE(single.half_weights()) << k->name;
    // Both entries must have the same type for the list to be deduced, hence the explicit
    // std::size_t for the 1.
    for (std::size_t cap : {std::size_t{1}, tr_core::parallel::cores()}) {
      tr_core::parallel::Limit limit(cap);
      for (std::size_t b = 0; b < batches.size(); ++b) {
        const auto want = single.forward(batches[b]);
        const auto got = half.forward(batches[b]);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
            << k->name << ", batch " << b << ", " << cap << " threads";
      }
    }
  }
}

// Panels go to half precision only when every value comes back bit for bit.
TEST(HalfPanels, OnlyWhenEveryValueComesBackExactly) {
  // 65504 is the largest finite half and 2^-24, about 5.96e-8, the smallest above zero; 2^-14,
  // about 6.10e-5, is the smallest normal one. Both zeros are in the list because the sign has to
  // survive too.
  const struct {
    std::vector<float> values;
    bool kept;
  } cases[] = {
      {{0.5f, -2.0f, 65504.0f, 0.0f, -0.0f}, true},
      {{5.9604645e-8f, -6.1035156e-5f}, true},  // the smallest subnormal and normal halves
      {{0.5f, 0.1f}, false},                    // 0.1 has no half of its own
      {{1.0e-9f}, false},                       // below the smallest half
      {{70000.0f}, false},                      // past the largest half
  };
  for (const auto& c : cases) {
    const auto half = d::half_panels(c.values);
    // It is all or nothing: 0.5 alone would fit, but beside 0.1 the result is empty, so a panel is
    // never a mix of exact and rounded values.
    EXPECT_EQ(half.size(), c.kept ? c.values.size() : 0) << c.values.back();
  }
}

// The first tokens alone come out of the last layer with the bytes of the whole pass, for one
// sequence, a few tokens and pairs enough to be spread, on any number of threads.
TEST_F(Reference, FirstTokensAreTheBytesOfTheWholePass) {
  tr_test::EnvGuard env("TR_MODELS_DIR", dir_->path().string());
  auto tok = tokenizer("rerank/", 320);
  std::vector<std::string> passages;
  // The six texts are used in turn and the number makes each passage different: passage 7 is the
  // empty text with " 7" behind it. A row returned for the wrong sequence would therefore show.
  for (std::size_t i = 0; i < 20; ++i) passages.push_back(kTexts[i % kTexts.size()] + " " + std::to_string(i));
  const std::vector<d::Packed> batches = {pack({tok.encode(kTexts[0])}), pack(tok.encode_batch({"one", "two"})),
                                          pack(tok.encode_pair_batch("how do I retry a failed upload?", passages))};
  const std::size_t h = 384;
  const std::size_t caps[] = {1, 2, tr_core::parallel::cores()};
  for (const d::Kernels* k : d::supported_kernels()) {
    const auto m = model("rerank/", "model.f16.safetensors", k);
    for (std::size_t b = 0; b < batches.size(); ++b) {
      std::vector<float> whole;
      {
        tr_core::parallel::Limit limit(1);
        whole = m.forward(batches[b]);
      }
      std::vector<float> want;
      // The first token of sequence s is row offsets[s] of the whole pass, 384 floats wide. If
      // sequence 1 starts at token 5, its row is floats 1920 to 2303.
      for (std::size_t s = 0; s < batches[b].sequences(); ++s)
        want.insert(want.end(), whole.begin() + static_cast<std::ptrdiff_t>(batches[b].offsets[s] * h),
                    whole.begin() + static_cast<std::ptrdiff_t>((batches[b].offsets[s] + 1) * h));
      // One thread is among the caps here, since forward_first is a different path from forward
      // even without any sharing of work.
      for (std::size_t cap : caps) {
        tr_core::parallel::Limit limit(cap);
        const auto first = m.forward_first(batches[b]);
        // The result has one row per sequence, in batch order, with no gaps for the tokens left
        // out.
        ASSERT_EQ(first.size(), want.size());
        EXPECT_EQ(std::memcmp(first.data(), want.data(), want.size() * sizeof(float)), 0)
            << k->name << ", batch " << b << " of " << batches[b].tokens() << " tokens, " << cap << " threads";
      }
    }
  }
}

}  // namespace
