#pragma once
// Signed updates for tests: a minisign key pair of the test's own, signature
// files in both of minisign's forms, and tar archives of named files.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tr_test {

std::string base64(std::string_view bytes);

class SigningKey {
 public:
  SigningKey();  // a fresh Ed25519 key pair with a random id

  // Base64 of the two-line public-key file, as the updater's settings hold it.
  std::string public_setting() const;
  // The signature file's text for the data: over the data itself ("Ed"), or
  // over its BLAKE2b-512 hash when prehashed ("ED").
  std::string sign(std::string_view data, bool prehashed = false,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:update.tar") const;

  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

struct TarMember {
  std::string name;
  std::string content;
  char type = '0';  // '0' a regular file, '2' a symbolic link, '5' a folder
};

// A ustar archive of the members, ended by two empty blocks.
std::string tar(const std::vector<TarMember>& members);

}  // namespace tr_test
