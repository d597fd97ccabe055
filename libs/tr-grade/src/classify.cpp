// The command classifier: rates a tool call by what it does.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "classify/rater.hpp"
#include "tr_core/base/text.hpp"
#include "tr_grade/classify.hpp"

namespace tr_grade::classify {

using detail::first_chars;
using detail::kDownloadRefusal;
using detail::Part;
using detail::Rater;
using detail::shown;

namespace {

// Turns one tool call into a Rating or a Refusal. classify picks the branch for the action:
// rate_shell for a command line, rate_change for an edit or a deletion, short rules for the rest.
// rate_shell tests the raw text for a download piped into a shell, then lets a Rater split the
// line into graded parts. The worst part sets the grade and the reason, and the labels of the
// parts form the signature.
std::variant<Rating, Refusal> rate_shell(const std::string& command, const Places& places) {
  static constexpr std::string_view kShellPipes[] = {"| sh", "|sh", "| bash", "|bash", "| zsh", "|zsh"};
  std::string lower = command;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The shell's name must end there: "| sha256sum" and "| shuf" pipe into no shell.
  const auto pipes_into = [&](std::string_view p) {
    // The search goes on after a failed match, since a later pipe may still reach a shell: in
    // "curl u | shuf | sh" the first "| sh" is followed by "u", the second ends the text and
    // counts.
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
  // A refusal outranks whatever grades the parts got, so it is returned before they are looked at.
  if (rater.refusal) return Refusal{*rater.refusal};

  const std::vector<Part>& parts = rater.parts;
  Grade worst = Grade::G0;
  std::size_t worst_at = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // With >= the last of several equally bad parts gives the reason: grades G2, G4, G4 leave
    // worst_at at 2.
    if (parts[k].grade >= worst) {
      worst = parts[k].grade;
      worst_at = k;
    }
  }
  // This must come before the test for no parts, or a line that could not be read and gave no
  // parts would pass as G0. A part at G4 or G5 keeps its own rating, which says more than "can't
  // read".
  if (rater.unreadable && worst <= Grade::G3) {
    return Rating{"cmd:" + first_chars(command, 40), Grade::G3, "a command Tallowreach can't read with confidence"};
  }
  // Past this point parts[worst_at] exists.
  if (parts.empty()) return Rating{"cmd:", Grade::G0, "reads only"};

  // The labels are joined with " | " whatever joined the commands, so "ls; pwd" and "ls | pwd" get
  // the same signature.
  std::string signature = "cmd:";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) signature += " | ";
    signature += parts[k].label;
  }
  signature = tr_core::text::lossy_utf8(signature);
  const std::string label = tr_core::text::lossy_utf8(parts[worst_at].label);
  std::string reason;
  // A part's note tells what the command does, so it wins over the general wording for the grade.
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

// Climbs from the folder to the root looking for ".git". The root is its own parent, so without
// the break the loop would not end there; an error while looking counts as not found.
bool git_repository_above(const fs::path& folder) {
  std::error_code ec;
  for (fs::path dir = folder; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec)) return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

// The order of the tests decides the answer: a protected path is refused even inside the project,
// and a path outside it or a start-up file is G4 whether it is edited or deleted. The scope, the
// deletion and git matter just for what is left.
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
  // The search starts at the project folder, not at the file, so a project that is a subfolder of
  // a repository still gets G1.
  if (git_repository_above(places.project)) {
    return Rating{"edit:" + scope, Grade::G1, "edits a file in the project (git can undo it)"};
  }
  return Rating{"edit:" + scope, Grade::G2, "edits a file in the project (no git to undo it)"};
}

}  // namespace

// std::visit needs an overload of Visit for each alternative of Action, so a new kind of action
// does not compile until it has a rule here.
std::variant<Rating, Refusal> classify(const Action& action, const Places& places) {
  struct Visit {
    const Places& places;
    std::variant<Rating, Refusal> operator()(const Shell& a) const { return rate_shell(a.command, places); }
    std::variant<Rating, Refusal> operator()(const Read& a) const {
      const std::string full = shown(a.path);
      // Tested before the project, so a secret that lies inside the project is G4 and not G0.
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
      // The signature is the same for every web read; the text shows up in the reason alone, cut
      // short.
      return Rating{"fetch", Grade::G3, "reads from the web: " + first_chars(a.text, 60)};
    }
    std::variant<Rating, Refusal> operator()(const Mcp& a) const {
      // Both server names give the same signature, so a tool keeps it under either.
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
