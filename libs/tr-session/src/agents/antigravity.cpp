/*
 * Reads the conversations Antigravity keeps under .gemini in the home folder, and prepares its
 * command line, plugin files and MCP entry for Tallowreach. On the reading side, parse_transcript
 * feeds each JSON line to append_step, and one Pairing shared over the whole text ties tool
 * results to their calls by step number. Listings and summaries search the same data folders in
 * the same order. On the writing side, install_in and ensure_mcp_in build their content and pass
 * it to write_if_changed, which replaces a file by renaming a finished temporary one over it.
 */
#include "tr_session/agents/antigravity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/unclaimed.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/home.hpp"

namespace tr_session::antigravity {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;
using nlohmann::json;

using tr_core::json::member;

namespace {

// The view points into the JSON value, so it must not outlive it. Anything but a string reads as
// empty, which lets callers treat a missing and a mistyped field alike.
std::string_view text_of(const json& v) {
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// A step number: a non-negative integer written without a fraction or exponent, else 0.
std::uint64_t step_of(const json& v) { return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0; }

// A call's input from its "args": texts holding a JSON document read as that value, the
// command line and path under their short names, and the kind of the known tools.
json call_input(const json& args, std::string_view name) {
  json input = json::object();
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      json value = it.value();
      if (value.is_string()) {
        // The text "5" becomes the number 5 and "\"ls\"" becomes the text ls, while "ls -la" is no
        // JSON document and stays as it is.
        json parsed = json::parse(value.get_ref<const std::string&>(), nullptr, false);
        if (!parsed.is_discarded()) value = std::move(parsed);
      }
      const std::string& key = it.key();
      input[key == "CommandLine" ? "command" : key == "Path" ? "path" : key] = std::move(value);
    }
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKinds = {{
      {"read_file", "read"},
      {"edit_file", "edit"},
      {"write_file", "edit"},
      {"search_web", "fetch"},
      {"run_command", "execute"},
  }};
  for (const auto& [tool, kind] : kKinds) {
    // Set after the arguments are copied, so an argument that is itself called "_kind" gives way
    // for a known tool. Other tools get no kind from here.
    if (name == tool) input["_kind"] = kind;
  }
  return input;
}

std::string joined(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// Tool calls wait for their result at the step numbered after them: the k-th call (from 1)
// of step n at step n + k. Results take the oldest call waiting for their step.
// Ids are "agy_<step>_<position>"; a step number seen twice (or missing) gets a count after
// it, so no two calls of one transcript share an id.
class Pairing {
 public:
  std::string call(std::uint64_t step, std::size_t position) {
    std::string id = fmt::format("agy_{}_{}", step, position);
    // A first call at step 0, position 0 is "agy_0_0"; a second one there becomes "agy_0_0_2",
    // then "agy_0_0_3".
    for (std::size_t n = 2; used_.count(id) != 0; ++n) id = fmt::format("agy_{}_{}_{}", step, position, n);
    used_.insert(id);
    // Positions count from 0, hence the + 1. Two calls at step 4 wait at steps 5 and 6.
    waiting_[step + position + 1].push_back(id);
    return id;
  }
  std::string result(std::uint64_t step) {
    auto it = waiting_.find(step);
    // No call waits for this step, so the result gets an id of its own, such as "agy_res_7", and
    // is still shown.
    if (it == waiting_.end()) return fmt::format("agy_res_{}", step);
    std::string id = std::move(it->second.front());
    it->second.pop_front();
    // A queue is dropped as soon as it is empty, so each queue in waiting_ holds at least one id
    // and front() above is valid.
    if (it->second.empty()) waiting_.erase(it);
    return id;
  }

 private:
  // Ids still without a result, oldest first, by the step at which their result is expected.
  std::map<std::uint64_t, std::deque<std::string>> waiting_;
  // Every id call() has handed out. Ids stay here after their result arrives, so a repeated step
  // can't reuse one.
  std::set<std::string> used_;
};

// Turns one transcript line into zero or more items. A line that isn't JSON, such as a last one
// still being written, adds nothing, and so does a step type not handled here.
void append_step(std::string_view line, Pairing& pairing, std::vector<chat::ChatItem>& out) {
  const json step = json::parse(line, nullptr, false);
  if (step.is_discarded()) return;
  const std::string_view type = text_of(member(step, "type"));
  const std::uint64_t number = step_of(member(step, "step_index"));
  const std::string_view content = text_of(member(step, "content"));
  if (type == "USER_INPUT") {
    const std::string_view request = tr_core::text::trim_unicode(user_request(content));
    if (!request.empty()) out.emplace_back(chat::User{std::string(request)});
  } else if (type == "PLANNER_RESPONSE") {
    // Trimming only tests for blank text; the content itself goes out unchanged, and before the
    // calls made in the same step.
    if (!tr_core::text::trim_unicode(content).empty()) out.emplace_back(chat::Text{std::string(content)});
    const json& calls = member(step, "tool_calls");
    if (!calls.is_array()) return;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const json& call = calls[i];
      const std::string_view call_name = text_of(member(call, "name"));
      json input = call_input(member(call, "args"), call_name);
      // The summary is copied into a string because input is moved into the item below, and a view
      // into it would not survive that.
      std::string shown(text_of(member(input, "toolSummary")));
      if (shown.empty()) shown = call_name.empty() ? "tool" : std::string(call_name);
      out.emplace_back(chat::ToolUse{pairing.call(number, i), std::move(shown), std::move(input)});
    }
  } else if (type == "GENERIC") {
    const std::string_view status = text_of(member(step, "status"));
    // Returning before pairing.result keeps the call waiting, so a later record of the same step
    // with the outcome can still claim it.
    if (status == "PENDING") return;
    out.emplace_back(chat::ToolResult{pairing.result(number), joined(output_lines(content)), status == "ERROR"});
  }
}

// Search order wherever a conversation is looked up. The first folder also serves as the answer of
// transcript_path when none holds the file.
constexpr std::array<std::string_view, 3> kDataFolders = {"antigravity-cli", "antigravity", "antigravity-ide"};

// The id becomes one folder name inside a path, so a slash or ".." would lead elsewhere. The test
// is broad: "a..b" is refused too.
bool usable_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find("..") == std::string_view::npos;
}

// Whole seconds since the Unix epoch; none when unreadable or earlier.
std::optional<std::uint64_t> modified_secs(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so the time is that of the target.
  if (::stat(p.c_str(), &st) != 0 || st.st_mtime < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtime);
}

// The first `limit` characters, and "…" when there were more.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
    // Takes one lead byte and then its continuation bytes (10xxxxxx), so a cut never splits a
    // character. With limit 2, "aéb" stops at byte 3 of 4 and gives "aé…".
    do {
      ++i;
    } while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\u2026";
}

}  // namespace

// A path comes back even when no transcript exists yet: then it is the place in the first data
// folder. None means only an unusable id or an empty home, so callers can't take a path as proof
// of a file.
std::optional<fs::path> transcript_path(const tr_core::UserFolders& user, std::string_view id) {
  if (!usable_id(id) || user.home.empty()) return std::nullopt;
  const fs::path base = user.home / ".gemini";
  for (std::string_view folder : kDataFolders) {
    fs::path p = brain_transcript(base, folder, id);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return brain_transcript(base, kDataFolders[0], id);
}

fs::path brain_transcript(const fs::path& base, std::string_view data_folder, std::string_view id) {
  return base / data_folder / "brain" / std::string(id) / ".system_generated" / "logs" / "transcript.jsonl";
}

// Gathers each conversation once, though its id may occur in several data folders. The
// transcript's time wins over the folder's, whichever data folder it comes from, and the folder's
// time stands in when no transcript can be read.
std::vector<Conversation> conversations_in(const fs::path& home) {
  struct Times {
    std::optional<std::uint64_t> transcript;
    std::optional<std::uint64_t> folder;
  };
  std::vector<std::string> order;
  std::map<std::string, Times> times;
  const fs::path base = home / ".gemini";
  for (std::string_view data_folder : kDataFolders) {
    std::error_code ec;
    for (fs::directory_iterator it(base / data_folder / "brain", ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code keeps a failed check of one entry from ending the walk, which stops
      // on ec.
      std::error_code e;
      if (!it->is_directory(e)) continue;
      const std::string id = it->path().filename().string();
      if (!tr_core::text::valid_utf8(id) || !usable_id(id)) continue;
      auto [slot, fresh] = times.try_emplace(id);
      // The map sorts by id, so this list is what keeps the order of first sight for the result.
      if (fresh) order.push_back(id);
      // Only an unset time is filled, so earlier data folders take precedence. An id with a bare
      // folder in the first and a transcript in the second ends up with that transcript's time.
      if (!slot->second.transcript) slot->second.transcript = modified_secs(brain_transcript(base, data_folder, id));
      if (!slot->second.folder) slot->second.folder = modified_secs(it->path());
    }
  }
  std::vector<Conversation> out;
  for (const std::string& id : order) {
    const Times& t = times[id];
    // An id with neither time readable is left out.
    if (auto when = t.transcript ? t.transcript : t.folder) out.push_back({id, *when});
  }
  return out;
}

std::optional<std::string> new_session(const std::vector<Conversation>& conversations, std::uint64_t since,
                                       const std::vector<std::string>& known) {
  return agents::newest_unclaimed(conversations, &Conversation::modified, since, known);
}

std::optional<ConversationSummary> conversation(const tr_core::UserFolders& user, std::string_view id) {
  if (user.home.empty()) return std::nullopt;
  return conversation_in(user.home / ".gemini", id);
}

// None means no transcript file was found. Once there is one, a summary is returned in every case,
// and a field that couldn't be read stays unset.
std::optional<ConversationSummary> conversation_in(const fs::path& base, std::string_view id) {
  if (!usable_id(id)) return std::nullopt;
  std::optional<fs::path> found;
  for (std::string_view data_folder : kDataFolders) {
    fs::path p = brain_transcript(base, data_folder, id);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
      found = std::move(p);
      break;
    }
  }
  if (!found) return std::nullopt;
  ConversationSummary summary;
  summary.modified = modified_secs(*found);
  std::ifstream in(*found, std::ios::binary);
  if (!in) return summary;
  std::string line;
  while (std::getline(in, line)) {
    // Stops instead of skipping: a line cut inside a character is typically the last one of a file
    // still being written.
    if (!tr_core::text::valid_utf8(line)) break;
    // A cheap text test that spares parsing most lines. It can also match another key or value in
    // the line, so the type is checked again after parsing.
    if (line.find("\"USER_INPUT\"") == std::string::npos) continue;
    const json step = json::parse(line, nullptr, false);
    if (!step.is_object() || text_of(member(step, "type")) != "USER_INPUT") continue;
    std::string prompt = clean_prompt_line(text_of(member(step, "content")));
    // A request of white space alone doesn't count, and the search goes on to the next one.
    if (prompt.empty()) continue;
    summary.first_prompt = first_chars(prompt, 160);
    break;
  }
  return summary;
}

// Removes time stamp lines only at the start: "Created At: x", "Completed At: y", "ok" leaves
// "ok", but such a line after "ok" would stay. The returned views point into text.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines = tr_core::text::split_lines(text);
  auto stamp = [](std::string_view line) {
    return line.starts_with("Created At: ") || line.starts_with("Completed At: ");
  };
  std::size_t first = 0;
  while (first < lines.size() && stamp(lines[first])) ++first;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  return lines;
}

std::string_view user_request(std::string_view content) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  if (auto open = content.find(kOpen); open != std::string_view::npos) {
    std::string_view rest = content.substr(open + kOpen.size());
    // Without a closing tag find returns npos and everything after the opening tag is taken.
    return rest.substr(0, rest.find(kClose));
  }
  // Reached only without an opening request tag: the request is then what stands before the
  // metadata, or the whole content.
  if (auto meta = content.find("<ADDITIONAL_METADATA>"); meta != std::string_view::npos) return content.substr(0, meta);
  return content;
}

std::vector<chat::ChatItem> parse_transcript(std::string_view text) {
  std::vector<chat::ChatItem> out;
  // One Pairing must serve all lines, since a call and its result stand on different ones.
  Pairing pairing;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    append_step(line, pairing, out);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string clean_prompt_line(std::string_view content) {
  const std::string_view request = user_request(content);
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < request.size();) {
    // space_at gives the byte length of the white space at i, or 0. A run of it only sets gap, and
    // the single space is written when the next visible byte comes, so none is left at either end:
    // "  fix\n\n the bug " gives "fix the bug".
    if (const std::size_t n = tr_core::unicode::space_at(request, i)) {
      gap = true;
      i += n;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += request[i++];
  }
  return out;
}

// ---- command line ----

std::vector<std::string> with_agent(std::vector<std::string> args) {
  // An agent chosen in the arguments wins, in either form: "--agent x" or "--agent=x".
  const bool chosen = std::any_of(args.begin(), args.end(),
                                  [](const std::string& a) { return a == "--agent" || a.starts_with("--agent="); });
  if (!chosen) {
    args.emplace_back("--agent");
    args.emplace_back("tallowreach");
  }
  return args;
}

std::vector<std::string> with_resume(std::vector<std::string> args, const std::optional<std::string>& id) {
  // Any argument that already resumes or continues a conversation wins over id, so two such
  // requests are never combined here.
  const bool resumes = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "-c" || a == "-r" || a == "--resume" || a == "--continue" || a == "--conversation" ||
           a.starts_with("--resume=") || a.starts_with("--conversation=");
  });
  if (!resumes && id) {
    args.emplace_back("--conversation");
    args.push_back(*id);
  }
  return args;
}

std::vector<std::string> with_yolo(std::vector<std::string> args, bool yolo) {
  constexpr std::string_view kSkip = "--dangerously-skip-permissions";
  // The flag is added at most once, so applying this twice changes nothing more.
  if (yolo && std::find(args.begin(), args.end(), kSkip) == args.end()) args.emplace_back(kSkip);
  return args;
}

// ---- plugin, hooks and MCP entry ----

namespace {

constexpr std::string_view kServer = "tallowreach";

// The pointer goes into the caller's vector and holds only while that vector is unchanged. It is
// null when no server has the expected name.
const acp::McpServer* workbench_server(const std::vector<acp::McpServer>& servers) {
  auto it = std::find_if(servers.begin(), servers.end(), [](const acp::McpServer& s) { return s.name == kServer; });
  return it == servers.end() ? nullptr : &*it;
}

// The name of the temporary file beside `file`: hidden, of this process and call.
fs::path temporary_for(const fs::path& file) {
  static std::atomic<std::uint64_t> next{0};
  std::string name = file.filename().string();
  if (name.empty() || !tr_core::text::valid_utf8(name)) name = "file";
  // The same folder keeps the later rename within one file system, where it can replace the target
  // in one step. Process id and counter keep two writers of the same file from sharing a temporary
  // name.
  return file.parent_path() / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), next.fetch_add(1));
}

void write_json(const fs::path& file, const json& value) { write_if_changed(file, tr_core::json::write_pretty(value)); }

}  // namespace

std::optional<fs::path> config_dir(const tr_core::UserFolders& user) {
  fs::path dir = user.antigravity;
  if (dir.empty()) return std::nullopt;
  return dir;
}

std::optional<fs::path> plugin_dir(const tr_core::UserFolders& user) {
  auto dir = config_dir(user);
  if (!dir) return std::nullopt;
  return *dir / "plugins" / "tallowreach";
}

std::string agent_markdown(std::string_view briefing) {
  // A blank briefing falls back to the text below, so the agent file always has a body after its
  // header.
  std::string_view body = tr_core::text::trim_unicode(briefing);
  if (body.empty()) {
    body =
        "You are Tallowreach agent running on Antigravity. Use learning memory (`memory_search`, `memory_record`) "
        "and the team library (`library_search`, `library_read`).";
  }
  return fmt::format(
      "---\n"
      "name: tallowreach\n"
      "description: \"Antigravity with Tallowreach's learning memory, browser testing, and team library.\"\n"
      "mainAgent: true\n"
      "subagent: false\n"
      "inheritCustomizations: true\n"
      "tools: [read_file, edit_file, write_file, run_command, manage_task, search_web, invoke_subagent, "
      "define_subagent, manage_subagents, send_message, ask_question, schedule, update_focus, update_steps]\n"
      "---\n"
      "\n"
      "{}\n",
      body);
}

tr_core::TrCommand hook_program(const acp::McpServer& server) {
  return tr_core::TrCommand::of_entry(server.command, server.args);
}

// For program "tr" and event "stop" the command reads "tr memory hook stop --antigravity". The
// program goes in as given, so it must already be in shell form.
json hook_entry(std::string_view program, std::string_view event, std::uint64_t timeout_secs) {
  return json{{"command", fmt::format("{} memory hook {} --antigravity", program, event)},
              {"timeout", timeout_secs},
              {"type", "command"}};
}

std::optional<json> hooks_json(const std::vector<acp::McpServer>& servers) {
  const acp::McpServer* server = workbench_server(servers);
  if (!server) return std::nullopt;
  // The hooks run the same program and arguments that the server entry names, so hooks and MCP
  // server stay with one installation.
  const std::string program = tr_core::shell_prefix(hook_program(*server));
  auto plain = [&](std::string_view event, std::uint64_t secs) {
    // json::array is spelled out so that the entry is wrapped in a list even when it stands alone.
    return json::array({hook_entry(program, event, secs)});
  };
  auto matched = [&](std::string_view event, std::uint64_t secs) {
    // Tool events need one level more than the others: the hook list sits inside an object with a
    // matcher, and "*" applies it to every tool.
    return json::array({json{{"hooks", plain(event, secs)}, {"matcher", "*"}}});
  };
  json hooks = json::object();
  hooks["SessionStart"] = plain("session-start", 20);
  hooks["PreInvocation"] = plain("prompt", 15);
  hooks["PreToolUse"] = matched("research", 10);
  hooks["PostToolUse"] = matched("tool-failure", 10);
  hooks["Stop"] = plain("stop", 20);
  return json{{std::string(kServer), std::move(hooks)}};
}

fs::path install_in(const fs::path& plugin_folder, std::string_view briefing,
                    const std::vector<acp::McpServer>& servers) {
  const json manifest = {
      {"description", "Antigravity as a Tallowreach agent: learning memory, browser testing, and team library."},
      {"displayName", "Tallowreach"},
      {"name", "tallowreach"},
      {"suggestedPrompts", json::array({"Recall what we learned on this project and check the repo status",
                                        "Search the team library for relevant design specs",
                                        "Run the project's tests and fix any failures"})},
      {"version", "1.0.0"},
  };
  write_json(plugin_folder / "plugin.json", manifest);
  write_if_changed(plugin_folder / "agents" / "tallowreach.md", agent_markdown(briefing));
  // Without the server entry hooks.json is neither written nor removed.
  if (auto hooks = hooks_json(servers)) write_json(plugin_folder / "hooks.json", *hooks);
  return plugin_folder;
}

// Merges one server entry into a settings file that may hold others. Other servers and top-level
// keys are kept, and a file that can't be read or has the wrong form raises an error before
// anything is written.
void ensure_mcp_in(const fs::path& config_folder, const std::vector<acp::McpServer>& servers) {
  const acp::McpServer* server = workbench_server(servers);
  if (!server) return;
  const fs::path file = config_folder / "mcp_config.json";
  json doc = json::object();
  std::error_code ec;
  const bool present = fs::exists(file, ec);
  // An error other than "not found" also leads to the read, which then reports it. Treating it as
  // a missing file would write a new one over settings that exist.
  if (present || (ec && ec != std::errc::no_such_file_or_directory)) {
    std::string text;
    try {
      text = tr_core::platform::read_whole(file, tr_core::platform::FinalLink::follow);
    } catch (const std::exception& e) {
      throw tr_core::Error(fmt::format("read {}", file.string()), {tr_core::Error::from(e).chain()});
    }
    // An empty or blank file counts as an empty object instead of a parse error.
    if (!tr_core::text::trim_unicode(text).empty()) {
      try {
        doc = tr_core::json::parse(text);
      } catch (const std::exception& e) {
        throw tr_core::Error(fmt::format("read {}", file.string()), {tr_core::Error::from(e).chain()});
      }
    }
  }
  const auto wrong_form = [&] { return tr_core::Error(fmt::format("{} isn't in the expected format", file.string())); };
  if (!doc.is_object()) throw wrong_form();
  // Indexing adds a null when the key is missing, so a missing key and an explicit null are both
  // turned into an object on the next line.
  json& listed = doc["mcpServers"];
  if (listed.is_null()) listed = json::object();
  if (!listed.is_object()) throw wrong_form();
  const json entry = {{"args", server->args}, {"command", server->command}, {"disabled", false}};
  // An equal entry ends here with the file untouched, its layout included. One that differs in any
  // key is replaced whole, so "disabled": true becomes false.
  if (auto it = listed.find(std::string(kServer)); it != listed.end() && *it == entry) return;
  listed[std::string(kServer)] = entry;
  write_json(file, doc);
}

// Writes through a temporary file, so a reader of the target finds either the old content or the
// new, not a part. Missing parent folders are created, and a failure throws after removing the
// temporary file.
void write_if_changed(const fs::path& file, std::string_view content) {
  // Equal content leaves the file and its modification time alone, so repeated installs cause no
  // needless change.
  if (auto old = paths::read_file(file); old && *old == content) return;
  const fs::path folder = file.parent_path();
  std::error_code ec;
  // A bare file name has no parent folder, and there is nothing to create.
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) throw tr_core::Error(fmt::format("create {}", folder.string()), {ec.message()});
  const fs::path tmp = temporary_for(file);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a full disk may show only now. The check has to come after
    // it, and it also covers a failed open.
    out.close();
    if (!out) {
      // Saved first, because removing the temporary file can change errno.
      const int err = errno;
      fs::remove(tmp, ec);
      throw tr_core::Error(fmt::format("write {}", tmp.string()), {tr_core::os_error(err)});
    }
  }
  // A file the user made private stays private.
  struct stat st {};
  // Done before the rename, so the target never appears with wider permissions. The mask keeps the
  // permission bits and drops the file type. For a new file stat fails and the default mode stays.
  if (::stat(file.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    fs::remove(tmp, ec);
    throw tr_core::Error(fmt::format("replace {}", file.string()), {tr_core::os_error(err)});
  }
}

}  // namespace tr_session::antigravity
