#pragma once
// What team backups are made of: the digest that tells an unchanged team, the cipher, the
// recovery key text, the team folder name and the search for a team's newest backup.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr_team/lib/backup_keys.hpp"

namespace tr_team::backup {

// SipHash with `c` compression and `d` finalization rounds and a 128-bit key.
std::uint64_t siphash(std::span<const std::uint8_t> data, const std::array<std::uint8_t, 16>& key, int c, int d);
// SipHash-1-3 with a zero key over the text's bytes and 0xFF, as 16 lower-case hex digits.
std::string digest(std::string_view text);

// XChaCha20-Poly1305 with the tag appended; "encryption failed" when the cipher refuses.
std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plain, std::span<const std::uint8_t, 24> nonce,
                                  std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> ad);
// Nothing when the text is too short or its tag does not check.
std::optional<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t, 24> nonce,
                                                 std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t> ad);

// The header line's JSON: team, key id and the nonce in unpadded base64url.
std::string header_json(std::string_view team, std::string_view key_id, std::span<const std::uint8_t, 24> nonce);
// A backup file: "TRBK1", the header line and the snapshot sealed with the key, the team id as
// associated data.
std::string seal_file(std::string_view team, std::string_view key_id, std::span<const std::uint8_t, 24> nonce,
                      const BackupKey& key, std::string_view snapshot_json);

struct RecoveryKey {
  std::string team;
  std::string key_id;
  BackupKey key;
};
// "trkey1.{team}.{key id}.{key}" ("egkey1." read too), trimmed.
RecoveryKey parse_recovery_key(std::string_view text);
std::string recovery_key_text(std::string_view team, std::string_view key_id, const BackupKey& key);

// "~/" and the rest under the user's home folder; anything else unchanged.
std::filesystem::path expand_home(std::string_view path, const std::optional<std::filesystem::path>& user_home);
// The team folder name: letters, digits and "_" kept, the rest "-", outer "-" trimmed, then the
// first 8 characters of the id.
std::string slug(std::string_view name, std::string_view team_id);
// A backup file's name for the time and the writing device: "{time}-{first 8 of the device}.trbackup", the
// time in UTC as "%Y%m%dT%H%M%S", a point, three digits of milliseconds and "Z".
std::string file_name(std::chrono::system_clock::time_point at, std::string_view device);
// Whether backup file `a` was written before `b`, by the times their names begin with; a name without
// milliseconds counts as the start of its second, and before a name of the same time that has them.
bool written_before(const std::filesystem::path& a, const std::filesystem::path& b);

// The backup file to restore from a file or a folder (searched two levels down and in the
// backup folders); "no backup for this team and key in {}".
std::filesystem::path newest_for(const std::filesystem::path& path, std::string_view team, std::string_view key_id);

}  // namespace tr_team::backup
