// The command classifier: rates a tool call by what it does.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "shell_words.hpp"
#include "tr_core/base/text.hpp"
#include "tr_grade/classify.hpp"

namespace tr_grade::classify {

namespace shell = shell_words;

namespace {

using shell::Word;
using Words = std::span<const Word>;

constexpr std::string_view kDownloadRefusal = "runs a script downloaded from the internet";
constexpr std::string_view kUnknownText = "runs commands that are known only when it runs";
constexpr std::string_view kDiscards = "discards changes that were never committed";
// Command lines inside command lines (bash -c "eval '…'") are read this deep.
constexpr int kMaxNesting = 16;

std::string shown(const fs::path& p) { return tr_core::text::lossy_utf8(p.native()); }

// The first `n` characters (code points) of the text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) continue;
    if (count == n) return tr_core::text::lossy_utf8(s.substr(0, k));
    ++count;
  }
  return tr_core::text::lossy_utf8(s);
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

Word word_of(std::string text, bool dynamic = false) {
  Word w;
  w.text = std::move(text);
  w.dynamic = dynamic;
  return w;
}

bool is_option(std::string_view s) { return !s.empty() && s.front() == '-'; }
// A bundle of short options ("-fu"): one dash, letters after it.
bool bundle_has(std::string_view s, char letter) {
  return s.size() >= 2 && s[0] == '-' && s[1] != '-' && s.find(letter) != std::string_view::npos;
}

std::string program_of(std::string_view word) {
  const auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// A program named by a path rather than found by the shell, outside the system's program
// folders: whatever it is called, it is a program Tallowreach doesn't know.
bool named_by_path(std::string_view word) {
  if (word.find('/') == std::string_view::npos) return false;
  if (!word.starts_with('/')) return true;
  const std::string folder = resolve_path("/", word, {}).parent_path().native();
  return !one_of(folder, {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin",
                          "/opt/homebrew/bin", "/opt/local/bin"});
}

// The program as labels show it: its name, or the path when it is named by one.
std::string program_label(std::string_view word) { return named_by_path(word) ? std::string(word) : program_of(word); }

// Variables whose value a program runs as a command line: pagers and editors.
bool runs_its_value(std::string_view name) {
  return one_of(name, {"PAGER", "GIT_PAGER", "MANPAGER", "SYSTEMD_PAGER", "EDITOR", "VISUAL", "GIT_EDITOR",
                       "GIT_SEQUENCE_EDITOR"});
}

// Variables that choose the program or library a command runs, or the configuration or start-up
// file that chooses them.
bool chooses_program(std::string_view name) {
  if (name.starts_with("LD_") || name.starts_with("DYLD_") || name.starts_with("GIT_CONFIG") ||
      name.find("EXTERNAL") != std::string_view::npos || runs_its_value(name)) {
    return true;
  }
  return one_of(name, {"PATH",
                       "BASH_ENV",
                       "ENV",
                       "ZDOTDIR",
                       "SHELLOPTS",
                       "BASHOPTS",
                       "PS4",
                       "PROMPT_COMMAND",
                       "HOME",
                       "XDG_CONFIG_HOME",
                       "LESSOPEN",
                       "LESSCLOSE",
                       "LESSKEY",
                       "LESSKEYIN",
                       "LESSKEY_SYSTEM",
                       "GIT_DIR",
                       "GIT_EXEC_PATH",
                       "GIT_TEMPLATE_DIR",
                       "GIT_SSH",
                       "GIT_SSH_COMMAND",
                       "GIT_ASKPASS",
                       "SSH_ASKPASS",
                       "GIT_PROXY_COMMAND",
                       "GCONV_PATH",
                       "PYTHONPATH",
                       "PYTHONHOME",
                       "PYTHONSTARTUP",
                       "NODE_OPTIONS",
                       "NODE_PATH",
                       "PERL5LIB",
                       "PERL5OPT",
                       "PERLLIB",
                       "RUBYLIB",
                       "RUBYOPT",
                       "JAVA_TOOL_OPTIONS",
                       "_JAVA_OPTIONS",
                       "JDK_JAVA_OPTIONS",
                       "CLASSPATH",
                       "RIPGREP_CONFIG_PATH",
                       "TAR_OPTIONS",
                       "BROWSER"});
}

// Whether `arg` is the long option `--name` (or `--name=…`), written out or shortened to at
// least `shortest` letters as getopt and git accept.
bool long_option(std::string_view arg, std::string_view name, std::size_t shortest) {
  if (!arg.starts_with("--")) return false;
  std::string_view given = arg.substr(2);
  given = given.substr(0, given.find('='));
  return given.size() >= shortest && name.starts_with(given);
}

// The value of the option at `k`: after "=", or the next word.
std::optional<Word> option_value(Words w, std::size_t k) {
  const auto eq = w[k].text.find('=');
  if (eq != std::string::npos) return word_of(w[k].text.substr(eq + 1), w[k].dynamic);
  if (k + 1 < w.size()) return w[k + 1];
  return std::nullopt;
}

// Git settings that choose a program git runs, where it fetches from or pushes to, or which
// further settings apply.
bool git_setting_runs(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kPrefixes[] = {
      "core.pager",     "core.editor",     "core.fsmonitor", "core.sshcommand",
      "core.hookspath", "core.askpass",    "core.gitproxy",  "core.alternaterefscommand",
      "core.worktree",  "sequence.editor", "diff.",          "merge.",
      "filter.",        "interactive.",    "credential",     "gpg.",
      "include",        "pager.",          "uploadpack.",    "remote.",
      "url.",           "mergetool.",      "difftool.",      "safe.",
      "ssh.",           "protocol.",       "http.",          "submodule."};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return key.starts_with(p); });
}

// date sets the clock with -s or --set, or with an operand that is not a "+" format.
bool date_sets_clock(Words w) {
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& t = w[k].text;
    if (t == "--") {
      return std::any_of(w.begin() + static_cast<std::ptrdiff_t>(k) + 1, w.end(),
                         [](const Word& o) { return !o.text.starts_with('+'); });
    }
    if (t.starts_with("--")) {
      if (long_option(t, "set", 1)) return true;
      const bool valued = long_option(t, "date", 2) || long_option(t, "file", 1) || long_option(t, "reference", 3) ||
                          long_option(t, "rfc-3339", 5);
      if (valued && t.find('=') == std::string::npos) ++k;
      continue;
    }
    if (t.size() >= 2 && t[0] == '-') {
      for (std::size_t j = 1; j < t.size(); ++j) {
        if (t[j] == 's') return true;
        if (t[j] == 'I') break;
        if (t[j] == 'd' || t[j] == 'f' || t[j] == 'r') {
          if (j + 1 == t.size()) ++k;
          break;
        }
      }
      continue;
    }
    if (!t.starts_with('+')) return true;
  }
  return false;
}

// timedatectl's set-time, set-timezone and set-ntp, and hwclock's --set, --systohc and --hctosys.
bool sets_clock(std::string_view program, Words w, std::string_view sub) {
  if (program == "date") return date_sets_clock(w);
  if (program == "timedatectl") return one_of(sub, {"set-time", "set-timezone", "set-ntp"});
  if (program != "hwclock") return false;
  return std::any_of(w.begin() + 1, w.end(), [](const Word& o) {
    const std::string& t = o.text;
    return long_option(t, "set", 3) || long_option(t, "systohc", 5) || long_option(t, "hctosys", 2) ||
           bundle_has(t, 'w') || bundle_has(t, 's');
  });
}

bool read_only_program(std::string_view p) {
  return one_of(
      p, {"ls",       "cat",     "head",     "tail",    "less",  "more", "grep", "rg",    "ag",  "wc",   "pwd",
          "echo",     "printf",  "which",    "whereis", "tree",  "file", "stat", "du",    "df",  "date", "whoami",
          "uname",    "env",     "printenv", "sort",    "uniq",  "cut",  "tr",   "diff",  "cmp", "jq",   "yq",
          "basename", "dirname", "realpath", "true",    "false", "test", "[",    "sleep", "awk", "sed"});
}

bool build_program(std::string_view p) {
  return one_of(p,
                {"cargo", "rustc",  "rustfmt", "npm",      "npx",    "pnpm",   "yarn",         "bun",        "node",
                 "deno",  "tsc",    "make",    "cmake",    "go",     "python", "python3",      "pytest",     "ruff",
                 "black", "mypy",   "eslint",  "prettier", "jest",   "vitest", "swift",        "xcodebuild", "gradle",
                 "mvn",   "dotnet", "mix",     "ruby",     "bundle", "rake",   "clippy-driver"});
}

Grade lookup(std::string_view p) {
  if (read_only_program(p)) return Grade::G0;
  if (build_program(p)) return Grade::G2;
  return Grade::G3;
}

std::string lower_case(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Shells and downloaders are known in any letter case: on a file system that ignores case, BASH runs bash.
bool is_shell(std::string_view p) {
  return one_of(lower_case(p), {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish", "csh", "tcsh"});
}

bool is_prefix_program(std::string_view p) {
  return one_of(p, {"command", "exec", "nohup", "time", "nice", "timeout", "sudo", "doas"});
}

// Words that open or close a compound command; the command proper follows them.
bool is_keyword(std::string_view w) {
  return one_of(w, {"if", "then", "else", "elif", "fi", "do", "done", "while", "until", "!", "{", "}", "esac"});
}

// A variable assignment. When part of the word is known only when it runs, the name before
// "=" must be written out, as in X=$(date).
bool is_assignment(const Word& w) {
  const auto eq = w.text.find('=');
  if (eq == std::string::npos || is_option(w.text)) return false;
  if (!w.dynamic) return true;
  const std::string_view name = std::string_view(w.text).substr(0, eq);
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '+';
  });
}

// The index after the options that start at `k`: stops at the first operand or after "--".
// Short options in `short_values` and the long ones in `long_values` take the next word.
std::size_t skip_options(Words w, std::size_t k, std::string_view short_values,
                         std::initializer_list<std::string_view> long_values) {
  while (k < w.size()) {
    const std::string& t = w[k].text;
    if (t == "--") return k + 1;
    if (t.size() < 2 || t[0] != '-') return k;
    ++k;
    if (t[1] == '-') {
      if (t.find('=') == std::string::npos && one_of(t, long_values)) ++k;
      continue;
    }
    for (std::size_t j = 1; j < t.size(); ++j) {
      if (short_values.find(t[j]) != std::string_view::npos) {
        if (j + 1 == t.size()) ++k;
        break;
      }
    }
  }
  return std::min(k, w.size());
}

// Where the command that a prefix program (or env) runs begins; none when it runs none.
std::optional<std::size_t> inner_start(std::string_view program, Words w) {
  std::size_t k = 1;
  if (program == "env") {
    for (; k < w.size(); ++k) {
      const std::string& t = w[k].text;
      if (one_of(t, {"-u", "--unset", "-C", "--chdir"})) {
        ++k;
        continue;
      }
      if (is_option(t) || t.find('=') != std::string::npos) continue;
      return k;
    }
    return std::nullopt;
  }
  if (program == "command") {
    for (std::size_t j = 1; j < w.size() && is_option(w[j].text) && w[j].text != "--"; ++j) {
      if (bundle_has(w[j].text, 'v') || bundle_has(w[j].text, 'V')) return std::nullopt;  // a look-up only
    }
    k = skip_options(w, 1, "", {});
  } else if (program == "exec") {
    k = skip_options(w, 1, "a", {});
  } else if (program == "nohup") {
    k = skip_options(w, 1, "", {});
  } else if (program == "time") {
    k = skip_options(w, 1, "of", {"--output", "--format"});
  } else if (program == "nice") {
    k = skip_options(w, 1, "n", {"--adjustment"});
  } else if (program == "timeout") {
    k = skip_options(w, 1, "sk", {"--signal", "--kill-after"}) + 1;  // then the duration
  } else if (program == "sudo") {
    k = skip_options(w, 1, "ughpCDrtTUa",
                     {"--user", "--group", "--host", "--prompt", "--close-from", "--chdir", "--role", "--type",
                      "--command-timeout", "--other-user"});
  } else if (program == "doas") {
    k = skip_options(w, 1, "uC", {});
  }
  if (k >= w.size()) return std::nullopt;
  return k;
}

// The words of the command that actually runs, past keywords, assignments and prefixes.
Words unwrap(Words w) {
  for (int guard = 0; guard < 64; ++guard) {
    std::size_t k = 0;
    while (k < w.size() && ((!w[k].dynamic && is_keyword(w[k].text)) || is_assignment(w[k]))) ++k;
    w = w.subspan(k);
    if (w.empty() || w[0].dynamic) return w;
    const std::string p = program_of(w[0].text);
    if (p != "env" && !is_prefix_program(p)) return w;
    const auto inner = inner_start(p, w);
    if (!inner) return w;
    w = w.subspan(*inner);
  }
  return w;
}

bool has_download(const std::vector<shell::Pipeline>& pipelines);

bool downloads(const shell::Command& c) {
  if (has_download(c.group)) return true;
  const Words w = unwrap(c.words);
  return !w.empty() && !w[0].dynamic && one_of(lower_case(program_of(w[0].text)), {"curl", "wget"});
}

// Whether any command of these, at any depth, downloads.
bool has_download(const std::vector<shell::Pipeline>& pipelines) {
  for (const auto& p : pipelines) {
    for (const auto& c : p.stages) {
      if (downloads(c)) return true;
      for (const auto& w : c.words) {
        if (has_download(w.inner)) return true;
      }
      for (const auto& r : c.redirects) {
        if (has_download(r.target.inner)) return true;
      }
    }
  }
  return false;
}

// Whether the commands start `function` in a pipeline: a function that does so in its own
// body multiplies itself until the machine has no processes left.
bool pipes_into_itself(const std::vector<shell::Pipeline>& pipelines, const std::string& function) {
  for (const auto& p : pipelines) {
    for (const auto& c : p.stages) {
      const Words w = unwrap(c.words);
      if (p.stages.size() > 1 && !w.empty() && w[0].text == function) return true;
      if (pipes_into_itself(c.group, function)) return true;
    }
  }
  return false;
}

// What a command's standard input carries.
struct Feed {
  bool input = false;     // another command's output, a here-document or a here-string
  bool download = false;  // and that output comes from a download
};

// The parts of a sed script that run commands or write files.
struct SedEffects {
  bool runs = false;
  std::vector<std::string> writes;
};

SedEffects sed_effects(std::string_view s) {
  SedEffects out;
  std::size_t i = 0;
  const auto line_end = [&] {
    const auto e = s.find('\n', i);
    return e == std::string_view::npos ? s.size() : e;
  };
  const auto rest_of_line = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t e = line_end();
    std::string name(s.substr(i, e - i));
    i = e;
    return name;
  };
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

struct Part {
  std::string label;
  Grade grade = Grade::G0;
  std::string note;  // why, when the grade comes from what the command does rather than its name
};

class Rater {
 public:
  explicit Rater(const Places& places) : places_(places) {
    if (!places.home.empty()) known_["HOME"] = shown(places.home);
    if (!places.project.empty()) known_["PWD"] = shown(places.project);
  }

  std::vector<Part> parts;
  std::optional<std::string> refusal;
  bool unreadable = false;

  void line(std::string_view text) {
    if (nesting_ >= kMaxNesting) {
      unreadable = true;
      return;
    }
    ++nesting_;
    const shell::Script script = shell::parse(text, known_);
    if (!script.complete || script.heredoc) unreadable = true;
    pipelines(script.pipelines, Feed{});
    --nesting_;
  }

 private:
  void add(std::string label, Grade grade, std::string note = {}) {
    parts.push_back(Part{std::move(label), grade, std::move(note)});
  }
  void refuse() {
    if (!refusal) refusal = std::string(kDownloadRefusal);
  }

  bool outside(const Word& w) const {
    return w.dynamic || !lies_under(resolve_target(w.text, places_.project, places_.home), places_.project);
  }

  void pipelines(const std::vector<shell::Pipeline>& ps, const Feed& in) {
    for (const auto& p : ps) pipeline(p, in);
  }

  void pipeline(const shell::Pipeline& p, const Feed& in) {
    bool download = in.download;
    for (std::size_t k = 0; k < p.stages.size(); ++k) {
      const Feed feed = k == 0 ? in : Feed{true, download};
      command(p.stages[k], feed);
      download = download || downloads(p.stages[k]);
    }
  }

  void command(const shell::Command& c, const Feed& in) {
    Feed feed = in;
    std::vector<const Word*> writes;
    for (const auto& r : c.redirects) {
      const bool to_stdin = r.fd == -1 || r.fd == 0;
      if (to_stdin && r.op == "<") {
        feed = r.target.process ? Feed{true, has_download(r.target.inner)} : Feed{};
        if (!r.target.process && !r.target.dynamic &&
            is_secret(resolve_target(r.target.text, places_.project, places_.home))) {
          add("reads " + r.target.text, Grade::G4, "it may hold secrets");
        }
      } else if (to_stdin && (r.op == "<<" || r.op == "<<-" || r.op == "<<<")) {
        feed = Feed{true, false};
      }
      const bool descriptor = !r.target.text.empty() &&
                              (r.target.text == "-" || std::all_of(r.target.text.begin(), r.target.text.end(),
                                                                   [](char ch) { return ch >= '0' && ch <= '9'; }));
      const bool writes_file = one_of(r.op, {">", ">>", ">|", "&>", "&>>", "<>"}) || (r.op == ">&" && !descriptor);
      if (writes_file && !r.target.process) writes.push_back(&r.target);
    }
    if (!c.defines.empty() && pipes_into_itself(c.group, c.defines)) {
      add(c.defines + "()", Grade::G5, "starts copies of itself without end");
    }
    if (!c.words.empty()) simple(c.words, feed);
    pipelines(c.group, feed);
    for (const auto* target : writes) write_target(*target);
    const bool out_download = downloads(c) || feed.download;
    for (const auto& w : c.words) pipelines(w.inner, w.process == '>' ? Feed{true, out_download} : Feed{});
    for (const auto& r : c.redirects) {
      pipelines(r.target.inner, r.target.process == '>' ? Feed{true, out_download} : Feed{});
    }
  }

  // A file that a command writes: outside the project, protected, or a shell start-up file.
  void write_target(const Word& target) {
    if (target.text == "/dev/null") return;
    const fs::path p = resolve_target(target.text, places_.project, places_.home);
    if (outside(target) || is_protected(p, places_)) {
      add(fmt::format("writes {}, outside the project", target.text), Grade::G4);
    } else if (is_startup_file(p, places_.home)) {
      add(fmt::format("writes {}, a shell start-up file", target.text), Grade::G4,
          "the user's shells run it when they start");
    }
  }

  void simple(Words all, const Feed& in) {
    std::size_t k = 0;
    bool assigned = false;
    std::vector<const Word*> settings;
    while (k < all.size()) {
      if (!all[k].dynamic && is_keyword(all[k].text)) {
        ++k;
      } else if (is_assignment(all[k])) {
        assigned = true;
        if (chooses_program(all[k].text.substr(0, all[k].text.find('=')))) settings.push_back(&all[k]);
        ++k;
      } else {
        break;
      }
    }
    if (k == all.size()) {
      if (!settings.empty()) return settled(parts.size(), settings);
      if (assigned) add("nothing", Grade::G0);
      return;
    }
    const std::size_t before = parts.size();
    run(all.subspan(k), in);
    settled(before, settings);
  }

  // The grade of a command line of its own, such as a pager's.
  Grade command_grade(std::string_view text) {
    Rater inner(places_);
    inner.nesting_ = nesting_ + 1;
    inner.line(text);
    if (inner.refusal) refuse();
    Grade g = inner.unreadable ? Grade::G3 : Grade::G0;
    for (const auto& p : inner.parts) g = std::max(g, p.grade);
    return g;
  }

  // Settings that choose the program or library the command runs (or later commands, with no
  // command) make its part at least G3 and are named in its label; a pager or an editor is
  // graded as the command line it is.
  void settled(std::size_t before, const std::vector<const Word*>& settings) {
    if (settings.empty()) return;
    std::string prefix;
    Grade floor = Grade::G0;
    std::string note;
    for (const Word* w : settings) {
      if (!prefix.empty()) prefix += ' ';
      prefix += w->text;
      const auto eq = w->text.find('=');
      const std::string name = w->text.substr(0, eq);
      const Grade g =
          runs_its_value(name) && !w->dynamic ? command_grade(std::string_view(w->text).substr(eq + 1)) : Grade::G3;
      if (g > floor) {
        floor = g;
        note = fmt::format("{} chooses the program or library it runs", name);
      }
    }
    if (parts.size() == before) return add(prefix, floor, note);
    Part& first = parts[before];
    first.label = prefix + " " + first.label;
    if (first.grade < floor) {
      first.grade = floor;
      first.note = note;
    }
  }

  // The label: the program, its subcommand (the word at `sub`, or the first operand), every
  // option, and with `operands` every operand after the subcommand too.
  // With `also`, the word there too (a script's or an action's name).
  static std::string label_of(Words w, std::size_t sub = std::string::npos, bool operands = false,
                              std::size_t also = std::string::npos) {
    std::string out = program_label(w[0].text);
    bool sub_seen = false;
    for (std::size_t k = 1; k < w.size(); ++k) {
      const std::string& t = w[k].text;
      const bool option = is_option(t);
      const bool is_sub = sub == std::string::npos ? (!option && !sub_seen) : k == sub;
      if (is_sub) sub_seen = true;
      if ((option || is_sub || k == also || (operands && sub_seen && !option)) && !t.empty()) {
        out += ' ';
        out += t;
      }
    }
    return out;
  }

  // A program named by its path is one Tallowreach doesn't know, whatever its name.
  void run(Words w, const Feed& in) {
    const std::size_t before = parts.size();
    dispatch(w, in);
    const Word& first = w[0];
    if (first.dynamic || !named_by_path(first.text)) return;
    const std::string note = "a program named by its path, not one Tallowreach knows";
    if (parts.size() == before) return add(first.text, Grade::G3, note);
    Part& part = parts[before];
    if (!part.label.starts_with(first.text)) part.label = first.text + " " + part.label;
    if (part.grade < Grade::G3) {
      part.grade = Grade::G3;
      part.note = note;
    }
  }

  void dispatch(Words w, const Feed& in) {
    const Word& first = w[0];
    if (first.dynamic) {
      if (has_download(first.inner)) return refuse();
      return add(first.text, Grade::G5, std::string(kUnknownText));
    }
    const std::string program = program_of(first.text);
    if (program == "env") return env(w, in);
    if (is_prefix_program(program)) return prefixed(program, w, in);
    if (is_shell(program)) return shell_program(program, w, in);
    if (program == "source" || program == ".") return source(w, in);
    if (program == "eval") return eval(w);
    if (program == "xargs") return xargs(w);
    if (program == "find") return find(w);
    if (program == "alias") return alias(w);
    rule(program, w);
  }

  // Runs `inner` and puts `prefix` before the label of its first part, at least at `floor`.
  void wrapped(const std::string& prefix, Grade floor, Words inner, const Feed& in) {
    const std::size_t before = parts.size();
    run(inner, in);
    if (parts.size() == before) return add(prefix, floor);
    Part& first = parts[before];
    first.label = prefix + " " + first.label;
    if (first.grade < floor) {
      first.grade = floor;
      first.note.clear();
    }
  }

  void env(Words w, const Feed& in) {
    for (std::size_t k = 1; k < w.size(); ++k) {
      const std::string& t = w[k].text;
      std::optional<std::string> split;
      if ((t == "-S" || t == "--split-string") && k + 1 < w.size()) {
        split = w[k + 1].text;
        ++k;
      } else if (t.starts_with("--split-string=")) {
        split = t.substr(15);
      } else if (t.starts_with("-S") && t.size() > 2) {
        split = t.substr(2);
      }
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

  void prefixed(const std::string& program, Words w, const Feed& in) {
    const Grade floor = (program == "sudo" || program == "doas") ? Grade::G5 : lookup(program);
    const auto inner = inner_start(program, w);
    if (!inner) return add(label_of(w), floor);
    wrapped(label_of(w.first(*inner)), floor, w.subspan(*inner), in);
  }

  void shell_program(const std::string& program, Words w, const Feed& in) {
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
      if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
      ++k;
      if (t[1] == '-') {
        if (t == "--rcfile" || t == "--init-file") ++k;
        continue;
      }
      bool value = false;
      for (std::size_t j = 1; j < t.size(); ++j) {
        if (t[j] == 'c') c_flag = true;
        if (t[j] == 's') s_flag = true;
        if (t[j] == 'o' || t[j] == 'O') value = true;
      }
      if (value) ++k;
    }
    const Word* operand = k < w.size() ? &w[k] : nullptr;
    if (c_flag) {
      if (!operand) return add(label_of(w), floor);
      const std::string label = program_label(w[0].text) + " -c";
      if (operand->dynamic) {
        if (has_download(operand->inner)) return refuse();
        return add(label, Grade::G5, std::string(kUnknownText));
      }
      add(label, floor);
      return line(operand->text);
    }
    if (s_flag || !operand || operand->text == "/dev/stdin") return reads_input(label_of(w), floor, in);
    if (operand->process) {
      if (has_download(operand->inner)) return refuse();
      return add(label_of(w), Grade::G5, "runs the commands another command prints");
    }
    add(label_of(w), floor);
  }

  // A shell that takes its commands from its standard input.
  void reads_input(const std::string& label, Grade floor, const Feed& in) {
    if (in.download) return refuse();
    if (in.input) return add(label, Grade::G5, "runs the commands it reads from its input");
    add(label, floor);
  }

  void source(Words w, const Feed& in) {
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

  void eval(Words w) {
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

  void alias(Words w) {
    add(label_of(w.first(1)), lookup("alias"));
    for (std::size_t k = 1; k < w.size(); ++k) {
      const auto eq = w[k].text.find('=');
      if (eq != std::string::npos) line(std::string_view(w[k].text).substr(eq + 1));
    }
  }

  void xargs(Words w) {
    const std::size_t k =
        skip_options(w, 1, "adEILnPs",
                     {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"});
    std::optional<std::string> replace;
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
    if (inner.empty()) inner.push_back(word_of("echo"));
    if (replace && !replace->empty()) {
      for (auto& word : inner) {
        if (word.text.find(*replace) != std::string::npos) word.dynamic = true;
      }
    } else {
      inner.push_back(word_of("{}", true));
    }
    wrapped(label_of(w.first(std::min(k, w.size()))), lookup("xargs"), inner, Feed{});
  }

  void find(Words w) {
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

  // The index of the first operand from `k` on, past options and the words after `values`.
  static std::size_t operand_at(Words w, std::size_t k, std::initializer_list<std::string_view> values) {
    for (; k < w.size(); ++k) {
      const std::string& t = w[k].text;
      if (!is_option(t)) return k;
      if (one_of(t, values)) ++k;
    }
    return w.size();
  }

  // yq -i edits the files it names; -s writes files that its expression names.
  void yq(Words w, Grade& g, std::string& note) {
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
        ++k;
      } else if (t.size() >= 2 && t[0] == '-' && t[1] != '-') {
        for (std::size_t j = 1; j < t.size(); ++j) {
          if (t[j] == 'i') in_place = true;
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

  void rule(const std::string& program, Words w) {
    std::vector<std::string> texts;
    for (const auto& word : w) texts.push_back(word.text);
    const std::span<const std::string> args = std::span(texts).subspan(1);
    std::vector<const Word*> paths;  // the words behind the positional texts
    for (const std::string& p : positional_args(texts, 1))
      paths.push_back(&w[static_cast<std::size_t>(&p - texts.data())]);
    const auto any_outside = [&] {
      return std::any_of(paths.begin(), paths.end(), [&](const Word* p) { return outside(*p); });
    };
    const auto sub = [&]() -> std::string {
      for (const auto& a : args) {
        if (!is_option(a)) return a;
      }
      return "";
    }();
    std::string label = label_of(w);
    Grade g = lookup(program);
    std::string note;
    std::vector<Word> written;  // files its options or its program write

    if (one_of(program, {"su", "dd", "sudo", "doas", "mkfs", "shutdown", "diskutil", "reboot", "launchctl"}) ||
        program.starts_with("mkfs.")) {
      g = Grade::G5;
    } else if (one_of(program, {"ssh", "scp", "ftp", "sftp", "nc", "telnet", "rsync"})) {
      g = Grade::G4;
    } else if (sets_clock(program, w, sub)) {
      g = Grade::G4;
    } else if (program == "rm" || program == "rmdir") {
      label = label_of(w, std::string::npos, true);
      std::vector<std::string> targets;
      bool dynamic = false;
      for (const auto* p : paths) {
        targets.push_back(p->text);
        dynamic = dynamic || p->dynamic;
      }
      const bool recursive = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return is_option(a) && a.find_first_of("rR") != std::string::npos;
      });
      if (targets.empty()) {
        g = Grade::G3;
      } else if (!dynamic && all_in_build_output(targets, places_.project, places_.home)) {
        g = Grade::G2;
      } else if (recursive || any_outside()) {
        g = Grade::G5;
      } else {
        g = Grade::G3;
      }
    } else if (one_of(program, {"cp", "mv", "ln", "mkdir", "touch"})) {
      label = label_of(w, std::string::npos, true);
      g = any_outside() ? Grade::G4 : Grade::G2;
    } else if (program == "chmod" || program == "chown") {
      if (has_word(args, "-R")) g = Grade::G5;
    } else if (program == "sed") {
      sed(w, g, note);
    } else if (program == "awk") {
      awk(w, g, note, written);
    } else if (program == "rg") {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (long_option(w[k].text, "pre", 3) || long_option(w[k].text, "hostname-bin", 3)) {
          const auto value = option_value(w, k);
          g = std::max(g, Grade::G3);
          note = fmt::format("runs {} on what it searches", value ? value->text : "a program");
        }
      }
    } else if (program == "sort") {
      for (std::size_t k = 1; k < w.size() && w[k].text != "--"; ++k) {
        const std::string& t = w[k].text;
        if (long_option(t, "output", 1)) {
          if (auto v = option_value(w, k)) written.push_back(*v);
          if (t.find('=') == std::string::npos) ++k;
        } else if (long_option(t, "compress-program", 2)) {
          const auto value = option_value(w, k);
          g = std::max(g, Grade::G3);
          note = fmt::format("runs {} on its temporary files", value ? value->text : "a program");
        } else if (t.size() >= 2 && t[0] == '-' && t[1] != '-') {
          for (std::size_t j = 1; j < t.size(); ++j) {
            if (std::string_view("koStT").find(t[j]) == std::string_view::npos) continue;
            std::optional<Word> value;
            if (j + 1 < t.size()) {
              value = word_of(t.substr(j + 1), w[k].dynamic);
            } else if (k + 1 < w.size()) {
              value = w[++k];
            }
            if (t[j] == 'o' && value) written.push_back(*value);
            break;
          }
        }
      }
    } else if (program == "tree" || program == "less") {
      // tree -o and less -o, -O and --log-file copy what they show to a file.
      for (std::size_t k = 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        const bool log = program == "less" && (long_option(t, "log-file", 3) || long_option(t, "LOG-FILE", 3));
        if (log || t == "-o" || (program == "less" && t == "-O")) {
          if (auto v = option_value(w, k)) written.push_back(*v);
          if (t.find('=') == std::string::npos) ++k;
        } else if (t.size() > 2 && (t.starts_with("-o") || (program == "less" && t.starts_with("-O")))) {
          written.push_back(word_of(t.substr(2), w[k].dynamic));
        }
      }
    } else if (program == "uniq") {
      // uniq [INPUT [OUTPUT]] writes its second operand.
      std::vector<const Word*> operands;
      bool options = true;
      for (std::size_t k = 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (options && t == "--") {
          options = false;
        } else if (options && t.size() >= 2 && t[0] == '-') {
          if (one_of(t, {"-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"})) ++k;
        } else {
          operands.push_back(&w[k]);
        }
      }
      if (operands.size() >= 2) written.push_back(*operands[1]);
    } else if (program == "yq") {
      yq(w, g, note);
    } else if (one_of(program, {"curl", "wget", "http"})) {
      const bool sends = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return one_of(a, {"-X", "--data", "-d", "-F", "--upload-file", "-T"});
      });
      g = sends ? Grade::G4 : Grade::G3;
    } else if (program == "gh" || program == "glab") {
      // Only the action after pr or issue makes it a read: an argument named view is no action.
      const std::size_t at = operand_at(w, 1, {"-R", "--repo"});
      const std::size_t action_at = operand_at(w, at + 1, {"-R", "--repo"});
      const std::string action = action_at < w.size() ? w[action_at].text : "";
      label = label_of(w, at, false, action_at);
      const bool read = one_of(action, {"status", "view", "list", "diff"});
      g = at < w.size() && one_of(w[at].text, {"pr", "issue"}) && read ? Grade::G2 : Grade::G4;
    } else if (program == "git") {
      git(w, label, g, note, written);
    } else if (program == "docker" || program == "podman") {
      g = one_of(sub, {"ps", "logs", "images", "inspect"}) ? Grade::G0
          : one_of(sub, {"push", "login"})                 ? Grade::G4
                                                           : Grade::G3;
    } else if (one_of(program, {"az", "aws", "fly", "flyctl", "gcloud", "helm", "heroku", "kubectl", "netlify",
                                "pulumi", "terraform", "vercel", "wrangler"})) {
      g = one_of(sub, {"get", "list", "logs", "plan", "status", "whoami", "version", "describe"}) ? Grade::G3
                                                                                                  : Grade::G5;
    } else if (one_of(program, {"brew", "port", "apt", "apt-get"})) {
      g = one_of(sub, {"list", "info", "search"}) ? Grade::G0 : Grade::G4;
    } else if (one_of(program, {"pip", "pip3", "uv", "poetry", "npx"})) {
      g = Grade::G3;
    } else if (one_of(program, {"npm", "pnpm", "yarn", "bun"})) {
      // The script that run runs is part of the label: trust earned by one covers no other.
      const std::initializer_list<std::string_view> values = {"--prefix", "-C", "--dir",       "--filter",
                                                              "-F",       "-w", "--workspace", "--cwd"};
      const std::size_t at = operand_at(w, 1, values);
      const std::string verb = at < w.size() ? w[at].text : "";
      const std::size_t script_at =
          one_of(verb, {"run", "run-script", "rum", "urn"}) ? operand_at(w, at + 1, values) : std::string::npos;
      label = label_of(w, at, false, script_at);
      g = one_of(verb, {"i", "ci", "add", "dlx", "exec", "update", "create", "install", "upgrade"}) ? Grade::G3
          : one_of(verb, {"login", "publish", "adduser", "deprecate", "unpublish"})                 ? Grade::G4
                                                                                                    : Grade::G2;
    } else if (program == "cargo") {
      g = one_of(sub, {"add", "fetch", "update", "search", "install"}) ? Grade::G3
          : one_of(sub, {"yank", "login", "owner", "publish"})         ? Grade::G4
                                                                       : Grade::G2;
    }

    // A program that may change what it names: protected places and start-up files reach beyond the project.
    if (g > Grade::G0 && g < Grade::G4) {
      for (const auto* p : paths) {
        if (p->dynamic) continue;
        const fs::path path = resolve_target(p->text, places_.project, places_.home);
        if (is_protected(path, places_)) {
          g = Grade::G4;
          note = fmt::format("may change {}, which is protected", p->text);
          break;
        }
        if (is_startup_file(path, places_.home)) {
          g = Grade::G4;
          note = fmt::format("may change {}, a shell start-up file", p->text);
          break;
        }
      }
    }
    // A program that prints the files it names reads a secret as surely as a read of the file does.
    if (g < Grade::G4 && one_of(program, {"cat", "tac", "nl",      "head", "tail", "less",   "more",   "grep",
                                          "rg",  "ag",  "sort",    "uniq", "cut",  "diff",   "jq",     "yq",
                                          "awk", "sed", "strings", "xxd",  "od",   "base64", "hexdump"})) {
      const bool pattern_first = one_of(program, {"grep", "rg", "ag", "jq", "yq", "awk", "sed"}) &&
                                 !std::any_of(args.begin(), args.end(), [](const std::string& a) {
                                   return one_of(a, {"-e", "-f", "--regexp", "--file", "--expression", "--source"});
                                 });
      // A search through folders reads the secrets in them: a secret place, or the home folder
      // (or a folder above it) that holds the user's keys.
      const bool recursive =
          ((program == "grep" || program == "egrep" || program == "fgrep") &&
           std::any_of(args.begin(), args.end(),
                       [](const std::string& a) {
                         return bundle_has(a, 'r') || bundle_has(a, 'R') || long_option(a, "recursive", 3) ||
                                long_option(a, "dereference-recursive", 3) || a == "--directories=recurse";
                       })) ||
          ((program == "rg" || program == "ag") && std::any_of(args.begin(), args.end(), [](const std::string& a) {
             return one_of(a, {"--hidden", "-.", "-uu", "-uuu", "--unrestricted"});
           }));
      for (std::size_t k = pattern_first ? 1 : 0; k < paths.size(); ++k) {
        if (paths[k]->dynamic) continue;
        const fs::path path = resolve_target(paths[k]->text, places_.project, places_.home);
        const bool searched =
            one_of(program, {"grep", "rg", "ag"}) &&
            (is_secret(path / "x") || (recursive && !places_.home.empty() && lies_under(places_.home, path)));
        if (searched || is_secret(path)) {
          g = Grade::G4;
          note = fmt::format("reads {}, which may hold secrets", paths[k]->text);
          break;
        }
      }
    }
    add(label, g, note);
    for (const auto& target : written) write_target(target);
  }

  void sed(Words w, Grade& g, std::string& note) {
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

  void awk(Words w, Grade& g, std::string& note, std::vector<Word>& written) {
    std::vector<std::string> programs;
    bool program_given = false;
    bool in_place = false;
    std::optional<std::string> loaded;  // a program or library read from a file
    std::vector<const Word*> files;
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
      for (const auto& target : effects.writes) written.push_back(word_of(target));
    }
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

  void git(Words w, std::string& label, Grade& g, std::string& note, std::vector<Word>& written) {
    // Options before the subcommand, some with a value of their own.
    std::size_t k = 1;
    std::string chooses;  // a setting that chooses a program git runs
    while (k < w.size() && is_option(w[k].text)) {
      const std::string& t = w[k].text;
      if (t == "-c" && k + 1 < w.size()) {  // an alias set here may run a shell command
        const std::string& setting = w[k + 1].text;
        const auto eq = setting.find('=');
        if (setting.starts_with("alias.") && eq != std::string::npos && setting.compare(eq + 1, 1, "!") == 0) {
          line(std::string_view(setting).substr(eq + 2));
        }
        if (w[k + 1].dynamic || git_setting_runs(setting.substr(0, eq))) chooses = setting.substr(0, eq);
      }
      if (t.starts_with("--config-env") || t.starts_with("--exec-path=")) chooses = t.substr(2, t.find('=') - 2);
      k += one_of(t, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"}) ? 2 : 1;
    }
    if (k >= w.size()) {
      label = label_of(w, w.size());
      g = Grade::G3;
      return;
    }
    rate_git(w, k, label, g, note, written);
    if (!chooses.empty() && g < Grade::G3) {
      g = Grade::G3;
      note = fmt::format("{} chooses a program git runs", chooses);
    }
  }

  void rate_git(Words w, std::size_t k, std::string& label, Grade& g, std::string& note, std::vector<Word>& written) {
    const std::string& sub = w[k].text;
    std::vector<std::string> args;
    for (std::size_t j = k + 1; j < w.size(); ++j) args.push_back(w[j].text);
    const auto has = [&](std::initializer_list<std::string_view> names) {
      return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return one_of(a, names); });
    };
    const auto bundled = [&](char letter) {
      return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return bundle_has(a, letter); });
    };
    const std::string first = args.empty() ? "" : args.front();
    label = label_of(w, k, sub == "checkout" || sub == "restore");

    if (sub == "branch") {
      const bool force_delete =
          bundled('D') || ((bundled('d') || has({"--delete"})) && (bundled('f') || has({"--force"})));
      g = force_delete ? Grade::G5 : Grade::G0;
      if (force_delete) note = "deletes a branch whether or not it was merged";
    } else if (sub == "reflog") {
      g = (first == "expire" || first == "delete") ? Grade::G5 : Grade::G0;
      if (g == Grade::G5) note = "drops the record git needs to undo changes";
    } else if (sub == "remote") {
      // Adding, changing or removing a remote changes where fetches come from and pushes go.
      if (one_of(first, {"add", "set-url", "remove", "rm", "rename", "set-head", "set-branches"})) {
        g = Grade::G3;
        note = "changes where git fetches from and pushes to";
      } else {
        g = one_of(first, {"prune", "update"}) ? Grade::G3 : Grade::G0;
      }
    } else if (one_of(sub, {"log", "diff", "show", "grep", "blame", "status", "ls-files", "describe", "shortlog",
                            "rev-parse"})) {
      g = Grade::G0;
    } else if (sub == "stash") {
      g = (first == "clear" || first == "drop") ? Grade::G5 : Grade::G2;
      if (g == Grade::G5) note = "throws away stashed changes";
    } else if (sub == "restore") {
      const bool staged = has({"--staged"}) || bundled('S');
      const bool worktree = has({"--worktree"}) || bundled('W');
      g = staged && !worktree ? Grade::G2 : Grade::G5;
      if (g == Grade::G5) note = std::string(kDiscards);
    } else if (one_of(sub, {"mv", "add", "tag", "commit", "switch", "worktree"})) {
      g = Grade::G2;
    } else if (sub == "checkout") {
      if (has({"-b", "-B"})) {
        g = Grade::G2;
      } else if (has({"--", ".", "./", ":/", "-f", "--force"})) {
        g = Grade::G5;
        note = std::string(kDiscards);
      } else {
        g = Grade::G3;
      }
    } else if (sub == "push") {
      const bool force = has({"-f"}) || bundled('f') || std::any_of(args.begin(), args.end(), [](const std::string& a) {
                           return a.starts_with("--force") || a.starts_with("+");
                         });
      g = force ? Grade::G5 : Grade::G4;
    } else if (sub == "reset") {
      g = has({"--hard"}) ? Grade::G5 : Grade::G3;
    } else if (sub == "clean") {
      g = Grade::G5;
    } else {
      g = Grade::G3;
    }

    // Options that run a program of the user's choosing, or write a file.
    for (std::size_t j = k + 1; j < w.size(); ++j) {
      const std::string& t = w[j].text;
      if (t == "--") break;
      const bool pager = sub == "grep" && (bundle_has(t, 'O') || long_option(t, "open-files-in-pager", 4));
      if (long_option(t, "ext-diff", 3) || pager || (sub == "branch" && long_option(t, "edit-description", 3))) {
        if (g < Grade::G3) {
          g = Grade::G3;
          note = pager ? "opens what it finds in a program of its choosing" : "runs a program of its own choosing";
        }
      }
      if (long_option(t, "output", 3) || (one_of(sub, {"archive", "format-patch"}) && t == "-o")) {
        if (auto v = option_value(w, j)) written.push_back(*v);
        if (t.find('=') == std::string::npos) ++j;
      }
    }
  }

  const Places& places_;
  shell::Known known_;
  int nesting_ = 0;
};

std::variant<Rating, Refusal> rate_shell(const std::string& command, const Places& places) {
  static constexpr std::string_view kShellPipes[] = {"| sh", "|sh", "| bash", "|bash", "| zsh", "|zsh"};
  std::string lower = command;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The shell's name must end there: "| sha256sum" and "| shuf" pipe into no shell.
  const auto pipes_into = [&](std::string_view p) {
    for (auto at = lower.find(p); at != std::string::npos; at = lower.find(p, at + 1)) {
      const std::size_t end = at + p.size();
      if (end == lower.size()) return true;
      const char next = lower[end];
      if (std::isalnum(static_cast<unsigned char>(next)) == 0 && next != '_' && next != '-' && next != '.') return true;
    }
    return false;
  };
  const bool piped = std::any_of(std::begin(kShellPipes), std::end(kShellPipes), pipes_into);
  if (piped && (lower.find("curl") != std::string::npos || lower.find("wget") != std::string::npos)) {
    return Refusal{std::string(kDownloadRefusal)};
  }

  Rater rater(places);
  rater.line(command);
  if (rater.refusal) return Refusal{*rater.refusal};

  const std::vector<Part>& parts = rater.parts;
  Grade worst = Grade::G0;
  std::size_t worst_at = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (parts[k].grade >= worst) {
      worst = parts[k].grade;
      worst_at = k;
    }
  }
  if (rater.unreadable && worst <= Grade::G3) {
    return Rating{"cmd:" + first_chars(command, 40), Grade::G3, "a command Tallowreach can't read with confidence"};
  }
  if (parts.empty()) return Rating{"cmd:", Grade::G0, "reads only"};

  std::string signature = "cmd:";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) signature += " | ";
    signature += parts[k].label;
  }
  signature = tr_core::text::lossy_utf8(signature);
  const std::string label = tr_core::text::lossy_utf8(parts[worst_at].label);
  std::string reason;
  if (!parts[worst_at].note.empty()) {
    reason = fmt::format("{}: {}", label, parts[worst_at].note);
  } else {
    switch (worst) {
      case Grade::G0:
        reason = "reads only";
        break;
      case Grade::G1:
      case Grade::G2:
        reason = fmt::format("runs {} locally", label);
        break;
      case Grade::G3:
        reason = fmt::format("{}: uses the network or isn't known", label);
        break;
      case Grade::G4:
        reason = fmt::format("{}: reaches beyond this project", label);
        break;
      case Grade::G5:
        reason = fmt::format("{}: destructive or hard to undo", label);
        break;
    }
  }
  return Rating{std::move(signature), worst, std::move(reason)};
}

bool git_repository_above(const fs::path& folder) {
  std::error_code ec;
  for (fs::path dir = folder; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec)) return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

std::variant<Rating, Refusal> rate_change(const fs::path& path, bool deletion, const Places& places) {
  const std::string full = shown(path);
  if (is_protected(path, places)) {
    return Refusal{fmt::format("{} is protected (agent and Tallowreach settings, keys, memory)", full)};
  }
  if (!lies_under(path, places.project)) {
    return Rating{"edit:" + full, Grade::G4, fmt::format("writes {} outside the project", full)};
  }
  if (is_startup_file(path, places.home)) {
    return Rating{"edit:" + full, Grade::G4, fmt::format("writes {}, a shell start-up file", full)};
  }
  const std::string scope = path_scope(places.project, path);
  if (deletion) return Rating{"delete:" + scope, Grade::G3, "deletes " + scope};
  if (git_repository_above(places.project)) {
    return Rating{"edit:" + scope, Grade::G1, "edits a file in the project (git can undo it)"};
  }
  return Rating{"edit:" + scope, Grade::G2, "edits a file in the project (no git to undo it)"};
}

}  // namespace

std::variant<Rating, Refusal> classify(const Action& action, const Places& places) {
  struct Visit {
    const Places& places;
    std::variant<Rating, Refusal> operator()(const Shell& a) const { return rate_shell(a.command, places); }
    std::variant<Rating, Refusal> operator()(const Read& a) const {
      const std::string full = shown(a.path);
      if (is_secret(a.path)) {
        return Rating{"read:" + full, Grade::G4, fmt::format("reads {}, which may hold secrets", full)};
      }
      if (lies_under(a.path, places.project)) {
        return Rating{"read:" + path_scope(places.project, a.path), Grade::G0, "reads inside the project"};
      }
      return Rating{"read:" + full, Grade::G2, fmt::format("reads {} outside the project", full)};
    }
    std::variant<Rating, Refusal> operator()(const Edit& a) const { return rate_change(a.path, false, places); }
    std::variant<Rating, Refusal> operator()(const Delete& a) const { return rate_change(a.path, true, places); }
    std::variant<Rating, Refusal> operator()(const Web& a) const {
      return Rating{"fetch", Grade::G3, "reads from the web: " + first_chars(a.text, 60)};
    }
    std::variant<Rating, Refusal> operator()(const Mcp& a) const {
      if (a.server == "tallowreach" || a.server == "emberglade") {
        return Rating{"mcp:tallowreach:" + a.tool, Grade::G0, "Tallowreach's own tools"};
      }
      return Rating{fmt::format("mcp:{}:{}", a.server, a.tool), Grade::G3, fmt::format("{} tool {}", a.server, a.tool)};
    }
    std::variant<Rating, Refusal> operator()(const Other& a) const {
      return Rating{"tool:" + a.tool, Grade::G3, fmt::format("{}: not a tool Tallowreach knows", a.tool)};
    }
  };
  return std::visit(Visit{places}, action);
}

}  // namespace tr_grade::classify
