#pragma once
// Reading a command line the way a POSIX shell splits it: quotes, escapes, operators,
// pipelines, groups, substitutions, redirections and here-documents. Nothing is run.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tr_grade::shell_words {

struct Pipeline;

struct Word {
  std::string text;             // quotes removed; expansions whose value is unknown kept as written
  bool dynamic = false;         // part of it is known only when the line runs
  char process = 0;             // '<' or '>' for a process substitution, else 0
  std::vector<Pipeline> inner;  // the commands its substitutions run
};

struct Redirect {
  std::string op;  // ">", ">>", ">|", "&>", "&>>", "<", "<>", "<<", "<<-", "<<<", ">&", "<&"
  int fd = -1;     // the number written before the operator, -1 when none
  Word target;     // the file, the descriptor, or a here-document's text
};

struct Command {
  std::vector<Word> words;
  std::vector<Redirect> redirects;
  std::vector<Pipeline> group;  // the commands of a subshell or a brace group
  std::string defines;          // the function whose body the group is, if it is one
};

struct Pipeline {
  std::vector<Command> stages;
};

struct Script {
  std::vector<Pipeline> pipelines;
  bool complete = true;  // no unclosed quote, group, substitution or here-document
  bool heredoc = false;  // feeds a command from a here-document or a here-string
};

// Variables whose value is known before the line runs (HOME, PWD); others stay unknown.
using Known = std::map<std::string, std::string, std::less<>>;

Script parse(std::string_view line, const Known& known = {});

// The words of the first simple command of `line`.
std::vector<std::string> words(std::string_view line);

}  // namespace tr_grade::shell_words
