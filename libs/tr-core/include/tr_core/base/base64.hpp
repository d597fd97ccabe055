#pragma once
// Base64 with the standard alphabet and canonical padding, and unpadded base64url.
#include <optional>
#include <string>
#include <string_view>

namespace tr_core::base64 {

std::string encode(std::string_view bytes);
// Nothing when the text is not canonical standard Base64 as a whole.
std::optional<std::string> decode(std::string_view text);

// Unpadded base64url (RFC 4648's URL- and file-name-safe alphabet, no "=").
std::string encode_url(std::string_view bytes);
// Only the canonical unpadded form of some bytes; fails saying why ("invalid symbol \"=\" at offset 4", a last
// group of one character, spare bits that are not zero).
std::string decode_url(std::string_view text);

}  // namespace tr_core::base64
