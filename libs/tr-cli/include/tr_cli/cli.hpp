#pragma once
// The command line of `tr`: the command tree, parsing and the command runner.
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tr_cli {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kAbout = "Local-first task agent that learns from past work";

// The parsed command line: one command with its options.
struct Cli {
  std::string command;  // the top-level command's name; empty when none was given
  std::vector<std::string> args;

  // Builds the command tree; parsing fills `target`.
  static std::unique_ptr<CLI::App> command_tree(Cli& target);

  // Parses an argument list whose first element stands for the program name.
  // Help and version print on standard output and end the process with
  // status 0; every other parse failure prints the parser's message on
  // standard error and ends the process with status 2.
  static Cli parse(const std::vector<std::string>& args);
};

// Runs the parsed command; failures are thrown as tr_core::Error.
void run(const Cli& cli);

}  // namespace tr_cli
