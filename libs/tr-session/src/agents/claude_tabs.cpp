/*
 * Keeps a text file of session ids, one per line, and reads ids, titles and folders back from it
 * and from the saved tab state. note_claude_tab appends to the file, claude_tab_ids merges the
 * file with the ids of the saved tabs, and saved_tabs uses the saved state alone. Both readers
 * walk that state through for_each_saved_tab, open tabs before recent ones.
 */
#include "tr_session/agents/claude_tabs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"
#include "tr_grade/sessions_file.hpp"

namespace tr_session {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;

// Adds the id unless a line already equals it, ignoring a trailing carriage return. A failure is
// only printed to stderr, so the caller gets no sign of it.
void note_claude_tab(const fs::path& home, std::string_view id) {
  fs::path file = tr_core::home_file(home, tr_core::Location::claude_tabs);
  std::istringstream lines(paths::read_file(file).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == id) return;
  }
  // One write of one short line, so two launches appending at once never interleave.
  std::string entry = std::string(id) + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    ssize_t n = ::write(fd, entry.data(), entry.size());
    // A short write does not set errno, so it is reported as EIO.
    if (n != static_cast<ssize_t>(entry.size())) err = n < 0 ? errno : EIO;
    ::close(fd);
  }
  if (err != 0)
    std::fprintf(stderr, "could not note session %.*s: %s\n", static_cast<int>(id.size()), id.data(),
                 tr_core::os_error(err).c_str());
}

namespace {

// Each object of the open ("sessions") and closed ("recent") tabs that "sessions.json" keeps.
void for_each_saved_tab(const fs::path& home, const std::function<void(const nlohmann::json&)>& each) {
  nlohmann::json state;
  tr_grade::sessions_file::read(home, [&](std::string_view text) {
    state = nlohmann::json::parse(text, nullptr, false);
    return state.is_object();
  });
  // Checked again because state is still null if the callback never ran, and may hold a rejected
  // value if it did.
  if (!state.is_object()) return;
  // The order matters to saved_tabs, which keeps the first entry it meets for an id.
  for (const char* list : {"sessions", "recent"}) {
    auto it = state.find(list);
    if (it == state.end() || !it->is_array()) continue;
    for (const auto& entry : *it) {
      if (entry.is_object()) each(entry);
    }
  }
}

std::optional<std::string> text_member(const nlohmann::json& entry, const char* key) {
  auto v = entry.find(key);
  if (v == entry.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::set<std::string> claude_tab_ids(const fs::path& home) {
  std::set<std::string> ids;
  std::istringstream lines(paths::read_file(tr_core::home_file(home, tr_core::Location::claude_tabs)).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view t = tr_core::text::trim_unicode(line);
    if (!t.empty()) ids.emplace(t);
  }
  for_each_saved_tab(home, [&](const nlohmann::json& entry) {
    auto flag = [&](const char* key) {
      auto v = entry.find(key);
      return v != entry.end() && v->is_boolean() && v->get<bool>();
    };
    auto present = [&](const char* key) {
      auto v = entry.find(key);
      return v != entry.end() && !v->is_null();
    };
    // A flag counts only when it is true, while the other two keys count with any value but null.
    // An entry with "shell": false and "engine": null is therefore still included.
    if (flag("shell") || present("engine") || present("custom_command")) return;
    if (auto id = text_member(entry, "id")) ids.insert(*id);
  });
  return ids;
}

std::map<std::string, SavedTab> saved_tabs(const fs::path& home) {
  std::map<std::string, SavedTab> tabs;
  for_each_saved_tab(home, [&](const nlohmann::json& entry) {
    auto id = text_member(entry, "id");
    if (!id) return;
    // try_emplace leaves an existing entry alone, so an open tab wins over a recent one with the
    // same id. A missing title or folder becomes an empty string.
    tabs.try_emplace(*id, SavedTab{text_member(entry, "title").value_or(""), text_member(entry, "cwd").value_or("")});
  });
  return tabs;
}

}  // namespace tr_session
