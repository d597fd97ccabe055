/*
 * Draws 16 random bytes from libsodium and prints them as dashed hex.
 */
#include "common/uuid.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace tr_memory {

std::string random_uuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // The high four bits become 4: 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace tr_memory
