#pragma once
// Whole files read with a bound: only regular files, never more than the caller allows.
#include <cstddef>
#include <filesystem>
#include <string>

namespace tr_core {

// The bytes of the regular file at `path` (a link is followed to what it names). Fails without
// reading when it is something else (a folder, a device, a pipe: "{} isn't a regular file") or
// holds more than `cap` bytes ("{} is larger than 8 MiB, the most read here", the cap in bytes, KiB or MiB); the kind
// is io, with the system's error text as the cause where the system failed.
std::string read_regular_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace tr_core
