// The rater's rules for yq, sed and awk, and what their scripts run or write.
#include "classify/rater.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace tr_grade::classify::detail {

namespace {

// The parts of a sed script that run commands or write files.
struct SedEffects {
  bool runs = false;
  std::vector<std::string> writes;
};

// Walks the script once with a cursor, i, that the lambdas below share and move. Each command has
// to consume its own arguments, since whatever is left over is read as further commands: in "s/a/w
// x/" the w belongs to the replacement and must not count as a write.
SedEffects sed_effects(std::string_view s) {
  SedEffects out;
  std::size_t i = 0;
  const auto line_end = [&] {
    const auto e = s.find('\n', i);
    return e == std::string_view::npos ? s.size() : e;
  };
  // Sed takes everything up to the newline as the file name, so a ";" or "}" belongs to the name:
  // "w a;b" writes one file called "a;b".
  const auto rest_of_line = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t e = line_end();
    std::string name(s.substr(i, e - i));
    i = e;
    return name;
  };
  // A backslash as the very last character leaves i one past the end, so tests against s.size()
  // have to use < or >= and not equality.
  const auto skip_delimited = [&](char delim) {  // to the next unescaped delimiter
    while (i < s.size() && s[i] != delim) i += s[i] == '\\' ? 2 : 1;
    if (i < s.size()) ++i;
  };
  const auto note_write = [&](std::string name) {
    if (name != "/dev/stdout" && name != "/dev/stderr") out.writes.push_back(std::move(name));
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}' || c == '!' || c == ',' ||
        (c >= '0' && c <= '9') || c == '$' || c == '~' || c == '+') {
      ++i;
      continue;
    }
    if (c == '/') {  // an address
      ++i;
      skip_delimited('/');
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {  // an address with its own delimiter
      const char delim = s[i + 1];
      i += 2;
      skip_delimited(delim);
      continue;
    }
    ++i;
    switch (c) {
      case 's': {
        if (i >= s.size()) break;
        const char delim = s[i++];
        skip_delimited(delim);
        skip_delimited(delim);
        while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
          if (s[i] == 'e') out.runs = true;
          // The file name takes the rest of the line, so the flags end here; otherwise the e in "w
          // one" would count as the flag that runs a command.
          if (s[i] == 'w') {
            ++i;
            note_write(rest_of_line());
            break;
          }
          ++i;
        }
        break;
      }
      case 'y': {
        if (i >= s.size()) break;
        const char delim = s[i++];
        skip_delimited(delim);
        skip_delimited(delim);
        break;
      }
      case 'e':
        out.runs = true;
        i = line_end();
        break;
      case 'w':
      case 'W':
        note_write(rest_of_line());
        break;
      // The rest of the line is text, a file to read or a comment. Skipping it keeps letters in
      // it, such as the e in "a new", from being taken for commands.
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
      case '#':
        i = line_end();
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'q':
      case 'Q':
      case 'l':
      case 'L':
        while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') ++i;
        break;
      default:
        break;
    }
  }
  return out;
}

// What an awk program does beyond printing: runs commands (system(…), a pipe to or from a
// command) or writes files (print and printf with > or >>).
struct AwkEffects {
  bool runs = false;
  std::vector<std::string> writes;  // the files named by text
  bool writes_unknown = false;      // a file named by what it computes
};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A scan of characters, not a parse: strings, regular expressions and comments are stepped over so
// that a ">" or "|" in them is not taken for an operator. It returns at the first sign of a
// command, so writes may be incomplete when runs is true; Rater::awk tests runs first and then
// ignores writes.
AwkEffects awk_effects(std::string_view s) {
  AwkEffects out;
  char last = 0;         // the last character outside blanks, strings and regular expressions
  int depth = 0;         // parentheses
  int print_depth = -1;  // the depth a print or printf statement began at; -1 outside one
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      last = '"';
      continue;
    }
    // A slash starts a regular expression at the beginning or after one of these characters; after
    // a name, a number or ")" it divides. In "$1 ~ /a>b/" last is "~", so the ">" is skipped with
    // the expression, while in "a/b" last is "a" and nothing is skipped.
    if (c == '/' && (last == 0 || std::string_view("(,~!&|{};=:?\n").find(last) != std::string_view::npos)) {
      for (++i; i < s.size() && s[i] != '/'; ++i) {
        if (s[i] == '\\') ++i;
      }
      last = '/';
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      last = '\n';
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ';' || c == '\n' || c == '{' || c == '}') print_depth = -1;
    // The characters on both sides must not belong to a word, so neither sprintf nor printed
    // counts as a print statement.
    if ((s.substr(i).starts_with("print")) && (i == 0 || !word_char(s[i - 1]))) {
      std::size_t e = i + 5;
      if (e < s.size() && s[e] == 'f') ++e;
      if (e >= s.size() || !word_char(s[e])) {
        print_depth = depth;
        i = e - 1;
        last = 't';
        continue;
      }
    }
    // In 'print (a > b) > "out"' print_depth is 0: the first ">" is at depth 1 and compares, the
    // second is at depth 0 and names a file.
    if (c == '>' && print_depth == depth) {  // an output redirection, not a comparison
      std::size_t k = i + 1;
      if (k < s.size() && s[k] == '>') ++k;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
      std::size_t end = k;
      if (k < s.size() && s[k] == '"') {
        std::string name;
        for (end = k + 1; end < s.size() && s[end] != '"'; ++end) {
          if (s[end] == '\\' && end + 1 < s.size()) ++end;
          name += s[end];
        }
        std::size_t after = end + 1;
        while (after < s.size() && (s[after] == ' ' || s[after] == '\t')) ++after;
        // The text is the whole name only if the statement ends right after it. In 'print > "out"
        // i' the name is put together at run time, so the target counts as unknown.
        const bool alone = after >= s.size() || std::string_view(";}\n)").find(s[after]) != std::string_view::npos;
        if (alone && name != "/dev/stdout" && name != "/dev/stderr") out.writes.push_back(name);
        if (!alone) out.writes_unknown = true;
      } else {
        out.writes_unknown = true;
      }
      i = k > i ? k - 1 : i;
      last = '>';
      continue;
    }
    if (c == '|') {
      if (i + 1 < s.size() && s[i + 1] == '|') {
        ++i;
        last = '|';
        continue;
      }
      out.runs = true;
      return out;
    }
    if (s.substr(i).starts_with("system") && (i == 0 || !word_char(s[i - 1]))) {
      std::size_t k = i + 6;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
      if (k < s.size() && s[k] == '(') {
        out.runs = true;
        return out;
      }
    }
    if (c != ' ' && c != '\t') last = c;
  }
  return out;
}

}  // namespace

void Rater::yq(Words w, Grade& g, std::string& note) {
  bool in_place = false;
  bool splits = false;
  std::vector<const Word*> operands;
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& t = w[k].text;
    if (long_option(t, "inplace", 3)) {
      in_place = !t.ends_with("=false");
    } else if (long_option(t, "split-exp", 3)) {
      splits = true;
    } else if (one_of(t, {"--output-format", "--input-format", "--indent", "--expression", "--front-matter",
                          "--from-file", "--arg", "--argjson"})) {
      // Skips the value in the next word. A form such as "--indent=2" does not match this list and
      // is passed over as an option.
      ++k;
    } else if (t.size() >= 2 && t[0] == '-' && t[1] != '-') {
      for (std::size_t j = 1; j < t.size(); ++j) {
        if (t[j] == 'i') in_place = true;
        // These letters take a value, so the cluster ends here: in "-oi" the i is the value, not
        // the in-place flag. When the letter is last, as in "-o json", the value is the next word.
        if (std::string_view("opIs").find(t[j]) != std::string_view::npos) {
          if (t[j] == 's') splits = true;
          if (j + 1 == t.size()) ++k;
          break;
        }
      }
    } else if (!is_option(t)) {
      operands.push_back(&w[k]);
    }
  }
  // Dropping the subcommand leaves the expression at 0 and the files from 1 on, where the loop
  // below starts: "e .a f.yml" becomes ".a f.yml".
  if (!operands.empty() && one_of(operands.front()->text, {"e", "eval", "ea", "eval-all"})) {
    operands.erase(operands.begin());
  }
  if (splits) {
    g = Grade::G4;
    note = "writes files it names only when it runs";
    return;
  }
  if (!in_place) return;
  g = std::max(g, Grade::G2);
  for (std::size_t k = 1; k < operands.size(); ++k) {
    if (outside(*operands[k])) {
      g = Grade::G4;
      note = fmt::format("changes {}, outside the project", operands[k]->text);
      return;
    }
  }
}

void Rater::sed(Words w, Grade& g, std::string& note) {
  bool in_place = false;
  std::vector<std::string> scripts;
  std::vector<const Word*> files;
  bool script_given = false;
  std::optional<std::string> script_file;
  bool options = true;
  for (std::size_t k = 0; k < w.size(); ++k) {
    const std::string& t = w[k].text;
    if (t.size() >= 2 && t.starts_with("-i")) in_place = true;
    if (k == 0) continue;
    // The first operand is the script unless an option gave one earlier; later ones are files. "-"
    // is tested apart because is_option accepts it.
    if (!options || t == "-" || !is_option(t)) {
      if (!script_given) {
        scripts.push_back(t);
        script_given = true;
      } else {
        files.push_back(&w[k]);
      }
    } else if (t == "--") {
      options = false;
    } else if (t.starts_with("--")) {
      const bool separate = t.find('=') == std::string::npos;
      if (long_option(t, "in-place", 3)) {
        in_place = true;
      } else if (long_option(t, "expression", 3) || long_option(t, "file", 3)) {
        const auto value = option_value(w, k);
        if (value && long_option(t, "file", 3)) {
          script_file = value->text;
        } else if (value) {
          scripts.push_back(value->text);
        }
        script_given = true;
        // option_value only looks at the next word, so k has to be moved past it here, or the
        // script would be read again as a file.
        if (separate) ++k;
      } else if (long_option(t, "line-length", 3) && separate) {
        ++k;
      }
    } else {
      // A cluster of short options: -n, -E, -s… stand alone; i takes the rest as a backup
      // suffix; e, f and l take the rest or the next word.
      for (std::size_t j = 1; j < t.size(); ++j) {
        const char c = t[j];
        if (c == 'i') {
          in_place = true;
          // In "-i '' s/a/b/ f" the empty word is the backup suffix; left in place, it would be
          // taken for the script.
          if (t == "-i" && k + 1 < w.size() && w[k + 1].text.empty()) ++k;
          break;
        }
        if (c != 'e' && c != 'f' && c != 'l') continue;
        std::optional<std::string> value;
        if (j + 1 < t.size()) {
          value = t.substr(j + 1);
        } else if (k + 1 < w.size()) {
          value = w[++k].text;
        }
        if (c == 'e' && value) scripts.push_back(*value);
        if (c == 'f') script_file = value.value_or("");
        if (c != 'l') script_given = true;
        break;
      }
    }
  }
  if (in_place) g = std::max(g, Grade::G2);
  // The file is not opened, so its effects are unknown and the grade is at least G3. Scripts given
  // as text are still checked below and can raise it.
  if (script_file) {
    g = std::max(g, Grade::G3);
    note = fmt::format("runs the sed script in {}", *script_file);
  }
  for (const auto& s : scripts) {
    const SedEffects effects = sed_effects(s);
    if (effects.runs) {
      g = Grade::G5;
      note = "its script runs commands";
      return;
    }
    // Unlike the case above, this does not return: a later script may still run commands and raise
    // the grade to G5.
    for (const auto& target : effects.writes) {
      const Word file = word_of(target);
      if (outside(file) || is_protected(resolve_target(target, places_.project, places_.home), places_)) {
        g = Grade::G4;
        note = fmt::format("its script writes {}, outside the project", target);
      }
    }
  }
  if (in_place && g < Grade::G4) {
    for (const auto* file : files) {
      if (outside(*file)) {
        g = Grade::G4;
        note = fmt::format("changes {}, outside the project", file->text);
        break;
      }
    }
  }
}

void Rater::awk(Words w, Grade& g, std::string& note, std::vector<Word>& written) {
  std::vector<std::string> programs;
  bool program_given = false;
  bool in_place = false;
  std::optional<std::string> loaded;  // a program or library read from a file
  std::vector<const Word*> files;
  // The inplace library makes awk rewrite its input files; any other name is code from a file that
  // is not looked into.
  const auto include = [&](const std::string& name) {
    if (name == "inplace" || name == "inplace.awk" || name == "inplace.so") {
      in_place = true;
    } else {
      loaded = name;
    }
  };
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& t = w[k].text;
    if ((t == "-F" || t == "-v" || t == "--assign" || t == "--field-separator") && k + 1 < w.size()) {
      ++k;
    } else if ((t == "-f" || t == "--file" || t == "-E" || t == "--exec") && k + 1 < w.size()) {
      program_given = true;
      loaded = w[++k].text;
    } else if ((t == "-i" || t == "--include" || t == "-l" || t == "--load") && k + 1 < w.size()) {
      include(w[++k].text);
    } else if (t.starts_with("--include=") || t.starts_with("--load=")) {
      include(t.substr(t.find('=') + 1));
    } else if (t.size() > 2 && (t.starts_with("-i") || t.starts_with("-l"))) {
      include(t.substr(2));
    } else if (t.size() > 2 && t.starts_with("-f")) {
      program_given = true;
      loaded = t.substr(2);
    } else if ((t == "-e" || t == "--source") && k + 1 < w.size()) {
      programs.push_back(w[++k].text);
      program_given = true;
    } else if (t == "--") {
      continue;
    } else if (!is_option(t) && !program_given) {
      programs.push_back(t);
      program_given = true;
    } else if (!is_option(t) && t.find('=') == std::string::npos) {
      // An operand with "=" sets a variable, so it is not kept as a file that could be changed.
      files.push_back(&w[k]);
    }
  }
  for (const auto& p : programs) {
    const AwkEffects effects = awk_effects(p);
    if (effects.runs) {
      g = Grade::G5;
      note = "its program runs commands";
      return;
    }
    if (effects.writes_unknown) {
      g = std::max(g, Grade::G4);
      note = "writes files it names only when it runs";
    }
    // Named targets are not judged here; they are added to written for the caller.
    for (const auto& target : effects.writes) written.push_back(word_of(target));
  }
  // Tested below G3 only, so that the G4 note about unknown names is not replaced.
  if (loaded && g < Grade::G3) {
    g = Grade::G3;
    note = fmt::format("runs the awk program in {}", *loaded);
  }
  if (!in_place) return;
  g = std::max(g, Grade::G2);
  for (const auto* file : files) {
    if (outside(*file)) {
      g = std::max(g, Grade::G4);
      note = fmt::format("changes {}, outside the project", file->text);
      return;
    }
  }
}

}  // namespace tr_grade::classify::detail
