#pragma once
// The process entry: start-up choice between the command-line tool and the
// desktop application.
#include <string>
#include <vector>

namespace tr_core {
struct Environment;
}  // namespace tr_core

namespace tr_entry {

enum class Choice { cli_switch, cli_stem, desktop };

// Which side runs, from the argument list and the running executable's path
// (empty when unknown).
Choice choose(const std::vector<std::string>& args, const std::string& exe_path);

// True when the file stem of the path is "tr" in any letter case.
bool stem_is_tr(const std::string& exe_path);

// The command-line entry: args[0] stands for the program name; `program` is the path the executable was started
// through (empty when unknown); `env` the environment the entry read. Returns the exit status.
int cli_main(const std::vector<std::string>& args, const std::string& program, const tr_core::Environment& env);

// The whole entry, given the process's arguments.
int main_entry(int argc, char** argv);

}  // namespace tr_entry
