// What an agent's updates and requests become: chat items, permission answers, and the two
// file requests carried out for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/version.hpp"
#include "tr_session/agents/acp.hpp"

namespace tr_session::acp {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Null both when v is not an object and when the key is missing; a key holding JSON null still
// gives a pointer. The pointer is into v and lasts no longer than it.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A value of the wrong type counts as missing, so a malformed field from the agent does not throw.
std::optional<std::string> text_of(const json& v, std::string_view key) {
  const json* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Falls back to a shared null instead of failing, so lookups can be chained through missing
// levels. The value found may be of any type, so callers check it before use.
const json& object_of(const json& v, std::string_view key) {
  static const json kNull;
  const json* m = member(v, key);
  return m == nullptr ? kNull : *m;
}

bool absent_or_null(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m == nullptr || m->is_null();
}

}  // namespace

// Each server's environment is a list of name and value pairs, here with the engine's name as its
// single entry.
json mcp_servers_json(const std::vector<McpServer>& servers, std::string_view engine) {
  json out = json::array();
  for (const McpServer& s : servers) {
    out.push_back({{"name", s.name},
                   {"command", s.command},
                   {"args", s.args},
                   {"env", json::array({{{"name", "TR_AGENT_ENGINE"}, {"value", std::string(engine)}}})}});
  }
  return out;
}

// The two file abilities declared here are the ones read_text_file and write_text_file carry out;
// withdraw the ability if either goes.
json initialize_params() {
  return {{"protocolVersion", 1},
          {"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}},
          {"clientInfo", {{"name", "tallowreach"}, {"version", tr_core::kVersion}}}};
}

std::optional<std::string> call_id(const json& params) { return text_of(object_of(params, "update"), "toolCallId"); }

// Builds the call itself from a tool_call_update, for which update_items gives at most a result.
std::optional<chat::ToolUse> first_update(const json& params) {
  const json& u = object_of(params, "update");
  if (text_of(u, "sessionUpdate") != "tool_call_update") return std::nullopt;
  return call_item(u);
}

// Fills gaps in a call already shown and never replaces real input or a real name. Returns true
// only if the item changed.
bool fill_call(chat::ChatItem& item, const json& params) {
  auto* use = std::get_if<chat::ToolUse>(&item);
  if (use == nullptr) return false;
  const json& u = object_of(params, "update");
  bool changed = false;
  const json& raw = object_of(u, "rawInput");
  if (raw.is_object() && !raw.empty()) {
    // Keys starting with an underscore are marks added by call_item, not input from the agent. So
    // {"_kind":"read"} still accepts {"path":"a.txt"} and keeps both keys, while {"command":"ls"}
    // is left as it is.
    bool only_marks = true;
    if (use->input.is_object()) {
      for (const auto& [key, _] : use->input.items()) {
        if (!key.starts_with('_')) only_marks = false;
      }
    }
    if (only_marks) {
      if (!use->input.is_object()) use->input = json::object();
      for (const auto& [key, value] : raw.items()) use->input[key] = value;
      changed = true;
    }
  }
  // "tool" is the placeholder call_item uses when it has neither title nor kind, so only that name
  // is open to change.
  if (use->name == "tool") {
    auto name = text_of(u, "title");
    if (!name) name = text_of(u, "kind");
    if (name) {
      use->name = *name;
      changed = true;
    }
  }
  return changed;
}

std::vector<std::string> plan_lines(const json& entries) {
  std::vector<std::string> lines;
  if (!entries.is_array()) return lines;
  for (const json& e : entries) {
    if (auto line = plan_line(e)) lines.push_back(std::move(*line));
  }
  return lines;
}

// Turns one update into zero or more changes, in display order. Unknown kinds, and known ones with
// nothing to show, give an empty list.
std::vector<Change> update_items(const json& params) {
  const json& u = object_of(params, "update");
  const auto kind = text_of(u, "sessionUpdate");
  std::vector<Change> out;
  if (!kind) return out;
  if (*kind == "plan") {
    const auto lines = plan_lines(object_of(u, "entries"));
    if (!lines.empty()) out.push_back(ItemChange{chat::Text{fmt::format("Plan:\n{}", fmt::join(lines, "\n"))}});
  } else if (*kind == "tool_call") {
    out.push_back(ItemChange{call_item(u)});
    // A call can arrive already finished; its result must follow the call it belongs to.
    if (auto result = call_result(u)) out.push_back(ItemChange{std::move(*result)});
  } else if (*kind == "tool_call_update") {
    if (auto result = call_result(u)) out.push_back(ItemChange{std::move(*result)});
  } else if (*kind == "agent_message_chunk") {
    if (auto t = block_text(object_of(u, "content"))) out.push_back(AgentText{std::move(*t)});
  } else if (*kind == "user_message_chunk") {
    if (auto t = block_text(object_of(u, "content"))) out.push_back(UserText{std::move(*t)});
  }
  return out;
}

// The name is the title, else the kind, else "tool". The kind and locations are stored inside the
// input under underscore keys, where permission_item looks for them later. A call with kind "read"
// and no title is named "read" and gets "_kind": "read".
chat::ToolUse call_item(const json& u) {
  chat::ToolUse use;
  use.id = text_of(u, "toolCallId").value_or("");
  const auto kind = text_of(u, "kind");
  use.name = text_of(u, "title").value_or(kind.value_or("tool"));
  const json& raw = object_of(u, "rawInput");
  // Anything but an object is dropped, because the marks below need an object to go into.
  use.input = raw.is_object() ? raw : json::object();
  if (kind) use.input["_kind"] = *kind;
  const json& locations = object_of(u, "locations");
  if (locations.is_array() && !locations.empty()) use.input["_locations"] = locations;
  return use;
}

// Gives a result only for the two final statuses; a pending or running call returns nothing.
// Content that has no text form is skipped, so a finished call may have an empty result.
std::optional<chat::ToolResult> call_result(const json& u) {
  const auto status = text_of(u, "status");
  if (status != "completed" && status != "failed") return std::nullopt;
  chat::ToolResult result;
  result.tool_use_id = text_of(u, "toolCallId").value_or("");
  std::vector<std::string> lines;
  const json& content = object_of(u, "content");
  if (content.is_array()) {
    for (const json& c : content) {
      if (auto line = content_line(c)) lines.push_back(std::move(*line));
    }
  }
  result.content = fmt::to_string(fmt::join(lines, "\n"));
  result.is_error = status == "failed";
  return result;
}

std::optional<std::string> content_line(const json& c) {
  const auto type = text_of(c, "type");
  if (type == "terminal") return "[terminal]";
  if (type == "content") return block_text(object_of(c, "content"));
  if (type == "diff") {
    auto path = text_of(c, "path");
    if (!path) return std::nullopt;
    std::string_view p = *path;
    if (p.starts_with("file://")) p.remove_prefix(7);
    return fmt::format("edited {}", p);
  }
  return std::nullopt;
}

std::optional<std::string> block_text(const json& b) {
  const auto type = text_of(b, "type");
  if (type == "text") return text_of(b, "text");
  if (type == "image") return "[image]";
  if (type == "resource") return text_of(object_of(b, "resource"), "text");
  if (type == "resource_link") {
    if (auto uri = text_of(b, "uri")) return fmt::format("[{}]", *uri);
  }
  return std::nullopt;
}

// A missing or unknown status is shown as not started. Content "Build" with status "in_progress"
// gives "- [~] Build".
std::optional<std::string> plan_line(const json& e) {
  const auto content = text_of(e, "content");
  if (!content) return std::nullopt;
  const auto status = text_of(e, "status");
  const char* mark = status == "completed" ? "[x]" : status == "in_progress" ? "[~]" : "[ ]";
  return fmt::format("- {} {}", mark, *content);
}

// Matches whole names, with case. An unknown name gives nothing rather than a default, so
// permission_item can go on to its next source.
std::optional<std::string> kind_of(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> kKinds[] = {
      {"read", "read"},        {"fs_read", "read"},    {"grep", "search"},         {"glob", "search"},
      {"code", "search"},      {"write", "edit"},      {"fs_write", "edit"},       {"str_replace", "edit"},
      {"shell", "execute"},    {"execute", "execute"}, {"run_command", "execute"}, {"execute_bash", "execute"},
      {"fetch", "fetch"},      {"web_fetch", "fetch"}, {"web_search", "fetch"},    {"delete", "delete"},
      {"fs_delete", "delete"},
  };
  for (const auto& [n, kind] : kKinds) {
    if (*name == n) return std::string(kind);
  }
  return std::nullopt;
}

// Gathers what the user needs to decide from several places, the request's own fields first, then
// known_input and the "kiro" data for what is still missing.
chat::Permission permission_item(const json& id, const json& params, const std::optional<json>& known_input) {
  const json& tc = object_of(params, "toolCall");
  const json& kiro = object_of(object_of(params, "_meta"), "kiro");
  const json& consent = object_of(kiro, "consent");

  json input = json::object();
  const json& raw = object_of(tc, "rawInput");
  // An empty rawInput counts as none; otherwise it would hide the fuller known input.
  if (raw.is_object() && !raw.empty()) {
    input = raw;
  } else if (known_input && known_input->is_object()) {
    input = *known_input;
  }

  // The first source that answers wins: the request's kind, the mark in the input, the tool's id,
  // then the capability. With only a toolId of "fs_write", the kind becomes "edit".
  std::optional<std::string> kind = text_of(tc, "kind");
  if (!kind) kind = text_of(input, "_kind");
  if (!kind) kind = kind_of(text_of(kiro, "toolId"));
  if (!kind) kind = kind_of(text_of(consent, "capability"));
  if (kind) input["_kind"] = *kind;

  if (absent_or_null(input, "command")) {
    if (auto command = text_of(kiro, "command")) input["command"] = *command;
  }

  // The consent's resource is a last resort, used only when the input names no file in any of
  // three ways. The kind must be settled before this, since "execute" requests get no path.
  if (absent_or_null(input, "path") && absent_or_null(input, "file_path") && absent_or_null(input, "_locations") &&
      text_of(input, "_kind") != "execute") {
    if (auto resource = text_of(consent, "resource")) {
      // Joining keeps an absolute resource as it is: "/w" and "a.txt" give "/w/a.txt", but "/w"
      // and "/etc/hosts" give "/etc/hosts".
      input["path"] = (fs::path(text_of(consent, "workspaceRoot").value_or("")) / *resource).string();
    }
  }

  chat::Permission item;
  // Kept as JSON text, so the number 7 and the string "7" remain different ids.
  item.request_id = tr_core::json::write(id);
  item.tool_use_id = text_of(tc, "toolCallId");
  const auto title = text_of(tc, "title");
  item.tool_name = title.value_or(text_of(tc, "kind").value_or("a tool"));
  item.description = title;
  item.input = std::move(input);
  const json& options = object_of(params, "options");
  if (options.is_array()) item.suggestions.assign(options.begin(), options.end());
  return item;
}

// Answers with one of the agent's own option ids. No decision, no option of a fitting kind, or a
// chosen option without an id all give "cancelled".
json permission_outcome(std::optional<chat::Decision> decision, const std::vector<json>& options) {
  json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  if (!decision) return cancelled;
  std::string_view preferred;
  std::string_view fallback;
  switch (*decision) {
    case chat::Decision::allow:
      // The fallback changes how long the answer lasts, never its direction: an allow cannot pick
      // a reject option, nor a deny an allow option.
      preferred = "allow_once", fallback = "allow_always";
      break;
    case chat::Decision::allow_session:
      preferred = "allow_always", fallback = "allow_once";
      break;
    case chat::Decision::deny:
      preferred = "reject_once", fallback = "reject_always";
      break;
  }
  const json* chosen = nullptr;
  // The kinds form the outer loop so that the preferred one wins wherever it stands. For allow, a
  // list of allow_always then allow_once gives allow_once.
  for (std::string_view kind : {preferred, fallback}) {
    for (const json& o : options) {
      if (text_of(o, "kind") == kind) {
        chosen = &o;
        break;
      }
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) return cancelled;
  const auto option = text_of(*chosen, "optionId");
  if (!option) return cancelled;
  return {{"outcome", {{"optionId", *option}, {"outcome", "selected"}}}};
}

namespace {

// Names that usually hold keys, tokens or passwords. Compared without case.
bool secret_name(const std::string& name) {
  // Expects a name already in lower case. ".env.local" is held back but ".env.example" is not;
  // "id_rsa" is, but "id_rsa.pub" is not.
  if (name == ".env") return true;
  if (name.starts_with(".env.")) return name != ".env.example" && name != ".env.sample";
  if (name.starts_with("id_") && !name.ends_with(".pub")) return true;
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx"}) {
    if (name.ends_with(ext)) return true;
  }
  for (std::string_view n : {".netrc", ".npmrc", ".pypirc", "credentials", "credentials.json"}) {
    if (name == n) return true;
  }
  return false;
}

bool secret_folder(const std::string& name) { return name == ".ssh" || name == ".gnupg" || name == ".aws"; }

// Whether the path below the folder names a secret file or lies in a folder of secrets.
bool secret_path(const fs::path& below) {
  std::vector<std::string> parts;
  for (const fs::path& part : below) {
    if (!part.empty() && part != "." && part != "/") parts.push_back(tr_core::text::ascii_lower(part.string()));
  }
  if (parts.empty()) return false;
  // Stops before the last part, which is the file's own name. "Keys/.SSH/config" becomes "keys",
  // ".ssh", "config" and is caught by its middle part.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (secret_folder(parts[i])) return true;
  }
  return secret_name(parts.back());
}

// Gives every refusal one shape: "reading" and the path as the agent wrote it, with the reason as
// the cause.
[[noreturn]] void refuse_read(const std::string& path, std::string reason) {
  throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("reading {}", path), {std::move(reason)});
}

// At most kReadLimit bytes of a regular file; fails with the reason.
std::string read_capped(const fs::path& file, const std::string& shown) {
  // Non-blocking, so a named pipe cannot hold the reader (fstat refuses it below); a link put
  // in place since the path was resolved is not followed.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) refuse_read(shown, tr_core::os_error(errno));
  // Closes the descriptor on every way out, including the refusals, which throw.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the checks apply to the very file that
  // is read.
  if (::fstat(fd, &st) != 0) refuse_read(shown, tr_core::os_error(errno));
  if (S_ISDIR(st.st_mode)) refuse_read(shown, tr_core::os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) refuse_read(shown, "the path is not a regular file");
  // Refuses a large file before any memory is reserved for it.
  if (static_cast<std::uintmax_t>(st.st_size) > kReadLimit) refuse_read(shown, "the file is larger than 16 MiB");
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      refuse_read(shown, tr_core::os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (out.size() > kReadLimit) refuse_read(shown, "the file is larger than 16 MiB");
  }
  return out;
}

// A negative number, a fraction or a string counts as not given.
std::optional<std::uint64_t> unsigned_of(const json& v, std::string_view key) {
  const json* m = member(v, key);
  if (m == nullptr || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  const auto n = m->get<std::int64_t>();
  return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

}  // namespace

// Checks run from the path to the content: inside the session's folder, not a secret name, then
// size and encoding. Only then are the wanted lines cut out.
json read_text_file(const json& params, const fs::path& folder) {
  const auto given = text_of(params, "path");
  if (!given) throw tr_core::Error(tr_core::Error::Kind::invalid, "no path");
  if (given->empty() || given->find('\0') != std::string::npos) refuse_read(*given, "the path is not a file name");
  const fs::path root = paths::resolved(folder, "/");
  const fs::path target = paths::resolved(fs::path(*given), root);
  if (!paths::lies_inside(target, root)) refuse_read(*given, "the path is outside this session's folder");
  // Both the resolved name and the name asked for are tested, since resolving can lead from one to
  // the other.
  if (secret_path(target.lexically_relative(root)) || secret_path(fs::path(*given).filename()))
    refuse_read(*given, "this file may hold secrets");

  std::string text = read_capped(target, *given);
  if (!tr_core::text::valid_utf8(text)) refuse_read(*given, "the file is not valid UTF-8 text");

  const auto line = unsigned_of(params, "line");
  const std::uint64_t skip = line && *line >= 1 ? *line - 1 : 0;
  const auto limit = unsigned_of(params, "limit");
  if (!limit && skip == 0) return {{"content", std::move(text)}};

  std::string out;
  std::uint64_t index = 0;
  std::uint64_t kept = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view segment =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (index >= skip) {
      if (limit && kept >= *limit) break;
      if (kept > 0) out += '\n';
      out += segment;
      ++kept;
    }
    ++index;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {{"content", std::move(out)}};
}

// Creates missing parent folders, writes the whole content to a temporary file and renames it into
// place. Returns the path as the agent gave it.
std::string write_text_file(const json& params) {
  const auto given = text_of(params, "path");
  if (!given) throw tr_core::Error(tr_core::Error::Kind::invalid, "no path");
  const json* content = member(params, "content");
  if (content == nullptr || !content->is_string()) throw tr_core::Error(tr_core::Error::Kind::invalid, "no content");
  const std::string& bytes = content->get_ref<const std::string&>();
  const fs::path file(*given);
  const auto fail = [&](int err) {
    throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("writing {}", *given), {tr_core::os_error(err)});
  };
  // A zero byte would cut the path short in the system calls, and a path ending in a slash names
  // no file to replace.
  if (given->empty() || given->find('\0') != std::string::npos || !file.has_filename()) fail(EINVAL);

  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw tr_core::Error(tr_core::Error::Kind::io, ec.message());
  }

  // A temporary file beside the target, renamed over it, so a reader never sees half a file.
  static std::atomic<std::uint64_t> counter{0};
  // The process id and counter keep simultaneous writes apart, as in ".notes.txt.tr-812-0.tmp",
  // and O_EXCL refuses a name already taken. It must be in the target's folder because rename
  // cannot cross file systems.
  const fs::path tmp =
      file.parent_path() / fmt::format(".{}.tr-{}-{}.tmp", file.filename().string(), ::getpid(), counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) fail(errno);
  int err = 0;
  // A replaced file keeps its permissions.
  struct stat old {};
  // Needed because the rename puts a new file in place of the old. A file that did not exist keeps
  // the mode from open, 0666 less the umask.
  if (::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  std::size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  while (done < bytes.size() && err == 0) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Closing can report a write error that surfaced late, so it is checked before the rename. An
  // earlier error is kept, being the cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  // On any failure up to here the target still has its old content, and the temporary file is
  // removed.
  if (err != 0) {
    ::unlink(tmp.c_str());
    fail(err);
  }
  return *given;
}

}  // namespace tr_session::acp
