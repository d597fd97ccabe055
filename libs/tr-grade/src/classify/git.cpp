// The rater's rules for git.
#include "classify/rater.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tr_grade::classify::detail {

// Rates a git command in two steps: git walks the options before the subcommand, then rate_git
// grades the subcommand and its arguments. Both write into the label, grade, note and list of
// written files that rule passes in, and rule adds the finished part. An alias that holds a shell
// command goes back through line and gets parts of its own, ahead of git's.
void Rater::git(Words w, std::string& label, Grade& g, std::string& note, std::vector<Word>& written) {
  // Options before the subcommand, some with a value of their own.
  std::size_t k = 1;
  std::string chooses;  // a setting that chooses a program git runs
  while (k < w.size() && is_option(w[k].text)) {
    const std::string& t = w[k].text;
    if (t == "-c" && k + 1 < w.size()) {  // an alias set here may run a shell command
      const std::string& setting = w[k + 1].text;
      const auto eq = setting.find('=');
      // For "alias.up=!make" the "=" is at 8 and the "!" at 9, so the text from 10 on, "make", is
      // rated as a command line.
      if (setting.starts_with("alias.") && eq != std::string::npos && setting.compare(eq + 1, 1, "!") == 0) {
        line(std::string_view(setting).substr(eq + 2));
      }
      // A setting with a part known only when the shell runs could name anything, so it counts as
      // choosing a program. Without "=" the find gives npos and substr takes the whole word as the
      // name.
      if (w[k + 1].dynamic || git_setting_runs(setting.substr(0, eq))) chooses = setting.substr(0, eq);
    }
    // "--exec-path=/x" has its "=" at 11, so 9 characters from 2 on give "exec-path". Without "="
    // the count stays huge and the rest of the word is taken.
    if (t.starts_with("--config-env") || t.starts_with("--exec-path=")) chooses = t.substr(2, t.find('=') - 2);
    // An option whose value is the next word takes two steps, or the value would pass for the
    // subcommand. "git -C" alone moves k to 3 with two words, which is why the test below is >=
    // and not ==.
    k += one_of(t, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"}) ? 2 : 1;
  }
  if (k >= w.size()) {
    // An index past the last word matches no subcommand, so the label holds the program and its
    // options.
    label = label_of(w, w.size());
    g = Grade::G3;
    return;
  }
  rate_git(w, k, label, g, note, written);
  // Done after rate_git, which sets the grade afresh. "git --exec-path=/x status" goes from G0 to
  // G3; a grade of G3 or more keeps its own note.
  if (!chooses.empty() && g < Grade::G3) {
    g = Grade::G3;
    note = fmt::format("{} chooses a program git runs", chooses);
  }
}

// Needs k to be the index of an existing word, which git has checked. The chain of subcommands
// sets a first grade, then the loop over the options can raise it to G3 and collect files that git
// writes.
void Rater::rate_git(Words w, std::size_t k, std::string& label, Grade& g, std::string& note,
                     std::vector<Word>& written) {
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
  // For checkout and restore the operands go into the label too, since they name what may be
  // overwritten.
  label = label_of(w, k, sub == "checkout" || sub == "restore");

  if (sub == "branch") {
    // A plain -d stays at G0 because git itself refuses to delete an unmerged branch that way; -D,
    // or -d together with -f, skips that check.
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
      // prune and update contact the remote, while listing or showing remotes reads local
      // settings.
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
    // Without options restore overwrites the working tree. --staged alone touches just the index,
    // so "restore --staged f" is G2, while "restore f" and "restore -S -W f" are G5.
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
      // A bare word may be a branch or a file, and the text alone doesn't tell which.
      g = Grade::G3;
    }
  } else if (sub == "push") {
    // The prefix test also takes in --force-with-lease, and a leading "+" forces a single refspec,
    // as in "push origin +main".
    const bool force = has({"-f"}) || bundled('f') || std::any_of(args.begin(), args.end(), [](const std::string& a) {
                         return a.starts_with("--force") || a.starts_with("+");
                       });
    g = force ? Grade::G5 : Grade::G4;
  } else if (sub == "reset") {
    g = has({"--hard"}) ? Grade::G5 : Grade::G3;
  } else if (sub == "clean") {
    g = Grade::G5;
  } else {
    // Subcommands without a rule end here, among them fetch and pull, which use the network, and
    // aliases from the user's settings.
    g = Grade::G3;
  }

  // Options that run a program of the user's choosing, or write a file.
  for (std::size_t j = k + 1; j < w.size(); ++j) {
    const std::string& t = w[j].text;
    // Words after "--" are operands, even when they look like options.
    if (t == "--") break;
    const bool pager = sub == "grep" && (bundle_has(t, 'O') || long_option(t, "open-files-in-pager", 4));
    if (long_option(t, "ext-diff", 3) || pager || (sub == "branch" && long_option(t, "edit-description", 3))) {
      if (g < Grade::G3) {
        g = Grade::G3;
        note = pager ? "opens what it finds in a program of its choosing" : "runs a program of its own choosing";
      }
    }
    if (long_option(t, "output", 3) || (one_of(sub, {"archive", "format-patch"}) && t == "-o")) {
      // The file is rated apart from the subcommand: "git diff --output=f" stays G0, and
      // write_target adds a part if f is outside the project.
      if (auto v = option_value(w, j)) written.push_back(*v);
      // Without "=" the value is the next word, which must not be read as an option.
      if (t.find('=') == std::string::npos) ++j;
    }
  }
}

}  // namespace tr_grade::classify::detail
