#pragma once
// A team's backup keys and its backup setting, as its team file keeps them.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tr_team::backup {

struct BackupKey {
  std::string key;  // 32 bytes, unpadded base64url
  std::string created_at;
  std::vector<std::string> excludes;
  std::uint64_t generation = 0;

  // 32 fresh random bytes, made now.
  static BackupKey generate(std::vector<std::string> excludes, std::uint64_t generation);
  bool operator==(const BackupKey&) const = default;
};

struct BackupConf {
  std::string dir;
  std::optional<std::string> last_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_digest;
  bool operator==(const BackupConf&) const = default;
};

// The key's 32 bytes; else "backup key is damaged".
std::array<std::uint8_t, 32> decode_key(const BackupKey& key);
// The key id and key of the highest generation (then the greatest id); none when empty.
std::optional<std::pair<std::string, BackupKey>> newest_key(const std::map<std::string, BackupKey>& keys);

}  // namespace tr_team::backup
