/*
 * Answers whether a folder is trusted and builds the questions to ask before an agent starts in
 * one. Folders::open loads a list from the data folder; Folders::trusted looks for the folder or a
 * parent of it in that list, then falls back to the acceptances in .claude.json. Paths go through
 * canonical both when stored and when asked about, so two spellings of one folder agree. The
 * prompts are plain data, and an answer is recorded only by a call to Folders::trust.
 */
#include "tr_session/trust.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "paths.hpp"
#include "tr_core/base/error.hpp"

namespace tr_session::trust {

namespace fs = std::filesystem;

// A path that can't be resolved, such as one that doesn't exist, comes back as given instead of
// raising an error.
fs::path canonical(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c;
}

namespace {

// `inner` is `outer` or lies below it, compared component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Whole components are compared, so "/a/bc" is not within "/a/b", though its text begins the
  // same.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last part of a path ending in "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool accepted_by_claude(const fs::path& folder) {
  fs::path file;
  if (const char* c = std::getenv("CLAUDE_CONFIG_DIR")) {
    file = fs::path(c) / ".claude.json";
  } else if (const char* h = std::getenv("HOME")) {
    file = fs::path(h) / ".claude.json";
  } else {
    return false;
  }
  auto text = paths::read_file(file);
  if (!text) return false;
  auto config = nlohmann::json::parse(*text, nullptr, false);
  if (!config.is_object()) return false;
  auto projects = config.find("projects");
  if (projects == config.end() || !projects->is_object()) return false;
  // Acceptance of a parent covers its subfolders: for "/a/b" the keys "/a/b", "/a" and "/" are
  // tried in turn. An entry that says false doesn't end the walk. The root is its own parent,
  // which stops the loop.
  for (fs::path p = folder;; p = p.parent_path()) {
    auto project = projects->find(p.string());
    if (project != projects->end() && project->is_object()) {
      auto accepted = project->find("hasTrustDialogAccepted");
      if (accepted != project->end() && accepted->is_boolean() && accepted->get<bool>()) return true;
    }
    if (p == p.parent_path()) return false;
  }
}

}  // namespace

bool is_home(const fs::path& folder) {
  const std::optional<fs::path> home = paths::user_home();
  if (!home) return false;
  fs::path a = trust::canonical(folder).lexically_normal();
  fs::path b = trust::canonical(*home).lexically_normal();
  // A path written "/home/u/" keeps an empty last component after normalising, and would differ
  // from "/home/u" without this.
  if (!a.empty() && a.filename().empty()) a = a.parent_path();
  if (!b.empty() && b.filename().empty()) b = b.parent_path();
  return a == b;
}

terminal::Prompt home_prompt(std::string_view agent_label) {
  return terminal::Prompt{
      "Start in your home folder?",
      {fmt::format("{} reads the folder it starts in. From your home folder that includes Photos, Music, Documents and "
                   "Downloads, and macOS will ask Tallowreach for access to each. A project folder needs none of that.",
                   agent_label)},
      {{"folder", "Open a project folder instead"},
       {"here", "Start here this time"},
       {"always", "Always start agents in my home folder"}},
      0};
}

terminal::Prompt prompt(std::string_view folder_display, std::string_view agent_label) {
  return terminal::Prompt{
      "Do you trust the files in this folder?",
      {std::string(folder_display),
       fmt::format("{} will be able to read, edit and run files here. Only trust a folder whose code you created or "
                   "know.",
                   agent_label)},
      {{"1", "Yes, I trust this folder"}, {"2", "No, don't start"}},
      0};
}

Folders Folders::open(const fs::path& data_folder) {
  Folders f;
  f.file_ = data_folder / "trusted-folders.json";
  if (auto text = paths::read_file(f.file_)) {
    auto v = nlohmann::json::parse(*text, nullptr, false);
    if (v.is_array()) {
      std::vector<std::string> folders;
      // One entry that isn't a string discards the whole list, leaving no folders from the file.
      bool ok = true;
      for (const auto& e : v) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        folders.push_back(e.get<std::string>());
      }
      if (ok) f.folders_ = std::move(folders);
    }
  }
  return f;
}

bool Folders::trusted(const fs::path& folder) const {
  fs::path c = trust::canonical(folder);
  for (const auto& listed : folders_) {
    if (within(c, listed)) return true;
  }
  return accepted_by_claude(c);
}

void Folders::trust(const fs::path& folder) {
  std::string text = trust::canonical(folder).string();
  if (std::find(folders_.begin(), folders_.end(), text) == folders_.end()) folders_.push_back(text);
  std::string out = nlohmann::json(folders_).dump(2);
  paths::replace_file(file_, out);
}

}  // namespace tr_session::trust
