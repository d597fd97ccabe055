/*
 * Finds commands in a chat that failed and were later followed by a different, similar one that
 * worked, and words each pair as a lesson. lessons gets the finished commands from runs, pairs
 * them by command_key, and shortens the failure's output with detail. offer then puts the lessons
 * into a message that asks the agent to record the useful ones. No state is kept between calls.
 */
#include "tr_session/agents/observe.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tr_core/base/text.hpp"

namespace tr_session::observe {

namespace {

constexpr std::size_t kDetailChars = 200;

struct Run {
  std::string command;
  bool failed = false;
  std::string output;
};

// Takes plain char, where std::isspace would depend on the locale and is undefined for negative
// values. Bytes of multi-byte UTF-8 characters never match, so words aren't split inside one.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !ascii_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The shell command of a tool call: its input's "command" text, else its "cmd" text.
std::optional<std::string> command_of(const chat::ToolUse& use) {
  if (!use.input.is_object()) return std::nullopt;
  for (const char* key : {"command", "cmd"}) {
    auto it = use.input.find(key);
    if (it != use.input.end() && it->is_string()) {
      auto text = tr_core::text::trim_unicode(it->get_ref<const std::string&>());
      // A blank "command" ends the search, and "cmd" isn't tried; a "command" that isn't text does
      // fall through to "cmd".
      if (text.empty()) return std::nullopt;
      return std::string(text);
    }
  }
  return std::nullopt;
}

// Runs come in the order of the results, which lessons relies on for "later". The call is looked
// up by id across the whole list, and a result without a matching shell command is left out.
std::vector<Run> runs(const std::vector<chat::ChatItem>& items) {
  std::vector<Run> out;
  for (const auto& item : items) {
    const auto* result = std::get_if<chat::ToolResult>(&item);
    if (result == nullptr) continue;
    for (const auto& other : items) {
      const auto* use = std::get_if<chat::ToolUse>(&other);
      if (use == nullptr || use->id != result->tool_use_id) continue;
      if (auto command = command_of(*use)) {
        out.push_back({std::move(*command), result->is_error, result->content});
        break;
      }
    }
  }
  return out;
}

// The last two non-empty lines of the output, at most 200 characters.
std::string detail(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    auto line = tr_core::text::trim_unicode(
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Keeps the end of the output: "start\n\nerror: x\nexit 1\n" gives "error: x / exit 1".
  if (lines.size() > 2) lines.erase(lines.begin(), lines.end() - 2);
  std::string joined;
  for (auto line : lines) {
    if (!joined.empty()) joined += " / ";
    joined += line;
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    // Position i starts character 201, so no UTF-8 character is split; the ellipsis comes on top
    // of the 200.
    if (chars == kDetailChars) return joined.substr(0, i) + "\u2026";
    ++chars;
  }
  return joined;
}

}  // namespace

// Gives the program's name and its first word that isn't an option, taken from the first segment
// that doesn't just set things up. "cd app && /usr/bin/cargo -q test --all" skips "cd app" and the
// empty piece between the two "&", and gives "cargo test".
std::string command_key(std::string_view command) {
  static constexpr std::array<std::string_view, 7> kSetup{"cd", "set", "pushd", "popd", "export", "source", "."};
  // Stays in force when no other segment qualifies, so "cd /tmp" alone still gets the key "cd
  // /tmp".
  std::string_view chosen = command;
  std::size_t start = 0;
  while (start <= command.size()) {
    auto end = command.find_first_of("\n&;|", start);
    auto segment = command.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto w = words(segment);
    if (!w.empty() && std::find(kSetup.begin(), kSetup.end(), w.front()) == kSetup.end()) {
      chosen = segment;
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto w = words(chosen);
  if (w.empty()) return {};
  std::string_view program = w.front();
  // "/usr/bin/git" and "git" get the same key.
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (!w[i].starts_with('-')) return fmt::format("{} {}", program, w[i]);
  }
  return std::string(program);
}

std::vector<std::string> lessons(const std::vector<chat::ChatItem>& items) {
  std::vector<Run> all = runs(items);
  std::vector<std::string> out;
  for (std::size_t f = 0; f < all.size(); ++f) {
    if (!all[f].failed) continue;
    std::string key = command_key(all[f].command);
    for (std::size_t w = f + 1; w < all.size(); ++w) {
      // The same text run again is no lesson, even when it works. "cargo test --foo" failing
      // before "cargo test" works does pair, as both have the key "cargo test".
      if (all[w].failed || all[w].command == all[f].command || command_key(all[w].command) != key) continue;
      auto lesson =
          fmt::format("`{}` failed ({}); then `{}` worked", all[f].command, detail(all[f].output), all[w].command);
      if (std::find(out.begin(), out.end(), lesson) == out.end()) out.push_back(std::move(lesson));
      // Only the first fitting success after a failure is used; later ones add nothing for that
      // failure.
      break;
    }
  }
  return out;
}

// The heading and closing request are written even for an empty list, so whether there is anything
// to offer is for the caller to check.
std::string offer(const std::vector<std::string>& lessons) {
  std::string out = "Tallowreach noticed in your last turn:\n";
  for (std::size_t i = 0; i < lessons.size(); ++i) {
    if (i > 0) out += '\n';
    out += "- " + lessons[i];
  }
  out +=
      "\nIf any is worth keeping, record it with the memory_record tool (kind failed, with why and instead) in your "
      "own words. Then carry on with the message below.";
  return out;
}

}  // namespace tr_session::observe
