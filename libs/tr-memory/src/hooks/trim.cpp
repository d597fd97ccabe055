/*
 * Rewrites a shell command taken from a hook so that it prints only its last lines while the whole
 * output goes to a private log file. The way in is rewrite: it puts the hook through its
 * conditions one by one, prepares the log folder and then the log, and wraps the old command in a
 * new one. An empty result at any step leaves the command unchanged. The folder is checked before
 * the log is created in it, and the log is created before the command runs, so that tee writes
 * into a file that already has its narrow mode.
 */
#include "tr_memory/hooks/trim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tr_core/base/text.hpp"
#include "tr_memory/ledger/procedure.hpp"

namespace tr_memory::trim {

namespace fs = std::filesystem;

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '+' || c == '@' || c == '%' || c == ',' || c == '=';
}

bool plain_word(std::string_view s) {
  // An empty word is not plain, so shell_word turns it into '' and it does not vanish from the
  // command line.
  if (s.empty()) return false;
  for (char c : s)
    if (!word_char(c)) return false;
  return true;
}

// One shell word: bare when only safe characters, else single-quoted.
std::string shell_word(std::string_view s) {
  if (plain_word(s)) return std::string(s);
  // Nothing can be escaped inside single quotes, so each quote in the text closes the word, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// The folder exists as a real folder of this user with no access for others.
bool make_private(const fs::path& dir) {
  std::error_code ec;
  // The error is ignored here because mkdir fails in turn when the parent folder is missing.
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link standing at this path is refused even when it
  // leads to a folder.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// A new empty log of this user's, replacing an earlier one of the same call.
bool fresh_log(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  // With O_EXCL the open fails if something took the name after the unlink. The descriptor is
  // closed at once, since only the file and its mode are needed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

// The limit counts kept characters, not those read: "a/b.c" with n = 2 gives "ab".
std::string clean_id(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out += c;
  }
  return out;
}

bool simple_command(std::string_view command) {
  for (std::string_view bad : {"\n", "&&", "||", ";", "|", "`", "$(", ">", "<", "&"})
    if (command.find(bad) != std::string_view::npos) return false;
  return true;
}

fs::path log_dir(const config::Config& settings) { return settings.home / "out"; }

fs::path log_path(const fs::path& dir, const nlohmann::json& tool_use_id) {
  const std::string id = tool_use_id.is_string() ? clean_id(tool_use_id.get_ref<const std::string&>(), 64) : "run";
  return dir / fmt::format("tr-out-{}.log", id);
}

std::optional<nlohmann::json> rewrite(const nlohmann::json& hook, const config::Config& settings) {
  if (!hook.is_object()) return std::nullopt;
  auto member = [](const nlohmann::json& o, const char* key) -> const nlohmann::json* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  const auto* tool = member(hook, "tool_name");
  if (tool == nullptr || *tool != "Bash") return std::nullopt;
  const auto* mode = member(hook, "permission_mode");
  if (mode == nullptr || *mode != "bypassPermissions") return std::nullopt;
  const auto* input = member(hook, "tool_input");
  const auto* command = input != nullptr ? member(*input, "command") : nullptr;
  if (command == nullptr || !command->is_string()) return std::nullopt;
  // Trimmed first, because a line break left at the end would make simple_command refuse the
  // command.
  const std::string c(tr_core::text::trim_unicode(command->get_ref<const std::string&>()));
  const auto* background = member(*input, "run_in_background");
  if (background != nullptr && *background == true) return std::nullopt;
  if (!simple_command(c) || !procedure::is_check(c)) return std::nullopt;

  const fs::path dir = log_dir(settings);
  const auto* id = member(hook, "tool_use_id");
  const fs::path log = log_path(dir, id != nullptr ? *id : nlohmann::json());
  if (!make_private(dir) || !fresh_log(log)) return std::nullopt;

  const std::string l = shell_word(log.string());
  // Inside the note's double quotes: the path as it is, or closing and reopening them.
  const std::string in_note = plain_word(log.string()) ? log.string() : "\"" + l + "\"";
  // With pipefail, s holds the command's own failure although tail ends the pipeline. It is saved
  // before wc and echo can replace $? and is what the subshell exits with. The note appears only
  // when the log has more than kKeptLines lines.
  const std::string rewritten = fmt::format(
      "( set -o pipefail; {0} 2>&1 | tee {1} | tail -n {2}; s=$?; n=$(wc -l < {1} | tr -d ' '); "
      "[ \"$n\" -gt {2} ] && echo \"[Tallowreach: showing the last {2} of $n lines; full output in {3}]\"; "
      "exit $s )",
      c, l, kKeptLines, in_note);
  // Starts from a copy of the input, so every field besides the command is passed on as it came.
  nlohmann::json updated = *input;
  updated["command"] = rewritten;
  nlohmann::json inner = nlohmann::json::object();
  inner["hookEventName"] = "PreToolUse";
  inner["updatedInput"] = std::move(updated);
  nlohmann::json out = nlohmann::json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return out;
}

}  // namespace tr_memory::trim
