#include "tr_session/agents/trust.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/home.hpp"

namespace tr_session::trust {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;

fs::path canonical(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c;
}

namespace {

bool accepted_by_claude(const fs::path& file, const fs::path& folder) {
  if (file.empty()) return false;
  auto text = paths::read_file(file);
  if (!text) return false;
  auto config = nlohmann::json::parse(*text, nullptr, false);
  if (!config.is_object()) return false;
  auto projects = config.find("projects");
  if (projects == config.end() || !projects->is_object()) return false;
  for (fs::path p = folder;; p = p.parent_path()) {
    auto project = projects->find(p.string());
    if (project != projects->end() && project->is_object()) {
      auto accepted = project->find("hasTrustDialogAccepted");
      if (accepted != project->end() && accepted->is_boolean() && accepted->get<bool>()) return true;
    }
    if (p == p.parent_path()) return false;
  }
}

// The folders "trusted-folders.json" lists; nothing when it is missing or not an array of texts.
std::optional<std::vector<std::string>> stored_folders(const fs::path& file) {
  const auto text = paths::read_file(file);
  if (!text) return std::nullopt;
  const auto v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> folders;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    folders.push_back(e.get<std::string>());
  }
  return folders;
}

// Writes the file whole: a temporary file of this writer's own beside it, synced, then renamed
// over it, so a reader never sees half a list and two writers never share a temporary file.
void write_whole(const fs::path& file, std::string_view text) {
  static std::atomic<std::uint64_t> next{0};
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = file;
    tmp += fmt::format(".{}.{}.tmp", ::getpid(), next.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int open_err = errno;
    // A name left behind by an earlier process of the same id is passed over.
    if (fd < 0 && (open_err != EEXIST || attempt >= 100))
      throw tr_core::Error(fmt::format("writing {}", tmp.string()), {tr_core::os_error(open_err)});
  }
  int err = tr_core::platform::write_all(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw tr_core::Error(fmt::format("writing {}", tmp.string()), {tr_core::os_error(err)});
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    throw tr_core::Error(fmt::format("renaming {} to {}", tmp.string(), file.string()), {tr_core::os_error(err)});
  }
}

}  // namespace

bool is_home(const fs::path& folder, const fs::path& home) {
  if (home.empty()) return false;
  fs::path a = trust::canonical(folder).lexically_normal();
  fs::path b = trust::canonical(home).lexically_normal();
  if (!a.empty() && a.filename().empty()) a = a.parent_path();
  if (!b.empty() && b.filename().empty()) b = b.parent_path();
  return a == b;
}

terminal::Prompt home_prompt(std::string_view agent_label) {
  return terminal::Prompt{
      "Start in your home folder?",
      {fmt::format("{} reads the folder it starts in. From your home folder that includes Documents, Downloads, "
                   "Pictures and Music, and the hidden folders that hold your settings and keys; Linux does not ask "
                   "before a program reads them. A project folder needs none of that.",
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

Folders Folders::open(const fs::path& data_folder, const tr_core::UserFolders& user) {
  Folders f;
  f.file_ = data_folder / "trusted-folders.json";
  f.claude_json_ = user.claude_json();
  f.folders_ = stored_folders(f.file_).value_or(std::vector<std::string>{});
  return f;
}

bool Folders::trusted(const fs::path& folder) const {
  fs::path c = trust::canonical(folder);
  const auto inside = [&](const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& listed) { return paths::within(c, listed); });
  };
  // The file also holds what other managers and processes added since this one read it.
  if (inside(folders_) || inside(stored_folders(file_).value_or(std::vector<std::string>{}))) return true;
  return accepted_by_claude(claude_json_, c);
}

void Folders::trust(const fs::path& folder) {
  const std::string text = trust::canonical(folder).string();
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) throw tr_core::Error(fmt::format("creating {}", file_.parent_path().string()), {ec.message()});
  // Other writers (the desktop, a `tr` command) change the file under the same lock; their
  // folders come first, then the ones only this list holds. A lock that cannot be taken
  // still lets the change through.
  std::optional<tr_core::platform::FileLock> lock;
  try {
    fs::path lock_path = file_;
    lock_path += ".lock";
    lock = tr_core::platform::lock_file(lock_path);
  } catch (const std::exception&) {
  }
  std::vector<std::string> merged = stored_folders(file_).value_or(std::vector<std::string>{});
  const auto add = [&](const std::string& f) {
    if (std::find(merged.begin(), merged.end(), f) == merged.end()) merged.push_back(f);
  };
  for (const auto& f : folders_) add(f);
  add(text);
  // The list in memory changes only once the file holds it.
  write_whole(file_, nlohmann::json(merged).dump(2));
  folders_ = std::move(merged);
}

}  // namespace tr_session::trust
