/*
 * Translates between Antigravity's formats and the Claude formats that the memory code works with.
 * Transcripts are rewritten step by step into Claude-style JSON lines, with tool results matched
 * to earlier calls by order. Hook payloads become a HookInput or a Claude-style tool call, and
 * replies are turned back into Antigravity's form. Two small files per session carry state between
 * hook calls: a marker of the prompt last handled, and a hint waiting to be taken. A state file
 * that is missing or unreadable counts as no state.
 */
#include "tr_memory/hooks/antigravity.hpp"

#include <array>
#include <cstdlib>
#include <deque>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/replace.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

namespace tr_memory::antigravity {

namespace {

using Json = nlohmann::json;
using tr_core::json::member;
using tr_core::json::text_member;

// Also the search order: the first folder that holds the transcript wins.
constexpr std::array<std::string_view, 3> kAppFolders = {"antigravity-cli", "antigravity", "antigravity-ide"};

// The view points into the JSON value, which must outlive it. A value that is not a string gives
// an empty view.
std::string_view text_of(const Json& v) {
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// A non-negative whole number; none for any other value.
std::optional<std::uint64_t> count_of(const Json& v) {
  // The JSON library keeps signed and unsigned integers apart, so both kinds are tested. A float
  // such as 3.0 gives none.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// A missing or unusable number becomes 0, so several steps can share it; call_id allows for that.
std::uint64_t step_of(const Json& step) { return count_of(member(step, "step_index")).value_or(0); }

// The lines of a text split at "\n", a "\r" before it removed; `limit` lines at most.
std::vector<std::string_view> lines_of(std::string_view text, std::size_t limit = static_cast<std::size_t>(-1)) {
  // The views point into the text, which must outlive them. "a\r\nb\n" gives "a", "b" and a last
  // empty line. The default limit is the largest size_t, which means no limit.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (lines.size() < limit) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The id becomes a single folder name in a path, so it may not be empty or contain a slash or
// "..", not even inside a longer name such as "a..b".
bool usable_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find("..") == std::string_view::npos;
}

// "Command exited with code N" among the first ten lines decides; none decides: no error.
bool output_is_error(std::string_view content) {
  constexpr std::string_view kPrefix = "Command exited with code ";
  for (std::string_view line : lines_of(content, 10)) {
    line = tr_core::text::trim_unicode(line);
    if (line.size() < kPrefix.size() || !line.starts_with(kPrefix)) continue;
    // "Command exited with code -1." leaves "-1" once the full stop is gone, which is an error.
    // "Command exited with code 0" also decides: the answer is no error, and later lines are not
    // read.
    std::string_view rest = line.substr(kPrefix.size());
    while (rest.ends_with('.')) rest.remove_suffix(1);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    // Ten digits at most keep the sum below 10,000,000,000, far inside 64 bits, so the loop cannot
    // overflow before the range test.
    if (rest.empty() || rest.size() > 10) continue;
    std::int64_t value = 0;
    bool digits = true;
    for (char c : rest) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (!digits) continue;
    if (negative) value = -value;
    // A number outside 32 bits, such as 3000000000, is not taken as an exit code, and the search
    // goes on with the next line.
    if (value < INT32_MIN || value > INT32_MAX) continue;
    return value != 0;
  }
  return false;
}

// A tool call in Claude's names and inputs.
std::pair<Json, Json> claude_call(const Json& call) {
  const std::string_view name = text_of(member(call, "name"));
  const Json& args = member(call, "args");
  // Argument strings may carry JSON quotes of their own, which are removed here so that a command
  // or path reads as plain text.
  auto decode = [&](std::string_view key) { return decode_quoted(member(args, key)); };
  auto path_call = [&](const char* claude) {
    return std::pair<Json, Json>{claude, Json{{"file_path", decode("Path")}}};
  };
  if (name == "read_file") return path_call("Read");
  if (name == "edit_file") return path_call("Edit");
  if (name == "write_file") return path_call("Write");
  if (name == "search_web") return {"WebSearch", Json{{"query", decode("query")}}};
  if (name == "run_command") return {"Bash", Json{{"command", decode("CommandLine")}}};
  if (name == "invoke_subagent")
    return {"Agent", Json{{"prompt", decode("Prompt")}, {"subagent_type", decode("TypeName")}}};
  // A tool with no counterpart above keeps its own name and its arguments exactly as they came,
  // quotes included.
  return {std::string(name), args};
}

// "agy_<step>_<position>"; a step number seen twice (or missing) gets a count after it,
// so no two calls of one transcript share an id.
std::string call_id(std::uint64_t step, std::size_t position, std::set<std::string>& used) {
  // If step 0 turns up three times, its first call gets agy_0_0, then agy_0_0_2, then agy_0_0_3.
  std::string id = fmt::format("agy_{}_{}", step, position);
  for (std::size_t n = 2; used.count(id) != 0; ++n) id = fmt::format("agy_{}_{}_{}", step, position, n);
  used.insert(id);
  return id;
}

// The content is a plain string for a user's request and an array of items for calls and results.
// A missing creation time becomes an empty timestamp.
Json claude_line(std::string_view type, const Json& step, Json content) {
  Json line = Json::object();
  line["type"] = type;
  line["timestamp"] = std::string(text_of(member(step, "created_at")));
  line["message"] = Json{{"content", std::move(content)}};
  return line;
}

fs::path turn_path(const fs::path& memory_home, std::string_view session_id) {
  return memory_home / "cache" / "agy-turn" / (config::file_id(session_id) + ".txt");
}

// Replaces a small cache file; errors are ignored.
void write_quietly(const fs::path& path, std::string_view text) {
  // Not checked: if the folder could not be made, the replace fails and that exception is dropped
  // too.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  try {
    files::replace(path, text);
  } catch (const std::exception&) {
  }
}

// Gives an empty string when neither key holds text; the functions that keep state per session
// take that as no session.
std::string session_of(const Json& payload) {
  if (auto id = text_member(payload, "conversationId")) return *id;
  if (auto id = text_member(payload, "session_id")) return *id;
  return {};
}

}  // namespace

// ---- transcripts ----

std::optional<fs::path> find_transcript_in(const fs::path& folder, std::string_view id) {
  if (!usable_id(id)) return std::nullopt;
  for (std::string_view app : kAppFolders) {
    fs::path p = folder / app / "brain" / std::string(id) / ".system_generated" / "logs" / "transcript.jsonl";
    // With an error code, a folder that cannot be examined counts as not having the transcript,
    // and the search moves on.
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_transcript(const tr_core::UserFolders& user, std::string_view id) {
  // An empty home would leave the relative path ".gemini", looked up in whatever folder the
  // process runs in.
  if (user.home.empty()) return std::nullopt;
  return find_transcript_in(user.home / ".gemini", id);
}

// The first line that is not blank, among the first five, decides. A step_index is enough; without
// one the type must be one of three step names. A first line like {"type":"user"} gives false, so
// a Claude transcript passes through unchanged.
bool is_antigravity_transcript(std::string_view text) {
  for (std::string_view line : lines_of(text, 5)) {
    if (tr_core::text::trim_unicode(line).empty()) continue;
    const auto step = tr_core::json::try_parse(line);
    if (!step || !step->is_object()) return false;
    if (step->contains("step_index")) return true;
    const std::string_view type = text_of(member(*step, "type"));
    return type == "GENERIC" || type == "PLANNER_RESPONSE" || type == "USER_INPUT";
  }
  return false;
}

// Keeps the order of the steps and writes one line per kept step, with no newline after the last.
// Lines that do not parse to an object, and steps of other types, are dropped.
std::string normalize_transcript(std::string text) {
  if (!is_antigravity_transcript(text)) return text;
  // Ids of calls without a result yet, oldest first. The result steps are matched by order alone:
  // with agy_5_0 and agy_5_1 waiting, the next GENERIC step answers agy_5_0 and the one after it
  // agy_5_1.
  std::deque<std::string> waiting;
  std::set<std::string> used;
  std::string out;
  auto append = [&](const Json& line) {
    if (!out.empty()) out += '\n';
    out += tr_core::json::write(line);
  };
  for (std::string_view line : lines_of(text)) {
    const auto step = tr_core::json::try_parse(line);
    if (!step || !step->is_object()) continue;
    const std::string_view type = text_of(member(*step, "type"));
    const std::uint64_t number = step_of(*step);
    if (type == "USER_INPUT") {
      std::string request = clean_user_request(text_of(member(*step, "content")));
      // A request with nothing left after cleaning gives no line, so it does not look like a
      // prompt.
      if (!request.empty()) append(claude_line("user", *step, std::move(request)));
    } else if (type == "PLANNER_RESPONSE") {
      Json items = Json::array();
      const Json& content = member(*step, "content");
      if (content.is_string() && !tr_core::text::trim_unicode(text_of(content)).empty())
        items.push_back(Json{{"type", "text"}, {"text", content}});
      const Json& calls = member(*step, "tool_calls");
      if (calls.is_array()) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
          auto [name, input] = claude_call(calls[i]);
          std::string id = call_id(number, i, used);
          // Copied here, before the id is moved into the item below.
          waiting.push_back(id);
          items.push_back(Json{
              {"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}});
        }
      }
      if (!items.empty()) append(claude_line("assistant", *step, std::move(items)));
    } else if (type == "GENERIC") {
      const std::string_view content = text_of(member(*step, "content"));
      std::string id;
      if (waiting.empty()) {
        // A result with no call waiting is kept under an id of its own, which matches no call in
        // the output.
        id = fmt::format("agy_res_{}", number);
      } else {
        id = std::move(waiting.front());
        waiting.pop_front();
      }
      Json result = {{"type", "tool_result"},
                     {"tool_use_id", std::move(id)},
                     {"is_error", output_is_error(content)},
                     {"content", std::string(content)}};
      // Tool results go in a user line, as in Claude's own transcripts.
      append(claude_line("user", *step, Json::array({std::move(result)})));
    }
  }
  return out;
}

// "<USER_REQUEST> fix it </USER_REQUEST>" gives "fix it", and whatever surrounds the tags is
// dropped. Without the opening tag, the text up to the metadata tag is used.
std::string clean_user_request(std::string_view text) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  std::string_view part = text;
  if (const auto open = text.find(kOpen); open != std::string_view::npos) {
    part = text.substr(open + kOpen.size());
    // With no closing tag, find returns npos and substr keeps everything to the end; the metadata
    // cut below works the same way.
    part = part.substr(0, part.find("</USER_REQUEST>"));
  } else {
    part = text.substr(0, text.find("<ADDITIONAL_METADATA>"));
  }
  return std::string(tr_core::text::trim_unicode(part));
}

// Searches from the end, so the newest user step is found first; a last line that does not parse
// is skipped. The request may be empty after cleaning, so callers that need text must test for it.
std::optional<std::pair<std::uint64_t, std::string>> last_user_input(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const auto text = files::read_whole(*path);
  if (!text) return std::nullopt;
  const std::vector<std::string_view> lines = lines_of(*text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto step = tr_core::json::try_parse(*it);
    if (!step || text_of(member(*step, "type")) != "USER_INPUT") continue;
    return std::pair{step_of(*step), clean_user_request(text_of(member(*step, "content")))};
  }
  return std::nullopt;
}

// The JSON text "\"ls -la\"" becomes ls -la, with escapes decoded. A text like "a" "b" also starts
// and ends with a quote but is not one JSON string, so it comes back unchanged, as do values that
// are not strings.
Json decode_quoted(const Json& value) {
  const std::string_view text = text_of(value);
  if (value.is_string() && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    if (auto decoded = tr_core::json::try_parse(text); decoded && decoded->is_string()) return *decoded;
  }
  return value;
}

// ---- hook adapter ----

bool is_antigravity_payload(const Json& payload) {
  return payload.is_object() &&
         (payload.contains("conversationId") || payload.contains("toolCall") || payload.contains("hookEventName"));
}

// A cwd that is not empty wins over the workspace list, of which just the first entry is used.
std::optional<std::string> payload_cwd(const Json& payload) {
  if (auto cwd = text_member(payload, "cwd"); cwd && !cwd->empty()) return cwd;
  const Json& paths = member(payload, "workspacePaths");
  if (!paths.is_array() || paths.empty() || !paths[0].is_string()) return std::nullopt;
  std::string_view first = text_of(paths[0]);
  if (first.starts_with("file://")) first.remove_prefix(7);
  return std::string(first);
}

// Accepts the transcript path under either spelling. The source stays unset, which session_start
// treats as a startup.
hooks::HookInput parse_hook_input(const Json& payload) {
  hooks::HookInput input;
  input.session_id = session_of(payload);
  input.transcript_path = text_member(payload, "transcriptPath");
  if (!input.transcript_path) input.transcript_path = text_member(payload, "transcript_path");
  input.cwd = payload_cwd(payload);
  if (auto typed = text_member(payload, "lastUserInput")) {
    if (std::string request = clean_user_request(*typed); !request.empty()) input.prompt = std::move(request);
  }
  // The payload's own text comes first; the transcript is the fallback. The transcript path must
  // be set before this point.
  if (!input.prompt) {
    if (auto last = last_user_input(input.transcript_path); last && !last->second.empty())
      input.prompt = std::move(last->second);
  }
  return input;
}

// Joins the parts with blank lines and leaves out blank ones. When nothing is left it returns
// none, so no empty message is injected.
std::optional<std::string> inject_steps_json(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    const std::string_view trimmed = tr_core::text::trim_unicode(part);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += trimmed;
  }
  if (text.empty()) return std::nullopt;
  // The nested braces build an object inside an object: {"systemMessage":{"systemMessage":"..."}}.
  Json step = {{"systemMessage", {{"systemMessage", std::move(text)}}}};
  return tr_core::json::write(Json{{"injectSteps", Json::array({std::move(step)})}});
}

fs::path hint_path(const fs::path& memory_home, std::string_view session_id) {
  return memory_home / "cache" / "agy-hint" / (config::file_id(session_id) + ".txt");
}

// There is one file per session, so a new hint replaces one that has not been taken yet. Blank
// hints are not stored and leave a waiting one alone.
void save_pending_hint(const config::Config& config, std::string_view session_id, std::string_view hint) {
  if (session_id.empty() || tr_core::text::trim_unicode(hint).empty()) return;
  write_quietly(hint_path(config.home, session_id), hint);
}

std::optional<std::string> take_pending_hint(const config::Config& config, std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  const fs::path path = hint_path(config.home, session_id);
  const auto text = files::read_whole(path);
  if (!text) return std::nullopt;
  std::error_code ec;
  // Reading takes the hint away, so that it is handed out once. The removal comes before the blank
  // test, so a blank file is cleared too.
  fs::remove(path, ec);
  const std::string_view trimmed = tr_core::text::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Lets the prompt step run once for each prompt, though the hook may be called repeatedly for it.
// A marker of the prompt is compared with the one saved by the last run; without a session id
// there is no file to compare, so the answer is no.
bool should_run_prompt(const config::Config& config, const hooks::HookInput& input, const Json& payload) {
  if (input.session_id.empty()) return false;
  std::string marker;
  if (const auto last = last_user_input(input.transcript_path)) {
    // With the last user step at 12, the first call saves "step:12" and returns true; further
    // calls find the same marker and return false until a user step with another number appears.
    marker = fmt::format("step:{}", last->first);
  } else {
    // Without a user step in a transcript, an invocation number above 1 means that the prompt has
    // had its turn. Otherwise the starting step count and the text form the marker, such as
    // "init:0:hello".
    if (const auto invocation = count_of(member(payload, "invocationNum")); invocation && *invocation > 1) return false;
    marker =
        fmt::format("init:{}:{}", count_of(member(payload, "initialNumSteps")).value_or(0), input.prompt.value_or(""));
  }
  const fs::path path = turn_path(config.home, input.session_id);
  if (const auto seen = files::read_whole(path); seen && *seen == marker) return false;
  // Saved before the caller does its work. If the write fails, the next call may run the same
  // prompt again rather than skip it.
  write_quietly(path, marker);
  return true;
}

// Builds the Claude-style call for a tool that is about to run. Unlike claude_call, it takes
// string arguments without decoding quotes and leaves file tools under their own names. Without a
// toolCall or a tool name there is nothing to check, and it returns none.
std::optional<ToolCall> normalize_tool_call(const Json& payload, const tr_core::Environment& env) {
  if (!payload.is_object() || !payload.contains("toolCall")) return std::nullopt;
  // The const lookup needs the key to exist, which the test above ensures.
  const Json& tool = payload["toolCall"];
  const auto name = text_member(tool, "name");
  if (!name) return std::nullopt;
  const Json& args = member(tool, "args");
  // A missing argument or one that is not a string becomes an empty string.
  auto arg = [&](std::string_view key) { return std::string(text_of(member(args, key))); };

  ToolCall out;
  Json& call = out.call;
  call = Json::object();
  call["session_id"] = session_of(payload);
  call["cwd"] = payload_cwd(payload).value_or("");
  call["tool_use_id"] = text_member(tool, "id").value_or("agy_call");
  // Either the environment or the payload can switch the mode; every other value, or none, is
  // passed on as "default".
  const bool bypass = env.permission_mode == std::optional<std::string>("bypassPermissions") ||
                      text_member(payload, "permission_mode") == std::optional<std::string>("bypassPermissions");
  call["permission_mode"] = bypass ? "bypassPermissions" : "default";
  if (*name == "search_web") {
    call["tool_name"] = "WebSearch";
    call["tool_input"] = Json{{"query", arg("query")}};
  } else if (*name == "run_command") {
    call["tool_name"] = "Bash";
    call["tool_input"] = Json{{"command", arg("CommandLine")}};
    // Passed on to format_pre_tool_reply, which rewrites a command line only for this tool.
    out.command = true;
  } else if (*name == "invoke_subagent") {
    call["tool_name"] = "Agent";
    call["tool_input"] = Json{{"prompt", arg("Prompt")}, {"subagent_type", arg("TypeName")}};
  } else {
    call["tool_name"] = *name;
    call["tool_input"] = tool.is_object() && tool.contains("args") ? tool["args"] : Json();
  }
  return out;
}

// The first match decides: a denial, then a rewritten command, then added context, then a plain
// allow. A reply without a decision therefore lets the tool run, and context that comes with a
// rewritten command is not passed on.
Json format_pre_tool_reply(const Json& reply, bool command) {
  const Json& hso = member(reply, "hookSpecificOutput");
  if (text_of(member(hso, "permissionDecision")) == "deny") {
    return Json{{"decision", "deny"}, {"reason", std::string(text_of(member(hso, "permissionDecisionReason")))}};
  }
  // The command flag matters because CommandLine is an argument of run_command; another tool's
  // reply skips this rewrite.
  if (const Json& updated = member(member(hso, "updatedInput"), "command"); command && updated.is_string()) {
    return Json{{"decision", "allow"}, {"overwrite", {{"CommandLine", updated}}}};
  }
  if (const Json& context = member(hso, "additionalContext"); context.is_string()) {
    // The allow reply carries the context in its reason field.
    return Json{{"decision", "allow"}, {"reason", context}};
  }
  return Json{{"decision", "allow"}};
}

}  // namespace tr_memory::antigravity
