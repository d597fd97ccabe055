/*
 * Makes random 32-byte backup keys, keeps them as unpadded URL-safe base64 text, turns that text
 * back into bytes, and picks the newest key of a set.
 */
#include "tr_team/lib/backup_keys.hpp"

#include <sodium.h>

#include <cstring>

#include "tr_core/base/error.hpp"
#include "tr_team/lib/log.hpp"

namespace tr_team::backup {

BackupKey BackupKey::generate(std::vector<std::string> excludes, std::uint64_t generation) {
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // The encoded length counts the closing NUL: 32 bytes give 43 characters and 44 in all. The
  // resize below cuts the text back to 43.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes.data(), bytes.size());
  text.resize(std::strlen(text.c_str()));
  return BackupKey{std::move(text), log::now(), std::move(excludes), generation};
}

std::array<std::uint8_t, 32> decode_key(const BackupKey& key) {
  // One byte larger than a key, so text holding 33 bytes still decodes and is then refused by its
  // length.
  std::array<std::uint8_t, 33> raw{};
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so the end must be compared with the end of the text.
  const bool ok = sodium_base642bin(raw.data(), raw.size(), key.key.data(), key.key.size(), nullptr, &len, &end,
                                    sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
                  end == key.key.data() + key.key.size() && len == 32;
  if (!ok) {
    sodium_memzero(raw.data(), raw.size());
    throw tr_core::Error("backup key is damaged");
  }
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), raw.data(), out.size());
  sodium_memzero(raw.data(), raw.size());
  return out;
}

// Equal generations are settled by the greater id, so devices holding the same keys pick the same
// one.
std::optional<std::pair<std::string, BackupKey>> newest_key(const std::map<std::string, BackupKey>& keys) {
  const std::pair<const std::string, BackupKey>* best = nullptr;
  for (const auto& kv : keys)
    if (best == nullptr || kv.second.generation > best->second.generation ||
        (kv.second.generation == best->second.generation && kv.first > best->first))
      best = &kv;
  if (best == nullptr) return std::nullopt;
  return std::make_pair(best->first, best->second);
}

}  // namespace tr_team::backup
