// The WordPiece tokenizer on the standard uncased BERT vocabulary. Expected ids
// were looked up by hand in the vocabulary list (vocab.json, one token per id).
#include <gtest/gtest.h>

#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/embed/tokenizer.hpp"
#include "tr_test.hpp"

namespace {

using tr_core::embed::detail::Encoding;
using tr_core::embed::detail::Tokenizer;
using Ids = std::vector<std::uint32_t>;

// Ids of the special tokens [CLS], [SEP] and [UNK] in the vocabulary.
constexpr std::uint32_t CLS = 101, SEP = 102, UNK = 100;

// Built on the first call and then shared by the tests. Truncation is set inside the initialiser,
// so no caller can see the tokenizer without its limit of 256.
const Tokenizer& tokenizer() {
  static Tokenizer t = [] {
    auto t = Tokenizer::from_json(tr_test::test_tokenizer_json(256));
    t.set_truncation(256);
    return t;
  }();
  return t;
}

// Joins head, n copies of id, and tail. For example, repeat({CLS}, 1996, 254, {SEP}) has 1 + 254 +
// 1 = 256 ids; an n of 0 leaves just head and tail.
Ids repeat(std::initializer_list<std::uint32_t> head, std::uint32_t id, std::size_t n,
           std::initializer_list<std::uint32_t> tail) {
  Ids out(head);
  out.insert(out.end(), n, id);
  out.insert(out.end(), tail);
  return out;
}

// Puts single spaces between the copies and none at the ends: words("the", 3) is "the the the".
std::string words(const std::string& w, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + w;
  return s;
}

struct Case {
  const char* what;
  std::string text;
  Ids ids;  // word pieces, without [CLS] and [SEP]
};

// Each text is checked twice: word_pieces() must give the bare ids, and encode() the same ids
// between [CLS] and [SEP].
TEST(EmbedTokenizer, WordPiecesOfATableOfTexts) {
  // The two long words mark the limit on a word's length: 100 letters become 1 + 48 + 1 = 50
  // pieces, while one letter more turns the whole word into a single [UNK].
  const Case cases[] = {
      {"punctuation is split off", "Hello, World!", {7592, 1010, 2088, 999}},
      {"accents stripped, lower-cased", "Café naïve RÉSUMÉ", {7668, 15743, 13746}},
      {"apostrophe and em dash", "don't stop\u2014now", {2123, 1005, 1056, 2644, 1517, 2085}},
      {"each Chinese character alone; unknown ones", "北京我爱你", {1781, 1755, 1855, UNK, UNK}},
      {"long words in pieces",
       "Tokenization unaffable supercalifragilistic",
       {19204, 3989, 14477, 20961, 3468, 3565, 9289, 10128, 29181, 24411, 4588}},
      {"a word of 100 characters is split", std::string(100, 'a'), repeat({13360}, 11057, 48, {2050})},
      {"a word of 101 characters is unknown", std::string(101, 'a'), {UNK}},
      {"unknown symbol", "\U0001F600 hi", {UNK, 7632}},
      {"white space of every kind", "tab\tand\nnew\u00a0line", {21628, 1998, 2047, 2240}},
      {"control and format characters dropped", "pre\u00adfix x\x01y\u200bz", {17576, 1060, 2100, 2480}},
      {"special tokens written in the text", "[MASK] is [CLS]?", {103, 2003, CLS, 1029}},
      {"dotted capital I and sharp s", "\u0130stanbul Stra\u00dfe", {9960, 2358, 27807}},
      {"Cyrillic", "Привет", {1194, 16856, 10325, 25529, 15290, 22919}},
      {"numbers", "3.14", {1017, 1012, 2403}},
      {"empty", "", {}},
      {"only blanks", " \t\n ", {}},
      {"invalid UTF-8 bytes are dropped", "3\xff.14", {1017, 1012, 2403}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenizer().word_pieces(c.text), c.ids) << c.what;
    Encoding e = tokenizer().encode(c.text);
    Ids full{CLS};
    full.insert(full.end(), c.ids.begin(), c.ids.end());
    full.push_back(SEP);
    EXPECT_EQ(e.ids, full) << c.what;
    // A single text is all first segment, so there is a type id of 0 for every token, the special
    // ones included.
    EXPECT_EQ(e.type_ids, Ids(full.size(), 0)) << c.what;
  }
}

TEST(EmbedTokenizer, SingleTextIsCutTo256TokensWithItsSpecialTokens) {
  // "the" is one token: 300 of them keep 254 beside [CLS] and [SEP].
  Encoding e = tokenizer().encode(words("the", 300));
  EXPECT_EQ(e.ids, repeat({CLS}, 1996, 254, {SEP}));
  // Exactly 254 words fit uncut, and the result must equal that of the 300 words above: cutting
  // drops words from the end and keeps the closing [SEP].
  Encoding fits = tokenizer().encode(words("the", 254));
  EXPECT_EQ(fits.ids, e.ids);
}

TEST(EmbedTokenizer, PairsAreCutLongestFirst) {
  auto t = Tokenizer::from_json(tr_test::test_tokenizer_json(320));
  t.set_truncation(320);
  // A query of 10 tokens stays whole; the passage keeps 320 - 3 - 10 = 307.
  Encoding e = t.encode_pair("a b c d e f g h i j", words("word", 1000));
  Ids want{CLS, 1037, 1038, 1039, 1040, 1041, 1042, 1043, 1044, 1045, 1046, SEP};
  // The passage's 307 ids and its closing [SEP] make 308, the count of ones in the type ids below.
  Ids passage = repeat({}, 2773, 307, {SEP});
  want.insert(want.end(), passage.begin(), passage.end());
  EXPECT_EQ(e.ids, want);
  // [CLS], ten query tokens and the first [SEP] are segment 0. With the 308 of segment 1 that
  // fills the 320 tokens exactly.
  Ids types(12, 0);
  types.insert(types.end(), 308, 1);
  EXPECT_EQ(e.type_ids, types);

  // Two of 400: the query keeps floor(317 / 2) = 158, the passage 159.
  Encoding both = t.encode_pair(words("one", 400), words("two", 400));
  Ids b = repeat({CLS}, 2028, 158, {SEP});
  // 1 + 158 + 1 + 159 + 1 = 320, so the odd token left by halving 317 goes to the passage.
  Ids rest = repeat({}, 2048, 159, {SEP});
  b.insert(b.end(), rest.begin(), rest.end());
  EXPECT_EQ(both.ids, b);

  // A pair that fits is not cut.
  Encoding small = t.encode_pair("one", "two");
  EXPECT_EQ(small.ids, (Ids{CLS, 2028, SEP, 2048, SEP}));
  EXPECT_EQ(small.type_ids, (Ids{0, 0, 0, 1, 1}));
  // An empty query keeps only the special tokens around it.
  EXPECT_EQ(t.encode_pair("", "two").ids, (Ids{CLS, SEP, 2048, SEP}));
}

// The lengths differ, so a result in the wrong place shows. "Hello, World!" gives four tokens: 63
// copies make 252 and fit, while 65 copies make 260 and are cut, so the batch holds texts of both
// sorts.
TEST(EmbedTokenizer, BatchesKeepTheirOrderWithAndWithoutWorkers) {
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i)
    texts.push_back(words(i % 2 ? "Hello, World!" : "Café", 40 + static_cast<std::size_t>(i)));
  std::vector<Encoding> want;
  for (const auto& t : texts) want.push_back(tokenizer().encode(t));
  for (const char* mode : {"true", "false"}) {
    // Set around the batch calls, after the tokenizer was built and the expected ids were made.
    // Either value must give the same ids in the same order.
    tr_test::EnvGuard env("TOKENIZERS_PARALLELISM", mode);
    auto got = tokenizer().encode_batch(texts);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].ids, want[i].ids) << mode << " " << i;
    auto pairs = tokenizer().encode_pair_batch("a query", texts);
    for (std::size_t i = 0; i < pairs.size(); ++i)
      EXPECT_EQ(pairs[i].ids, tokenizer().encode_pair("a query", texts[i]).ids) << mode << " " << i;
  }
}

TEST(EmbedTokenizer, BadDescriptionsAreRefused) {
  // Returns a fixed text when nothing is thrown, so a description accepted by mistake shows up as
  // a mismatch in the comparison.
  auto message = [](const std::string& json) {
    try {
      Tokenizer::from_json(json);
    } catch (const tr_core::Error& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(message("{not json"), "tokenizer.json is not valid JSON");
  EXPECT_EQ(message(R"({"model": {"type": "BPE", "vocab": {}}})"), "unsupported tokenizer model BPE");
  // Words that can't be split need an id to map to, so a vocabulary without [UNK] is refused on
  // reading and not when such a word turns up.
  EXPECT_EQ(message(R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}})"),
            "WordPiece error: Missing [UNK] token from the vocabulary");
  auto t = Tokenizer::from_json(tr_test::test_tokenizer_json(256));
  EXPECT_THROW(t.set_truncation(3), tr_core::Error);  // a pair needs 3 special tokens
}

TEST(EmbedTokenizer, ToolWritesTheSameDescription) {
  tr_test::TempDir dir;
  const auto tool = tr_test::bin_dir() / "make_tokenizer";
  ASSERT_TRUE(std::filesystem::exists(tool)) << "build the make_tokenizer tool first";
  // These are the two limits used by the tests above. The file must match the test's own
  // description byte for byte, formatting included.
  for (int max : {256, 320}) {
    auto out = dir / ("tokenizer" + std::to_string(max) + ".json");
    auto r = tr_test::run(
        {tool.string(), tr_test::bert_vocab_path().string(), out.string(), "--max-length", std::to_string(max)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tr_test::read_file(out), tr_test::test_tokenizer_json(max));
  }
  // A vocabulary that can't be read ends the tool with status 1 and a message naming the path on
  // standard error.
  auto r = tr_test::run({tool.string(), "/nonexistent/vocab.json", (dir / "x.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read /nonexistent/vocab.json"), std::string::npos) << r.err;
}

}  // namespace
