#pragma once
// SHA-256 digests as records and file names write them.
#include <string>
#include <string_view>

namespace tr_core::digest {

// The bytes' SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Whether the text is such a digest: exactly 64 of 0-9 and a-f.
bool is_sha256(std::string_view text);

}  // namespace tr_core::digest
