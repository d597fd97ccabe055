#pragma once
// The untyped command tree: what each command declares, matching a command
// line against it (CLI11 does the tokenising and routing), help and usage
// texts, and the parser's error messages.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_cli/cli.hpp"

namespace tr_cli::tree {

struct PossibleValue {
  std::string name;
  std::string help;
};

enum class Shape { positional, option, flag };

struct Arg {
  std::string id;  // the record field it fills
  Shape shape = Shape::option;
  char short_name = 0;
  std::string long_name;  // options and flags
  std::string help;
  bool required = false;
  bool multiple = false;  // a list: a repeatable option, or a positional of one or more words
  bool global = false;    // also accepted by the command's own subcommands
  std::optional<std::string> default_text;
  std::vector<PossibleValue> possible;  // the accepted words, when the value is one of a list
  bool open = false;                    // other words are accepted too; `possible` is what help shows
  std::string requires_id;              // given only together with this argument
  std::string conflicts_id;             // never together with this argument
  bool utf8 = true;                     // texts must be valid UTF-8; paths need not be
  // Why a typed word is refused ("invalid digit found in string"); none when it is fine.
  std::function<std::optional<std::string>(const std::string&)> refuse;

  std::string value_name() const;
  // How help and errors show it: "<ID>", "[URL]", "<FEATURES>...", "--count <COUNT>", "--all".
  std::string display() const;
};

enum class Subcommands { none, optional, required };

struct Command {
  std::string name;
  std::string about;
  bool hidden = false;
  std::string version;     // the root's version text ("tr " and the program's version); empty elsewhere
  std::string after_help;  // a closing paragraph of its own help; empty for none
  std::vector<Arg> args;
  Subcommands subs = Subcommands::none;
  std::vector<Command> subcommands;  // the parser's own `help` follows them
};

// What one command of a parsed line holds: each argument's words by id
// (defaults applied, flags "true" or "false") and the chosen subcommand.
struct Matches {
  std::string name;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::shared_ptr<const Matches> sub;

  const std::vector<std::string>* get(std::string_view id) const;
};

// Matches an argument list (program name first) against the tree whose
// root is `root`. Throws tr_cli::ParseError.
Matches parse(const Command& root, const std::vector<std::string>& args);

// The errors the conversion of matches into records raises.
ParseError missing_subcommand();
ParseError invalid_subcommand(std::string_view name);
ParseError missing_argument(std::string_view id);

// Jaro similarity of two byte strings, 0 to 1.
double jaro(std::string_view a, std::string_view b);
// The candidates similar to `word` (similarity above 0.7), the closest first.
std::vector<std::string> similar(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace tr_cli::tree
