/*
 * Collects the episodes behind superseded or retired learnings, and marks a text as private in the
 * ledger's meta values under a key made from its hash.
 */
#include "tr_memory/share.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "tr_core/base/text.hpp"

namespace tr_memory::share {

std::unordered_set<std::string> dropped_episodes(learnlog::States states) {
  std::unordered_set<std::string> out;
  for (auto& [id, state] : states) {
    if (!state.superseded_by && !state.retired) continue;
    if (const auto* e = state.learning().episode()) out.insert(e->uuid);
  }
  return out;
}

// The text is trimmed first, so copies that differ only in outer white space get one key: 13
// characters of prefix and 64 hex digits.
std::string keep_private_key(std::string_view text) {
  const std::string_view trimmed = tr_core::text::trim_unicode(text);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(trimmed.data()), trimmed.size());
  std::string key = "keep_private:";
  key.reserve(key.size() + 2 * sizeof digest);
  for (unsigned char b : digest) key += fmt::format("{:02x}", b);
  return key;
}

void keep_private(ledger::Ledger& ledger, std::string_view text) { ledger.set_meta(keep_private_key(text), "1"); }

}  // namespace tr_memory::share
