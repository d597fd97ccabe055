#pragma once
// The project a folder belongs to: its git repository's name and the
// languages whose marker files sit in the repository's top folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tr_core::context {

struct ProjectContext {
  std::vector<std::string> languages;  // in marker-table order, each at most once
  std::optional<std::string> repo;     // name of the repository's top folder

  bool operator==(const ProjectContext&) const = default;
};

// The folder itself or its nearest ancestor holding ".git" (file, folder or a
// link to an existing entry). The walk drops path components as written: the
// path is not made absolute, links are not resolved and ".." is not interpreted,
// so a relative path ends its walk at the empty path (the current folder). Linear in the
// path's length; folders too deep for the system to look up are passed over.
std::optional<std::filesystem::path> repo_root(const std::filesystem::path& dir);

// The context of a folder; never fails (file-system errors count as absence).
ProjectContext detect(const std::filesystem::path& dir);

}  // namespace tr_core::context
