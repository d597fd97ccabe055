/*
 * Mines a session transcript of JSON lines for shell commands that failed and what later made them
 * work. The transcript is first cut into turns, one per user prompt, holding finished Bash runs
 * and the positions of file edits. Within one turn, extraction pairs a failed run with a later
 * passing run of the same or a similar command and keeps the steps between them. The result can be
 * rendered as one sentence of advice, and that same sentence is what gets scanned for credentials.
 * A separate pass over the transcript lists just the check commands that passed.
 */
#include "tr_memory/ledger/procedure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_memory/common/credentials.hpp"

namespace tr_memory::procedure {

namespace {

constexpr std::size_t kPromptChars = 200;
constexpr std::size_t kErrorChars = 140;
// Measured in bytes with size(), unlike the two limits above, which go through first_chars. A
// longer command drops the whole procedure, since a shortened command could not be run.
constexpr std::size_t kMaxCommandBytes = 300;
constexpr std::size_t kMaxSteps = 3;

constexpr std::string_view kEditTools[] = {"Edit", "Write", "MultiEdit", "NotebookEdit"};

// Matched as substrings of a line already lowered to ASCII lower case, so a new entry must be
// lower case or it will never match.
constexpr std::string_view kTellingWords[] = {"error",  "fail",  "refused", "not found", "denied",
                                              "cannot", "can't", "missing", "panic"};

// Judged by the program of the last command in the chain, so `cd app && ls` is looked up as `ls`.
bool inspection(std::string_view command) {
  const auto program = program_of(command);
  return std::find(INSPECTION_PROGRAMS.begin(), INSPECTION_PROGRAMS.end(), program) != INSPECTION_PROGRAMS.end();
}

// The equality test is needed because related_commands returns false for identical commands.
bool same_or_related(std::string_view a, std::string_view b) { return a == b || related_commands(a, b); }

// Calls `each` with every line of the text (without its line feed).
template <typename F>
void for_each_line(std::string_view text, F&& each) {
  // A final line feed adds no extra empty line, but blank lines in the middle are passed on:
  // "a\n\nb" gives "a", "" and "b".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    each(text.substr(0, end));
    // Without a line feed the whole rest was the last line, so everything is removed and the loop
    // ends; end + 1 would wrap round to 0 and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// Gives null for a value that is not a string, so callers can skip malformed items instead of
// hitting the type error that get_ref throws. The pointer refers into the JSON value and lives
// only as long as it does.
const std::string* text_of(const nlohmann::json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

std::string_view after_last(std::string_view s, std::string_view sep) {
  std::size_t p = s.rfind(sep);
  return p == std::string_view::npos ? s : s.substr(p + sep.size());
}

// Tells a leading `NAME=value` from an ordinary word. `CI=1` counts; `--level=2` does not because
// of the dash, nor does `a/b=c`, because the part before the first `=` may hold only ASCII
// letters, digits and underscores.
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
  // An empty failed command selects the wording for a command that simply passed; error and verify
  // are not mentioned then.
  if (failed.empty())
    return fmt::format("In this project, run {} (it passed; the settings in front of it are needed).", steps_text);
  std::string error_part = error.empty() ? std::string() : fmt::format(" ({})", error);
  std::string verify_part;
  if (verify) {
    // When the check is the last step itself, repeating the command would be noise, so a short
    // remark replaces it.
    if (!steps.empty() && *verify == steps.back())
      verify_part = " It passes when it works.";
    else
      verify_part = fmt::format(" Verify with `{}`.", *verify);
  }
  return fmt::format("In this project `{}` fails{}; run {} instead.{}", failed, error_part, steps_text, verify_part);
}

// Narrows a chain to the command after the last `&&`, `;` or `||`, then to the first stage of its
// pipeline: `cd app && make test | tail -5` gives `make test`.
std::string_view last_command(std::string_view command) {
  std::string_view s = after_last(command, "&&");
  s = after_last(s, ";");
  s = after_last(s, "||");
  // Must come after the `||` split, otherwise the first bar of a `||` would be taken for a pipe.
  std::size_t pipe = s.find('|');
  if (pipe != std::string_view::npos) s = s.substr(0, pipe);
  return tr_core::text::trim_unicode(s);
}

// Drops environment settings only while they lead: `CI=1 npm test` gives `npm` and `test`, while
// an `A=b` after the program stays as an argument. The result is empty if nothing but settings is
// given.
std::vector<std::string_view> command_words(std::string_view command) {
  auto words = tr_core::unicode::words(command);
  std::size_t skip = 0;
  while (skip < words.size() && is_assignment(words[skip])) ++skip;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(skip));
  return words;
}

// Strips the directory as well, so `cd app && CI=1 ./node_modules/.bin/jest | tail` gives `jest`.
// Empty when no program word is left.
std::string_view program_of(std::string_view command) {
  auto words = command_words(last_command(command));
  if (words.empty()) return {};
  return after_last(words.front(), "/");
}

// Decides whether two different commands are variants of one another. They must start with the
// same word once leading settings are dropped, and then share enough of their distinct words. The
// full commands are compared here, not just the last one of a chain.
bool related_commands(std::string_view first, std::string_view second) {
  if (tr_core::text::trim_unicode(first) == tr_core::text::trim_unicode(second)) return false;
  auto a = command_words(first), b = command_words(second);
  if (a.empty() || b.empty() || a.front() != b.front()) return false;
  // Same words but different text, for example `CI=1 make test` against `make test`, where only
  // the settings or the spacing differ.
  if (a == b) return true;
  std::unordered_set<std::string_view> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  std::size_t shared = 0;
  for (auto w : sa) shared += sb.count(w);
  // Shared words over the union of both sets, which is never zero since both lists have a word.
  // `cargo test -p core` and `cargo test -p app` share 3 of 5 words, 0.6, and are related; `npm
  // test a` and `npm test b` share 2 of 4 and are not.
  std::size_t uni = sa.size() + sb.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(uni) >= 0.6;
}

bool is_check(std::string_view command) {
  // These programs count as checks whatever their arguments are.
  static constexpr std::string_view kAlways[] = {
      "make", "just", "jest", "gmake",  "ninja",  "ctest",  "rspec",   "tox",     "nox",
      "tsc",  "mvn",  "mvnw", "pytest", "vitest", "gradle", "gradlew", "phpunit", "xcodebuild",
  };
  struct Sub {
    std::initializer_list<std::string_view> programs;
    std::initializer_list<std::string_view> seconds;
  };
  // Static storage matters here: the arrays behind the initializer lists then live as long as the
  // table. Each program appears in one entry only, which the loop below relies on when it returns
  // at the first match.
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
    // Package managers also reach a check through `run`, where the script name is the third word.
    return has({"npm", "bun", "pnpm", "yarn"}, program) && second == "run" && runs_check_script(words);
  }
  return false;
}

// Matches by prefix, so script names that extend a listed one count too. With fewer than three
// words the name is empty.
bool runs_check_script(const std::vector<std::string_view>& words) {
  std::string_view third = words.size() >= 3 ? words[2] : std::string_view();
  for (auto p : CHECK_SCRIPTS)
    if (third.starts_with(p)) return true;
  return false;
}

// A run that may explain why the failed command later works: it passed, does more than look
// around, and is not another try at the failed command.
bool is_step(std::string_view failed, const Run& run) {
  return run.ok && !inspection(run.command) && !same_or_related(failed, run.command);
}

std::string result_text(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  // A flag rather than a test for empty text, so an empty first item still gets its line feed
  // before the next one.
  bool first = true;
  for (const auto& item : content) {
    const auto* t = text_of(tr_core::json::member(item, "text"));
    if (!t) continue;
    if (!first) text += '\n';
    text += *t;
    first = false;
  }
  return text;
}

// Picks one line to stand for a failure: the first containing a telling word, otherwise the first
// non-empty line that does not start with "Exit code". Empty if neither exists.
std::string telling_line(std::string_view output) {
  std::optional<std::string_view> plain;
  std::optional<std::string_view> telling;
  for_each_line(output, [&](std::string_view raw) {
    // for_each_line cannot be stopped early, so the remaining lines are passed over here.
    if (telling) return;
    const std::string_view line = tr_core::text::trim_unicode(raw);
    const std::string lower = tr_core::text::ascii_lower(line);
    for (auto word : kTellingWords) {
      if (lower.find(word) != std::string::npos) {
        telling = line;
        return;
      }
    }
    if (!plain && !line.empty() && !line.starts_with("Exit code")) plain = line;
  });
  if (!telling) telling = plain;
  return telling ? std::string(tr_core::unicode::first_chars(*telling, kErrorChars)) : std::string();
}

std::vector<Turn> turns_of(std::string_view transcript) {
  using tr_core::json::member;
  std::vector<Turn> turns;
  std::map<std::string, std::string, std::less<>> pending;  // call id -> command, across turns
  for_each_line(transcript, [&](std::string_view line) {
    const auto value = tr_core::json::try_parse(line);
    if (!value) return;
    // Lines carrying tool results are not prompts even when their type is "user"; they fall
    // through to the handling below.
    if (auto prompt = procedure::user_prompt_of_line(*value)) {
      turns.push_back(Turn{std::string(tr_core::unicode::first_chars(*prompt, kPromptChars)), {}, {}});
      return;
    }
    // Calls made before the first prompt belong to no turn and are ignored.
    if (turns.empty()) return;
    Turn& turn = turns.back();
    const auto& content = member(member(*value, "message"), "content");
    if (!content.is_array()) return;
    for (const auto& item : content) {
      const auto* type = text_of(member(item, "type"));
      if (!type) continue;
      if (*type == "tool_use") {
        const auto* name = text_of(member(item, "name"));
        if (!name) continue;
        if (*name == "Bash") {
          const auto* id = text_of(member(item, "id"));
          const auto* command = text_of(member(member(item, "input"), "command"));
          if (id && command) pending[*id] = *command;
        } else if (std::find(std::begin(kEditTools), std::end(kEditTools), *name) != std::end(kEditTools)) {
          // Stores how many runs had finished before the edit, so a value e places the edit just
          // before the result of run e. extract depends on this meaning.
          turn.edits.push_back(turn.runs.size());
        }
      } else if (*type == "tool_result") {
        const auto* id = text_of(member(item, "tool_use_id"));
        if (!id) continue;
        const auto it = pending.find(*id);
        if (it == pending.end()) continue;
        // Runs are added when their result arrives, so they are in order of results, and a call
        // without a result leaves no run. Anything but a true is_error counts as passed.
        turn.runs.push_back(
            Run{std::move(it->second), result_text(member(item, "content")), member(item, "is_error") != true});
        pending.erase(it);
      }
    }
  });
  return turns;
}

// Works turn by turn, so a failure is only ever paired with a success under the same prompt. Each
// failed command is recorded once, from its first failure that led to a procedure; a failure that
// led to none does not block a later one.
std::vector<Procedure> extract(std::string_view transcript) {
  std::vector<Procedure> found;
  auto already_failed = [&](const std::string& command) {
    return std::any_of(found.begin(), found.end(), [&](const Procedure& p) { return p.failed == command; });
  };
  for (const Turn& turn : turns_of(transcript)) {
    const auto& runs = turn.runs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Run& failed = runs[i];
      if (failed.ok || inspection(failed.command) || already_failed(failed.command)) continue;
      std::size_t j = i + 1;
      while (j < runs.size() && !(runs[j].ok && same_or_related(failed.command, runs[j].command))) ++j;
      if (j == runs.size()) continue;
      const Run& passed = runs[j];
      std::vector<std::string> steps;
      // The same command passing later teaches something only if other steps came between. A
      // variant that passed is itself the lesson and needs no steps before it.
      if (passed.command == failed.command) {
        std::vector<std::size_t> candidates;
        for (std::size_t k = i + 1; k < j; ++k)
          if (is_step(failed.command, runs[k])) candidates.push_back(k);
        // With the failure at run 0 and the pass at run 2, edits stored as 1 or 2 lie between
        // them; 0 came before the failure and 3 after the pass. Such an edit may be the real cause
        // of the pass, so the steps cannot be credited.
        const bool edited =
            std::any_of(turn.edits.begin(), turn.edits.end(), [&](std::size_t e) { return e > i && e <= j; });
        if (candidates.empty() || edited) continue;
        // Keeps the steps nearest to the pass: of 5 candidates, from is 2 and the last three are
        // used, still in order.
        const std::size_t from = candidates.size() > kMaxSteps ? candidates.size() - kMaxSteps : 0;
        for (std::size_t k = from; k < candidates.size(); ++k) steps.push_back(runs[candidates[k]].command);
      }
      steps.push_back(passed.command);
      std::optional<std::string> verify;
      if (is_check(passed.command)) {
        verify = passed.command;
      } else {
        // The passing command proves little if it is no check, so the first check that passed
        // later in the turn is used, if there is one.
        for (std::size_t k = j + 1; k < runs.size() && !verify; ++k)
          if (runs[k].ok && is_check(runs[k].command)) verify = runs[k].command;
      }
      found.push_back(
          Procedure{turn.prompt, failed.command, telling_line(failed.output), std::move(steps), std::move(verify)});
    }
  }
  std::vector<Procedure> kept;
  for (auto& p : found) {
    const bool long_step =
        std::any_of(p.steps.begin(), p.steps.end(), [](const std::string& s) { return s.size() > kMaxCommandBytes; });
    // Scanning the rendered text covers the failed command, error line, steps and verify command
    // at once. As this filter runs after collection, a dropped procedure has already kept later
    // failures of its command out.
    if (p.failed.size() > kMaxCommandBytes || long_step || credentials::find(p.text())) continue;
    kept.push_back(std::move(p));
  }
  return kept;
}

// Needs no prompt, unlike turns_of, so calls ahead of the first one count. Results come in the
// order they arrived, and a check that passed twice is listed twice.
std::vector<std::string> passed_checks(std::string_view transcript) {
  using tr_core::json::member;
  std::vector<std::string> passed;
  std::map<std::string, std::string, std::less<>> pending;  // call id -> check command
  while (!transcript.empty()) {
    const std::size_t end = transcript.find('\n');
    const std::string_view line = transcript.substr(0, end);
    transcript.remove_prefix(end == std::string_view::npos ? transcript.size() : end + 1);
    const auto value = tr_core::json::try_parse(line);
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
        // Filtering at the call means the results of other commands find no pending entry and are
        // skipped.
        if (name == "Bash" && id.is_string() && command.is_string() &&
            is_check(command.get_ref<const std::string&>())) {
          pending[id.get<std::string>()] = command.get<std::string>();
        }
      } else if (type == "tool_result") {
        const auto& id = member(item, "tool_use_id");
        if (!id.is_string()) continue;
        const auto it = pending.find(id.get_ref<const std::string&>());
        if (it == pending.end()) continue;
        if (member(item, "is_error") != true) passed.push_back(it->second);
        pending.erase(it);
      }
    }
  }
  return passed;
}

// Returns the trimmed text of a line the user typed, or nothing for other lines. Text blocks in an
// array are joined with line feeds.
std::optional<std::string> user_prompt_of_line(const nlohmann::json& line) {
  namespace json = tr_core::json;
  const auto& type = json::member(line, "type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "user") return std::nullopt;
  const auto& content = json::member(json::member(line, "message"), "content");
  std::string text;
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (content.is_array()) {
    for (const auto& item : content) {
      const auto& kind = json::member(item, "type");
      // One tool result anywhere rules out the whole line, so this check runs over all items
      // before any text is gathered.
      if (kind.is_string() && kind.get_ref<const std::string&>() == "tool_result") return std::nullopt;
    }
    bool first = true;
    for (const auto& item : content) {
      const auto& t = json::member(item, "text");
      if (!t.is_string()) continue;
      if (!first) text += '\n';
      text += t.get_ref<const std::string&>();
      first = false;
    }
  }
  std::string_view trimmed = tr_core::text::trim_unicode(text);
  // Text opening with `<` is treated as markup rather than a typed prompt, so it starts no new
  // turn. Content that is neither string nor array ends here as empty text.
  if (trimmed.empty() || trimmed.starts_with("<")) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tr_memory::procedure
