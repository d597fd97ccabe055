// The rater's rules for commands that run other commands.
#include "classify/rater.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

namespace tr_grade::classify::detail {

// Grades the inner command first, then rewrites the first part it added: the prefix goes in front
// of that label and the grade is raised to at least `floor`. Further parts keep their own labels
// and grades. When the inner command adds no part, the prefix stands as a part of its own.
void Rater::wrapped(const std::string& prefix, Grade floor, Words inner, const Feed& in) {
  const std::size_t before = parts.size();
  run(inner, in);
  if (parts.size() == before) return add(prefix, floor);
  Part& first = parts[before];
  first.label = prefix + " " + first.label;
  // With floor G5, an inner G3 becomes G5 and loses its note, which explained the lower grade; an
  // inner G5 keeps its note.
  if (first.grade < floor) {
    first.grade = floor;
    first.note.clear();
  }
}

void Rater::env(Words w, const Feed& in) {
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& t = w[k].text;
    std::optional<std::string> split;
    if ((t == "-S" || t == "--split-string") && k + 1 < w.size()) {
      split = w[k + 1].text;
      ++k;
    } else if (t.starts_with("--split-string=")) {
      // "--split-string=" is 15 characters long, so the rest is the text to split.
      split = t.substr(15);
    } else if (t.starts_with("-S") && t.size() > 2) {
      split = t.substr(2);
    }
    // `env -S "ls -l" /tmp` is graded as the words ls, -l and /tmp: `k` stands on the word that
    // held the text, so the words after it follow the split ones.
    if (split) {  // the text is split into the command's first words
      std::vector<Word> words;
      for (auto& s : split_words(*split)) words.push_back(word_of(std::move(s)));
      for (std::size_t j = k + 1; j < w.size(); ++j) words.push_back(w[j]);
      if (words.empty()) return add(label_of(w), Grade::G0);
      return simple(words, in);
    }
  }
  const auto inner = inner_start("env", w);
  if (!inner) return add(label_of(w), lookup("env"));
  // Assignments before the command that choose a program or library. They are pointers into `w`,
  // handed to settled() with the index where the command's own parts begin.
  std::vector<const Word*> settings;
  for (std::size_t k = 1; k < *inner; ++k) {
    const std::string& t = w[k].text;
    const auto eq = t.find('=');
    if (!is_option(t) && eq != std::string::npos && chooses_program(t.substr(0, eq))) settings.push_back(&w[k]);
  }
  const std::size_t before = parts.size();
  simple(w.subspan(*inner), in);
  settled(before, settings);
}

// sudo and doas put at least G5 on whatever they run; other prefixes bring their own looked-up
// grade as the floor.
void Rater::prefixed(const std::string& program, Words w, const Feed& in) {
  const Grade floor = (program == "sudo" || program == "doas") ? Grade::G5 : lookup(program);
  const auto inner = inner_start(program, w);
  if (!inner) return add(label_of(w), floor);
  wrapped(label_of(w.first(*inner)), floor, w.subspan(*inner), in);
}

// Reads the options to learn where the shell gets its commands: the text after -c, its input,
// another command's output, or a script file. -c is tested first, so it wins over -s.
void Rater::shell_program(const std::string& program, Words w, const Feed& in) {
  const Grade floor = lookup(program);
  bool c_flag = false;
  bool s_flag = false;
  std::size_t k = 1;
  while (k < w.size()) {
    const std::string& t = w[k].text;
    if (t == "--" || t == "-") {
      ++k;
      break;
    }
    // The first word that is no option ends the scan. Options may start with "+" too, as in `+o`.
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    ++k;
    if (t[1] == '-') {
      if (t == "--rcfile" || t == "--init-file") ++k;
      continue;
    }
    bool value = false;
    // Letters may be bundled: in `bash -eo pipefail -c ls`, the "o" makes the scan skip
    // "pipefail", then "c" sets the flag and "ls" is the operand.
    for (std::size_t j = 1; j < t.size(); ++j) {
      if (t[j] == 'c') c_flag = true;
      if (t[j] == 's') s_flag = true;
      if (t[j] == 'o' || t[j] == 'O') value = true;
    }
    if (value) ++k;
  }
  // `k` can pass the end when an option's value is missing, so the operand may be null.
  const Word* operand = k < w.size() ? &w[k] : nullptr;
  if (c_flag) {
    if (!operand) return add(label_of(w), floor);
    const std::string label = program_label(w[0].text) + " -c";
    if (operand->dynamic) {
      if (has_download(operand->inner)) return refuse();
      return add(label, Grade::G5, std::string(kUnknownText));
    }
    // The shell gets a part of its own, and the commands in the text are graded after it.
    add(label, floor);
    return line(operand->text);
  }
  // Without a script to read, as in `… | sh`, the commands come from the input.
  if (s_flag || !operand || operand->text == "/dev/stdin") return reads_input(label_of(w), floor, in);
  if (operand->process) {
    if (has_download(operand->inner)) return refuse();
    return add(label_of(w), Grade::G5, "runs the commands another command prints");
  }
  add(label_of(w), floor);
}

// Shared by shells and source. A download in the feed is refused before the plainer case of other
// input is looked at; with no input the floor stands.
void Rater::reads_input(const std::string& label, Grade floor, const Feed& in) {
  if (in.download) return refuse();
  if (in.input) return add(label, Grade::G5, "runs the commands it reads from its input");
  add(label, floor);
}

void Rater::source(Words w, const Feed& in) {
  const std::size_t k = skip_options(w, 1, "", {});
  if (k >= w.size()) return add(label_of(w), lookup(w[0].text));
  const Word& file = w[k];
  if (file.text == "/dev/stdin") return reads_input(label_of(w), lookup(w[0].text), in);
  if (file.process) {
    if (has_download(file.inner)) return refuse();
    return add(label_of(w), Grade::G5, "runs the commands another command prints");
  }
  add(label_of(w), lookup(w[0].text));
}

// Joins the words with single spaces, as the shell does, and grades the result as a line: `eval ls
// -l` gives "ls -l". One word known only at run time ends this, because the full text is then
// unknown.
void Rater::eval(Words w) {
  std::string text;
  for (std::size_t k = 1; k < w.size(); ++k) {
    if (w[k].dynamic) {
      if (has_download(w[k].inner)) return refuse();
      return add("eval", Grade::G5, std::string(kUnknownText));
    }
    if (k > 1) text += ' ';
    text += w[k].text;
  }
  add("eval", lookup("eval"));
  line(text);
}

// Grades the text after "=" as if it ran now: `alias ll='ls -l'` grades "ls -l". Words without "="
// define nothing and are passed over.
void Rater::alias(Words w) {
  add(label_of(w.first(1)), lookup("alias"));
  for (std::size_t k = 1; k < w.size(); ++k) {
    const auto eq = w[k].text.find('=');
    if (eq != std::string::npos) line(std::string_view(w[k].text).substr(eq + 1));
  }
}

void Rater::xargs(Words w) {
  const std::size_t k =
      skip_options(w, 1, "adEILnPs",
                   {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"});
  std::optional<std::string> replace;
  // Finds the text that stands for the words read; a later option overrides an earlier one. -I
  // takes the next word only when that still lies before the command, and -i alone means "{}".
  for (std::size_t j = 1; j < k && j < w.size(); ++j) {
    const std::string& t = w[j].text;
    if (t == "-I" && j + 1 < k) {
      replace = w[j + 1].text;
    } else if (t.starts_with("-I") && t.size() > 2) {
      replace = t.substr(2);
    } else if (t == "-i" || t == "--replace") {
      replace = "{}";
    } else if (t.starts_with("-i") && t.size() > 2 && t[1] == 'i') {
      replace = t.substr(2);
    } else if (t.starts_with("--replace=")) {
      replace = t.substr(10);
    }
  }
  // The words it reads are known only when it runs: they become part of the command.
  std::vector<Word> inner(w.begin() + static_cast<std::ptrdiff_t>(std::min(k, w.size())), w.end());
  // Without a command, xargs runs echo.
  if (inner.empty()) inner.push_back(word_of("echo"));
  // With `-I %`, the words holding "%" become dynamic. Otherwise one dynamic word is appended for
  // what xargs adds at the end. An empty replacement goes the second way, since an empty text is
  // found in every word.
  if (replace && !replace->empty()) {
    for (auto& word : inner) {
      if (word.text.find(*replace) != std::string::npos) word.dynamic = true;
    }
  } else {
    inner.push_back(word_of("{}", true));
  }
  // xargs uses up the input itself, so the command gets an empty Feed.
  wrapped(label_of(w.first(std::min(k, w.size()))), lookup("xargs"), inner, Feed{});
}

// Collects the commands to run and the files to write while it builds the label, so that find's
// own part comes before theirs.
void Rater::find(Words w) {
  std::string label = "find";
  bool deletes = false;
  bool sub_seen = false;
  std::vector<std::vector<Word>> runs;
  std::vector<const Word*> writes;
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& t = w[k].text;
    if (one_of(t, {"-exec", "-execdir", "-ok", "-okdir"})) {
      label += " " + t;
      std::vector<Word> inner;
      // Copies the command up to ";" or "+": `-exec rm {} ;` yields rm and a dynamic {}. `k` stops
      // on the end mark, which the outer loop then steps over.
      for (++k; k < w.size() && w[k].text != ";" && w[k].text != "+"; ++k) {
        Word word = w[k];
        if (word.text.find("{}") != std::string::npos) word.dynamic = true;  // each file it finds
        inner.push_back(std::move(word));
      }
      if (!inner.empty()) runs.push_back(std::move(inner));
      continue;
    }
    if (t == "-delete") deletes = true;
    if (one_of(t, {"-fprint", "-fprint0", "-fprintf", "-fls"}) && k + 1 < w.size()) writes.push_back(&w[k + 1]);
    // Besides options, only the first other word enters the label: `find src lib` shows as "find
    // src".
    if (is_option(t) || !sub_seen) {
      if (!is_option(t)) sub_seen = true;
      label += " " + t;
    }
  }
  if (deletes) {
    add(label, Grade::G5, "deletes every file it finds");
  } else {
    add(label, Grade::G3);
  }
  for (const auto* target : writes) write_target(*target);
  for (const auto& inner : runs) simple(inner, Feed{});
}

}  // namespace tr_grade::classify::detail
