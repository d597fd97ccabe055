#pragma once
// What a tool call does, and the classifier that rates it: a grade, a reason for the user and
// the signature that trust is earned under. Pure text work, apart from looking for a git
// repository when a file inside the project is edited.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_grade/grade.hpp"

namespace tr_grade::classify {

namespace fs = std::filesystem;
using grade::Grade;

// The alternatives of an Action, in their order.
struct Shell {
  std::string command;
};
struct Read {
  fs::path path;
};
struct Edit {
  fs::path path;
};
struct Delete {
  fs::path path;
};
struct Web {
  std::string text;  // the URL or the search query, possibly empty
};
struct Mcp {
  std::string server;
  std::string tool;
};
struct Other {
  std::string tool;
};
using Action = std::variant<Shell, Read, Edit, Delete, Web, Mcp, Other>;

struct Rating {
  std::string signature;
  Grade grade = Grade::G0;
  std::string reason;
};
struct Refusal {
  std::string message;
};

// The folders a call is rated against. `own_home` is the program's home folder as resolved
// at the entry (wherever TALLOWREACH_HOME puts it); empty when it is the default one.
struct Places {
  fs::path project;
  fs::path home;  // the user's home folder; empty when there is none
  fs::path own_home;
};

// What a tool call does; never fails. Relative paths are taken from `folder`, "~/" from `home`.
Action action(std::string_view tool, const nlohmann::json& input, const fs::path& folder, const fs::path& home);

// `text` as a path: "~/" from the home folder, relative from `base`, "." and ".." folded by
// text alone. Never looks at the disk.
fs::path resolve_path(const fs::path& base, std::string_view text, const fs::path& home);
// A word of a command as the path it names, taken from the project folder: "~" is the home
// folder, and "~name" another user's home, which lies outside every project but the root.
fs::path resolve_target(std::string_view word, const fs::path& project, const fs::path& home);

std::variant<Rating, Refusal> classify(const Action& action, const Places& places);

// The rule helpers.

// "file_path", "path", "notebook_path", or the "path" of the first of "_locations".
std::optional<std::string> tool_path(const nlohmann::json& input);
// The group of files a path belongs to for trust: src/lib/a.ts gives "src/*.ts".
std::string path_scope(const fs::path& project, const fs::path& path);
// Whether `path`, compared component by component, is `folder` or lies below it.
bool lies_under(const fs::path& path, const fs::path& folder);
bool has_word(std::span<const std::string> words, std::string_view word);
// A word "status", "view", "list" or "diff".
bool has_read_word(std::span<const std::string> words);
// Every target lies in a build or cache folder directly below the project.
bool all_in_build_output(std::span<const std::string> targets, const fs::path& project, const fs::path& home);
bool any_outside_project(std::span<const std::string> targets, const fs::path& project, const fs::path& home);
// A word after the first that is not an option names a place outside the project.
bool arg_outside_project(std::span<const std::string> words, const fs::path& project, const fs::path& home);
// Whether the path text begins with the home text, "/" and the segment (a plain text prefix).
bool starts_under_home(std::string_view path, std::string_view home, std::string_view segment);
bool under_home(const fs::path& path, const fs::path& home, std::string_view segment);

// Settings, keys and memory that no agent may change.
bool is_protected(const fs::path& path, const Places& places);
// A name or place that may hold secrets.
bool is_secret(const fs::path& path);
// A file the user's shells run when they start.
bool is_startup_file(const fs::path& path, const fs::path& home);

// The words of one simple command, as a POSIX shell splits them.
std::vector<std::string> split_words(std::string_view command);

// The pieces of a command line trimmed of Unicode white space at both ends, empty ones left out.
std::vector<std::string> command_parts(std::vector<std::string> pieces);
// The words from the first that is no assignment on: an assignment holds "=" and does not
// begin with "-".
std::vector<std::string> skip_assignments(std::vector<std::string> words);
// The words after the first `skip` that do not begin with "-" (an empty word counts).
std::vector<std::reference_wrapper<const std::string>> positional_args(std::span<const std::string> words,
                                                                       std::size_t skip);

}  // namespace tr_grade::classify
