/*
 * Turns Claude transcripts, one JSON record per line, into chat items, and those items into JSON.
 * Every reader first finds the file by id through transcript_path, then reads all of it, its tail
 * or single lines. The text goes through parse_transcript to append_record, which drops side and
 * meta records and splits the rest into items. The files may grow while they are read, so a
 * half-written last line is tolerated where the whole history is loaded.
 */
#include "tr_session/agents/chat.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agents/chat_blocks.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"

namespace tr_session::chat {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;

std::string_view name(Decision d) {
  switch (d) {
    case Decision::allow:
      return "allow";
    case Decision::allow_session:
      return "allow_session";
    case Decision::deny:
      return "deny";
  }
  // Reached only by a value outside the enumerators, which then reads as a refusal.
  return "deny";
}

namespace {

template <class J>
J optional_value(const auto& v) {
  // An absent value is written as null, so the key is present in each item of that kind.
  return v ? J(*v) : J(nullptr);
}

// One body serves both JSON types. The ordered one keeps the order of the assignments below, so
// moving a line changes that output; the plain one sorts its keys.
template <class J>
J item_json(const ChatItem& item) {
  J out = J::object();
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        // The last branch takes whatever no test above it matched, so a new item type needs its
        // own branch before it, or it would be written as a notice.
        if constexpr (std::is_same_v<T, User>) {
          out["kind"] = "user";
          out["text"] = i.text;
        } else if constexpr (std::is_same_v<T, Text>) {
          out["kind"] = "text";
          out["text"] = i.text;
        } else if constexpr (std::is_same_v<T, ToolUse>) {
          out["kind"] = "tool_use";
          out["id"] = i.id;
          out["name"] = i.name;
          out["input"] = J(i.input);
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          out["kind"] = "tool_result";
          out["tool_use_id"] = i.tool_use_id;
          out["content"] = i.content;
          out["is_error"] = i.is_error;
        } else if constexpr (std::is_same_v<T, Done>) {
          out["kind"] = "done";
          out["is_error"] = i.is_error;
          out["result"] = optional_value<J>(i.result);
          out["input_tokens"] = optional_value<J>(i.input_tokens);
          out["output_tokens"] = optional_value<J>(i.output_tokens);
          out["duration_ms"] = optional_value<J>(i.duration_ms);
          out["denied"] = i.denied;
        } else if constexpr (std::is_same_v<T, Permission>) {
          out["kind"] = "permission";
          out["request_id"] = i.request_id;
          out["tool_use_id"] = optional_value<J>(i.tool_use_id);
          out["tool_name"] = i.tool_name;
          out["description"] = optional_value<J>(i.description);
          out["input"] = J(i.input);
          J suggestions = J::array();
          for (const auto& s : i.suggestions) suggestions.push_back(J(s));
          out["suggestions"] = std::move(suggestions);
          out["decision"] = i.decision ? J(std::string(name(*i.decision))) : J(nullptr);
        } else {
          out["kind"] = "notice";
          out["text"] = i.text;
        }
      },
      item);
  return out;
}

bool starts_with_interrupt(std::string_view text) { return text.starts_with("[Request interrupted by user"); }

// Text a user typed: not blank, not a command wrapper ("<...") and not a "Caveat:" line.
bool passes_user_filter(std::string_view text) {
  std::string_view rest = text;
  // Leading white space only: trimming both ends keeps the start the same.
  rest = tr_core::text::trim_unicode(rest);
  return !rest.empty() && !rest.starts_with("<") && !rest.starts_with("Caveat:");
}

// The user-text item of a text that passes the filter: "Stopped." for an interrupt.
ChatItem user_text_item(std::string text) {
  // The raw text is tested, so the marker must stand at its very first byte. What follows it
  // doesn't matter: "[Request interrupted by user for tool use]" matches as well.
  if (starts_with_interrupt(text)) return Notice{"Stopped."};
  return User{std::move(text)};
}

bool flag_set(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  // Only a JSON true counts; a missing key, the text "true" or the number 1 reads as not set.
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Appends what one line contributes, possibly nothing. Lines that aren't JSON objects are passed
// over, so a broken one doesn't end the parse.
void append_record(std::string_view line, std::vector<ChatItem>& out) {
  auto record = nlohmann::json::parse(line, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return;
  if (flag_set(record, "isSidechain") || flag_set(record, "isMeta")) return;
  auto type = record.find("type");
  if (type == record.end()) return;
  const auto& content = message_content(record);
  if (*type == "assistant") {
    append_assistant_blocks(content, out);
  } else if (*type == "user") {
    if (content.is_string()) {
      const auto& s = content.get_ref<const std::string&>();
      if (passes_user_filter(s)) out.push_back(user_text_item(s));
    } else if (content.is_array()) {
      for (const auto& block : content) {
        // The null default makes a block without a type compare unequal rather than throw.
        if (!block.is_object() || block.value("type", nlohmann::json()) != "text") continue;
        auto t = block.find("text");
        if (t == block.end() || !t->is_string()) continue;
        const auto& s = t->get_ref<const std::string&>();
        if (passes_user_filter(s)) out.push_back(user_text_item(s));
      }
      // Results are collected in a second pass, so a record's typed text comes before its tool
      // results whatever the order of its blocks.
      auto results = tool_result_items(content);
      out.insert(out.end(), std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
    }
  }
}

// Whole text read from a file that may be growing: every complete line must be UTF-8; a
// last line still being written (no line feed yet) that is not is left for a later read.
std::optional<std::string> utf8_lines(std::string text) {
  if (tr_core::text::valid_utf8(text)) return text;
  auto last = text.rfind('\n');
  // For "a\n" and half a character after it, whole is 2 and "a\n" is returned. Without any line
  // feed it is 0, and the result is an empty text, not none.
  std::size_t whole = last == std::string::npos ? 0 : last + 1;
  if (!tr_core::text::valid_utf8(std::string_view(text).substr(0, whole))) return std::nullopt;
  text.resize(whole);
  return text;
}

// Reads `size` bytes at `offset`; none on a failed seek or read.
std::optional<std::string> read_at(std::ifstream& in, std::uint64_t offset, std::uint64_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  // Only a real read error fails. Reaching the end early is no error: the result shrinks to the
  // bytes that were read, as when the file got shorter after its size was taken.
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Words joined by single spaces, at most 160 characters, "…" when cut.
std::string tidy(std::string_view text) {
  std::string joined;
  std::size_t i = 0;
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && space(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(start, i - start));
    }
  }
  std::size_t chars = 0;
  for (std::size_t k = 0; k < joined.size(); ++k) {
    // Continuation bytes are not counted, so the limit is in characters and the cut falls on a
    // lead byte. The cut happens only when a 161st character begins; exactly 160 come back whole.
    if ((static_cast<unsigned char>(joined[k]) & 0xC0) == 0x80) continue;
    if (chars == 160) return joined.substr(0, k) + "\u2026";
    ++chars;
  }
  return joined;
}

}  // namespace

nlohmann::json to_json(const ChatItem& item) { return item_json<nlohmann::json>(item); }
nlohmann::ordered_json to_ordered_json(const ChatItem& item) { return item_json<nlohmann::ordered_json>(item); }

std::optional<fs::path> claude_dir(const tr_core::UserFolders& user) {
  fs::path dir = user.claude;
  if (dir.empty()) return std::nullopt;
  return dir;
}

// Looks in each folder under "projects" for "<id>.jsonl" and returns the first regular file of
// that name. A path returned here existed at the time of the check.
std::optional<fs::path> transcript_path(const tr_core::UserFolders& user, std::string_view id) {
  auto dir = claude_dir(user);
  if (!dir || id.empty()) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*dir / "projects", ec);
  if (ec) return std::nullopt;
  std::string file = std::string(id) + ".jsonl";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / file;
    std::error_code fec;
    if (fs::is_regular_file(candidate, fec)) return candidate;
  }
  return std::nullopt;
}

std::vector<ChatItem> parse_transcript(std::string_view text) {
  std::vector<ChatItem> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return before the line feed is dropped, so both line ending styles parse alike.
    if (line.ends_with('\r')) line.remove_suffix(1);
    append_record(line, out);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Every failure gives an empty list, so a caller can't tell a missing transcript from one without
// items; load_history_tail returns none for the former.
std::vector<ChatItem> load_history(const tr_core::UserFolders& user, std::string_view id) {
  auto path = transcript_path(user, id);
  if (!path) return {};
  auto text = paths::read_file(*path);
  if (!text) return {};
  auto lines = utf8_lines(std::move(*text));
  if (!lines) return {};
  return parse_transcript(*lines);
}

std::optional<Tail> load_history_tail(const tr_core::UserFolders& user, std::string_view id, std::uint64_t limit) {
  auto path = transcript_path(user, id);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || st.st_size < 0) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  Tail tail;
  // With 1000 bytes and a limit of 300, bytes 700 to 999 are read. A limit equal to the size or
  // above it takes the whole file and leaves truncated at its default.
  if (limit < size) {
    auto bytes = read_at(in, size - limit, limit);
    if (!bytes) return std::nullopt;
    std::string_view rest(*bytes);
    // The first line starts before the cut.
    if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest.remove_prefix(nl + 1);
    // Text that isn't valid UTF-8 is converted here rather than refused, unlike in the whole-file
    // case below.
    tail.items = parse_transcript(tr_core::text::lossy_utf8(rest));
    tail.truncated = true;
    return tail;
  }
  auto bytes = read_at(in, 0, size);
  if (!bytes) return std::nullopt;
  auto lines = utf8_lines(std::move(*bytes));
  if (!lines) return std::nullopt;
  tail.items = parse_transcript(*lines);
  return tail;
}

// Stops at the first user or assistant record without applying the filters of append_record. It
// can therefore be true for a transcript whose history comes out empty, for example one with meta
// records alone.
bool has_conversation(const tr_core::UserFolders& user, std::string_view id) {
  auto path = transcript_path(user, id);
  if (!path) return false;
  auto text = paths::read_file(*path);
  if (!text || !tr_core::text::valid_utf8(*text)) return false;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_object()) continue;
    auto type = v.find("type");
    if (type != v.end() && (*type == "user" || *type == "assistant")) return true;
  }
  return false;
}

std::optional<std::string> first_prompt(const tr_core::UserFolders& user, std::string_view id) {
  auto path = transcript_path(user, id);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (!tr_core::text::valid_utf8(line)) return std::nullopt;
    // Spares parsing lines that can't be user records. A match elsewhere in the line does no harm,
    // since the parsed item is checked below.
    if (line.find("\"user\"") == std::string::npos) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto items = parse_transcript(line);
    if (!items.empty()) {
      // Only the first item counts, and it must be typed text. A line that starts with a tool
      // result or an interrupt notice is passed over and the search goes on.
      if (const auto* user = std::get_if<User>(&items.front())) return tidy(user->text);
    }
  }
  return std::nullopt;
}

// The time is the transcript's last modification in whole seconds since the Unix epoch; a time
// before the epoch gives none, as the result is unsigned.
std::optional<std::uint64_t> last_active(const tr_core::UserFolders& user, std::string_view id) {
  auto path = transcript_path(user, id);
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace tr_session::chat
