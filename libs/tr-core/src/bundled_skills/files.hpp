#pragma once
// The tables behind bundled_skills::files() and shipped_digests().
#include <array>

#include "tr_core/bundled_skills.hpp"

namespace tr_core::bundled_skills::detail {

inline constexpr std::size_t kFileCount = 11;
inline constexpr std::size_t kDigestCount = 11;

extern const std::array<File, kFileCount> kFiles;
extern const std::array<ShippedDigest, kDigestCount> kDigests;

}  // namespace tr_core::bundled_skills::detail
