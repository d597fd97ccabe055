#pragma once
// Helpers for the command-line parser tests.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tr_cli/cli.hpp"

namespace cli_test {

inline std::vector<std::string> argv_of(const std::vector<std::string>& words) {
  std::vector<std::string> args{"tr"};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string out = "tr";
  for (const auto& w : words) out += " " + w;
  return out;
}

inline tr_cli::Cli parse(const std::vector<std::string>& words) { return tr_cli::Cli::try_parse(argv_of(words)); }

// The parser's refusal of a command line; a failed expectation when it is accepted.
inline tr_cli::ParseError refusal(const std::vector<std::string>& words) {
  try {
    parse(words);
  } catch (const tr_cli::ParseError& e) {
    return e;
  }
  ADD_FAILURE() << joined(words) << " was accepted";
  return tr_cli::ParseError(tr_cli::ParseError::Kind::display_help, "", "");
}

// The names listed under "Commands:" in a help text.
inline std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "Commands:") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.empty()) break;
    std::istringstream words(line);
    std::string name;
    words >> name;
    names.push_back(name);
  }
  return names;
}

inline std::string help_of(const std::vector<std::string>& words) {
  auto args = words;
  args.push_back("--help");
  return refusal(args).rendered();
}

}  // namespace cli_test
