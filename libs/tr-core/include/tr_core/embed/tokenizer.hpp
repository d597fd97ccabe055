#pragma once
// WordPiece tokenizer read from a "tokenizer.json" description: the BERT
// normaliser and pre-tokeniser, the WordPiece model, added tokens and the
// template post-processor, with longest-first truncation on the right.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tr_core::embed::detail {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
};

class Tokenizer {
 public:
  // Builds the tokenizer; throws when the description cannot be read.
  static Tokenizer from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // At most max_length tokens per encoding, special tokens included; longest
  // sequence first, cut on the right, no stride. Throws when max_length leaves
  // no room beside the special tokens.
  void set_truncation(std::size_t max_length);

  // One text with its special tokens.
  Encoding encode(std::string_view text) const;
  // A pair (type ids 0 and 1) with its special tokens.
  Encoding encode_pair(std::string_view first, std::string_view second) const;

  // Many texts or pairs, in parallel on the process-wide pool unless the process's bundle
  // turns it off (TOKENIZERS_PARALLELISM); results keep the input order.
  std::vector<Encoding> encode_batch(const std::vector<std::string>& texts) const;
  std::vector<Encoding> encode_pair_batch(std::string_view first, const std::vector<std::string>& seconds) const;

  // The word pieces of a text without special tokens or truncation.
  std::vector<std::uint32_t> word_pieces(std::string_view text) const;

  // The number of special tokens the post-processor adds to one text or a pair.
  std::size_t added_tokens(bool pair) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr_core::embed::detail
