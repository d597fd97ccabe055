/*
 * Loads the text of the sessions file and falls back to its backup when the first cannot be used.
 * The caller's `take` decides whether a text is acceptable, so it may run once for each file.
 */
#include "tr_grade/sessions_file.hpp"

#include <system_error>

#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/home.hpp"

namespace tr_grade::sessions_file {

namespace fs = std::filesystem;

namespace {

// The file's text when `take` accepts it; `exists` tells whether there is a file at all.
std::optional<std::string> try_read(const fs::path& file, const std::function<bool(std::string_view)>& take,
                                    bool& exists) {
  std::string text;
  try {
    text = tr_core::platform::read_whole(file, tr_core::platform::FinalLink::follow);
  } catch (const std::exception&) {
    std::error_code ec;
    // exists() follows links, so the second test makes a dangling link count as present.
    exists = fs::exists(file, ec) || fs::is_symlink(file, ec);
    return std::nullopt;
  }
  exists = true;
  if (!take(text)) return std::nullopt;
  return text;
}

}  // namespace

Read read(const fs::path& data_folder, const std::function<bool(std::string_view)>& take) {
  Read out;
  bool exists = false;
  out.text = try_read(tr_core::home_file(data_folder, tr_core::Location::sessions), take, exists);
  if (out.text) return out;
  // Damaged means present but unreadable or refused; a file that is simply absent is not damage.
  out.damaged = exists;
  bool backup_exists = false;
  out.text = try_read(tr_core::home_file(data_folder, tr_core::Location::sessions_backup), take, backup_exists);
  return out;
}

}  // namespace tr_grade::sessions_file
