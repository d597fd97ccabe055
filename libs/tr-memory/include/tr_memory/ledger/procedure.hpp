#pragma once
// A procedure learned from a session (a check made to pass), the small
// command-line tests the procedure extraction relies on, and the extraction.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tr_memory::procedure {

// Programs that only look at things: their runs are never a failure to learn
// from nor a step of a procedure.
inline constexpr std::array<std::string_view, 30> INSPECTION_PROGRAMS = {
    "ls",    "cat",  "head",     "tail", "grep",  "rg",   "find", "fd",   "echo", "pwd",
    "which", "type", "file",     "wc",   "sed",   "awk",  "less", "tree", "stat", "du",
    "df",    "env",  "printenv", "true", "false", "test", "[",    "diff", "jq",   "sleep",
};

// Script names of package managers that run checks begin with one of these.
inline constexpr std::array<std::string_view, 6> CHECK_SCRIPTS = {"test", "build", "lint", "typecheck", "check", "e2e"};

struct Procedure {
  std::string request;
  std::string failed;
  std::string error;
  std::vector<std::string> steps;
  std::optional<std::string> verify;

  // The instruction text a learning of kind procedure carries.
  std::string text() const;

  friend bool operator==(const Procedure&, const Procedure&) = default;
};

// The command whose status decides a shell line: after the last "&&", ";" and
// "||", before the first "|", trimmed.
std::string_view last_command(std::string_view command);

// Words split at white space, leading variable assignments skipped.
std::vector<std::string_view> command_words(std::string_view command);

// The last "/"-separated part of the first word of the deciding command.
std::string_view program_of(std::string_view command);

// Whether the deciding command of a shell line runs a check: tests, a build, a
// linter or a type check.
bool is_check(std::string_view command);

// True when b is a variant of a: not the same command, the same first word, and
// at least 0.6 of their distinct words shared (or the same words).
bool related_commands(std::string_view a, std::string_view b);

// The third word of the command begins with a check-script prefix.
bool runs_check_script(const std::vector<std::string_view>& words);

// One shell call of a transcript and its result.
struct Run {
  std::string command;
  std::string output;
  bool ok = false;
};

// A typed user prompt (its first 200 characters), the shell runs that followed
// it, and for every file edit the number of runs the turn had at that moment.
struct Turn {
  std::string prompt;
  std::vector<Run> runs;
  std::vector<std::size_t> edits;
};

// Whether a run can be a step of a procedure for the failed command: it passed,
// is no inspection, and is neither the failed command nor a variant of it.
bool is_step(std::string_view failed, const Run& run);

// The text of a tool result's content: a text as it is, the "text" members of
// an array's items joined by line feeds, anything else empty.
std::string result_text(const nlohmann::json& content);

// The line of a failed command's output that tells what went wrong, at most
// 140 characters; empty when there is none.
std::string telling_line(std::string_view output);

// The turns of a Claude-form transcript. Never fails: lines that are not JSON
// and members of other types are skipped.
std::vector<Turn> turns_of(std::string_view transcript);

// The procedures of a Claude-form transcript, in the order found: a failed
// shell command paired with a later passing run of it or of a variant in the
// same turn. Never fails.
std::vector<Procedure> extract(std::string_view transcript);

// The check commands (Bash calls that `is_check` accepts) whose results in a
// Claude-form transcript were not errors, in the order of their results. Never fails.
std::vector<std::string> passed_checks(std::string_view transcript);

// The text a user typed, when the transcript line is a typed user prompt;
// none for tool output, harness messages and other lines.
std::optional<std::string> user_prompt_of_line(const nlohmann::json& line);

}  // namespace tr_memory::procedure
