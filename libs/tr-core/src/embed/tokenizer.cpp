/*
 * Turns text into BERT token ids from a tokenizer.json description, using the WordPiece model.
 * Text is repaired to valid UTF-8, split on added tokens, normalised, split again on normalised
 * added tokens, cut into words and then into word pieces. Truncation comes next, and the special
 * tokens of the template go in last, so they are never cut off. After loading, encoding only reads
 * the shared Impl, which is what lets the batch functions run it on several threads;
 * set_truncation changes it and must come before.
 */
#include "tr_core/embed/tokenizer.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_core/base/parallel.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"

namespace tr_core::embed::detail {

namespace {

using json = nlohmann::json;
using tr_core::text::append_utf8;

// ---- Unicode helpers -------------------------------------------------------

// Decodes well-formed UTF-8 (the caller made it so).
void decode_utf8(std::string_view s, std::u32string& out) {
  // Replaces the contents of out. The lead byte gives the length and the top bits, and each
  // following byte adds six more: C3 A9 gives 3, then (3 << 6) | 0x29, which is U+00E9.
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
}

utf8proc_category_t category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

// The White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Other categories (Cc, Cf, Cs, Co, Cn); tab, line feed and carriage return count as white space.
bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (category(c)) {
    // Cf covers invisible characters such as the zero width space U+200B, so clean_text drops them
    // without leaving a gap. Cn makes unassigned code points controls, which depends on the
    // Unicode version of utf8proc.
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return true;
    default:
      return false;
  }
}

// Used for the white space an added token swallows through lstrip and rstrip; Unicode spaces such
// as U+00A0 are not included.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Covers ideographs only. Kana and Hangul are left out, so normalize does not put spaces around
// them.
bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(char32_t c) {
  // In ASCII every printable character that is not a letter, digit or space counts, including
  // symbols such as "$" and "+" whose Unicode category is not punctuation. Above ASCII the
  // category decides, so the euro sign is not punctuation.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool is_word_char(char32_t c) { return c == '_' || text::letter_or_number(c); }

// Canonical decomposition (NFD) of a code point sequence.
void nfd(const std::u32string& in, std::u32string& out) {
  // in and out must be different strings, since out is cleared before in is read.
  out.clear();
  utf8proc_int32_t buf[32];
  for (char32_t c : in) {
    // No code point below U+00C0 has a canonical decomposition, so plain text skips the table
    // lookup.
    if (c < 0xC0) {
      out += c;
      continue;
    }
    int boundclass = 0;
    auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 32, UTF8PROC_DECOMPOSE, &boundclass);
    // A negative n is an error, and one above 32 means that buf was too small; either way the code
    // point is kept as it is.
    if (n < 0 || n > 32) {
      out += c;
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) out += static_cast<char32_t>(buf[k]);
  }
  // Canonical ordering: stable sort of each run of non-starters by combining class.
  auto ccc = [](char32_t c) {
    return c < 0x300 ? 0 : utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
  };
  std::size_t i = 0;
  while (i < out.size()) {
    if (ccc(out[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && ccc(out[j]) != 0) ++j;
    // Marks of equal class must keep their order, hence the stable sort. For example "a", U+0301
    // (class 230), U+0323 (class 220) becomes "a", U+0323, U+0301.
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
                     [&](char32_t a, char32_t b) { return ccc(a) < ccc(b); });
    i = j;
  }
}

// ---- Batches -------------------------------------------------------------

bool parallelism_enabled() { return Bundle::current().parallel_tokens; }

// Runs f(0..n-1) on the caller and the process-wide pool; rethrows the first failure.
template <class F>
void parallel_for(std::size_t n, F&& f, bool parallel) {
  // With parallel false the calls run in index order on the calling thread. Otherwise f must
  // tolerate concurrent calls with different indices.
  if (!parallel) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  parallel::for_each(n, 1, [&](std::size_t i, std::size_t) { f(i); });
}

// Below this much text a batch is tokenised on the calling thread: handing it
// out would cost more than it saves.
constexpr std::size_t kParallelBytes = 16 * 1024;

}  // namespace

// ---- The tokenizer ---------------------------------------------------------

struct Tokenizer::Impl {
  struct Normalizer {
    bool present = false;
    bool clean_text = true;
    bool handle_chinese_chars = true;
    bool strip_accents = true;
    bool lowercase = true;
  } norm;
  // When false, model_pieces does not split at all and treats the whole segment as one word.
  bool bert_pre_tokenizer = false;

  std::unordered_map<std::string, std::uint32_t> vocab;
  std::uint32_t unk_id = 0;
  std::string prefix = "##";
  // Counted in characters, not bytes. It also bounds the work in wordpiece, which tries ever
  // shorter substrings.
  std::size_t max_chars = 100;

  struct Added {
    std::string content;  // normalised already when `normalized`
    std::uint32_t id = 0;
    bool single_word = false, lstrip = false, rstrip = false, normalized = false;
  };
  std::vector<Added> added;

  struct Piece {
    // post_process uses this to choose the source: the piece's own ids when negative, otherwise
    // the tokens of the first or second text.
    int sequence = -1;  // 0 for A, 1 for B; -1 for special tokens
    std::vector<std::uint32_t> ids;
    std::uint32_t type_id = 0;
  };
  std::vector<Piece> single, pair;

  // When set, it is larger than the number of special tokens in either template; set_truncation
  // ensures this, and encode and encode_pair subtract on the strength of it.
  std::optional<std::size_t> max_length;

  // -- normalisation and splitting --
  std::string normalize(std::string_view text) const {
    if (!norm.present) return std::string(text);
    std::u32string cps, tmp;
    decode_utf8(text, cps);
    tmp.reserve(cps.size());
    for (char32_t c : cps) {
      if (norm.clean_text) {
        // The control test comes before the white space test, so a vertical tab or U+0085 is
        // dropped and joins its neighbours, while tab, line feed and carriage return become spaces
        // below.
        if (c == 0 || c == 0xFFFD || is_control(c)) continue;
        if (is_white_space(c)) c = ' ';
      }
      // Spaces on both sides make each ideograph a word of its own once model_pieces splits on
      // white space.
      if (norm.handle_chinese_chars && is_chinese(c)) {
        tmp += ' ';
        tmp += c;
        tmp += ' ';
      } else {
        tmp += c;
      }
    }
    // Decomposing first separates a letter from its accent: U+00C9 becomes "E" and U+0301, and the
    // mark is dropped. Nothing is recomposed afterwards, so a Hangul syllable stays split into its
    // jamo.
    if (norm.strip_accents) {
      nfd(tmp, cps);
      tmp.clear();
      for (char32_t c : cps)
        if (c < 0x300 || category(c) != UTF8PROC_CATEGORY_MN) tmp += c;
    }
    std::string out;
    out.reserve(tmp.size());
    for (char32_t c : tmp) {
      if (norm.lowercase) {
        if (c < 0x80) {
          if (c >= 'A' && c <= 'Z') c += 32;
        } else if (c == 0x130) {
          append_utf8(out, 'i');
          c = 0x307;
        } else {
          c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
        }
      }
      append_utf8(out, c);
    }
    return out;
  }

  // Appends the word pieces of normalised text with no added tokens in it.
  void model_pieces(std::string_view text, std::vector<std::uint32_t>& out) const {
    std::u32string cps;
    decode_utf8(text, cps);
    std::string word;
    // Ends the current word. An empty word adds nothing, so runs of white space and neighbouring
    // punctuation need no special care.
    auto flush = [&] {
      if (!word.empty()) wordpiece(word, out);
      word.clear();
    };
    for (char32_t c : cps) {
      if (bert_pre_tokenizer && is_white_space(c)) {
        flush();
      } else if (bert_pre_tokenizer && is_punctuation(c)) {
        // A punctuation character ends the word before it and is a word by itself: "don't" gives
        // "don", "'" and "t".
        flush();
        append_utf8(word, c);
        flush();
      } else {
        append_utf8(word, c);
      }
    }
    flush();
  }

  // Greedy longest match from the left. With "play" and "##ing" in the vocabulary, "playing" is
  // tried at full length and shortened until "play" matches; the rest is looked up as "##ing".
  void wordpiece(const std::string& word, std::vector<std::uint32_t>& out) const {
    std::vector<std::size_t> bounds;  // byte offset of every character, and the end
    // Continuation bytes are skipped, so cuts fall only between characters. The bytes 6E C3 A9
    // give bounds 0, 1 and 3, for two characters.
    for (std::size_t i = 0; i < word.size(); ++i)
      if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) bounds.push_back(i);
    bounds.push_back(word.size());
    const std::size_t nchars = bounds.size() - 1;
    if (nchars > max_chars) {
      out.push_back(unk_id);
      return;
    }
    // Remembers where this word starts in out, which already holds the ids of earlier words.
    const std::size_t mark = out.size();
    std::string key;
    key.reserve(word.size() + prefix.size());
    std::size_t start = 0;
    while (start < nchars) {
      std::size_t end = nchars;
      bool found = false;
      while (start < end) {
        key.clear();
        if (start > 0) key += prefix;
        key.append(word, bounds[start], bounds[end] - bounds[start]);
        if (auto it = vocab.find(key); it != vocab.end()) {
          out.push_back(it->second);
          found = true;
          break;
        }
        --end;
      }
      // If some part has no match, the pieces found so far are taken back and the whole word
      // becomes a single unknown token.
      if (!found) {
        out.resize(mark);
        out.push_back(unk_id);
        return;
      }
      start = end;
    }
  }

  // Finds the leftmost (then longest) added token of the given kind in text.
  // Returns false when there is none; otherwise the match [begin, end) with its
  // stripped white space, and the token.
  bool find_added(std::string_view text, bool normalized, std::size_t from, std::size_t& begin, std::size_t& end,
                  const Added*& tok) const {
    std::size_t best = std::string_view::npos, best_len = 0;
    const Added* best_tok = nullptr;
    for (const auto& a : added) {
      // An empty content would match at every position without moving forward, so split_added
      // would never end.
      if (a.normalized != normalized || a.content.empty()) continue;
      std::size_t pos = from;
      while ((pos = text.find(a.content, pos)) != std::string_view::npos) {
        // A match inside a longer word is passed over, and the search goes on one byte later for a
        // free-standing one.
        if (a.single_word && !single_word_ok(text, pos, pos + a.content.size())) {
          ++pos;
          continue;
        }
        break;
      }
      if (pos == std::string_view::npos) continue;
      // On equal position and equal length the token listed first wins. Positions are compared
      // before any white space is stripped.
      if (pos < best || (pos == best && a.content.size() > best_len)) {
        best = pos;
        best_len = a.content.size();
        best_tok = &a;
      }
    }
    if (!best_tok) return false;
    begin = best;
    end = best + best_len;
    // Stripping to the left stops at from, so it never takes back text that an earlier token has
    // used.
    if (best_tok->lstrip)
      while (begin > from && ascii_space(text[begin - 1])) --begin;
    if (best_tok->rstrip)
      while (end < text.size() && ascii_space(text[end])) ++end;
    tok = best_tok;
    return true;
  }

  // Looks at just the one character on each side of [b, e). "cat" is refused in "cats" but
  // accepted in "cat." or at the end of the text.
  static bool single_word_ok(std::string_view text, std::size_t b, std::size_t e) {
    std::u32string cps;
    if (b > 0) {
      // Steps back over continuation bytes to the lead byte, so that a whole character is decoded.
      std::size_t s = b - 1;
      while (s > 0 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
      decode_utf8(text.substr(s, b - s), cps);
      if (!cps.empty() && is_word_char(cps[0])) return false;
    }
    if (e < text.size()) {
      std::size_t n = 1;
      while (e + n < text.size() && (static_cast<unsigned char>(text[e + n]) & 0xC0) == 0x80) ++n;
      decode_utf8(text.substr(e, n), cps);
      if (!cps.empty() && is_word_char(cps[0])) return false;
    }
    return true;
  }

  // Splits on added tokens of one kind; calls plain(segment) for the text between.
  template <typename F>
  void split_added(std::string_view text, bool normalized, std::vector<std::uint32_t>& out, F&& plain) const {
    std::size_t from = 0, b = 0, e = 0;
    const Added* tok = nullptr;
    while (find_added(text, normalized, from, b, e, tok)) {
      // The text before the match must be handled before the token id is pushed, because plain
      // appends to the same out. Empty segments are not passed on.
      if (b > from) plain(text.substr(from, b - from));
      out.push_back(tok->id);
      from = e;
    }
    if (from < text.size()) plain(text.substr(from));
  }

  std::vector<std::uint32_t> tokens(std::string_view raw) const {
    std::string valid;
    if (!text::valid_utf8(raw)) {
      valid = text::lossy_utf8(raw);
      // raw now points into valid, which therefore has to live until the function returns.
      raw = valid;
    }
    std::vector<std::uint32_t> out;
    // Tokens that are not normalised are matched in the raw text first, since lowercasing would
    // turn "[MASK]" into "[mask]". The others are sought in the normalised segments, and only what
    // lies between them reaches the word pieces.
    split_added(raw, false, out, [&](std::string_view seg) {
      std::string n = normalize(seg);
      split_added(n, true, out, [&](std::string_view piece) { model_pieces(piece, out); });
    });
    return out;
  }

  // Counts ids rather than template pieces, since one special token may stand for several ids.
  std::size_t added_count(bool is_pair) const {
    std::size_t n = 0;
    for (const auto& p : is_pair ? pair : single)
      if (p.sequence < 0) n += p.ids.size();
    return n;
  }

  Encoding post_process(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>* b) const {
    Encoding enc;
    const auto& tpl = b ? pair : single;
    for (const auto& p : tpl) {
      // With a BERT pair template, a = [7] and b = [8, 9] give CLS 7 SEP 8 9 SEP with type ids 0 0
      // 0 1 1 1. A piece for the second text is skipped when there is none.
      const std::vector<std::uint32_t>* src = p.sequence < 0 ? &p.ids : (p.sequence == 0 ? &a : b);
      if (!src) continue;
      enc.ids.insert(enc.ids.end(), src->begin(), src->end());
      enc.type_ids.insert(enc.type_ids.end(), src->size(), p.type_id);
    }
    return enc;
  }

  Encoding encode(std::string_view text) const {
    auto a = tokens(text);
    if (max_length) {
      // Cuts the end of the text before the special tokens are added, so the closing one survives.
      std::size_t limit = *max_length - added_count(false);
      if (a.size() > limit) a.resize(limit);
    }
    return post_process(a, nullptr);
  }

  Encoding encode_pair(std::string_view first, std::string_view second) const {
    auto a = tokens(first);
    auto b = tokens(second);
    if (max_length) {
      const std::size_t budget = *max_length - added_count(true);
      if (a.size() + b.size() > budget) {
        // The shorter sequence (the first one on a tie) keeps what it can.
        bool a_short = a.size() <= b.size();
        auto& shorter = a_short ? a : b;
        auto& longer = a_short ? b : a;
        std::size_t s = shorter.size();
        // With a budget of 317, lengths 10 and 500 become 10 and 307, while 200 and 300 become 158
        // and 159. Both branches only ever shrink, as the total is over the budget here.
        if (2 * s <= budget) {
          longer.resize(budget - s);
        } else {
          shorter.resize(budget / 2);
          longer.resize(budget - budget / 2);
        }
      }
    }
    return post_process(a, &b);
  }
};

namespace {

std::vector<std::uint32_t> special_ids(const json& tokens, const std::string& id) {
  if (!tokens.contains(id)) fail("tokenizer post-processor: unknown special token {}", id);
  return tokens.at(id).at("ids").get<std::vector<std::uint32_t>>();
}

std::vector<Tokenizer::Impl::Piece> read_template(const json& t, const json& specials) {
  std::vector<Tokenizer::Impl::Piece> out;
  for (const auto& item : t) {
    Tokenizer::Impl::Piece p;
    if (item.contains("SpecialToken")) {
      const auto& s = item.at("SpecialToken");
      p.ids = special_ids(specials, s.at("id").get<std::string>());
      p.type_id = s.value("type_id", 0u);
    } else if (item.contains("Sequence")) {
      const auto& s = item.at("Sequence");
      auto id = s.at("id").get<std::string>();
      if (id != "A" && id != "B") fail("tokenizer post-processor: unknown sequence {}", id);
      p.sequence = id == "A" ? 0 : 1;
      p.type_id = s.value("type_id", 0u);
    } else {
      fail("tokenizer post-processor: unknown template piece {}", item.dump());
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Reads the sections in an order that matters: the normaliser must be set before the added tokens,
// whose contents are passed through it. Truncation and padding sections are not read; the length
// limit comes from set_truncation. Types it does not support are refused rather than ignored.
void read_tokenizer(Tokenizer::Impl& t, const json& j) {
  if (!j.is_object()) fail("not a tokenizer description");
  // Normaliser.
  if (const auto& n = j.value("normalizer", json()); !n.is_null()) {
    auto type = n.at("type").get<std::string>();
    if (type != "BertNormalizer") fail("unsupported normalizer {}", type);
    t.norm.present = true;
    t.norm.clean_text = n.value("clean_text", true);
    t.norm.handle_chinese_chars = n.value("handle_chinese_chars", true);
    t.norm.lowercase = n.value("lowercase", true);
    const auto& sa = n.value("strip_accents", json());
    // When strip_accents is null or missing it follows lowercase, so a cased tokenizer keeps its
    // accents.
    t.norm.strip_accents = sa.is_null() ? t.norm.lowercase : sa.get<bool>();
  }
  // Pre-tokeniser.
  if (const auto& p = j.value("pre_tokenizer", json()); !p.is_null()) {
    auto type = p.at("type").get<std::string>();
    if (type != "BertPreTokenizer") fail("unsupported pre_tokenizer {}", type);
    t.bert_pre_tokenizer = true;
  }
  // Model.
  const auto& m = j.at("model");
  auto type = m.value("type", std::string("WordPiece"));
  if (type != "WordPiece") fail("unsupported tokenizer model {}", type);
  for (const auto& [tok, id] : m.at("vocab").items()) t.vocab.emplace(tok, id.get<std::uint32_t>());
  auto unk = m.value("unk_token", std::string("[UNK]"));
  auto it = t.vocab.find(unk);
  if (it == t.vocab.end()) fail("WordPiece error: Missing [UNK] token from the vocabulary");
  t.unk_id = it->second;
  t.prefix = m.value("continuing_subword_prefix", std::string("##"));
  t.max_chars = m.value("max_input_chars_per_word", std::size_t{100});
  // Added tokens.
  if (const auto& a = j.value("added_tokens", json()); a.is_array()) {
    for (const auto& x : a) {
      Tokenizer::Impl::Added at;
      at.id = x.at("id").get<std::uint32_t>();
      at.content = x.at("content").get<std::string>();
      at.single_word = x.value("single_word", false);
      at.lstrip = x.value("lstrip", false);
      at.rstrip = x.value("rstrip", false);
      at.normalized = x.value("normalized", false);
      t.added.push_back(std::move(at));
    }
    // The search runs over normalised text, so these contents need the same treatment or they
    // could not match, for example an upper-case one under lowercasing.
    for (auto& at : t.added)
      if (at.normalized) at.content = t.normalize(at.content);
  }
  // Post-processor.
  if (const auto& p = j.value("post_processor", json()); !p.is_null()) {
    auto ptype = p.at("type").get<std::string>();
    if (ptype == "TemplateProcessing") {
      const auto& specials = p.at("special_tokens");
      t.single = read_template(p.at("single"), specials);
      t.pair = read_template(p.at("pair"), specials);
    } else if (ptype == "BertProcessing") {
      // cls and sep are pairs of token and id; only the id is needed.
      auto cls = p.at("cls").at(1).get<std::uint32_t>();
      auto sep = p.at("sep").at(1).get<std::uint32_t>();
      using P = Tokenizer::Impl::Piece;
      t.single = {P{-1, {cls}, 0}, P{0, {}, 0}, P{-1, {sep}, 0}};
      t.pair = {P{-1, {cls}, 0}, P{0, {}, 0}, P{-1, {sep}, 0}, P{1, {}, 1}, P{-1, {sep}, 1}};
    } else {
      fail("unsupported post_processor {}", ptype);
    }
  } else {
    using P = Tokenizer::Impl::Piece;
    // Without a post-processor no special tokens are added, and the second text still gets type id
    // 1.
    t.single = {P{0, {}, 0}};
    t.pair = {P{0, {}, 0}, P{1, {}, 1}};
  }
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::from_json(std::string_view text) {
  // With exceptions turned off, bad syntax gives a discarded value. Missing keys and wrong types
  // still throw from read_tokenizer and are reported by the catch below.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) fail("tokenizer.json is not valid JSON");
  auto impl = std::make_unique<Impl>();
  try {
    read_tokenizer(*impl, j);
  } catch (const json::exception& e) {
    fail("tokenizer.json: {}", e.what());
  }
  return Tokenizer(std::move(impl));
}

void Tokenizer::set_truncation(std::size_t max_length) {
  // One limit serves single texts and pairs, so the larger count decides. With 2 and 3 special
  // tokens, a length of 3 is refused and 4 leaves room for one token of a pair.
  std::size_t need = std::max(impl_->added_count(false), impl_->added_count(true));
  if (max_length <= need) fail("truncation length {} leaves no room beside the {} special tokens", max_length, need);
  impl_->max_length = max_length;
}

Encoding Tokenizer::encode(std::string_view text) const { return impl_->encode(text); }

Encoding Tokenizer::encode_pair(std::string_view first, std::string_view second) const {
  return impl_->encode_pair(first, second);
}

std::vector<Encoding> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
  // The slots exist before the work starts and each index writes only its own, so the results keep
  // the input order without locking.
  std::vector<Encoding> out(texts.size());
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  parallel_for(
      texts.size(), [&](std::size_t i) { out[i] = impl_->encode(texts[i]); },
      bytes >= kParallelBytes && parallelism_enabled());
  return out;
}

std::vector<Encoding> Tokenizer::encode_pair_batch(std::string_view first,
                                                   const std::vector<std::string>& seconds) const {
  std::vector<Encoding> out(seconds.size());
  // The first text counts once for each second text because encode_pair tokenises it anew each
  // time. A query of 100 bytes with 60 passages of 200 makes 18000 bytes, which is over the
  // threshold.
  std::size_t bytes = first.size() * seconds.size();
  for (const auto& t : seconds) bytes += t.size();
  parallel_for(
      seconds.size(), [&](std::size_t i) { out[i] = impl_->encode_pair(first, seconds[i]); },
      bytes >= kParallelBytes && parallelism_enabled());
  return out;
}

// Gives the ids of the text alone, without special tokens and without truncation.
std::vector<std::uint32_t> Tokenizer::word_pieces(std::string_view text) const { return impl_->tokens(text); }

std::size_t Tokenizer::added_tokens(bool pair) const { return impl_->added_count(pair); }

}  // namespace tr_core::embed::detail
