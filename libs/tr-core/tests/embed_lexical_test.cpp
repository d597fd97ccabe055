// The built-in lexical embedder and when it stands in for the sentence model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/embed.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using tr_core::embed::Embedder;
using tr_core::embed::Vector;

// Both texts go through one embed call and come back in the order given, so v[0] belongs to a and
// v[1] to b.
float sim(const Embedder& e, const std::string& a, const std::string& b) {
  auto v = e.embed({a, b});
  return tr_core::embed::cosine(v[0], v[1]);
}

TEST(EmbedLexical, TextsSharingWordsScoreClearlyAboveUnrelatedOnes) {
  const auto e = Embedder::lexical();
  struct Pair {
    const char* a;
    const char* b;
  };
  // Each pair shares its main words, in another order, in another form or with other words around
  // them. The loop below lets the weakest pair speak for all of them.
  const Pair similar[] = {
      {"Fix the login bug", "login bug fix"},
      {"Add unit tests for the parser", "Write more parser unit tests"},
      {"Deploy the web server to production", "production deploy of the server"},
      {"Update the README with install steps", "README install steps are out of date"},
      {"When tests flake, rerun them once", "tests flake in CI"},
      {"Migrate the database schema", "schema migration for the database"},
      {"Refactor the payment module", "payment module refactoring"},
  };
  // These pairs reuse many of the texts above against a different topic, so a high score here
  // could not be put down to unusual texts.
  const Pair unrelated[] = {
      {"Fix the login bug", "Write more parser unit tests"},
      {"Deploy the web server to production", "Refactor the payment module"},
      {"Update the README with install steps", "Migrate the database schema"},
      {"When tests flake, rerun them once", "Add a dark mode toggle"},
      {"schema migration for the database", "login bug fix"},
      {"Make the cat picture bigger", "Compile the kernel with clang"},
      {"payment module refactoring", "README install steps are out of date"},
  };
  // A cosine lies between -1 and 1, so 2 and -2 are outside its range and the first pair of each
  // list replaces them.
  float min_similar = 2, max_unrelated = -2;
  for (const auto& p : similar) min_similar = std::min(min_similar, sim(e, p.a, p.b));
  for (const auto& p : unrelated) max_unrelated = std::max(max_unrelated, sim(e, p.a, p.b));
  // The worst similar pair is held against the best unrelated one, not average against average, so
  // a single bad pair fails the test. If the best unrelated pair scored 0.15, every similar pair
  // would need at least 0.25.
  EXPECT_GE(min_similar, max_unrelated + 0.1f) << "min similar " << min_similar << ", max unrelated " << max_unrelated;
}

// The questions people type: other word forms, other order, words around them.
// Each finds its learning first among learnings that share some of its words.
TEST(EmbedLexical, QuestionsInOtherWordFormsFindTheirLearning) {
  const auto e = Embedder::lexical();
  // The learnings overlap on purpose: Python is in the first and the fifth, storing in the third
  // and the sixth. One shared word is therefore not enough to pick the right one.
  const std::vector<std::string> learnings = {
      "We format Python code with black at 100 columns",
      "Secret values such as API tokens are kept in Vault, never in .env files",
      "Timestamps are stored in UTC; the user's time zone is applied only when a date is displayed",
      "The frontend is built by Vite and served from the CDN",
      "Python dependencies are pinned with pip-compile",
      "Store uploaded files in S3 with presigned URLs",
  };
  // The number is the index of the expected entry in learnings, so inserting or reordering
  // learnings means renumbering here.
  const std::pair<const char*, std::size_t> questions[] = {
      {"how should python be formatted", 0},
      {"formatting", 0},
      {"where do we keep secret values", 1},
      {"how do we store time zones", 2},
  };
  // The learnings are embedded once and each question in a call of its own, as in a search over
  // stored vectors. This only works if a vector does not depend on the other texts of its batch.
  auto stored = e.embed(learnings);
  for (const auto& [question, expected] : questions) {
    const auto q = e.embed({question})[0];
    std::size_t best = 0;
    // The search starts with entry 0 as the best and moves on only for a strictly greater cosine,
    // so on a tie the lower index stays.
    for (std::size_t i = 1; i < stored.size(); ++i)
      if (tr_core::embed::cosine(q, stored[i]) > tr_core::embed::cosine(q, stored[best])) best = i;
    EXPECT_EQ(best, expected) << question;
    // Close enough that the search keeps it by meaning alone.
    EXPECT_GE(tr_core::embed::cosine(q, stored[expected]), 0.2f) << question;
  }
}

TEST(EmbedLexical, UnitVectorsOfTheModelsDimensionTheSameEveryTime) {
  const auto e = Embedder::lexical();
  EXPECT_EQ(e.id(), "lexical-v2");
  EXPECT_EQ(e.dimension(), 384u);
  // The edge cases are an empty text, one of blanks and dots only, a two-byte character, bytes
  // that are not valid UTF-8, and a single word of 5000 letters. Each must still give a full
  // vector.
  const std::vector<std::string> texts = {"Fix the login bug",   "", "   ...   ", "caf\xC3\xA9", "bad \xFF\xFE utf8",
                                          std::string(5000, 'x')};
  const auto first = e.embed(texts);
  // A second embedder makes these, so the comparison below also shows that nothing kept in one
  // instance shapes the result.
  const auto again = Embedder::lexical().embed(texts);
  ASSERT_EQ(first.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(first[i].size(), 384u) << i;
    double len = 0;
    // The squares are summed in double, so the rounding of 384 float additions does not eat into
    // the 1e-5 tolerance. A text without words must have length 1 too: an all-zero vector would
    // fail here.
    for (float x : first[i]) len += double(x) * x;
    EXPECT_NEAR(std::sqrt(len), 1.0, 1e-5) << i;
    EXPECT_EQ(first[i], again[i]) << i;
  }
  // Texts without words all get the same vector.
  EXPECT_EQ(first[1], first[2]);
}

// Vectors are stored and compared with the vectors of later texts, so every build makes the
// ones earlier builds stored: each text's vector, as the bytes of its floats, has the digest
// it had when the vectors were first stored.
TEST(EmbedLexical, EveryBuildMakesTheVectorsStoredBefore) {
  // A change to the lexical embedder that alters even the last bit of one float fails this test.
  // Such vectors would no longer match those already stored under the same id.
  const auto e = Embedder::lexical();
  const std::string ascii = [] {
    std::string s;
    // The loop runs from 1 to 127, which gives 127 characters with the control characters among
    // them. NUL is left out here and has its own case in the table.
    for (int c = 1; c < 128; ++c) s += static_cast<char>(c);
    return s;
  }();
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xA9e"
  // would be read as one escape, so the "e" starts a new literal. The text with a NUL inside
  // passes its length, 31, since a plain C string would end at the NUL. The empty text and the one
  // of dots share a digest, as neither has words.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"Fix the login bug", 0xf7b427ea3d39ce3a},
      {"", 0x3abf22fafb33eeb8},
      {"   ...   ", 0x3abf22fafb33eeb8},
      {"Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
       "e",
       0xa7d5dcea044ab2a4},
      {"Stra\xC3\x9F"
       "e STRASSE",
       0xf0b51f007b3fac03},
      {"bad \xFF\xFE utf8 \xC3", 0x007aa0d929f1520a},
      {"\xEF\xBC\xA6\xEF\xBD\x89\xEF\xBD\x98 full width", 0x4e9a650310ce6743},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 and English "
       "words",
       0xbc6c85180775902f},
      {"\xEF\xAC\x81nance \xE2\x91\xA0 \xC2\xBD x\xC2\xB2 \xE2\x84\xAB", 0x4a0c4bd4417b2b78},
      {std::string("tab\tnew\nline\r\ncarriage NUL\0byte", 31), 0x602b205351a436fc},
      {"snake_case camelCase kebab-case dotted.name v2.39 1,000.50", 0x9f63a59931c23f96},
      {"The quick brown fox jumps over the lazy dog; the dog sleeps.", 0x50df0647981f43ec},
      {"running runners ran runs easily fairly generously", 0x9728bd625f66f64e},
      {"a", 0xa6ccea4eb8abbf68},
      {"ab", 0x0bfc47b73832569b},
      {"I", 0x29e5ab66b46a6248},
      {std::string(5000, 'x'), 0x980229eb662bb3c8},
      {"int main(int argc, char** argv) {\n  return std::printf(\"%d\\n\", argc);\n}\n", 0xd8721d563e1d2ad0},
      {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C \xC4\xB0stanbul "
       "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3 \xC7\x84",
       0xbfd346b9751ec23e},
      {"deploy \xF0\x9F\x9A\x80 rocket \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 0xfc4818f589b721f5},
      {ascii, 0x4ad4204b299df446},
      {"Git v2.39 Release Notes\n=======================\n\nUpdates since v2.38\n-------------------\n * \"git grep\" "
       "learned --max-count.\n",
       0x352b307d2909d5cf},
  };
  for (const auto& [text, digest] : cases) {
    const Vector v = e.embed({text})[0];
    // The hash starts afresh for each text, so a failing case does not disturb the digests of the
    // later ones.
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the floats' bytes
    for (const float x : v) {
      unsigned char bytes[sizeof x];
      // The bytes are taken as they lie in memory, so the digest depends on the byte order of the
      // machine. It is also stricter than comparing floats: 0.0 and -0.0 are equal as floats but
      // hash differently.
      std::memcpy(bytes, &x, sizeof x);
      // The product is meant to wrap at 64 bits, which is well defined for unsigned integers.
      for (const unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
    }
    // Only the first 40 bytes are printed, in escaped form, so the long text and the invalid bytes
    // stay readable in a failure message.
    EXPECT_EQ(h, digest) << testing::PrintToString(text.substr(0, 40));
  }
}

TEST(EmbedLexical, CaseAccentsAndPunctuationDoNotMatter) {
  const auto e = Embedder::lexical();
  const std::pair<const char*, const char*> same[] = {
      {"Fix the LOGIN bug", "fix the login bug"},
      {"Caf\xC3\xA9 menu", "cafe menu"},
      {"Stra\xC3\x9F"
       "e",
       "STRASSE"},
      {"tests, flake!", "tests flake"},
  };
  // Inflections meet at their stem.
  EXPECT_GT(sim(e, "deploying the app", "deploy app"), 0.5f);
  // The two texts have no whole word in common and name their ideas in opposite order, so the
  // score has to come from the stems.
  EXPECT_GT(sim(e, "the failed dependencies", "dependency fails"), 0.5f);
  // The vectors must be equal float for float, so these differences have to vanish before anything
  // is counted; a cosine close to 1 would not be enough.
  for (const auto& [a, b] : same) EXPECT_EQ(e.embed({a})[0], e.embed({b})[0]) << a << " / " << b;
  // Word order matters a little (word pairs), spelling variants share trigrams.
  EXPECT_LT(sim(e, "build cache", "cache build"), 0.999f);
  // "flaky" and "flake" share the trigrams "fla" and "lak", while "flaky" and "stone" share none.
  // Only the order of the two scores is fixed, not their size.
  EXPECT_GT(sim(e, "flaky", "flake"), sim(e, "flaky", "stone"));
}

TEST(EmbedLexical, StandsInOnlyWhenNoModelFileIsFound) {
  tr_test::TempDir dir;
  // Declared after dir, the guard is destroyed first, so the variable stops naming the folder
  // before dir itself goes.
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  // The other folders looked in must be empty for this test to mean anything.
  const fs::path exe = fs::canonical(fs::read_symlink("/proc/self/exe")).parent_path();
  for (const fs::path& f : {exe / "../Resources/models", exe / "models", fs::path(TR_MODELS_BUILD_DIR)})
    ASSERT_FALSE(fs::exists(f / "config.json")) << f << " holds a model";

  auto none = Embedder::load();
  EXPECT_EQ(none.id(), "lexical-v2");
  EXPECT_EQ(none.description(), "lexical (no model files in " + dir.path().string() + ", " +
                                    (exe / "../Resources/models").string() + ", " + (exe / "models").string() + ", " +
                                    TR_MODELS_BUILD_DIR + ")");
  EXPECT_EQ(none.embed({"a b"}), Embedder::lexical().embed({"a b"}));

  // Files found but bad, or only some of them: an error, never the stand-in.
  tr_test::write_file(dir / "config.json", "{not json");
  // One file is enough to count as a model being present, so load has to fail here although the
  // other files are missing.
  EXPECT_NE(tr_test::error_of([] { Embedder::load(); }), "(no error)");
  tr_test::write_test_model(dir.path(), 1, false);
  // Now just the tokenizer is missing. The test of rfind at position 0 against 0 means "starts
  // with", which leaves the rest of the message free.
  fs::remove(dir / "tokenizer.json");
  EXPECT_EQ(tr_test::error_of([] { Embedder::load(); }).rfind("model file tokenizer.json not found", 0), 0u);
  // The tokenizer is already gone, so after these two removals the folder would count as having no
  // model, were it not for the directory created next.
  fs::remove(dir / "config.json");
  fs::remove(dir / "minilm.f16.safetensors");
  fs::create_directories(dir / "tokenizer.json");  // something in the way is not "not found"
  EXPECT_NE(tr_test::error_of([] { Embedder::load(); }), "(no error)");
}

TEST(EmbedLexical, TheModelsIdFollowsItsFiles) {
  tr_test::TempDir dir;
  tr_test::write_test_model(dir.path(), 1, false);
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  const auto a = Embedder::load();
  EXPECT_EQ(a.id().rfind("minilm:", 0), 0u) << a.id();
  // The id is the 7 characters of "minilm:" followed by a digest of 16 characters.
  EXPECT_EQ(a.id().size(), 7u + 16u);
  EXPECT_EQ(a.description(), "model minilm (" + dir.path().string() + ")");
  EXPECT_EQ(Embedder::load().id(), a.id());
  // The same folder gets a model written with 2 in place of 1. The path is unchanged, so a new id
  // can only come from the files.
  tr_test::write_test_model(dir.path(), 2, false);
  EXPECT_NE(Embedder::load().id(), a.id());
}

// The digest is read back while the files are the same ones, and made again from
// their bytes once any of them changed.
TEST(EmbedLexical, TheModelsIdIsKeptBesideItsFiles) {
  tr_test::TempDir dir;
  tr_test::write_test_model(dir.path(), 1, false);
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  const std::string id = Embedder::load().id();
  const fs::path kept = dir / "minilm.f16.safetensors.digest";
  const std::string text = tr_test::read_file(kept);
  ASSERT_GE(text.size(), 16u);
  // The digest is the last 16 characters of the kept file; what stands before it is left alone by
  // this test.
  EXPECT_EQ("minilm:" + text.substr(text.size() - 16), id);

  // A made-up digest is planted behind the unchanged first part. If the next load reports it, the
  // digest was read from this file and not computed from the weights.
  tr_test::write_file(kept, text.substr(0, text.size() - 16) + "0123456789abcdef");
  EXPECT_EQ(Embedder::load().id(), "minilm:0123456789abcdef");

  // The same bytes in a new file: another identity, the digest of the bytes again.
  const std::string weights = tr_test::read_file(dir / "minilm.f16.safetensors");
  // Removing the file first makes the write create a new one instead of overwriting the old one in
  // place. The planted digest must then be dropped, and equal bytes bring back the first id.
  fs::remove(dir / "minilm.f16.safetensors");
  tr_test::write_file(dir / "minilm.f16.safetensors", weights);
  EXPECT_EQ(Embedder::load().id(), id);
  EXPECT_NE(tr_test::read_file(kept), text);
}

}  // namespace
