// What a tool call does, paths as grading reads them, and the small word and target tests.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "shell_words.hpp"
#include "tr_core/base/text.hpp"
#include "tr_grade/classify.hpp"

namespace tr_grade::classify {

namespace shell = shell_words;

namespace {

// Counted as build output only directly under the project folder: "target" there matches,
// "lib/target" does not.
constexpr std::array<std::string_view, 8> kBuildFolders = {"target", "node_modules", "dist",        "build",
                                                           ".next",  "out",          "__pycache__", ".pytest_cache"};

// Bytes that are not valid UTF-8 are replaced, so the result is for comparing and showing, not for
// opening the file.
std::string text_of(const fs::path& p) { return tr_core::text::lossy_utf8(p.native()); }

// The components of a path with "." and ".." folded; a root stays as "/".
std::vector<std::string> components(const fs::path& p) {
  // "/a/./b/../c/" gives "/", "a", "c": the empty last part left by the trailing slash is dropped
  // too.
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // ".." at the root stays at the root, and a leading ".." of a relative path vanishes.
      if (!out.empty() && out.back() != "/") out.pop_back();
      continue;
    }
    out.push_back(s);
  }
  return out;
}

fs::path from_components(const std::vector<std::string>& parts, std::size_t from = 0) {
  fs::path out;
  for (std::size_t k = from; k < parts.size(); ++k) out /= parts[k];
  return out;
}

// Compares whole components, so "/a/b" is no prefix of "/a/bc". The size test must come first,
// because std::equal reads as many items from `path` as `folder` has. An empty folder is a prefix
// of every path.
bool is_prefix(const std::vector<std::string>& folder, const std::vector<std::string>& path) {
  return folder.size() <= path.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

// A missing member and one that is not a string look the same to the caller.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Works on the text alone: the disk is not read and symbolic links are not followed. With base
// "/p", "../q" becomes "/q". Only "~/" is expanded here; a lone "~" would be a name under the
// base, which is why resolve_target handles it.
fs::path resolve_path(const fs::path& base, std::string_view text, const fs::path& home) {
  fs::path p;
  if (text.size() >= 2 && text.starts_with("~/")) {
    p = home / fs::path(std::string(text.substr(2)));
  } else {
    p = fs::path(std::string(text));
  }
  if (!p.is_absolute()) p = base / p;
  return from_components(components(p));
}

fs::path resolve_target(std::string_view word, const fs::path& project, const fs::path& home) {
  // The shell expands "~" to the home folder and "~name" to the home folder of the user name,
  // which text alone cannot know: it is taken as a folder of its own at the root.
  if (word == "~") return resolve_path(project, home.empty() ? fs::path("/").native() : home.native(), home);
  // "~name/x" becomes "/~name/x", whatever the project folder is.
  if (word.size() >= 2 && word[0] == '~' && word[1] != '/') return resolve_path("/", std::string(word), home);
  return resolve_path(project, word, home);
}

// Sorts a call by its tool name or by the "_kind" member of its input. The tests run in order and
// the first match wins, so a tool named Read whose kind is "execute" is taken as a command. What
// matches nothing, or lacks the command or path it needs, becomes Other.
Action action(std::string_view tool, const nlohmann::json& input, const fs::path& folder, const fs::path& home) {
  const bool object = input.is_object();
  const std::string kind = object ? string_member(input, "_kind").value_or("") : "";
  const auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), tool) != names.end();
  };
  const auto kind_is = [&](std::initializer_list<std::string_view> kinds) {
    return !kind.empty() && std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  if (tool.size() >= 5 && tool.starts_with("mcp__")) {
    const std::string_view rest = tool.substr(5);
    // Cuts at the first "__" after the prefix: "mcp__files__read__all" is server "files" with tool
    // "read__all". Without a second "__" the tool stays empty.
    const auto cut = rest.find("__");
    if (cut == std::string_view::npos) return Mcp{std::string(rest), ""};
    return Mcp{std::string(rest.substr(0, cut)), std::string(rest.substr(cut + 2))};
  }
  const std::string name(tool);
  if (tool == "Bash" || kind == "execute") {
    if (object) {
      if (auto command = string_member(input, "command")) return Shell{*command};
      if (auto command = string_member(input, "cmd")) return Shell{*command};
    }
    return Other{name};
  }
  const auto path = tool_path(input);
  if (is({"Read", "Glob", "Grep", "LS", "NotebookRead"}) || kind_is({"read", "search"})) {
    // A search may name no path; it then counts as reading the call's folder. Edits and deletes
    // without a path become Other instead, as their target is unknown.
    if (!path) return Read{folder};
    return Read{resolve_path(folder, *path, home)};
  }
  if (is({"Edit", "Write", "MultiEdit", "NotebookEdit"}) || kind_is({"edit", "move"})) {
    if (!path) return Other{name};
    return Edit{resolve_path(folder, *path, home)};
  }
  if (kind == "delete") {
    if (!path) return Other{name};
    return Delete{resolve_path(folder, *path, home)};
  }
  if (is({"WebFetch", "WebSearch"}) || kind == "fetch") {
    std::string text;
    // The address comes first, then the search text, then an empty text.
    if (object) text = string_member(input, "url").value_or(string_member(input, "query").value_or(""));
    return Web{text};
  }
  return Other{name};
}

// Takes the first of the three keys that holds a string; a key with another kind of value is
// passed over. Failing that, the first entry of "_locations" is used and later entries are
// ignored.
std::optional<std::string> tool_path(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  for (const char* key : {"file_path", "path", "notebook_path"}) {
    if (auto value = string_member(input, key)) return value;
  }
  const auto locations = input.find("_locations");
  if (locations == input.end() || !locations->is_array() || locations->empty()) return std::nullopt;
  const auto& first = locations->front();
  if (!first.is_object()) return std::nullopt;
  return string_member(first, "path");
}

// A folder lies under itself. Both paths are folded first, so "/a/b/../c/x" lies under "/a/c".
bool lies_under(const fs::path& path, const fs::path& folder) {
  return is_prefix(components(folder), components(path));
}

std::string path_scope(const fs::path& project, const fs::path& path) {
  const auto root = components(project);
  const auto full = components(path);
  const fs::path relative = is_prefix(root, full) ? from_components(full, root.size()) : from_components(full);
  std::string folder;
  const fs::path parent = relative.parent_path();
  if (!parent.empty()) folder = text_of(*parent.begin());
  const std::string name = full.empty() ? "" : text_of(full.back());
  const auto dot = name.rfind('.');
  // A dot at the start marks a hidden file, not an extension: ".env" gives "*".
  const std::string pattern = (dot == std::string::npos || dot == 0 || name == "/") ? "*" : "*." + name.substr(dot + 1);
  return folder.empty() ? pattern : folder + "/" + pattern;
}

bool has_word(std::span<const std::string> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool has_read_word(std::span<const std::string> words) {
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return w == "status" || w == "view" || w == "list" || w == "diff"; });
}

// One target outside the project's build folders is enough for false. An empty list gives true, so
// a caller must treat a command without targets separately.
bool all_in_build_output(std::span<const std::string> targets, const fs::path& project, const fs::path& home) {
  for (const auto& target : targets) {
    const fs::path p = resolve_target(target, project, home);
    if (!lies_under(p, project)) return false;
    const bool in_build = std::any_of(kBuildFolders.begin(), kBuildFolders.end(), [&](std::string_view folder) {
      return lies_under(p, project / fs::path(std::string(folder)));
    });
    if (!in_build) return false;
  }
  return true;
}

bool any_outside_project(std::span<const std::string> targets, const fs::path& project, const fs::path& home) {
  return std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
    return !lies_under(resolve_target(target, project, home), project);
  });
}

// Skips the first word, the program, and words that start with "-"; the others are read as paths
// even when they are none. A plain word such as "main" resolves to a path inside the project and
// so does not count.
bool arg_outside_project(std::span<const std::string> words, const fs::path& project, const fs::path& home) {
  const auto args = positional_args(words, 1);
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& w) { return !lies_under(resolve_target(w, project, home), project); });
}

// A prefix test on plain text, not on components: ".claude/settings" is meant to match both
// "settings.json" and "settings.local.json" in that folder.
bool starts_under_home(std::string_view path, std::string_view home, std::string_view segment) {
  std::string prefix(home);
  prefix += '/';
  prefix += segment;
  return path.starts_with(prefix);
}

bool under_home(const fs::path& path, const fs::path& home, std::string_view segment) {
  return starts_under_home(text_of(path), text_of(home), segment);
}

bool is_protected(const fs::path& path, const Places& places) {
  static constexpr std::string_view kInHome[] = {
      ".tallowreach", ".emberglade",       ".claude/settings",      ".ssh",
      ".gnupg",       "Library/Keychains", ".local/share/keyrings", ".config/opencode",
      ".codex",       ".gemini/settings",  ".kiro/settings"};
  // The slash after "/.git/" keeps ".gitignore" and ".github" from matching. The ".git" folder
  // itself has no such slash and gets its own test below.
  static constexpr std::string_view kAnywhere[] = {"/.git/", "/.kiro/hooks/", "/.claude/settings", "/.codex/",
                                                   "/.gemini/settings"};
  const std::string p = text_of(path);
  const std::string h = text_of(places.home);
  for (auto segment : kInHome) {
    if (starts_under_home(p, h, segment)) return true;
  }
  if (starts_under_home(p, h, ".claude/projects") && p.find("/memory/") != std::string::npos) return true;
  for (auto place : kAnywhere) {
    if (p.find(place) != std::string::npos) return true;
  }
  if (p.ends_with("/.git")) return true;
  // An empty folder is a prefix of every path, so without the first test an unset `own_home` would
  // protect everything.
  return !places.own_home.empty() && lies_under(path, places.own_home);
}

// Judges by name and place alone; the file is not opened. ".env.local" counts, ".envrc" does not.
bool is_secret(const fs::path& path) {
  static constexpr std::string_view kPlaces[] = {"/.aws/", "/.ssh/", "/.gnupg/", "/Library/Keychains/",
                                                 "/.local/share/keyrings/"};
  const std::string p = text_of(path);
  const std::string name = text_of(path.filename());
  if (name == ".env" || name.starts_with(".env.") || name.ends_with(".pem") || name.ends_with(".key") ||
      name == "id_rsa" || name == "id_ed25519" || name == "credentials") {
    return true;
  }
  return std::any_of(std::begin(kPlaces), std::end(kPlaces),
                     [&](std::string_view place) { return p.find(place) != std::string::npos; });
}

bool is_startup_file(const fs::path& path, const fs::path& home) {
  static constexpr std::string_view kNames[] = {
      ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshrc",  ".zshenv", ".zprofile",
      ".zlogin", ".zlogout",      ".kshrc",      ".mkshrc",      ".cshrc",   ".tcshrc", ".login",  ".logout"};
  // With an empty home, the comparisons below would be made against relative paths.
  if (home.empty()) return false;
  const auto h = components(home);
  const auto p = components(path);
  if (lies_under(path, home / ".config" / "fish")) return true;
  // The file must lie directly in the home folder: "~/.bashrc" counts, "~/old/.bashrc" does not.
  // Everything under the fish folder counts at any depth.
  if (p.size() != h.size() + 1 || !is_prefix(h, p)) return false;
  return std::find(std::begin(kNames), std::end(kNames), p.back()) != std::end(kNames);
}

std::vector<std::string> split_words(std::string_view command) { return shell::words(command); }

// Trims each piece and drops the empty ones.
std::vector<std::string> command_parts(std::vector<std::string> pieces) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (auto& p : pieces) {
    const std::string_view kept = tr_core::text::trim_unicode(p);
    if (kept.empty()) continue;
    // `kept` is a view into `p`. Equal sizes mean nothing was trimmed, so the string itself can be
    // moved; otherwise the trimmed text is copied.
    if (kept.size() == p.size()) {
      out.push_back(std::move(p));
    } else {
      out.emplace_back(kept);
    }
  }
  return out;
}

// Drops only leading assignments: A=1 B=2 make X=3 leaves make X=3. An option with "=" ends the
// search, and a command of assignments alone leaves an empty list.
std::vector<std::string> skip_assignments(std::vector<std::string> words) {
  const auto first = std::find_if(words.begin(), words.end(), [](const std::string& w) {
    return w.find('=') == std::string::npos || w.starts_with('-');
  });
  words.erase(words.begin(), first);
  return words;
}

// The results refer to the caller's strings, so `words` must outlive them.
std::vector<std::reference_wrapper<const std::string>> positional_args(std::span<const std::string> words,
                                                                       std::size_t skip) {
  std::vector<std::reference_wrapper<const std::string>> out;
  for (std::size_t k = skip; k < words.size(); ++k)
    if (!words[k].starts_with('-')) out.emplace_back(words[k]);
  return out;
}

}  // namespace tr_grade::classify
