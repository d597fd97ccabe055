// The sentence embedder on a generated model of the shipped shapes: batches,
// pooling, truncation, the model-folder lookup, cosine and the vector blob.
#include "tr_core/embed.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <span>
#include <thread>

#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/parallel.hpp"
#include "tr_core/home.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using tr_core::embed::Embedder;
using tr_core::embed::Vector;

// The links are resolved first, so this is the folder of the real file even when the program was
// started through a link.
fs::path exe_dir() { return fs::canonical(fs::read_symlink("/proc/self/exe")).parent_path(); }

// Sums in double so that the 1e-6 tolerance in the tests measures the vector's own error and not
// that of adding up 384 floats.
double length(const Vector& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

// Largest difference at one index. The loop runs over a's length, so b must be at least as long;
// two empty vectors give 0.
double max_diff(const Vector& a, const Vector& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(double(a[i]) - b[i]));
  return d;
}

// A text of exactly n word pieces, cycling through words of one piece each.
std::string pieces(std::size_t n) {
  // The word at index i is kWords[i % 8], so a shorter text is always the beginning of a longer
  // one: pieces(9) is pieces(8) with another "the". The truncation test relies on this.
  static const char* kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"};
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += std::string(i ? " " : "") + kWords[i % 8];
  return s;
}

// One six-layer model is loaded for the whole suite and shared by its tests through static
// pointers. The tests only call it and must not replace it, because each later test uses the same
// object.
class EmbedModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tr_test::TempDir();
    tr_test::write_test_model(dir_->path(), 6, false);
    // The variable is needed only while load() looks for the files. The tests use model_ after
    // this guard has gone.
    tr_test::EnvGuard env("TR_MODELS_DIR", dir_->path().string());
    model_ = new Embedder(Embedder::load());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  static tr_test::TempDir* dir_;
  static Embedder* model_;
};
tr_test::TempDir* EmbedModel::dir_ = nullptr;
Embedder* EmbedModel::model_ = nullptr;

TEST_F(EmbedModel, EmptyListGivesEmptyList) { EXPECT_TRUE(model_->embed({}).empty()); }

TEST_F(EmbedModel, VectorsHaveUnitLengthAndTheModelsWidth) {
  EXPECT_EQ(model_->dimension(), 384u);
  // Covers an empty text and one beyond the token limit. The empty one still gets a vector of unit
  // length, as its special tokens remain.
  auto vs = model_->embed({"", "a", "Add retries to the upload step.", pieces(300)});
  ASSERT_EQ(vs.size(), 4u);
  for (const auto& v : vs) {
    ASSERT_EQ(v.size(), 384u);
    EXPECT_NEAR(length(v), 1.0, 1e-6);
    EXPECT_NEAR(tr_core::embed::cosine(v, v), 1.0f, 1e-6f);
  }
  // Different texts, different vectors.
  EXPECT_LT(tr_core::embed::cosine(vs[1], vs[2]), 0.999f);
}

TEST_F(EmbedModel, TextIsCutAt256Tokens) {
  // 254 word pieces fill the 256 tokens; what follows has no influence.
  auto vs = model_->embed({pieces(254), pieces(400), pieces(253)});
  EXPECT_EQ(vs[0], vs[1]);
  // One piece fewer than the limit must change the vector, which shows that the 254th piece still
  // counts and that the cut isn't made too early.
  EXPECT_GT(max_diff(vs[0], vs[2]), 1e-3);
}

// Short texts are embedded alone and next to one of 200 pieces. A tolerance is used instead of
// equality, since the arithmetic may round differently in another batch, but the long neighbour
// must not otherwise show.
TEST_F(EmbedModel, ATextsVectorDoesNotDependOnItsBatch) {
  auto alone = model_->embed({"one"});
  auto beside = model_->embed({pieces(200), "one", ""});
  EXPECT_LT(max_diff(alone[0], beside[1]), 1e-5);
  EXPECT_LT(max_diff(model_->embed({""})[0], beside[2]), 1e-5);
}

TEST_F(EmbedModel, ManyThreadsEmbedAtOnce) {
  std::vector<std::string> texts;
  // Gives texts of 3, 10, 17 and 24 pieces, so each batch mixes lengths.
  for (int i = 0; i < 4; ++i) texts.push_back(pieces(3 + 7 * static_cast<std::size_t>(i)));
  auto want = model_->embed(texts);
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and no element moves.
  std::vector<std::vector<Vector>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) got[t] = model_->embed(texts);
    });
  // All threads must have ended before got is read below.
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST_F(EmbedModel, AllCoresGiveTheVectorsOfOneCore) {
  // Short and long texts, more rows than one group of the encoder, and a lone text.
  std::vector<std::string> texts = {"one", pieces(300), "", "Add retries to the upload step."};
  // Adds lengths 40, 77, 114, 151, 188 and 225, which makes ten texts in all.
  for (std::size_t i = 0; i < 6; ++i) texts.push_back(pieces(40 + 37 * i));
  std::vector<std::vector<Vector>> one;
  {
    // The limit holds to the end of this block, so the reference vectors come from one thread and
    // the calls after the block run without it. one[0] is the whole list, one[1] the lone text.
    tr_core::parallel::Limit limit(1);
    one = {model_->embed(texts), model_->embed({texts[3]})};
  }
  EXPECT_EQ(model_->embed(texts), one[0]);
  EXPECT_EQ(model_->embed({texts[3]}), one[1]);
  // Fewer threads than texts: whole texts on each thread, those left over spread over the threads.
  for (std::size_t cap : {2, 3}) {
    // With ten texts, a cap of 2 leaves five for each thread, while a cap of 3 gives three each
    // and one left over. Results must match bit for bit in both cases.
    tr_core::parallel::Limit limit(cap);
    EXPECT_EQ(model_->embed(texts), one[0]) << cap;
  }
}

TEST_F(EmbedModel, ProcessWideEmbedderLoadsOnceAndEmbedsOneText) {
  // Must be set before the first embedder() call in the process, because that call fills the slot
  // for good.
  tr_test::EnvGuard env("TR_MODELS_DIR", dir_->path().string());
  const Embedder* first = &tr_core::embed::embedder();
  // Comparing addresses shows that the second call returns the same object and didn't load
  // another.
  EXPECT_EQ(first, &tr_core::embed::embedder());
  EXPECT_EQ(tr_core::embed::embed("hello world"), model_->embed({"hello world"})[0]);
}

// Breaks one file at a time and puts it back before the next, so each message can come only from
// the file just damaged. The original config and weights are kept in memory for that.
TEST(EmbedLoad, BrokenFilesFailWithTheReadersMessage) {
  tr_test::TempDir dir;
  tr_test::write_test_model(dir.path(), 1, false);
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  auto config = tr_test::read_file(dir / "config.json");

  // A valid object followed by more text is refused as a whole; the reader doesn't stop at the
  // closing brace.
  tr_test::write_file(dir / "config.json", "{\"hidden_size\": 384} trailing");
  EXPECT_EQ(tr_test::error_of([] { Embedder::load(); }), "config.json is not valid JSON");
  tr_test::write_file(dir / "config.json", "{\"vocab_size\": 30522}");
  EXPECT_EQ(tr_test::error_of([] { Embedder::load(); }), "missing field `hidden_size`");
  tr_test::write_file(dir / "config.json", config);

  auto weights = tr_test::read_file(dir / "minilm.f16.safetensors");
  tr_test::write_file(dir / "minilm.f16.safetensors", "not a weights file");
  // A safetensors file starts with its header length as eight little-endian bytes. Here those are
  // the characters "not a we": 'n' is 0x6e and comes lowest, 'e' is 0x65 and comes highest, which
  // gives the number below.
  EXPECT_EQ(tr_test::error_of([] { Embedder::load(); }), (dir / "minilm.f16.safetensors").string() +
                                                             " is not a safetensors file: header length " +
                                                             std::to_string(0x6577206120746f6eull) + " out of range");
  // A model with more layers than the weights hold.
  auto two = config;
  // 22 is the length of the text being replaced, quotes included. If the generated config spelt it
  // differently, find() would return npos and replace() would throw.
  two.replace(two.find("\"num_hidden_layers\": 1"), 22, "\"num_hidden_layers\": 2");
  tr_test::write_file(dir / "config.json", two);
  tr_test::write_file(dir / "minilm.f16.safetensors", weights);
  // Layers are numbered from 0, so a config asking for two layers misses layer 1 in weights that
  // hold only layer 0.
  EXPECT_EQ(tr_test::error_of([] { Embedder::load(); }),
            "cannot find tensor encoder.layer.1.attention.self.query.weight");
  tr_test::write_file(dir / "config.json", config);

  // Valid JSON of the wrong shape gets a message of its own, different from the one for a syntax
  // error.
  tr_test::write_file(dir / "tokenizer.json", "[]");
  EXPECT_EQ(tr_test::error_of([] { Embedder::load(); }), "not a tokenizer description");
  fs::remove(dir / "tokenizer.json");
  EXPECT_EQ(tr_test::error_of([] { Embedder::load(); }).rfind("model file tokenizer.json not found (looked in ", 0),
            0u);
}

TEST(EmbedFiles, FirstFolderThatHasTheFileWins) {
  tr_test::TempDir a;
  tr_test::write_file(a / "sub" / "x.txt", "from A");
  tr_test::EnvGuard env("TR_MODELS_DIR", a.path().string());
  // The name may contain folders; it is joined to each search folder in turn.
  auto bytes = tr_core::embed::read_model_file("sub/x.txt");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "from A");
  // A folder of that name is passed over like a missing file.
  fs::create_directories(a / "dir.txt");
  EXPECT_EQ(tr_test::error_of([] { tr_core::embed::read_model_file("dir.txt"); }),
            "model file dir.txt not found (looked in " + a.path().string() + ", " +
                (exe_dir() / "../Resources/models").string() + ", " + (exe_dir() / "models").string() + ", " +
                TR_MODELS_BUILD_DIR + ")");
}

// The variable names one folder and the bundle in use another, both holding x.txt, so the content
// read tells which of them was asked.
TEST(EmbedFiles, TheFolderIsTheOneTheEntryGaveNotTheEnvironmentsOfTheMoment) {
  tr_test::TempDir given, later;
  tr_test::write_file(given / "x.txt", "given");
  tr_test::write_file(later / "x.txt", "later");
  tr_test::EnvGuard env("TR_MODELS_DIR", later.path().string());
  // The bundle is shared by the whole process, so the earlier one is put back before the check;
  // later tests would otherwise search the given folder.
  const tr_core::Bundle before = tr_core::Bundle::current();
  tr_core::Bundle::use(tr_core::Bundle{.models = given.path(), .vec0 = std::nullopt, .bin = std::nullopt});
  auto bytes = tr_core::embed::read_model_file("x.txt");
  tr_core::Bundle::use(before);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "given");
}

// An empty value adds no entry: the list in the message starts with the Resources folder and has
// no blank first item.
TEST(EmbedFiles, EmptyVariableIsIgnored) {
  tr_test::EnvGuard env("TR_MODELS_DIR", std::string());
  EXPECT_EQ(tr_test::error_of([] { tr_core::embed::read_model_file("rerank/none.json"); }),
            "model file rerank/none.json not found (looked in " + (exe_dir() / "../Resources/models").string() + ", " +
                (exe_dir() / "models").string() + ", " + TR_MODELS_BUILD_DIR + ")");
}

// Run in a copy of this executable placed in an application bundle (see below).
TEST(EmbedBundle, DISABLED_LoadInBundle) {
  // Both outcomes go to standard output and the test passes either way, so the parent tells them
  // apart by the text and not by the exit status.
  try {
    auto e = Embedder::load();
    std::cout << "loaded " << e.embed({"hello"})[0].size() << "\n";
  } catch (const tr_core::Error& e) {
    std::cout << "error: " << e.chain() << "\n";
  }
}

// Spreads the three model files over three search folders: config.json under TR_MODELS_DIR, the
// weights under Resources/models and the tokenizer under MacOS/models. Loading works only if each
// file is searched for separately.
TEST(EmbedBundle, EachFileIsTakenFromItsOwnFolder) {
  tr_test::TempDir t;
  tr_test::write_test_model(t / "made", 1, false);
  const fs::path macos = t / "App" / "MacOS";
  const fs::path resources = t / "App" / "Resources" / "models";
  fs::create_directories(macos / "models");
  fs::create_directories(resources);
  fs::create_directories(t / "cfg");
  fs::create_directories(t / "bin");
  // This has to be a real copy. A link would resolve back to the executable that is running, and
  // the folders beside that one would be searched.
  fs::copy_file("/proc/self/exe", macos / "app");
  fs::permissions(macos / "app", fs::perms::owner_all);
  // Started through a link elsewhere, as a command-line link would be.
  fs::create_symlink(macos / "app", t / "bin" / "tr");
  fs::rename(t / "made" / "config.json", t / "cfg" / "config.json");
  fs::rename(t / "made" / "minilm.f16.safetensors", resources / "minilm.f16.safetensors");

  auto child = [&] {
    tr_test::RunOptions o;
    o.env["TR_MODELS_DIR"] = (t / "cfg").string();
    o.timeout_secs = 120;
    // The helper test is disabled, so an ordinary run skips it; the child needs both the flag and
    // the filter to run it and nothing else.
    return tr_test::run({(t / "bin" / "tr").string(), "--gtest_also_run_disabled_tests",
                         "--gtest_filter=EmbedBundle.DISABLED_LoadInBundle"},
                        o);
  };
  auto r = child();
  ASSERT_EQ(r.status, 0) << r.err;
  // The tokenizer is still in "made", which isn't searched. The expected folders lie beside
  // MacOS/app, not beside the link in bin, so the message also proves that the link was followed.
  const std::string missing = "error: model file tokenizer.json not found (looked in " + (t / "cfg").string() + ", " +
                              (macos / "../Resources/models").string() + ", " + (macos / "models").string() + ", " +
                              TR_MODELS_BUILD_DIR + ")";
  EXPECT_NE(r.out.find(missing), std::string::npos) << r.out;

  // With the last file in the third folder the same command loads the model, and the vector's
  // width is printed.
  fs::rename(t / "made" / "tokenizer.json", macos / "models" / "tokenizer.json");
  r = child();
  EXPECT_NE(r.out.find("loaded 384"), std::string::npos) << r.out << r.err;
}

// The function is a plain sum of products and doesn't divide by the lengths, so it is a true
// cosine only for vectors of unit length.
TEST(EmbedCosine, SumsTheSharedLengthInOrderInSinglePrecision) {
  using tr_core::embed::cosine;
  const std::vector<float> a{1, 2, 3}, b{4, 5, 6, 100, 100};
  // 1*4 + 2*5 + 3*6 = 32; the two values of 100 have no partner and are left out, whichever
  // argument is longer.
  EXPECT_EQ(cosine(a, b), 32.0f);
  EXPECT_EQ(cosine(b, a), 32.0f);
  // In index order and in floats: 1e8 + 1 rounds back to 1e8, so the 1 is lost.
  EXPECT_EQ(cosine(std::vector<float>{1e8f, 1.0f, -1e8f}, std::vector<float>{1, 1, 1}), 0.0f);
  float empty = cosine(std::vector<float>{}, a);
  EXPECT_EQ(empty, 0.0f);
  // The sum of nothing is minus zero, which compares equal to 0.0f, so only the sign bit shows it.
  // A sum started from plus zero would fail here.
  EXPECT_TRUE(std::signbit(empty));
}

// Many vectors at once give each exactly what cosine gives it, whatever their
// lengths and wherever they fall among the vectors summed side by side.
TEST(EmbedCosine, ManyAtOnceEqualOneByOne) {
  // A fixed seed gives the same vectors on every run. The multiplication below wraps modulo 2^32,
  // which is well defined for unsigned numbers.
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits, 0 to 2^24 - 1, are shifted down by 2^23 and divided by 2^20, giving
    // values from -8 up to just below 8. Such integers fit a float exactly, so nothing is rounded.
    return static_cast<float>(static_cast<std::int32_t>(seed >> 8) - (1 << 23)) / static_cast<float>(1 << 20);
  };
  auto vector = [&](std::size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = next();
    return v;
  };
  const std::vector<float> query = vector(384);
  // The query has 384 values, so lengths 10 and 0 end early and 500 runs past it. Neighbours
  // summed together must not affect one another when they end at different places.
  const struct {
    const char* name;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {"none", {}},
      {"fewer than a batch", {384, 384, 384}},
      {"two batches and some", std::vector<std::size_t>(19, 384)},
      {"lengths that differ within a batch", {384, 384, 10, 384, 500, 384, 384, 384, 0, 384}},
      {"all shorter than the query", std::vector<std::size_t>(8, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> vectors;
    for (auto n : c.lengths) vectors.push_back(vector(n));
    // The spans only point into vectors, which must stay alive and unchanged until the comparison
    // is done.
    std::vector<std::span<const float>> spans(vectors.begin(), vectors.end());
    const auto got = tr_core::embed::cosines(query, spans);
    ASSERT_EQ(got.size(), vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      const float want = tr_core::embed::cosine(query, vectors[i]);
      // Compares bit patterns, because == would accept plus zero where the vector of length 0 has
      // to give minus zero.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
          << i << ": " << got[i] << " != " << want;
    }
  }
}

TEST(EmbedBlob, FourLittleEndianBytesPerFloat) {
  using tr_core::embed::to_blob;
  // 1.0f is 0x3F800000, written lowest byte first.
  EXPECT_EQ(to_blob(std::vector<float>{1.0f}), (tr_core::embed::Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_TRUE(to_blob(std::vector<float>{}).empty());
  // -2.5 is 0xC0200000; the smallest subnormal is 0x00000001.
  EXPECT_EQ(to_blob(std::vector<float>{-2.5f, 0x1p-149f}),
            (tr_core::embed::Bytes{0x00, 0x00, 0x20, 0xC0, 0x01, 0x00, 0x00, 0x00}));
  // Four bytes for each value and nothing else: the blob has no header or count, so a reader has
  // to get the width from the blob's size.
  EXPECT_EQ(to_blob(Vector(384, 0.5f)).size(), 4u * 384);
}

}  // namespace
