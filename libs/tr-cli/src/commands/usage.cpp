// `tr usage`: Claude Code's transcripts read into billed totals and estimated context sources.
#include "tr_cli/usage.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "commands.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/home.hpp"

namespace tr_cli::usage {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Reads Claude Code's JSONL session logs and reports two things: the billed tokens from their
// usage records, and an estimate of which sources filled the context. The run picks the files,
// feeds each through its own reader into one shared set of totals, then sorts and prints. A reader
// keeps the items now in context open and counts requests; when the file ends or a compaction
// comes, each open item is charged once for every request made since it was added. Entries must
// therefore be read in file order, and the reader must be finished before its sums are complete.
constexpr std::uint64_t kImageTokens = 1600;
constexpr std::string_view kBase = "Base context (system prompt, tools, CLAUDE.md)";
constexpr std::string_view kReplies = "Claude's replies and tool calls";

// ---- Characters ---------------------------------------------------------------------------------

struct Char {
  char32_t cp;
  // Bytes to step over to reach the next character. It is at least 1, so loops that advance by it
  // always end.
  std::size_t len;
};

// The character at byte i; a stray byte reads as itself, one byte long.
Char decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length. For the bytes E2 82 AC the length is 3, the lead
  // contributes 2, and the two later bytes shift in six bits each: 2, then 0x82, then 0x20AC, the
  // euro sign.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text falls back to one byte, which also keeps the loop
  // below from reading past the end.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed here, so the byte that broke the sequence is decoded afresh
    // as the start of the next character.
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
  return n;
}

// Filled with blanks to `width` characters on the right, or on the left; never cut.
std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  for (std::size_t n = char_count(s); n < width; ++n) out += ' ';
  return out;
}
std::string pad_left(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  return std::string(n < width ? width - n : 0, ' ') + std::string(s);
}

// ---- JSON fields --------------------------------------------------------------------------------

using tr_core::json::member;

// Gives a shared null when the path is absent, so callers can test the result's type without a
// check of their own. The reference otherwise points into `value` and lives no longer than it
// does.
const Json& at_pointer(const Json& value, const char* pointer) {
  static const Json none;
  const Json::json_pointer p(pointer);
  return value.contains(p) ? value.at(p) : none;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Negative numbers, fractions and anything that is not a number count as 0, so an odd usage record
// cannot wrap the unsigned sums.
std::uint64_t count_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

// The estimate of a tool result's or an injected item's content.
std::uint64_t estimate(const Json& content) {
  if (content.is_array()) return content_tokens(content);
  if (content.is_string()) return text_tokens(content.get_ref<const std::string&>());
  return 0;
}

// ---- Tools --------------------------------------------------------------------------------------

std::string tool_detail(const std::string& name, const Json& input) {
  const auto field = [&](std::string_view key) { return text_of(member(input, key)); };
  std::string detail;
  if (name == "Bash") {
    // Line breaks become blanks so that a command of several lines still fits one row of the
    // report.
    detail = field("command");
    std::replace(detail.begin(), detail.end(), '\n', ' ');
  } else if (name == "Read" || name == "Edit" || name == "Write") {
    detail = field("file_path");
  } else if (name == "Grep" || name == "Glob") {
    detail = field("pattern");
  } else if (name == "Task" || name == "Agent") {
    detail = field("description");
  } else if (name == "WebFetch") {
    detail = field("url");
  } else if (name == "WebSearch") {
    detail = field("query");
  } else {
    // Tools without a known telling field show their whole input as JSON, cut to 100 characters
    // like the rest.
    detail = tr_core::json::write(input);
  }
  return clip(detail, 100);
}

std::string tool_source(const std::string& name, const Json& input) {
  if (name == "Bash") return "Bash: " + bash_program(text_of(member(input, "command")));
  if (name.starts_with("mcp__")) {
    // "mcp__docs__find" leaves "docs__find", which splits at the first "__" into server "docs" and
    // tool "find" and gives "MCP docs: find". Later double underscores stay in the tool's name.
    const std::string rest = name.substr(5);
    const auto split = rest.find("__");
    if (split == std::string::npos) return "MCP " + rest;
    const std::string server = rest.substr(0, split);
    const std::string tool = rest.substr(split + 2);
    // The program's own tool server, under its earlier name too.
    if (server == "emberglade") return "MCP tallowreach: " + tool;
    return fmt::format("MCP {}: {}", server, tool);
  }
  return name;
}

// ---- Reading one file ---------------------------------------------------------------------------

struct Open {
  std::string source;
  std::uint64_t tokens = 0;
  // The request counter when the item entered the context. The item is charged for the requests
  // counted after this point.
  std::uint64_t since = 0;
};

// The reply of the latest request, held back until something follows it, because its output count
// may still change and its label may still be empty.
struct Pending {
  std::string key;
  std::string text;
};

class FileReader {
 public:
  // One reader serves one file: the request ids, tool calls and open items it remembers belong to
  // that file, while `totals` gathers over all of them.
  FileReader(const std::string& session, Totals& totals) : session_(session), totals_(totals) {}

  void line(const Json& entry) {
    const Json& type = member(entry, "type");
    if (!type.is_string()) return;
    const std::string& t = type.get_ref<const std::string&>();
    if (t == "assistant")
      assistant(entry);
    else if (t == "user")
      user(entry);
    else if (t == "attachment")
      attachment(entry);
  }

  // The file's billed sum, once its end is reached.
  Billed finish() {
    // The last reply has to be recorded before the items are closed, or it would be missing from
    // the totals. No request follows it, so it adds tokens but no re-reads.
    flush_reply();
    close_open();
    Billed sum;
    // The map holds one record per request id, so a request spread over several entries is billed
    // once.
    for (const auto& [key, billed] : per_request_) sum += billed;
    return sum;
  }

 private:
  void record(const std::string& source, std::string detail, std::uint64_t tokens) {
    // Empty items are dropped entirely and do not raise the source's item count.
    if (tokens == 0) return;
    Source& s = totals_.sources[source];
    ++s.items;
    s.added += tokens;
    totals_.items.push_back(Item{source, std::move(detail), session_, tokens});
    open_.push_back(Open{source, tokens, counter_});
  }

  void close_open() {
    // An item of 200 tokens added when the counter stood at 3 and closed at 8 was read by 5
    // requests, which adds 1000 to its source.
    for (const Open& o : open_) totals_.sources[o.source].reread += (counter_ - o.since) * o.tokens;
    open_.clear();
  }

  void flush_reply() {
    if (!pending_) return;
    // Moved out and cleared first, so a reply is recorded at most once however often this is
    // called.
    Pending taken = std::move(*pending_);
    pending_.reset();
    std::uint64_t tokens = 0;
    if (const auto it = per_request_.find(taken.key); it != per_request_.end())
      tokens = it->second.output >= it->second.thinking ? it->second.output - it->second.thinking : 0;
    record(std::string(kReplies), std::move(taken.text), tokens);
  }

  void record_base(const Billed& request) {
    std::uint64_t open = 0;
    // What the request read beyond the items already known to be open is taken as the base. With
    // 20000 read and a 500-token prompt open, the base is 19500; if the open estimates exceed the
    // reading, it is 0.
    for (const Open& o : open_) open += o.tokens;
    const std::uint64_t size = request.read() > open ? request.read() - open : 0;
    Source& base = totals_.sources[std::string(kBase)];
    ++base.items;
    base.added += size;
    open_.push_back(Open{std::string(kBase), size, counter_});
  }

  void assistant(const Json& entry) {
    if (!entry.contains("message")) return;
    const Json& message = entry["message"];
    // The key tells requests apart: the message's id, or the entry's requestId when the message
    // has none. With neither it stays empty, and all such entries count as one request.
    std::string key;
    if (message.is_object() && message.contains("id"))
      key = text_of(message["id"]);
    else if (entry.contains("requestId"))
      key = text_of(entry["requestId"]);
    const Json& usage = member(message, "usage");
    if (usage.is_object()) {
      Billed billed{.requests = 1,
                    .input = count_of(member(usage, "input_tokens")),
                    .cache_write = count_of(member(usage, "cache_creation_input_tokens")),
                    .cache_read = count_of(member(usage, "cache_read_input_tokens")),
                    .output = count_of(member(usage, "output_tokens")),
                    .thinking = count_of(at_pointer(usage, "/output_tokens_details/thinking_tokens"))};
      // True only for the first entry of a request. Later entries with the same key refresh the
      // usage below but do not move the counter again.
      if (seen_.insert(key).second) {
        // The previous reply is recorded before the counter moves, so the request starting here
        // counts as reading it. It also has to be open before the base is measured, or its tokens
        // would be taken for base.
        flush_reply();
        pending_ = Pending{key, {}};
        if (!base_recorded_) {
          record_base(billed);
          base_recorded_ = true;
        }
        // Raised after the base is opened, so the first request is charged for reading the base as
        // well.
        ++counter_;
      }
      // Replaced, not added: if two entries of one request report 10 and then 250 output tokens,
      // the request ends up with 250.
      per_request_[key] = billed;
    }
    const Json& content = member(message, "content");
    if (!content.is_array()) return;
    for (const Json& block : content) {
      const std::string type = text_of(member(block, "type"));
      std::string candidate;
      if (type == "text") {
        candidate = headline(text_of(member(block, "text")));
      } else if (type == "tool_use") {
        const std::string id = text_of(member(block, "id"));
        const Json& name_field = member(block, "name");
        const std::string name = name_field.is_string() ? name_field.get<std::string>() : "tool";
        const Json& input = member(block, "input");
        std::string detail = tool_detail(name, input);
        // Kept for the result, which arrives in a later user entry and names only this id. Its
        // tokens are then filed under the tool and the input that caused them.
        tool_uses_[id] = {tool_source(name, input), detail};
        candidate = fmt::format("{}: {}", name, detail);
      } else {
        continue;
      }
      // The first block that yields a label names the reply; a text block with only blanks leaves
      // the place free for the next one. Nothing is set once the reply has been flushed.
      if (pending_ && pending_->key == key && pending_->text.empty()) pending_->text = std::move(candidate);
    }
  }

  void user(const Json& entry) {
    if (!entry.contains("message")) return;
    // The reply came before this entry, so it is recorded first. When the entry is a compaction
    // summary, this also puts the reply in the old context, which is closed below.
    flush_reply();
    const Json& content = member(entry["message"], "content");
    if (content.is_string()) {
      const std::string& text = content.get_ref<const std::string&>();
      std::string source;
      if (member(entry, "isCompactSummary") == Json(true)) {
        // A compaction replaces the context: everything open is charged up to now and dropped. The
        // summary is recorded after this, so it is the first item of the new context, and clearing
        // the flag makes the next request measure a new base, less the summary.
        close_open();
        ++totals_.compactions;
        base_recorded_ = false;
        source = "Compaction summary";
      } else if (at_pointer(entry, "/origin/kind") == Json("task-notification")) {
        // These tests run in order and the first match wins, so an entry marked both as a notice
        // and as meta counts as a notice.
        source = "Background task notices";
      } else if (member(entry, "isMeta") == Json(true)) {
        source = "System messages";
      } else {
        source = "Your prompts";
      }
      record(source, headline(text), text_tokens(text));
      return;
    }
    if (!content.is_array()) return;
    for (const Json& block : content) {
      const std::string type = text_of(member(block, "type"));
      if (type == "text") {
        const std::string text = text_of(member(block, "text"));
        // Within a block list, the opening words are the only sign that tells a skill's text from
        // a prompt.
        record(text.starts_with("Base directory for this skill") ? "Skill instructions" : "Your prompts",
               headline(text), text_tokens(text));
      } else if (type == "tool_result") {
        // A result whose call was not seen in this file still counts, under a catch-all source
        // without detail.
        const auto use = tool_uses_.find(text_of(member(block, "tool_use_id")));
        if (use != tool_uses_.end())
          record(use->second.first, use->second.second, estimate(member(block, "content")));
        else
          record("Tool (unknown)", {}, estimate(member(block, "content")));
      }
    }
  }

  void attachment(const Json& entry) {
    const Json& rendered = member(entry, "rendered");
    // An attachment without a rendered list returns before the flush, so it leaves the pending
    // reply open for more blocks.
    if (!rendered.is_array()) return;
    flush_reply();
    const Json& type = at_pointer(entry, "/attachment/type");
    std::string kind = type.is_string() ? type.get<std::string>() : "other";
    std::replace(kind.begin(), kind.end(), '_', ' ');
    const Json& attached = member(entry, "attachment");
    // "filename" wins whenever it is present; "path" is read only when it is not.
    const std::string detail = text_of(
        attached.is_object() && attached.contains("filename") ? attached["filename"] : member(attached, "path"));
    std::uint64_t tokens = 0;
    // All rendered parts add up to a single item, so one attachment takes one row however many
    // parts it has.
    for (const Json& part : rendered) tokens += estimate(member(part, "content"));
    record("Injected: " + kind, detail, tokens);
  }

  // A reference, so the caller's string must outlive the reader.
  const std::string& session_;
  Totals& totals_;
  // Cleared by a compaction, so the base is measured once per context and not once per file.
  bool base_recorded_ = false;
  std::vector<Open> open_;
  std::optional<Pending> pending_;
  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, Billed> per_request_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> tool_uses_;
  // Distinct requests seen so far; the difference between two readings is the number of requests
  // in between.
  std::uint64_t counter_ = 0;
};

// ---- Finding the files --------------------------------------------------------------------------

struct File {
  fs::path path;
  std::string session;
  bool subagent = false;
};

fs::path transcript_root(const tr_core::UserFolders& user) {
  if (user.claude.empty()) throw tr_core::Error("no home directory");
  return user.claude / "projects";
}

std::vector<fs::path> project_folders(const UsageArgs& args, const fs::path& root) {
  std::vector<fs::path> folders;
  if (args.all) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) throw tr_core::Error(fmt::format("read {}", root.string()), {ec.message()});
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An error partway ends the walk and keeps the folders found so far, unlike a root that
      // cannot be opened, which is reported.
      if (ec) break;
      std::error_code kind;
      if (it->is_directory(kind)) folders.push_back(it->path());
    }
    return folders;
  }
  fs::path project;
  std::error_code ec;
  if (args.project) {
    // Makes the path absolute and resolves links before the folder name is built from it, so a
    // relative or linked argument leads to the same folder as the real path.
    project = fs::canonical(*args.project, ec);
    if (ec) throw tr_core::Error(fmt::format("no such directory: {}", args.project->string()), {ec.message()});
  } else {
    project = fs::current_path(ec);
    if (ec) throw tr_core::Error(ec.message());
  }
  const fs::path folder = root / project_folder_name(project.string());
  if (!fs::is_directory(folder, ec))
    throw tr_core::Error(
        fmt::format("no Claude Code sessions for {} (looked in {})", project.string(), folder.string()));
  folders.push_back(folder);
  return folders;
}

// The "*.jsonl" entries of a folder, in listing order; none when it cannot be listed.
std::vector<fs::path> jsonl_entries(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".jsonl") found.push_back(it->path());
  }
  return found;
}

// Whether the entry (not a link's target) was modified at or after the cutoff; an unreadable
// time selects it.
bool recent(const fs::path& path, std::chrono::system_clock::time_point cutoff) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  const auto cut = std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
  const std::int64_t cut_secs = cut / 1'000'000'000;
  const std::int64_t cut_nanos = cut % 1'000'000'000;
  const auto secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // Whole seconds decide first, and the nanoseconds matter only when the seconds are equal. A file
  // changed exactly at the cutoff is included.
  return secs > cut_secs || (secs == cut_secs && st.st_mtim.tv_nsec >= cut_nanos);
}

std::vector<File> select_files(const UsageArgs& args, const std::vector<fs::path>& folders) {
  std::optional<std::chrono::system_clock::time_point> cutoff;
  if (args.days) {
    const auto now = std::chrono::system_clock::now();
    const std::int64_t since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A cutoff before the clock's first day selects everything; a negative count lies ahead.
    constexpr std::int64_t kDay = 86'400;
    // The range is tested before the multiplication so that a huge count cannot overflow it. With
    // the clock at day 20000, counts from -20000 to 20001 are computed; a larger one leaves the
    // cutoff unset, and a smaller one sets it to the latest possible time.
    if (*args.days <= since_epoch / kDay + 1 && *args.days >= -since_epoch / kDay)
      cutoff = now - std::chrono::seconds(*args.days * kDay);
    else if (*args.days < 0)
      cutoff = std::chrono::system_clock::time_point::max();
  }
  std::vector<File> files;
  bool any_main = false;
  for (const fs::path& folder : folders) {
    for (const fs::path& path : jsonl_entries(folder)) {
      const std::string stem = path.stem().string();
      // A name that is not valid UTF-8 gets an empty id. The file is still read, unless a session
      // prefix was asked for that the empty id cannot match.
      const std::string id = tr_core::text::valid_utf8(stem) ? stem : std::string();
      if (args.session && !id.starts_with(*args.session)) continue;
      if (cutoff && !recent(path, *cutoff)) continue;
      // Subagent logs come along with their session and are not tested against the cutoff
      // themselves. They lie in a folder named after the session's file, and a session without
      // that folder simply adds none.
      for (fs::path& log : jsonl_entries(path.parent_path() / path.stem() / "subagents"))
        files.push_back(File{std::move(log), id, true});
      files.push_back(File{path, id, false});
      any_main = true;
    }
  }
  if (!any_main) throw tr_core::Error("no matching sessions");
  return files;
}

void read_file(const File& file, Totals& totals) {
  std::ifstream in(file.path, std::ios::binary);
  if (!in) {
    // errno is taken straight after the failed open, before another call can change it. The error
    // ends the whole report, so no totals are printed with a file left out.
    const std::error_code ec(errno, std::generic_category());
    throw tr_core::Error(fmt::format("open {}", file.path.string()), {ec.message()});
  }
  read_transcript(in, file.session, file.subagent, totals);
}

// ---- The report ---------------------------------------------------------------------------------

void order(Totals& totals, std::uint64_t top) {
  // The sort is stable, so items of equal size stay in the order they were read.
  std::stable_sort(totals.items.begin(), totals.items.end(),
                   [](const Item& a, const Item& b) { return a.tokens > b.tokens; });
  // Only the item list is cut. The sums per source were built while reading and still cover
  // everything.
  if (totals.items.size() > top) totals.items.resize(top);
}

std::vector<std::pair<std::string, Source>> ordered_sources(const Totals& totals) {
  std::vector<std::pair<std::string, Source>> sources(totals.sources.begin(), totals.sources.end());
  std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
    // Sources rank by re-read tokens, and what they added decides only between equals.
    if (a.second.reread != b.second.reread) return a.second.reread > b.second.reread;
    return a.second.added > b.second.added;
  });
  return sources;
}

std::uint64_t reread_total(const Totals& totals) {
  std::uint64_t sum = 0;
  for (const auto& [name, source] : totals.sources) sum += source.reread;
  return sum;
}

// The thinking count is not part of this JSON; it serves to size the replies.
Json billed_json(const Billed& b) { return TR_JSON_MEMBERS(Json, b, requests, input, cache_write, cache_read, output); }

const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// A field added to the struct must be added here too, or it is lost when requests and files are
// summed.
Billed& Billed::operator+=(const Billed& o) {
  requests += o.requests;
  input += o.input;
  cache_write += o.cache_write;
  cache_read += o.cache_read;
  output += o.output;
  thinking += o.thinking;
  return *this;
}

std::uint64_t text_tokens(std::string_view text) {
  // characters ÷ 3.5, rounded up
  const std::uint64_t chars = char_count(text);
  // Doubling avoids fractions, and the 6 rounds up: 7 characters give 20 / 7 = 2, 8 give 22 / 7 =
  // 3, and an empty text gives 6 / 7 = 0.
  return (chars * 2 + 6) / 7;
}

std::uint64_t content_tokens(const Json& blocks) {
  std::uint64_t sum = 0;
  if (!blocks.is_array()) return 0;
  for (const Json& block : blocks) {
    // An image counts a flat 1600 whatever its size. Blocks that are neither images nor carry text
    // add nothing.
    if (member(block, "type") == Json("image"))
      sum += kImageTokens;
    else if (const Json& text = member(block, "text"); text.is_string())
      sum += text_tokens(text.get_ref<const std::string&>());
  }
  return sum;
}

std::string clip(std::string_view text, std::size_t max) {
  if (char_count(text) <= max) return std::string(text);
  if (max == 0) return {};
  std::size_t end = 0;
  // Keeps max - 1 characters so that the ellipsis fits within the limit: "abcdefg" cut to 5
  // becomes "abcd" and the ellipsis. Stepping by whole characters avoids splitting one, and the
  // count above ensures there are enough.
  for (std::size_t k = 0; k + 1 < max; ++k) end += decode(text, end).len;
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string headline(std::string_view text) {
  std::size_t pos = 0;
  // Stops at the first line that is not blank. After the last line `pos` is one past the size,
  // which ends the loop; an empty text passes once and gives an empty headline.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = tr_core::text::trim_unicode(line);
    if (!trimmed.empty()) return clip(trimmed, 80);
    pos = end + 1;
  }
  return {};
}

std::string short_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1'000'000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1e3);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
}

std::string project_folder_name(std::string_view project) {
  std::string name;
  for (std::size_t i = 0; i < project.size();) {
    // Works by character, not byte, so a letter of several bytes becomes a single dash:
    // "/home/me/my.app" gives "-home-me-my-app", and "é" gives one "-".
    const Char c = decode(project, i);
    const bool keep =
        c.cp < 0x80 && ((c.cp >= 'a' && c.cp <= 'z') || (c.cp >= 'A' && c.cp <= 'Z') || (c.cp >= '0' && c.cp <= '9'));
    name += keep ? static_cast<char>(c.cp) : '-';
    i += c.len;
  }
  return name;
}

// Finds the program that names a shell command. In "cd /tmp && DEBUG=1 /usr/bin/make -j4", "cd"
// gives up the first segment, the one between the two "&" is empty, the assignment is skipped, and
// the path is cut to "make". Quotes are not interpreted, so a separator inside them splits too.
std::string bash_program(std::string_view command) {
  static const std::set<std::string_view> kSkip = {"!", "do", "if", "then", "else", "elif", "time", "while", "until"};
  static const std::set<std::string_view> kGiveUp = {".",    "cd",   "fi",   "set",    "for",
                                                     "done", "esac", "case", "export", "source"};
  std::size_t start = 0;
  while (start <= command.size()) {
    std::size_t end = command.find_first_of("\n&;|", start);
    if (end == std::string_view::npos) end = command.size();
    const std::string_view segment = command.substr(start, end - start);
    start = end + 1;
    // The words of the segment, split at Unicode white space.
    std::size_t i = 0;
    while (i < segment.size()) {
      while (i < segment.size() && tr_core::unicode::is_space(decode(segment, i).cp)) i += decode(segment, i).len;
      const std::size_t word_start = i;
      while (i < segment.size() && !tr_core::unicode::is_space(decode(segment, i).cp)) i += decode(segment, i).len;
      std::string_view word = segment.substr(word_start, i - word_start);
      while (!word.empty() && (word.front() == '(' || word.front() == '{')) word.remove_prefix(1);
      // A word made only of opening brackets, or the empty one after trailing white space, names
      // nothing.
      if (word.empty()) continue;
      if (word.find('=') != std::string_view::npos && word.front() != '-') continue;
      if (kSkip.contains(word)) continue;
      // Leaves this segment only; the search goes on after the next separator.
      if (kGiveUp.contains(word)) break;
      const auto slash = word.rfind('/');
      return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
    }
  }
  return "shell";
}

void read_transcript(std::istream& in, const std::string& session, bool subagent, Totals& totals) {
  FileReader reader(session, totals);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that does not parse, such as a half-written last one, is skipped, and the rest of the
    // file still counts.
    const auto entry = tr_core::json::try_parse(line);
    if (entry && entry->is_object()) reader.line(*entry);
  }
  const Billed sum = reader.finish();
  if (subagent) {
    ++totals.subagent_logs;
    // A subagent log is added here and to the overall sum below, so this figure is a part of the
    // total and must not be added to it again.
    totals.subagents_billed += sum;
  } else {
    ++totals.sessions;
  }
  totals.billed += sum;
}

std::string text_report(Totals totals, std::uint64_t top) {
  // Sorts and cuts the item list in place, which is why the totals are taken by value.
  order(totals, top);
  const auto sources = ordered_sources(totals);
  const std::uint64_t reread = reread_total(totals);
  const std::uint64_t read = totals.billed.read();
  std::string out;
  const auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("{} session{}, {} subagent log{}, {} API requests, {} compaction{}", totals.sessions,
                   plural(totals.sessions), totals.subagent_logs, plural(totals.subagent_logs), totals.billed.requests,
                   totals.compactions, plural(totals.compactions)));
  line("");
  line("Billed tokens (exact, from Claude's usage records)");
  const std::pair<std::string_view, std::uint64_t> billed[] = {{"input, uncached", totals.billed.input},
                                                               {"cache writes", totals.billed.cache_write},
                                                               {"cache reads", totals.billed.cache_read},
                                                               {"output", totals.billed.output}};
  for (const auto& [label, value] : billed) line("  " + pad_right(label, 22) + pad_left(short_count(value), 10));
  if (totals.subagent_logs != 0)
    line(fmt::format("  of which subagents: {} requests, {} read, {} output", totals.subagents_billed.requests,
                     short_count(totals.subagents_billed.read()), short_count(totals.subagents_billed.output)));
  line("");
  line("Where the context comes from (estimated)");
  line("  " + pad_right("source", 46) + pad_left("items", 7) + pad_left("added", 9) + pad_left("re-read", 10) +
       pad_left("share", 7));
  // With nothing re-read the divisor becomes 1, so the shares print as 0.0 instead of dividing by
  // zero.
  const double share_base = static_cast<double>(reread == 0 ? 1 : reread);
  // Only the rows are limited. Each share is measured against all sources, so the shares shown can
  // add up to less than 100.
  for (std::size_t i = 0; i < sources.size() && i < top; ++i) {
    const auto& [name, source] = sources[i];
    const double share = 100.0 * static_cast<double>(source.reread) / share_base;
    // Names are cut to 45 in a column of 46, which leaves at least one blank before the numbers.
    line("  " + pad_right(clip(name, 45), 46) + pad_left(std::to_string(source.items), 7) +
         pad_left(short_count(source.added), 9) + pad_left(short_count(source.reread), 10) +
         pad_left(fmt::format("{:.1f}", share), 6) + "%");
  }
  line(fmt::format("  (these estimates account for {:.0f}% of the {} tokens Claude actually read)",
                   100.0 * static_cast<double>(reread) / static_cast<double>(read == 0 ? 1 : read), short_count(read)));
  line("");
  line("Largest single items (estimated)");
  for (const Item& item : totals.items)
    line("  " + pad_left(short_count(item.tokens), 7) + "  " + pad_right(clip(item.source, 26), 26) + " " +
         clip(item.detail, 70));
  line("");
  line(
      "added: tokens it put into the context. re-read: those tokens times the later requests that read them again "
      "(until a compaction); most are cache reads, billed at a fraction of the input price.");
  return out;
}

Json json_report(Totals totals, std::uint64_t top) {
  order(totals, top);
  const std::uint64_t reread = reread_total(totals);
  const std::uint64_t read = totals.billed.read();
  Json items = Json::array();
  for (const Item& item : totals.items)
    items.push_back({{"detail", item.detail},
                     {"session", item.session},
                     {"source", item.source},
                     {"tokens_estimate", item.tokens}});
  Json sources = Json::array();
  // Every source is listed here, since `top` limits only the largest items.
  for (const auto& [name, source] : ordered_sources(totals))
    sources.push_back({{"added_estimate", source.added},
                       {"items", source.items},
                       {"reread_estimate", source.reread},
                       {"source", name}});
  return Json{{"billed", billed_json(totals.billed)},
              {"compactions", totals.compactions},
              {"estimate_coverage", static_cast<double>(reread) / static_cast<double>(read == 0 ? 1 : read)},
              {"largest_items", std::move(items)},
              {"sessions", totals.sessions},
              {"sources", std::move(sources)},
              {"subagent_logs", totals.subagent_logs},
              {"subagents_billed", billed_json(totals.subagents_billed)}};
}

void run(const UsageArgs& args) {
  const fs::path root = transcript_root(user_folders());
  const auto files = select_files(args, project_folders(args, root));
  Totals totals;
  for (const File& file : files) read_file(file, totals);
  // The report is built in full before any of it is written, so an error up to this point leaves
  // standard output empty.
  const std::string report = args.json ? tr_core::json::write_pretty(json_report(std::move(totals), args.top)) + "\n"
                                       : text_report(std::move(totals), args.top);
  std::cout << report << std::flush;
  // Tested after the flush, so that a write that fails late, such as on a full disk, is still
  // reported as an error.
  if (!std::cout) throw tr_core::Error("write standard output");
}

}  // namespace tr_cli::usage
