#pragma once
// Holding a path taken from an agent inside a folder; whole files read and replaced.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tr_core::paths {

// The path with every link resolved that exists so far (the rest as written, "." and ".."
// folded); a relative path is taken against `base`.
std::filesystem::path resolved(const std::filesystem::path& p, const std::filesystem::path& base);
// `inner` is `outer` or lies below it, compared part by part as written.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// `p`, resolved, is `folder` (resolved) or lies under it. An empty folder holds nothing.
bool lies_inside(const std::filesystem::path& p, const std::filesystem::path& folder);

// The whole file; nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& p);

// Writes `text` to the file's name with ".tmp" added, beside it, and renames that over the
// file, creating the missing folders. Throws tr_core::Error naming the step that failed.
void replace_file(const std::filesystem::path& file, std::string_view text);

}  // namespace tr_core::paths

namespace tr_core {}  // namespace tr_core
