/*
 * Builds the JSON replies of hooks, reads and writes transcript lines, and keeps small per-session
 * files and a log under the settings' home folder. The reply functions differ only in the inner
 * object, which reply wraps. read_line and write_line are counterparts that share TranscriptLine,
 * where either text or blocks carries the content. save_prompt and last_prompt meet in the path
 * that cache_file derives, so kind and extension must match on both sides. Cache writes throw on
 * failure, while log drops its file errors.
 */
#include "tr_memory/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/replace.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/context.hpp"
#include "tr_memory/hooks/antigravity.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::hooks {

namespace json = tr_core::json;

namespace {

std::string reply(nlohmann::json inner) {
  nlohmann::json out = nlohmann::json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return json::write(out);
}

// The first n characters, never splitting one.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // i moves by the byte length of each decoded character, while count counts characters. For "héy"
  // and n = 2, i goes 0, 1, 3, so three bytes are returned.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += tr_core::unicode::decode(s, i).len;
  return s.substr(0, i);
}

}  // namespace

// The input's cwd wins and is taken as given. current_path can fail, for instance when the
// process's folder was deleted, and "/" then stands in for it.
fs::path hook_cwd(const HookInput& input) {
  if (input.cwd) return fs::path(*input.cwd);
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec || here.empty()) return fs::path("/");
  return here;
}

std::string hook_project(const HookInput& input, const tr_core::Environment& env) {
  const fs::path folder = hook_cwd(input);
  // A folder inside a repository names the project itself; claude_project_dir counts only outside
  // one, and the folder is the last resort.
  if (const auto root = tr_core::context::repo_root(folder); root && !root->empty()) return project_name(folder);
  const auto& project_dir = env.claude_project_dir;
  return project_name(project_dir ? fs::path(*project_dir) : folder);
}

std::string context_reply(std::string_view event, std::string_view text) {
  nlohmann::json inner = nlohmann::json::object();
  // nlohmann's dump throws by default on bytes that are not UTF-8, so the text is made valid
  // before it goes into the reply.
  inner["additionalContext"] = tr_core::text::lossy_utf8(text);
  inner["hookEventName"] = std::string(event);
  return reply(std::move(inner));
}

std::string deny_reply(std::string_view reason) {
  nlohmann::json inner = nlohmann::json::object();
  inner["hookEventName"] = "PreToolUse";
  inner["permissionDecision"] = "deny";
  inner["permissionDecisionReason"] = tr_core::text::lossy_utf8(reason);
  return reply(std::move(inner));
}

std::string updated_input_reply(const nlohmann::json& input) {
  nlohmann::json inner = nlohmann::json::object();
  inner["hookEventName"] = "PreToolUse";
  inner["updatedInput"] = input;
  return reply(std::move(inner));
}

// Gives nothing for text that is not a JSON object, for a type other than user or assistant, and
// for content that is neither string nor array. A malformed block is skipped alone, so a line can
// come back with no blocks.
std::optional<TranscriptLine> read_line(std::string_view text) {
  const std::optional<nlohmann::json> value = json::try_parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& type = json::member(*value, "type");
  if (!type.is_string() || (type != "user" && type != "assistant")) return std::nullopt;
  const auto& content = json::member(json::member(*value, "message"), "content");
  TranscriptLine line;
  line.type = type.get<std::string>();
  if (const auto& at = json::member(*value, "timestamp"); at.is_string()) line.timestamp = at.get<std::string>();
  if (content.is_string()) {
    // String content goes to text and leaves blocks empty; write_line tells the two forms apart by
    // whether text is set.
    line.text = content.get<std::string>();
    return line;
  }
  if (!content.is_array()) return std::nullopt;
  auto text_of = [](const nlohmann::json& item, const char* key) -> std::optional<std::string> {
    const auto& v = json::member(item, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  for (const auto& item : content) {
    const auto& kind = json::member(item, "type");
    Block b;
    if (kind == "text") {
      auto t = text_of(item, "text");
      if (!t) continue;
      // The kind is not set here: this branch counts on Block's default being the text kind.
      b.text = std::move(*t);
    } else if (kind == "tool_use") {
      auto id = text_of(item, "id");
      auto name = text_of(item, "name");
      if (!id || !name) continue;
      b.kind = Block::Kind::tool_use;
      b.id = std::move(*id);
      b.name = std::move(*name);
      b.input = json::member(item, "input");
    } else if (kind == "tool_result") {
      auto id = text_of(item, "tool_use_id");
      if (!id) continue;
      b.kind = Block::Kind::tool_result;
      b.id = std::move(*id);
      // Comparing with true makes a missing, null or non-boolean is_error count as false.
      b.is_error = json::member(item, "is_error") == true;
      b.content = json::member(item, "content");
    } else {
      continue;
    }
    line.blocks.push_back(std::move(b));
  }
  return line;
}

// Writes just the members that read_line keeps, so reading a line and writing it back drops the
// rest. For a tool result is_error is written even when false; timestamp appears only when set.
std::string write_line(const TranscriptLine& line) {
  nlohmann::json content;
  if (line.text) {
    content = *line.text;
  } else {
    content = nlohmann::json::array();
    for (const auto& b : line.blocks) {
      nlohmann::json item = nlohmann::json::object();
      switch (b.kind) {
        case Block::Kind::text:
          item["type"] = "text";
          item["text"] = b.text;
          break;
        case Block::Kind::tool_use:
          item["type"] = "tool_use";
          item["id"] = b.id;
          item["name"] = b.name;
          item["input"] = b.input;
          break;
        case Block::Kind::tool_result:
          item["type"] = "tool_result";
          item["tool_use_id"] = b.id;
          item["is_error"] = b.is_error;
          item["content"] = b.content;
          break;
      }
      content.push_back(std::move(item));
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["type"] = line.type;
  if (line.timestamp) out["timestamp"] = *line.timestamp;
  // nlohmann turns a braced list of pairs that begin with a string into an object, so message
  // becomes {"content": ...}.
  out["message"] = {{"content", std::move(content)}};
  return json::write(out);
}

namespace {

std::optional<fs::path> claude_transcript(const tr_core::UserFolders& user, std::string_view session_id) {
  // The id becomes a file name, so it must be a single path component. The view's length of 2 is
  // given because the literal's zero byte would otherwise end it.
  if (session_id.empty() || session_id == "." || session_id == ".." ||
      session_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::nullopt;
  if (user.claude.empty()) return std::nullopt;
  const fs::path projects = user.claude / "projects";
  const std::string name = std::string(session_id) + ".jsonl";
  std::error_code ec;
  if (fs::is_regular_file(projects / name, ec)) return projects / name;
  std::vector<fs::path> found;
  // increment(ec) reports an error where ++ would throw; a failed listing ends the loop, and what
  // was found so far still counts. The inner e keeps one unreadable entry from ending it.
  for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e) && fs::is_regular_file(it->path() / name, e)) found.push_back(it->path() / name);
  }
  if (found.empty()) return std::nullopt;
  // Listing order is the file system's; the same session always gives the same file.
  return *std::min_element(found.begin(), found.end());
}

}  // namespace

std::optional<fs::path> find_transcript(const tr_core::UserFolders& user, std::string_view session_id) {
  if (auto claude = claude_transcript(user, session_id)) return claude;
  return antigravity::find_transcript(user, session_id);
}

// Gives nothing when sanitizing leaves no character of the id. Otherwise kind "prompt" and
// extension ".txt" give home/cache/prompt/ followed by the file id and .txt.
std::optional<fs::path> cache_file(const config::Config& settings, std::string_view kind, std::string_view session_id,
                                   std::string_view extension) {
  if (config::sanitize_id(session_id).empty()) return std::nullopt;
  return settings.home / "cache" / std::string(kind) / (config::file_id(session_id) + std::string(extension));
}

namespace {

// Whether the regular file at `path` (not a link) holds `text` already; its times are then
// set to now, as a write would.
bool touch_if_same(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == text.size();
  std::string held(same ? text.size() : 0, '\0');
  std::size_t got = 0;
  while (same && got < held.size()) {
    const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before the expected size means that the file shrank since fstat, so it no longer
    // matches.
    if (n <= 0)
      same = false;
    else
      got += static_cast<std::size_t>(n);
  }
  // The times change only after the bytes proved equal. If futimens fails, the answer is false and
  // write_cache writes the file.
  same = same && held == text && ::futimens(fd, nullptr) == 0;
  ::close(fd);
  return same;
}

}  // namespace

void write_cache(const config::Config& settings, std::string_view kind, std::string_view session_id,
                 std::string_view extension, std::string_view text) {
  const auto path = cache_file(settings, kind, session_id, extension);
  if (!path) return;
  if (touch_if_same(*path, text)) return;
  // The folder is made when a write finds none.
  try {
    files::replace(*path, text);
    return;
  } catch (const tr_core::Error&) {
    std::error_code exists_ec;
    // An error while the folder exists has another cause, so it is rethrown. Otherwise the write
    // is tried once more below, and a second failure reaches the caller.
    if (fs::is_directory(path->parent_path(), exists_ec)) throw;
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) throw tr_core::Error(fmt::format("cannot create {}", path->parent_path().string()), {ec.message()});
  files::replace(*path, text);
}

void save_prompt(const config::Config& settings, std::string_view session_id, std::string_view prompt) {
  write_cache(settings, "prompt", session_id, ".txt", first_chars(prompt, 500));
}

// A blank prompt counts as none, but one that is found is returned untrimmed.
std::optional<std::string> last_prompt(const config::Config& settings, const std::optional<std::string>& session_id) {
  if (!session_id) return std::nullopt;
  const auto path = cache_file(settings, "prompt", *session_id, ".txt");
  if (!path) return std::nullopt;
  auto text = files::read_whole(*path);
  if (!text || tr_core::text::trim_unicode(*text).empty()) return std::nullopt;
  return text;
}

void log(const config::Config& settings, std::string_view message) {
  std::error_code ec;
  std::filesystem::create_directories(settings.home, ec);
  std::string line = tr_core::time::format_whole_seconds(tr_core::time::now());
  line += ' ';
  line += message;
  line += '\n';
  // O_APPEND places each write at the current end of the file, also when other processes have
  // written meanwhile.
  int fd = ::open((settings.home / "memory.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write call per line, so lines of processes logging at once stay whole.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void log_error(const config::Config& settings, std::string_view step, const tr_core::Error& error) {
  log(settings, std::string(step) + ": " + error.chain());
}

}  // namespace tr_memory::hooks
