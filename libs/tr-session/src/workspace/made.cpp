/*
 * Keeps a list of paths per session, newest first, held in memory and mirrored in one JSON file
 * under the data folder. Opening loads that file; each change edits a copy of all the lists and
 * passes it to save, which writes the whole file before the copy becomes the current state. The
 * free functions compare paths purely as text and never ask the file system.
 */
#include "tr_session/workspace/made.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/home.hpp"

namespace tr_session::made {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;

namespace {

using Lists = std::map<std::string, std::vector<std::string>, std::less<>>;

// The lists of the file's text; nothing unless every value is an array of texts.
std::optional<Lists> read_lists(std::string_view text) {
  const auto value = tr_core::json::try_parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  Lists lists;
  for (const auto& [session, paths] : value->items()) {
    // One bad value rejects the whole file: {"a": ["x"], "b": 3} gives nothing, not just the list
    // of "a".
    if (!paths.is_array()) return std::nullopt;
    std::vector<std::string> list;
    list.reserve(paths.size());
    for (const auto& p : paths) {
      if (!p.is_string()) return std::nullopt;
      list.push_back(p.get<std::string>());
    }
    lists.insert_or_assign(session, std::move(list));
  }
  return lists;
}

// Each path to the front in turn, then the list cut to its newest paths.
void put_first(std::vector<std::string>& list, const std::vector<std::string>& paths) {
  // The last of `paths` ends up first: {"a", "b"} put onto {"b", "c"} gives {"b", "a", "c"}.
  // Removing before inserting keeps a path from appearing twice.
  for (const auto& p : paths) {
    remove_path(list, p);
    list.insert(list.begin(), p);
  }
  if (list.size() > kMaxPaths) list.resize(kMaxPaths);
}

}  // namespace

// The "/" test keeps "a/bc" from counting as under "a/b", and the size test makes that index
// valid. `folder` must come without a trailing "/", and it is not under itself.
bool is_under(std::string_view entry, std::string_view folder) {
  return entry.size() > folder.size() && entry.starts_with(folder) && entry[folder.size()] == '/';
}

void remove_path(std::vector<std::string>& list, std::string_view path) {
  std::erase_if(list, [&](const std::string& entry) { return entry == path; });
}

// Deleting a folder also drops the entries below it.
void remove_deleted(std::vector<std::string>& list, std::span<const std::string> deleted) {
  std::erase_if(list, [&](const std::string& entry) {
    return std::any_of(deleted.begin(), deleted.end(),
                       [&](const std::string& p) { return entry == p || is_under(entry, p); });
  });
}

// A missing, unreadable or malformed file gives empty lists, not an error.
Made Made::open(const fs::path& data_folder) {
  Made m;
  m.file_ = tr_core::home_file(data_folder, tr_core::Location::files_made);
  if (auto text = paths::read_file(m.file_)) {
    if (auto lists = read_lists(*text)) m.lists_ = std::move(*lists);
  }
  return m;
}

std::vector<std::string> Made::of(std::string_view session) const {
  const auto it = lists_.find(session);
  return it == lists_.end() ? std::vector<std::string>{} : it->second;
}

void Made::add(std::string_view session, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  Lists lists = lists_;
  put_first(lists[std::string(session)], paths);
  save(std::move(lists));
}

void Made::deleted(std::string_view session, const std::vector<std::string>& paths) {
  const auto it = lists_.find(session);
  if (it == lists_.end()) return;
  std::vector<std::string> list = it->second;
  remove_deleted(list, paths);
  // Removal can only shrink the list, so an equal size means nothing changed and the write is
  // skipped.
  if (list.size() == it->second.size()) return;
  Lists lists = lists_;
  lists.insert_or_assign(std::string(session), std::move(list));
  save(std::move(lists));
}

void Made::renamed(std::string_view session, std::string_view from, std::string_view to,
                   const std::vector<std::string>& more) {
  Lists lists = lists_;
  auto& list = lists[std::string(session)];
  // Entries change in place, so they keep their rank. Renaming "a/b" to "c" turns "a/b/x" into "c"
  // plus "/x".
  for (auto& entry : list) {
    if (entry == from)
      entry = std::string(to);
    else if (is_under(entry, from))
      entry = std::string(to) + entry.substr(from.size());
  }
  put_first(list, more);
  save(std::move(lists));
}

void Made::save(std::map<std::string, std::vector<std::string>, std::less<>> lists) {
  tr_core::json::Value map = tr_core::json::Value::object();
  for (const auto& [session, list] : lists) map[session] = list;
  // The file goes first: if writing throws, the lists in memory stay as they were.
  paths::replace_file(file_, tr_core::json::write(map));
  lists_ = std::move(lists);
}

}  // namespace tr_session::made
