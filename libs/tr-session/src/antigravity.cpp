/*
 * Finds an agent's transcript on disk and turns its lines of JSON into chat items.
 * parse_transcript passes the lines in file order to append_step, which adds user messages, text,
 * tool calls and tool results to one list. A single Pairing lasts for the whole parse, so a result
 * can carry the id of a call from an earlier line; reading lines out of order would break that
 * link. Lines that are not valid JSON and steps of other types add nothing, so a damaged line does
 * not stop the rest.
 */
#include "tr_session/antigravity.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "paths.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

namespace tr_session::antigravity {

namespace fs = std::filesystem;
using nlohmann::json;

using tr_core::json::member;

namespace {

// The view borrows the string inside v and must not outlive it. A value of another type reads as
// empty text, so callers need no type check of their own.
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
        // The text "12" becomes the number 12 and "true" a boolean, while "ls -la" does not parse
        // and stays text.
        json parsed = json::parse(value.get_ref<const std::string&>(), nullptr, false);
        if (!parsed.is_discarded()) value = std::move(parsed);
      }
      const std::string& key = it.key();
      // Keys are visited in sorted order, capitals first, so if args hold both "CommandLine" and
      // "command", the value of "command" is the one kept.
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
  // Runs after the arguments are copied, so for a known tool the kind replaces an argument that
  // happens to be called "_kind". Other tools get no kind from here.
  for (const auto& [tool, kind] : kKinds) {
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
class Pairing {
 public:
  // position counts from 0, hence the extra 1: calls 0 and 1 of step 4 wait at steps 5 and 6. Call
  // 0 of step 5 also waits at step 6, which is why each step has a queue.
  std::string call(std::uint64_t step, std::size_t position) {
    std::string id = fmt::format("agy_{}_{}", step, position);
    waiting_[step + position + 1].push_back(id);
    return id;
  }
  // A result nobody waits for gets an id made from its own step, so it is still shown, though tied
  // to no call.
  std::string result(std::uint64_t step) {
    auto it = waiting_.find(step);
    if (it == waiting_.end()) return fmt::format("agy_res_{}", step);
    std::string id = std::move(it->second.front());
    it->second.pop_front();
    // Emptied queues are removed at once, so a queue found in the map has at least one id and
    // front() is valid.
    if (it->second.empty()) waiting_.erase(it);
    return id;
  }

 private:
  std::map<std::uint64_t, std::deque<std::string>> waiting_;
};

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
    // Trimming only decides whether there is anything to show; the text itself keeps its
    // surrounding space.
    if (!tr_core::text::trim_unicode(content).empty()) out.emplace_back(chat::Text{std::string(content)});
    const json& calls = member(step, "tool_calls");
    if (!calls.is_array()) return;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const json& call = calls[i];
      const std::string_view call_name = text_of(member(call, "name"));
      json input = call_input(member(call, "args"), call_name);
      // Copied into a string of its own because input, which holds the summary, is moved away
      // below.
      std::string shown(text_of(member(input, "toolSummary")));
      if (shown.empty()) shown = call_name.empty() ? "tool" : std::string(call_name);
      out.emplace_back(chat::ToolUse{pairing.call(number, i), std::move(shown), std::move(input)});
    }
  } else if (type == "GENERIC") {
    const std::string_view status = text_of(member(step, "status"));
    // Returns before the pairing is touched, so the call stays in the queue for a later record of
    // the same step that is no longer pending.
    if (status == "PENDING") return;
    out.emplace_back(chat::ToolResult{pairing.result(number), joined(step_body_lines(content)), status == "ERROR"});
  }
}

}  // namespace

std::optional<fs::path> transcript_path(std::string_view id) {
  // The id becomes one folder name in the path, so a value that could climb out of the "brain"
  // folder or add levels to it is refused.
  if (id.empty() || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  auto home = paths::user_home();
  if (!home) return std::nullopt;
  constexpr std::array<const char*, 3> kVariants = {"antigravity-cli", "antigravity", "antigravity-ide"};
  auto path_in = [&](const char* variant) {
    return *home / ".gemini" / variant / "brain" / std::string(id) / ".system_generated" / "logs" / "transcript.jsonl";
  };
  for (const char* variant : kVariants) {
    fs::path p = path_in(variant);
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  // With no transcript on disk yet, the first variant's path is returned, so a path from here does
  // not prove that the file exists.
  return path_in(kVariants[0]);
}

std::vector<std::string_view> step_body_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  auto stamp = [](std::string_view line) {
    return line.starts_with("Created At: ") || line.starts_with("Completed At: ");
  };
  // Only stamps at the very top are dropped; a line in the body that looks the same is kept.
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
    // Without a closing tag find gives npos, and substr then keeps everything to the end.
    return rest.substr(0, rest.find(kClose));
  }
  if (auto meta = content.find("<ADDITIONAL_METADATA>"); meta != std::string_view::npos) return content.substr(0, meta);
  return content;
}

std::vector<chat::ChatItem> parse_transcript(std::string_view text) {
  std::vector<chat::ChatItem> out;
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

}  // namespace tr_session::antigravity
