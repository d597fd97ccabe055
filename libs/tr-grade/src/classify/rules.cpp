// The rater's rules for the programs it knows by name.
#include "classify/rater.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tr_grade::classify::detail {

// Grades a known program by its name, its subcommand and the files it names. rule starts from the
// grade that lookup gives, lets the program's branch change the label, grade and note, then raises
// the grade for protected, start-up and secret files. It adds one part and hands the files the
// program writes to write_target. operand_at finds subcommands and actions behind options that
// take a value; it returns w.size() when there is none, even if skipping a value ran past the end.
std::size_t Rater::operand_at(Words w, std::size_t k, std::initializer_list<std::string_view> values) {
  for (; k < w.size(); ++k) {
    const std::string& t = w[k].text;
    if (!is_option(t)) return k;
    if (one_of(t, values)) ++k;
  }
  return w.size();
}

void Rater::rule(const std::string& program, Words w) {
  // args and the positional texts point into this vector, so it must not change once it is filled.
  std::vector<std::string> texts;
  for (const auto& word : w) texts.push_back(word.text);
  const std::span<const std::string> args = std::span(texts).subspan(1);
  std::vector<const Word*> paths;  // the words behind the positional texts
  // The index is worked out from the address, which holds only while p is an element of texts and
  // not a copy. It leads back to the word, which also knows whether it is dynamic.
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
  // These are the defaults: a branch below that sets no grade leaves the one from lookup.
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
    // The operands go into the label, so a rating for one target has another signature than one
    // for the next.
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
    // The order matters: build output is G2 even with -r, because it is tested first. Of the rest,
    // "rm -r src" is G5 and "rm a.txt" in the project G3. "rm $X" is G5, as a dynamic word counts
    // as outside.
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
    // Sources count as well as targets, so copying a file from outside into the project is G4 too.
    g = any_outside() ? Grade::G4 : Grade::G2;
  } else if (program == "chmod" || program == "chown") {
    // Without -R the grade from lookup stays.
    if (has_word(args, "-R")) g = Grade::G5;
  } else if (program == "sed") {
    sed(w, g, note);
  } else if (program == "awk") {
    awk(w, g, note, written);
  } else if (program == "rg") {
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (long_option(w[k].text, "pre", 3) || long_option(w[k].text, "hostname-bin", 3)) {
        const auto value = option_value(w, k);
        // std::max raises a lower grade to G3 and leaves a higher one alone.
        g = std::max(g, Grade::G3);
        note = fmt::format("runs {} on what it searches", value ? value->text : "a program");
      }
    }
  } else if (program == "sort") {
    // sort takes options after its operands too, so the walk runs to the end or to "--".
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
          // These letters take a value, the rest of the word or else the next word, so the scan of
          // the bundle stops at the first of them. "-uoout.txt" passes u and then writes out.txt;
          // in "-to" the o is the separator that -t takes, not an option.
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
        // Here the file name is joined to the option, as in "-oout.txt". It stays dynamic if the
        // whole word was.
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
        // These options take the next word as their value, which would otherwise count as an
        // operand and shift the output file.
        if (one_of(t, {"-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"})) ++k;
      } else {
        // A lone "-" is an operand, so "uniq - out" reads standard input and writes out.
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
    // Sending data or choosing the method may change something on the other side, while a plain
    // fetch just reads.
    g = sends ? Grade::G4 : Grade::G3;
  } else if (program == "gh" || program == "glab") {
    // Only the action after pr or issue makes it a read: an argument named view is no action.
    const std::size_t at = operand_at(w, 1, {"-R", "--repo"});
    // In "gh pr -R o/r view 5" pr is at 1 and the action at 4, so it is a read at G2. "gh pr
    // checkout view" has the action checkout and is G4. With no operand at all both indexes are
    // w.size() and the grade is G4.
    const std::size_t action_at = operand_at(w, at + 1, {"-R", "--repo"});
    const std::string action = action_at < w.size() ? w[action_at].text : "";
    label = label_of(w, at, false, action_at);
    const bool read = one_of(action, {"status", "view", "list", "diff"});
    g = at < w.size() && one_of(w[at].text, {"pr", "issue"}) && read ? Grade::G2 : Grade::G4;
  } else if (program == "git") {
    // git sets the label, grade and note itself and may add parts of its own before the one added
    // below.
    git(w, label, g, note, written);
  } else if (program == "docker" || program == "podman") {
    g = one_of(sub, {"ps", "logs", "images", "inspect"}) ? Grade::G0
        : one_of(sub, {"push", "login"})                 ? Grade::G4
                                                         : Grade::G3;
  } else if (one_of(program, {"az", "aws", "fly", "flyctl", "gcloud", "helm", "heroku", "kubectl", "netlify", "pulumi",
                              "terraform", "vercel", "wrangler"})) {
    // Even the reads contact a remote service, hence G3. Whatever isn't on the list, or no
    // subcommand, is G5.
    g = one_of(sub, {"get", "list", "logs", "plan", "status", "whoami", "version", "describe"}) ? Grade::G3 : Grade::G5;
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
    // "npm --prefix web run build" has run at 3 and build at 4, and its label is "npm --prefix run
    // build". For other verbs npos matches no word, so no script is added.
    const std::size_t script_at =
        one_of(verb, {"run", "run-script", "rum", "urn"}) ? operand_at(w, at + 1, values) : std::string::npos;
    label = label_of(w, at, false, script_at);
    // Verbs that fetch packages are G3 and those that act on the registry or an account G4. The
    // rest, such as running a script, stays at G2.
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
      // A dynamic word has no path that could be checked.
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
  if (g < Grade::G4 &&
      one_of(program, {"cat", "tac",  "nl", "head", "tail", "less", "more",    "grep", "rg", "ag",     "sort",   "uniq",
                       "cut", "diff", "jq", "yq",   "awk",  "sed",  "strings", "xxd",  "od", "base64", "hexdump"})) {
    // The first operand of these is a pattern or a script, not a file: in "grep .env notes.txt"
    // just notes.txt is read. An option that gives the pattern makes the first operand a file
    // again.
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
    // With pattern_first the walk starts at the second operand.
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
  // The program's part goes in before the parts for its files, so the label names the command
  // first. A target outside the project then brings its own G4, even when the program itself is
  // G0.
  add(label, g, note);
  for (const auto& target : written) write_target(target);
}

}  // namespace tr_grade::classify::detail
