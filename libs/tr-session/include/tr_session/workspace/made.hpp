#pragma once
// The files made through a session's file commands, per session, newest first, kept in
// "files-made.json" in the data folder. Paths are texts compared byte for byte. A change whose
// file could not be written throws tr_core::Error and leaves the lists as the file holds them.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tr_session::made {

// The most paths a session's list keeps; the oldest go first.
inline constexpr std::size_t kMaxPaths = 500;

// Removes every entry equal to `path`; the others keep their order.
// `entry` lies below `folder`: the folder's text followed by "/".
bool is_under(std::string_view entry, std::string_view folder);

void remove_path(std::vector<std::string>& list, std::string_view path);
// Removes every entry equal to a deleted path or under it (the path followed by "/"); the
// others keep their order.
void remove_deleted(std::vector<std::string>& list, std::span<const std::string> deleted);

class Made {
 public:
  // Reads "files-made.json" of the data folder; a missing or damaged file gives no lists.
  static Made open(const std::filesystem::path& data_folder);

  // The session's paths, newest first; empty when it has none.
  std::vector<std::string> of(std::string_view session) const;
  // Puts each path at the front of the session's list, in turn; an empty list changes nothing.
  void add(std::string_view session, const std::vector<std::string>& paths);
  // Drops the deleted paths and everything under them; saves only when the list got shorter.
  void deleted(std::string_view session, const std::vector<std::string>& paths);
  // Moves `from` and the paths under it to `to` in place, then adds `more`.
  void renamed(std::string_view session, std::string_view from, std::string_view to,
               const std::vector<std::string>& more);

 private:
  // Rewrites the whole file with `lists` through "files-made.json.tmp", then keeps them.
  void save(std::map<std::string, std::vector<std::string>, std::less<>> lists);

  std::filesystem::path file_;
  std::map<std::string, std::vector<std::string>, std::less<>> lists_;
};

}  // namespace tr_session::made
