#pragma once
// Whole files: read at once, or replaced through a temporary file in the same folder and a
// rename, so a reader sees the old content or the new one, never a part.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tr_memory::files {

// The file's bytes; none when it cannot be opened or read.
std::optional<std::string> read_whole(const std::filesystem::path& path);

// Writes `bytes` to a temporary file of its own beside `path` (created with `mode`
// before the umask, never through a link) and renames it over `path`. The folder
// must exist. With `exact`, the file gets that mode whatever the umask, before it
// takes the place of the old one. Throws tr_core::Error naming the file; no
// temporary file is left.
void replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666,
             std::optional<mode_t> exact = std::nullopt);

}  // namespace tr_memory::files
