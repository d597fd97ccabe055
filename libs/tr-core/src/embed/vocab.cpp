/*
 * Builds the text of a BERT tokenizer.json from a bare vocabulary, given either as a JSON list or
 * as vocab.txt lines. Both entry points bring their tokens into the "##" notation and pass them to
 * tokenizer_for, where a token's position becomes its id. That function checks the vocabulary
 * against known ids before it writes the description, so a shifted or foreign list fails instead
 * of giving wrong ids.
 */
#include "tr_core/embed_vocab.hpp"

#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"

namespace tr_core::embed {

namespace {
using ojson = nlohmann::ordered_json;
}  // namespace

namespace {

// The description for the WordPiece tokens in id order ("##" marking a
// continuation, as in BERT's vocab.txt).
std::string tokenizer_for(const std::vector<std::string>& tokens, int max_length) {
  std::string vocab = "{";
  std::map<std::string, std::size_t> ids;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& tok = tokens[i];
    // A repeated token would have two ids and put the same key into the JSON object twice.
    if (!ids.emplace(tok, i).second) fail("token {} appears twice", tok);
    if (i > 0) vocab += ',';
    // dump quotes and escapes the token, which matters for entries such as a double quote or a
    // backslash.
    vocab += nlohmann::json(tok).dump() + ':' + std::to_string(i);
  }
  vocab += '}';
  auto id_of = [&](const std::string& tok) -> int {
    auto it = ids.find(tok);
    if (it == ids.end()) fail("the vocabulary lacks {}", tok);
    return static_cast<int>(it->second);
  };
  // The standard BERT vocabulary, checked on a few well-known ids.
  const std::pair<const char*, int> known[] = {{"[PAD]", 0},    {"[UNK]", 100}, {"[CLS]", 101}, {"[SEP]", 102},
                                               {"[MASK]", 103}, {"the", 1996},  {"##s", 2015}};
  // Ids are positions, so these samples reveal a shift: with one early entry missing, "[UNK]"
  // would be at 99 instead of 100.
  for (const auto& [tok, id] : known)
    if (id_of(tok) != id) fail("{} has id {}, expected {}: not the uncased BERT vocabulary", tok, id_of(tok), id);

  // normalized is false so that the tokens are matched in the raw text, before lowercasing changes
  // them.
  auto special = [&](const char* content) {
    return ojson{{"id", id_of(content)}, {"content", content},  {"single_word", false}, {"lstrip", false},
                 {"rstrip", false},      {"normalized", false}, {"special", true}};
  };
  auto tok = [](const char* id, int type) { return ojson{{"SpecialToken", {{"id", id}, {"type_id", type}}}}; };
  auto seq = [](const char* id, int type) { return ojson{{"Sequence", {{"id", id}, {"type_id", type}}}}; };
  // nlohmann turns a braced list into an object when all its items are pairs that start with a
  // string, and into an array otherwise. That is why {"ids", {id}} gives an array of one id, and
  // "single" an array of objects.
  ojson j = {
      {"version", "1.0"},
      {"truncation", {{"direction", "Right"}, {"max_length", max_length}, {"strategy", "LongestFirst"}, {"stride", 0}}},
      {"padding",
       {{"strategy", "BatchLongest"},
        {"direction", "Right"},
        {"pad_to_multiple_of", nullptr},
        {"pad_id", 0},
        {"pad_type_id", 0},
        {"pad_token", "[PAD]"}}},
      {"added_tokens", {special("[PAD]"), special("[UNK]"), special("[CLS]"), special("[SEP]"), special("[MASK]")}},
      {"normalizer",
       {{"type", "BertNormalizer"},
        {"clean_text", true},
        {"handle_chinese_chars", true},
        {"strip_accents", true},
        {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {tok("[CLS]", 0), seq("A", 0), tok("[SEP]", 0)}},
        {"pair", {tok("[CLS]", 0), seq("A", 0), tok("[SEP]", 0), seq("B", 1), tok("[SEP]", 1)}},
        {"special_tokens",
         {{"[CLS]", {{"id", "[CLS]"}, {"ids", {id_of("[CLS]")}}, {"tokens", {"[CLS]"}}}},
          {"[SEP]", {{"id", "[SEP]"}, {"ids", {id_of("[SEP]")}}, {"tokens", {"[SEP]"}}}}}}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100},
        {"vocab", "@VOCAB@"}}},
  };
  // The vocabulary goes in as built, in id order.
  std::string text = j.dump();
  // The nine characters include the quotes around the placeholder, so the string value is replaced
  // by an object.
  text.replace(text.find("\"@VOCAB@\""), 9, vocab);
  return text;
}

}  // namespace

std::string tokenizer_json(std::string_view vocab_json, int max_length) {
  // Unlike Tokenizer::from_json, this parse throws on bad syntax, and get below throws on an entry
  // that is not a string.
  const auto list = nlohmann::json::parse(vocab_json);
  if (!list.is_array()) fail("the vocabulary is not a JSON list");
  // "▁x" starts a word, bracketed entries are special tokens, anything else
  // continues a word.
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string t = list[i].get<std::string>();
    // This case has to come first, as the next one would strip the mark and leave an empty token.
    // Otherwise "▁the" becomes "the", "s" becomes "##s" and "[CLS]" stays; the size test sends
    // "[]" to the last case.
    if (i == 1 && t == "\u2581")
      tokens.emplace_back("[unused0]");  // the list has a bare word mark where BERT has "[unused0]"
    else if (t.rfind("\u2581", 0) == 0)
      tokens.push_back(t.substr(std::string("\u2581").size()));
    else if (t.size() > 2 && t.front() == '[' && t.back() == ']')
      tokens.push_back(t);
    else
      tokens.push_back("##" + t);
  }
  return tokenizer_for(tokens, max_length);
}

std::string tokenizer_json_from_vocab_txt(std::string_view vocab_txt, int max_length) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  // The line number is the id, so an empty line in the middle is kept as a token to hold its
  // place. A final newline adds nothing: "a\nb\n" gives two tokens.
  while (start < vocab_txt.size()) {
    auto end = vocab_txt.find('\n', start);
    if (end == std::string_view::npos) end = vocab_txt.size();
    auto line = vocab_txt.substr(start, end - start);
    // Files with CRLF line ends would otherwise keep the "\r" in their tokens and fail the check
    // of known ids.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    tokens.emplace_back(line);
    start = end + 1;
  }
  return tokenizer_for(tokens, max_length);
}

}  // namespace tr_core::embed
