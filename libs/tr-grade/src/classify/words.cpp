/*
 * Answers questions about a shell command already split into words: which program really runs,
 * which words are options or assignments, what grade a program name starts with, and whether a
 * command sets the clock, downloads or pipes into itself. unwrap peels keywords, assignments and
 * prefix programs off the front in a loop, with inner_start and skip_options finding where the
 * inner command begins. downloads and has_download call each other to reach commands nested in
 * groups, words and redirect targets. No state is kept between calls, and the shortened word lists
 * are views into the caller's words.
 */
#include "classify/words.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "tr_core/base/text.hpp"

namespace tr_grade::classify::detail {

namespace {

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

std::string lower_case(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The words of the command that actually runs, past keywords, assignments and prefixes.
Words unwrap(Words w) {
  // Each round removes one prefix, up to 64 of them. "A=1 sudo -u root nice make" first loses "A=1
  // sudo -u root", then "nice", and make is left.
  for (int guard = 0; guard < 64; ++guard) {
    std::size_t k = 0;
    while (k < w.size() && ((!w[k].dynamic && is_keyword(w[k].text)) || is_assignment(w[k]))) ++k;
    w = w.subspan(k);
    if (w.empty() || w[0].dynamic) return w;
    const std::string p = program_of(w[0].text);
    if (p != "env" && !is_prefix_program(p)) return w;
    const auto inner = inner_start(p, w);
    // With nothing inside, as for "command -v ls" or a bare env, the prefix itself is the program
    // that runs.
    if (!inner) return w;
    w = w.subspan(*inner);
  }
  return w;
}

}  // namespace

std::string shown(const fs::path& p) { return tr_core::text::lossy_utf8(p.native()); }

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // UTF-8 continuation bytes are not counted, and the cut falls on a lead byte, so no character
    // is split: "aéb" with n = 2 is cut at byte 3 and gives "aé".
    if ((static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) continue;
    if (count == n) return tr_core::text::lossy_utf8(s.substr(0, k));
    ++count;
  }
  return tr_core::text::lossy_utf8(s);
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

Word word_of(std::string text, bool dynamic) {
  Word w;
  w.text = std::move(text);
  w.dynamic = dynamic;
  return w;
}

bool is_option(std::string_view s) { return !s.empty() && s.front() == '-'; }

bool bundle_has(std::string_view s, char letter) {
  return s.size() >= 2 && s[0] == '-' && s[1] != '-' && s.find(letter) != std::string_view::npos;
}

std::string program_of(std::string_view word) {
  const auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// A bare name gives false, and so does an absolute path into one of the listed folders. "./ls" and
// "/tmp/ls" give true, which makes program_label show them in full instead of as plain ls.
bool named_by_path(std::string_view word) {
  if (word.find('/') == std::string_view::npos) return false;
  if (!word.starts_with('/')) return true;
  const std::string folder = resolve_path("/", word, {}).parent_path().native();
  return !one_of(folder, {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin",
                          "/opt/homebrew/bin", "/opt/local/bin"});
}

std::string program_label(std::string_view word) { return named_by_path(word) ? std::string(word) : program_of(word); }

bool runs_its_value(std::string_view name) {
  return one_of(name, {"PAGER", "GIT_PAGER", "MANPAGER", "SYSTEMD_PAGER", "EDITOR", "VISUAL", "GIT_EDITOR",
                       "GIT_SEQUENCE_EDITOR"});
}

// Covers variables that can change which code a command loads or starts, such as library paths,
// start-up files and folders that hold settings. The prefixes and the "EXTERNAL" test take in
// whole families, GIT_EXTERNAL_DIFF among them.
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

// Accepts abbreviations down to shortest letters and ignores an attached value: for "inplace" with
// 3, "--inp=x" matches and "--in" does not. name comes without dashes. shortest has to be at least
// 1, or a bare "--" would match every name.
bool long_option(std::string_view arg, std::string_view name, std::size_t shortest) {
  if (!arg.starts_with("--")) return false;
  std::string_view given = arg.substr(2);
  given = given.substr(0, given.find('='));
  return given.size() >= shortest && name.starts_with(given);
}

// k must be a valid index and is not moved, so a caller has to skip a value found in the next word
// itself. The split is at the first "=", so "--expression=a=b" gives "a=b"; an attached value
// stays dynamic if its word was.
std::optional<Word> option_value(Words w, std::size_t k) {
  const auto eq = w[k].text.find('=');
  if (eq != std::string::npos) return word_of(w[k].text.substr(eq + 1), w[k].dynamic);
  if (k + 1 < w.size()) return w[k + 1];
  return std::nullopt;
}

// Git ignores case in section and variable names, so the key is lowered and the prefixes must be
// written in lower case. An entry ending in a dot covers its section; "include", without one, also
// covers includeIf.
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

bool sets_clock(std::string_view program, Words w, std::string_view sub) {
  if (program == "date") return date_sets_clock(w);
  if (program == "timedatectl") return one_of(sub, {"set-time", "set-timezone", "set-ntp"});
  if (program != "hwclock") return false;
  // w must hold at least the program's name, since the search starts one past it. The minimum
  // lengths keep similar names apart: "--syst" also begins --systz, so systohc needs five letters.
  return std::any_of(w.begin() + 1, w.end(), [](const Word& o) {
    const std::string& t = o.text;
    return long_option(t, "set", 3) || long_option(t, "systohc", 5) || long_option(t, "hctosys", 2) ||
           bundle_has(t, 'w') || bundle_has(t, 's');
  });
}

// A name in neither table gets G3, the highest of the three, so adding a name to a table lowers
// its grade. awk, sed and yq get G0 here, and it is their Rater methods that raise it.
Grade lookup(std::string_view p) {
  if (read_only_program(p)) return Grade::G0;
  if (build_program(p)) return Grade::G2;
  return Grade::G3;
}

bool is_shell(std::string_view p) {
  return one_of(lower_case(p), {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish", "csh", "tcsh"});
}

// Each name needs its own branch in inner_start; without one, k stays 1 there and an option would
// be taken for the command.
bool is_prefix_program(std::string_view p) {
  return one_of(p, {"command", "exec", "nohup", "time", "nice", "timeout", "sudo", "doas"});
}

bool is_keyword(std::string_view w) {
  return one_of(w, {"if", "then", "else", "elif", "fi", "do", "done", "while", "until", "!", "{", "}", "esac"});
}

bool is_assignment(const Word& w) {
  const auto eq = w.text.find('=');
  if (eq == std::string::npos || is_option(w.text)) return false;
  if (!w.dynamic) return true;
  const std::string_view name = std::string_view(w.text).substr(0, eq);
  // A dynamic word counts only if the part before "=" is a plain name; "+" is let through for
  // NAME+=value.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '+';
  });
}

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
      // With u in short_values, "-nu root" ends in u, so the next word is skipped; in "-uroot" the
      // value is attached and only the cluster ends.
      if (short_values.find(t[j]) != std::string_view::npos) {
        if (j + 1 == t.size()) ++k;
        break;
      }
    }
  }
  // An option whose value is absent moves k past the end, hence the limit.
  return std::min(k, w.size());
}

std::optional<std::size_t> inner_start(std::string_view program, Words w) {
  std::size_t k = 1;
  if (program == "env") {
    // In "env -u HOME A=1 make" this skips -u with HOME, then A=1, and returns 4.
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
    // In "timeout -k 5 30 make" skip_options stops at 30, index 3, and the added 1 leads to make.
    // With nothing after the duration, the size test below gives nullopt.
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

bool downloads(const shell::Command& c) {
  if (has_download(c.group)) return true;
  const Words w = unwrap(c.words);
  // Only the program left after unwrapping is compared, without its folder: "sudo /usr/bin/curl"
  // counts, "echo curl" does not.
  return !w.empty() && !w[0].dynamic && one_of(lower_case(program_of(w[0].text)), {"curl", "wget"});
}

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

// Only a pipeline of two or more stages counts, since its stages run side by side and each call
// can start more copies: "walk | walk" inside walk gives true, a lone "walk" does not. Groups are
// searched at any depth.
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

}  // namespace tr_grade::classify::detail
