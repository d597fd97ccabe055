#pragma once
// The files of a folder that its ignore files keep: ".gitignore" and ".ignore" in every folder
// from the file system's root down, and a git repository's "info/exclude". Hidden files are
// kept, ".git" is never entered and links are not followed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tr_library::walk {

struct File {
  std::filesystem::path path;
  std::uint64_t size = 0;  // when the walk met it
};

// The regular files below `root`, sorted component by component. An unreadable folder fails;
// more than `limit` files fail with "more than {} files under {}; add a smaller folder".
std::vector<File> files(const std::filesystem::path& root, std::size_t limit);

}  // namespace tr_library::walk
