/*
 * Recognises shell commands that test or build a project, finds those that passed in a session
 * transcript, and words the advice drawn from a failed command and the steps that replaced it. To
 * judge what a line runs, it takes the last command, drops leading variable assignments and cuts
 * the folder from the program's name. Likeness between two commands is measured on the whole line
 * instead, by the words they share. The functions keep no state between calls.
 */
#include "tr_memory/procedure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "unicode.hpp"

namespace tr_memory::procedure {

namespace {

// Compared as beginnings of a script name, so "test" also covers "test:unit".
constexpr std::string_view kCheckPrefixes[] = {"test", "build", "lint", "typecheck", "check", "e2e"};

// Programs that look at things rather than change them; a successful run of one does not explain
// why a later command worked.
constexpr std::string_view kInspection[] = {
    "ls",    "cat",  "head",     "tail", "grep",  "rg",   "find", "fd",   "echo", "pwd",
    "which", "type", "file",     "wc",   "sed",   "awk",  "less", "tree", "stat", "du",
    "df",    "env",  "printenv", "true", "false", "test", "[",    "diff", "jq",   "sleep",
};

std::string_view after_last(std::string_view s, std::string_view sep) {
  std::size_t p = s.rfind(sep);
  return p == std::string_view::npos ? s : s.substr(p + sep.size());
}

// True for a word like "CC=gcc". An option such as "--jobs=4" is not one, nor is a word with
// another character before its "=", like "a.b=c".
bool is_assignment(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || word.starts_with('-')) return false;
  for (char c : word.substr(0, eq))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::string Procedure::text() const {
  std::string steps_text;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) steps_text += " then ";
    steps_text += fmt::format("`{}`", steps[i]);
  }
  // With no failed command there is nothing to contrast, so the error and the verify command are
  // left out.
  if (failed.empty())
    return fmt::format("In this project, run {} (it passed; the settings in front of it are needed).", steps_text);
  std::string error_part = error.empty() ? std::string() : fmt::format(" ({})", error);
  std::string verify_part;
  if (verify) {
    // When the last step is itself the check, naming it a second time would add nothing.
    if (!steps.empty() && *verify == steps.back())
      verify_part = " It passes when it works.";
    else
      verify_part = fmt::format(" Verify with `{}`.", *verify);
  }
  return fmt::format("In this project `{}` fails{}; run {} instead.{}", failed, error_part, steps_text, verify_part);
}

// Cuts at the separators one after another, then drops what the output is piped into: "cd app &&
// npm test | tail" gives "npm test". Quotes are not looked at.
std::string_view last_command(std::string_view command) {
  std::string_view s = after_last(command, "&&");
  s = after_last(s, ";");
  // Must come before the search for a single "|", which would otherwise stop at the first half of
  // a "||".
  s = after_last(s, "||");
  std::size_t pipe = s.find('|');
  if (pipe != std::string_view::npos) s = s.substr(0, pipe);
  return tr_core::text::trim_unicode(s);
}

// Only assignments in front are dropped: "CI=1 make CC=gcc" leaves "make" and "CC=gcc".
std::vector<std::string_view> command_words(std::string_view command) {
  auto words = unicode::words(command);
  std::size_t skip = 0;
  while (skip < words.size() && is_assignment(words[skip])) ++skip;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(skip));
  return words;
}

// "/usr/bin/grep -r x" gives "grep"; a command without words gives an empty name.
std::string_view program_of(std::string_view command) {
  auto words = command_words(last_command(command));
  if (words.empty()) return {};
  return after_last(words.front(), "/");
}

// Tells whether the later command is a changed attempt at the failed one. Repeating the same text
// is no change, so it gives false.
bool similar_command(std::string_view failed, std::string_view later) {
  if (tr_core::text::trim_unicode(failed) == tr_core::text::trim_unicode(later)) return false;
  auto a = command_words(failed), b = command_words(later);
  if (a.empty() || b.empty() || a.front() != b.front()) return false;
  // The texts differ but the words agree, as when just a variable in front was added or spacing
  // changed.
  if (a == b) return true;
  std::unordered_set<std::string_view> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  std::size_t shared = 0;
  for (auto w : sa) shared += sb.count(w);
  // Shared words count once in the union. "cargo test -p core" against the same with "--release"
  // shares 4 of 5 words, 0.8, and is similar; "npm test a" against "npm test b" shares 2 of 4,
  // 0.5, and is not. Neither set is empty here, so the division holds.
  std::size_t uni = sa.size() + sb.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(uni) >= 0.6;
}

// Decides by the program alone for pure build and test tools, else by the word after it. Just the
// last command of a line counts, as its result is the one the shell reports when there is no pipe.
bool is_check(std::string_view command) {
  static constexpr std::string_view kAlways[] = {
      "make", "just", "jest", "gmake",  "ninja",  "ctest",  "rspec",   "tox",     "nox",
      "tsc",  "mvn",  "mvnw", "pytest", "vitest", "gradle", "gradlew", "phpunit", "xcodebuild",
  };
  struct Sub {
    std::initializer_list<std::string_view> programs;
    std::initializer_list<std::string_view> seconds;
  };
  static const Sub kSubs[] = {
      {{"go"}, {"test", "build", "vet"}},
      {{"cargo"}, {"test", "build", "check", "bench", "clippy", "nextest"}},
      {{"mix"}, {"compile", "test"}},
      {{"deno"}, {"check", "test"}},
      {{"swift", "bazel", "bazelisk", "dotnet"}, {"test", "build"}},
      {{"npm", "bun", "pnpm", "yarn"}, {"t", "ci", "test", "lint", "build", "check", "typecheck"}},
  };
  auto has = [](std::initializer_list<std::string_view> list, std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  const auto words = command_words(last_command(command));
  if (words.empty()) return false;
  const std::string_view program = after_last(words.front(), "/");
  if (std::find(std::begin(kAlways), std::end(kAlways), program) != std::end(kAlways)) return true;
  const std::string_view second = words.size() >= 2 ? words[1] : std::string_view();
  if (program == "python" || program == "python3")
    return second == "-m" && words.size() >= 3 && (words[2] == "pytest" || words[2] == "unittest");
  for (const auto& sub : kSubs) {
    if (!has(sub.programs, program)) continue;
    if (words.size() >= 2 && has(sub.seconds, second)) return true;
    // The first group that lists the program settles the answer. For the script runners "npm run
    // build:web" still counts through its script name, while "npm run dev" does not.
    return has({"npm", "bun", "pnpm", "yarn"}, program) && second == "run" && runs_check_script(words);
  }
  return false;
}

bool runs_check_script(const std::vector<std::string_view>& words) {
  std::string_view third = words.size() >= 3 ? words[2] : std::string_view();
  for (auto p : kCheckPrefixes)
    if (third.starts_with(p)) return true;
  return false;
}

// Keeps a step that may explain the recovery: it succeeded, did more than inspect, and is not a
// variant of the failed command.
bool useful_step(std::string_view failed, const Step& step) {
  if (!step.ok) return false;
  auto program = program_of(step.command);
  if (std::find(std::begin(kInspection), std::end(kInspection), program) != std::end(kInspection)) return false;
  if (similar_command(failed, step.command)) return false;
  // Needed besides the test above, because similar_command gives false for identical text.
  if (step.command == failed) return false;
  return true;
}

// Reads one JSON value per line and pairs each tool call with its result by id. Commands come out
// in the order of their results, repeated ones repeatedly; a call without a result is left out.
std::vector<std::string> passed_checks(std::string_view transcript) {
  using tr_core::json::member;
  std::vector<std::string> passed;
  std::map<std::string, std::string, std::less<>> pending;  // call id -> check command
  while (!transcript.empty()) {
    const std::size_t end = transcript.find('\n');
    const std::string_view line = transcript.substr(0, end);
    // The last line may lack its newline; then the whole rest is consumed and the loop ends.
    transcript.remove_prefix(end == std::string_view::npos ? transcript.size() : end + 1);
    const auto value = tr_core::json::try_parse(line);
    // A line that does not parse is skipped and does not stop the scan.
    if (!value) continue;
    const auto& content = member(member(*value, "message"), "content");
    if (!content.is_array()) continue;
    for (const auto& item : content) {
      const auto& type = member(item, "type");
      if (!type.is_string()) continue;
      if (type == "tool_use") {
        const auto& name = member(item, "name");
        const auto& id = member(item, "id");
        const auto& command = member(member(item, "input"), "command");
        if (name == "Bash" && id.is_string() && command.is_string() &&
            is_check(command.get_ref<const std::string&>())) {
          pending[id.get<std::string>()] = command.get<std::string>();
        }
      } else if (type == "tool_result") {
        const auto& id = member(item, "tool_use_id");
        if (!id.is_string()) continue;
        const auto it = pending.find(id.get_ref<const std::string&>());
        if (it == pending.end()) continue;
        // A missing is_error counts as success; only an explicit true rules the command out.
        if (member(item, "is_error") != true) passed.push_back(it->second);
        // Once answered, the call is forgotten, so a second result with the same id adds nothing.
        pending.erase(it);
      }
    }
  }
  return passed;
}

}  // namespace tr_memory::procedure
