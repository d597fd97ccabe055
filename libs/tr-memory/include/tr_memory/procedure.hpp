#pragma once
// A procedure learned from a session (a check made to pass) and the small
// command-line tests the procedure extraction relies on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_memory::procedure {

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

// True when a later command is a variant of the failed one.
bool similar_command(std::string_view failed, std::string_view later);

// The third word of the command begins with a check-script prefix.
bool runs_check_script(const std::vector<std::string_view>& words);

struct Step {
  std::string command;
  bool ok = false;
};

// Whether a step belongs in a procedure after the failed command.
bool useful_step(std::string_view failed, const Step& step);

// The check commands (Bash calls that `is_check` accepts) whose results in a
// Claude-form transcript were not errors, in the order of their results. Never fails.
std::vector<std::string> passed_checks(std::string_view transcript);

}  // namespace tr_memory::procedure
