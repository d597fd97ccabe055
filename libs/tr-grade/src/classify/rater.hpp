#pragma once
// The rater: walks a parsed command line and collects a part, with its grade, for every
// command in it. Its rules for the programs it knows are spread over the files of this folder.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classify/words.hpp"

namespace tr_grade::classify::detail {

// What a command's standard input carries.
struct Feed {
  bool input = false;     // another command's output, a here-document or a here-string
  bool download = false;  // and that output comes from a download
};

struct Part {
  std::string label;
  Grade grade = Grade::G0;
  std::string note;  // why, when the grade comes from what the command does rather than its name
};

class Rater {
 public:
  explicit Rater(const Places& places);

  std::vector<Part> parts;
  std::optional<std::string> refusal;
  bool unreadable = false;

  void line(std::string_view text);

 private:
  void add(std::string label, Grade grade, std::string note = {});
  void refuse();
  bool outside(const Word& w) const;
  void pipelines(const std::vector<shell::Pipeline>& ps, const Feed& in);
  void pipeline(const shell::Pipeline& p, const Feed& in);
  void command(const shell::Command& c, const Feed& in);
  // A file that a command writes: outside the project, protected, or a shell start-up file.
  void write_target(const Word& target);
  void simple(Words all, const Feed& in);
  // The grade of a command line of its own, such as a pager's.
  Grade command_grade(std::string_view text);
  // Settings that choose the program or library the command runs (or later commands, with no
  // command) make its part at least G3 and are named in its label; a pager or an editor is
  // graded as the command line it is.
  void settled(std::size_t before, const std::vector<const Word*>& settings);
  // The label: the program, its subcommand (the word at `sub`, or the first operand), every
  // option, and with `operands` every operand after the subcommand too.
  // With `also`, the word there too (a script's or an action's name).
  static std::string label_of(Words w, std::size_t sub = std::string::npos, bool operands = false,
                              std::size_t also = std::string::npos);
  // A program named by its path is one Tallowreach doesn't know, whatever its name.
  void run(Words w, const Feed& in);
  void dispatch(Words w, const Feed& in);

  // Commands that run other commands: env, the prefix programs, shells, source, eval, alias,
  // xargs and find.
  // Runs `inner` and puts `prefix` before the label of its first part, at least at `floor`.
  void wrapped(const std::string& prefix, Grade floor, Words inner, const Feed& in);
  void env(Words w, const Feed& in);
  void prefixed(const std::string& program, Words w, const Feed& in);
  void shell_program(const std::string& program, Words w, const Feed& in);
  // A shell that takes its commands from its standard input.
  void reads_input(const std::string& label, Grade floor, const Feed& in);
  void source(Words w, const Feed& in);
  void eval(Words w);
  void alias(Words w);
  void xargs(Words w);
  void find(Words w);

  // The rules of the programs Tallowreach knows by name.
  // The index of the first operand from `k` on, past options and the words after `values`.
  static std::size_t operand_at(Words w, std::size_t k, std::initializer_list<std::string_view> values);
  void rule(const std::string& program, Words w);

  // Programs that run scripts of their own: what a yq, sed or awk call changes or runs.
  // yq -i edits the files it names; -s writes files that its expression names.
  void yq(Words w, Grade& g, std::string& note);
  void sed(Words w, Grade& g, std::string& note);
  void awk(Words w, Grade& g, std::string& note, std::vector<Word>& written);

  // git: its options before the subcommand, then the subcommand.
  void git(Words w, std::string& label, Grade& g, std::string& note, std::vector<Word>& written);
  void rate_git(Words w, std::size_t k, std::string& label, Grade& g, std::string& note, std::vector<Word>& written);

  const Places& places_;
  shell::Known known_;
  int nesting_ = 0;
};

}  // namespace tr_grade::classify::detail
