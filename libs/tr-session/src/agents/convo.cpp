// The agents' own conversation files read as chat items: where each agent keeps one, the
// whole file or its last bytes, and Kiro's message lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/unique_fd.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"
#include "tr_session/agents/antigravity.hpp"
#include "tr_session/agents/cli.hpp"
#include "tr_session/agents/kiro.hpp"

namespace tr_session::cli {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;
using nlohmann::json;

using tr_core::json::member;

namespace {

// Text made up of nothing but Unicode white space counts as blank too, so such messages produce no
// chat item.
bool blank(std::string_view text) { return tr_core::text::trim_unicode(text).empty(); }

// The category of the tools Kiro names, for "_kind".
std::string_view kiro_kind(std::string_view tool) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kKinds = {{
      {"read", "read"},
      {"fs_read", "read"},
      {"read_file", "read"},
      {"write", "edit"},
      {"fs_write", "edit"},
      {"fs_append", "edit"},
      {"str_replace", "edit"},
      {"shell", "execute"},
      {"run_command", "execute"},
      {"execute_bash", "execute"},
      {"delete", "delete"},
      {"fs_delete", "delete"},
      {"grep", "search"},
      {"glob", "search"},
      {"grep_search", "search"},
      {"file_search", "search"},
  }};
  // Names must match exactly, including case. An unlisted tool gives an empty view, which
  // append_tool_call takes as "set no category".
  for (const auto& [name, kind] : kKinds) {
    if (name == tool) return kind;
  }
  return {};
}

// Takes the content as one string or as an array whose text pieces are joined by line feeds, so
// pieces "a" and "b" become "a\nb". Other JSON types and blank text add no item.
void append_user(const json& content, std::vector<chat::ChatItem>& out) {
  std::string text;
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (content.is_array()) {
    const std::vector<std::string_view> pieces = kiro::text_pieces(content);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) text += '\n';
      text.append(pieces[i]);
    }
  } else {
    return;
  }
  if (!blank(text)) out.emplace_back(chat::User{std::move(text)});
}

void append_tool_call(const json& payload, std::vector<chat::ChatItem>& out) {
  const json& id = member(payload, "toolCallId");
  const json& tool = member(payload, "toolName");
  const json& args = member(payload, "args");
  const json& title = member(payload, "title");
  std::string name = tool.is_string() ? tool.get<std::string>() : std::string("tool");
  // The arguments are copied, so adding "_kind" leaves the parsed record as it was. Anything but
  // an object is replaced by an empty one, which can still take the key.
  json input = args.is_object() ? args : json::object();
  // The category is looked up by the tool's own name, so this has to run before the title replaces
  // it. With toolName "fs_read" and title "Read main.cpp", the item is named "Read main.cpp" and
  // its "_kind" is "read".
  if (const std::string_view kind = kiro_kind(name); !kind.empty()) input["_kind"] = kind;
  if (title.is_string() && !title.get_ref<const std::string&>().empty()) name = title.get<std::string>();
  out.emplace_back(
      chat::ToolUse{id.is_string() ? id.get<std::string>() : std::string(), std::move(name), std::move(input)});
}

// Adds the result and, where the call has no category yet, hands the result's "kind" back to the
// earlier ToolUse. This relies on the call's item already being in `out`.
void append_tool_result(const json& payload, std::vector<chat::ChatItem>& out) {
  const json& id_value = member(payload, "toolCallId");
  std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
  const json& kind = member(payload, "kind");
  if (kind.is_string() && kind.get_ref<const std::string&>() != "other") {
    // Searching from the back finds the latest call with this id, and the loop stops there even if
    // nothing is changed. A missing id is an empty string on both sides, so it pairs with the
    // latest call that has none.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      auto* use = std::get_if<chat::ToolUse>(&*it);
      if (!use || use->id != id) continue;
      // A category already set, from the tool's name or from the arguments themselves, wins over
      // the one in the result.
      if (use->input.is_object() && !use->input.contains("_kind")) use->input["_kind"] = kind;
      break;
    }
  }
  const json& content = member(payload, "content");
  std::string text;
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (!content.is_null()) {
    // Structured content is shown as compact JSON. The replace handler substitutes invalid UTF-8,
    // where the default handler would throw out of the parser.
    text = content.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  const json& success = member(payload, "success");
  // Either sign marks a failure: "success" being the boolean false, or "status" being "failed". A
  // result with neither field counts as succeeded.
  const bool failed = (success.is_boolean() && !success.get<bool>()) || member(payload, "status") == "failed";
  out.emplace_back(chat::ToolResult{std::move(id), std::move(text), failed});
}

// Turns one line into at most one chat item. Parsing runs without exceptions, so a blank, cut or
// broken line is skipped and the lines around it still load.
void append_kiro_line(std::string_view line, std::vector<chat::ChatItem>& out) {
  const json record = json::parse(line, nullptr, false);
  if (record.is_discarded()) return;
  const json& payload = member(record, "payload");
  const json& type = member(payload, "type");
  if (!type.is_string()) return;
  const std::string& t = type.get_ref<const std::string&>();
  if (t == "user") {
    append_user(member(payload, "content"), out);
  } else if (t == "assistant") {
    const json& content = member(payload, "content");
    // Assistant records with another operationType, with content that is no string or with blank
    // text are passed over.
    if (member(payload, "operationType") == "Say" && content.is_string() &&
        !blank(content.get_ref<const std::string&>())) {
      out.emplace_back(chat::Text{content.get<std::string>()});
    }
  } else if (t == "tool_call") {
    append_tool_call(payload, out);
  } else if (t == "tool_result") {
    append_tool_result(payload, out);
  }
}

// `size` bytes from `offset`, fewer when the file ends first; nothing on a read error.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t size) {
  // The buffer gets its full size up front, so `size` is also the memory taken. read_tail keeps it
  // within its max_bytes.
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // pread may return fewer bytes than asked, hence the loop. It reads at an explicit offset and
    // leaves the descriptor's own position alone.
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file became shorter after its size was taken; what was read so far is kept and the
    // buffer is cut to it.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// A missing path, an unreadable file and a file with invalid UTF-8 all give an empty list.
// read_tail differs here: it replaces bad bytes and parses the rest.
std::vector<chat::ChatItem> load_file(const std::optional<fs::path>& path, Parser parser) {
  if (!path) return {};
  const auto text = paths::read_file(*path);
  if (!text || !tr_core::text::valid_utf8(*text)) return {};
  return parser(*text);
}

// Every engine but kiro gets the Antigravity parser. Convo::load and Convo::load_tail therefore
// have to deal with claude before they call this.
Parser parser_of(Engine engine) { return engine == Engine::kiro ? parse_kiro : antigravity::parse_transcript; }

}  // namespace

// Items come out in line order, and a tool result can reach back to calls from earlier lines
// because all lines share `out`. The last line needs no line feed, and a feed at the end adds no
// empty line.
std::vector<chat::ChatItem> parse_kiro(std::string_view text) {
  std::vector<chat::ChatItem> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Files with CRLF line ends leave a carriage return before the feed; it is not part of the
    // record.
    if (line.ends_with('\r')) line.remove_suffix(1);
    append_kiro_line(line, out);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<chat::Tail> read_tail(const fs::path& path, std::uint64_t max_bytes, Parser parser) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of 1000 bytes with max_bytes 300 is read from offset 700 and marked truncated. One of
  // exactly 300 bytes is read whole and not marked.
  const bool truncated = size > max_bytes;
  auto bytes = truncated ? read_at(file.get(), size - max_bytes, max_bytes) : read_at(file.get(), 0, size);
  if (!bytes) return std::nullopt;
  std::string_view rest(*bytes);
  // The cut fell inside the first line.
  if (truncated) {
    if (const std::size_t nl = rest.find('\n'); nl != std::string_view::npos) rest.remove_prefix(nl + 1);
  }
  // A cut by byte count can split a character, so invalid bytes are replaced instead of refusing
  // the text. The converted string lives only until this statement ends, so a parser must return
  // items that own their text.
  return chat::Tail{parser(tr_core::text::lossy_utf8(rest)), truncated};
}

// Gives the place of the conversation file for this engine and id, or nullopt when there is none
// to name.
std::optional<fs::path> Convo::path(const tr_core::UserFolders& user) const {
  switch (engine) {
    case Engine::claude:
      return chat::transcript_path(user, id);
    case Engine::kiro: {
      // An empty home would turn the path below into one relative to the current folder.
      if (user.home.empty()) return std::nullopt;
      return kiro_messages_path(user.home / ".kiro" / "sessions", id);
    }
    case Engine::antigravity:
      return antigravity::transcript_path(user, id);
  }
  // Reached only if `engine` holds a value outside the cases above. The switch has no default, so
  // a compiler can warn when a new engine is not handled.
  return std::nullopt;
}

// Claude has its own loader in chat; the others share load_file. A conversation without a file
// looks the same as an empty one here.
std::vector<chat::ChatItem> Convo::load(const tr_core::UserFolders& user) const {
  if (engine == Engine::claude) return chat::load_history(user, id);
  return load_file(path(user), parser_of(engine));
}

// Unlike load, this tells a file that is missing or cannot be read (nullopt) from one that holds
// no items (a Tail with an empty list).
std::optional<chat::Tail> Convo::load_tail(const tr_core::UserFolders& user, std::uint64_t max_bytes) const {
  if (engine == Engine::claude) return chat::load_history_tail(user, id, max_bytes);
  const auto file = path(user);
  if (!file) return std::nullopt;
  return read_tail(*file, max_bytes, parser_of(engine));
}

}  // namespace tr_session::cli
