/*
 * Works out which files a shell command line reads, edits or writes, and which folder it ends in.
 * `paths` flattens the parsed line into simple commands in running order and hands them one by one
 * to `run`, which collects redirection targets, follows `cd` and passes known programs to a rule
 * for their arguments. Candidate words end in Context::add_candidate, which resolves them against
 * the current folder and checks them on disk. The Context is shared along the walk, so order
 * matters: a `cd` changes how later relative paths resolve. `cwd_after` takes the same walk for
 * the folder alone.
 */
#include "tr_session/shell_paths.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "paths.hpp"
#include "shell_words.hpp"

namespace tr_session::shell_paths {

namespace fs = std::filesystem;
namespace shell = grade::shell;

namespace {

// A word of a simple command. A process substitution ("<(…)", ">(…)") is no file of its own.
struct Arg {
  std::string text;
  // Such a word keeps its place among the arguments, so operands are still counted correctly, but
  // word_path gives it no path.
  bool substitution = false;
};

struct Redirection {
  Arg target;
  Kind kind;
};

// One simple command: its words in order and the files its redirections name.
struct Simple {
  std::vector<Arg> words;
  std::vector<Redirection> redirections;
};

// Here-documents and here-strings carry text, and descriptor duplications name no file.
std::optional<Kind> redirection_kind(std::string_view op) {
  if (op == "<") return Kind::read;
  // Appending keeps the old content, so it counts as an edit and not as a write.
  if (op == ">>") return Kind::edited;
  if (op == ">" || op == ">|" || op == "<>" || op == "&>" || op == "&>>") return Kind::written;
  return std::nullopt;
}

Arg arg_of(const shell::Word& w) { return Arg{w.text, w.process != 0}; }

// Every simple command of the line in the order it runs: the commands a word or a redirection
// substitutes come before the command they feed, and a group's commands before the group's
// own redirections. A here-document's body is not read.
void flatten(const std::vector<shell::Pipeline>& pipelines, std::vector<Simple>& out) {
  for (const auto& pipeline : pipelines) {
    for (const auto& command : pipeline.stages) {
      for (const auto& w : command.words) flatten(w.inner, out);
      for (const auto& r : command.redirects)
        if (r.op != "<<" && r.op != "<<-") flatten(r.target.inner, out);
      flatten(command.group, out);
      Simple simple;
      for (const auto& w : command.words) simple.words.push_back(arg_of(w));
      for (const auto& r : command.redirects)
        if (auto kind = redirection_kind(r.op)) simple.redirections.push_back({arg_of(r.target), *kind});
      // A stage that is just a group has no words or redirections of its own and adds nothing
      // beyond its inner commands.
      if (!simple.words.empty() || !simple.redirections.empty()) out.push_back(std::move(simple));
    }
  }
}

// The path a word names, resolved against `base`; nothing when it needs expanding or is no
// plain path. Nothing is normalised and no link is followed.
std::optional<fs::path> word_path(const fs::path& base, const Arg& word, const std::optional<fs::path>& home) {
  if (word.substitution) return std::nullopt;
  std::string text = word.text;
  // Rewritten before the check for "$" below, which would otherwise reject it: "$HOME/a.txt"
  // becomes "~/a.txt". Other variables stay and yield no path.
  if (text.starts_with("$HOME/")) {
    text.replace(0, 6, "~/");
  } else if (text.starts_with("${HOME}/")) {
    text.replace(0, 8, "~/");
  }
  // These characters mean that the shell would expand the word, so its text is not the final name;
  // "://" marks a URL.
  if (text.empty() || text.find_first_of("$*?`[{\n") != std::string::npos || text.find("://") != std::string::npos)
    return std::nullopt;
  if (text == "~") return home;
  if (text.starts_with("~/")) {
    if (!home) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);  // "~//x" stays under HOME too
    return *home / rest;
  }
  // "~name" refers to another user's home, which is not looked up.
  if (text.starts_with('~')) return std::nullopt;
  // An absolute word replaces the base: with base "/w", "a.txt" gives "/w/a.txt" but "/etc/hosts"
  // stays as it is.
  return base / text;
}

// Compares whole path components, so "/dev/null" matches and "/devel/x" does not.
bool in_dev(const fs::path& p) {
  auto it = p.begin();
  if (it == p.end() || *it != "/") return false;
  ++it;
  return it != p.end() && *it == "dev";
}

// State carried from one simple command to the next. `cwd` moves with each `cd` that resolves;
// `out` is not owned and points at the result list in `paths`.
struct Context {
  std::optional<fs::path> home;
  fs::path cwd;
  std::vector<Found>* out;

  // Adds the file if the word resolves and the disk agrees. A file that is read or edited must
  // already exist as a regular file; folders and device paths are dropped. A file named twice is
  // listed twice.
  void add_candidate(const Arg& word, Kind kind) const {
    const auto path = word_path(cwd, word, home);
    if (!path || in_dev(*path)) return;
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    if (fs::is_directory(status)) return;
    bool pass = fs::is_regular_file(status);
    // A written file may not exist yet, so an existing parent folder is enough: "> new.txt" passes
    // where "cat new.txt" would not.
    if (!pass && kind == Kind::written) pass = fs::is_directory(path->parent_path(), ec);
    if (pass) out->push_back(Found{*path, kind});
  }
};

// The operands among a program's arguments: options (a word of two characters or more that
// begins with "-") are left out until "--", and a listed value option takes the word after
// it along. With `drop_first` the first operand is left out too.
std::vector<Arg> operands(std::span<const Arg> args, std::span<const std::string_view> value_options, bool drop_first) {
  std::vector<Arg> out;
  bool options = true;
  // Already true when there is no leading operand to leave out.
  bool dropped = !drop_first;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && w.size() >= 2 && w.front() == '-') {
      // Only an exact match takes the next word along: for `head`, "-n 5 a.txt" skips two words
      // and "-n5 a.txt" one, and both leave a.txt. A lone "-" is too short for an option and
      // counts as an operand.
      if (std::ranges::find(value_options, w) != value_options.end()) ++i;
      continue;
    }
    if (!dropped) {
      dropped = true;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

bool has_arg(std::span<const Arg> args, auto&& pred) {
  return std::ranges::any_of(args, [&](const Arg& a) { return pred(std::string_view(a.text)); });
}

constexpr std::array<std::string_view, 3> kReaderOptions = {"-n", "-c", "-U"};
constexpr std::array<std::string_view, 14> kSearchOptions = {"-A", "-B", "-C", "-m", "-e",     "-f",     "-d",
                                                             "-D", "-g", "-t", "-T", "--glob", "--type", "--max-count"};
constexpr std::array<std::string_view, 3> kAwkOptions = {"-F", "-v", "-f"};
constexpr std::array<std::string_view, 5> kJqOptions = {"--arg", "--argjson", "--slurpfile", "--rawfile", "--indent"};
constexpr std::array<std::string_view, 2> kCopyOptions = {"-t", "--target-directory"};

// How a program's arguments are read: which words are files, and whether they are read, edited or
// written.
enum class Rule : std::uint8_t { reader, search, awk, jq, tee, copy, stream_editor };

struct Program {
  std::string_view name;
  Rule rule;
};

// Looked up by exact name, without a folder. A program that is not listed adds no files from its
// arguments, though its redirections still count.
constexpr std::array<Program, 25> kPrograms = {{
    {"cat", Rule::reader},
    {"bat", Rule::reader},
    {"cmp", Rule::reader},
    {"head", Rule::reader},
    {"tail", Rule::reader},
    {"less", Rule::reader},
    {"more", Rule::reader},
    {"diff", Rule::reader},
    {"wc", Rule::reader},
    {"nl", Rule::reader},
    {"strings", Rule::reader},
    {"grep", Rule::search},
    {"egrep", Rule::search},
    {"fgrep", Rule::search},
    {"rg", Rule::search},
    {"ag", Rule::search},
    {"awk", Rule::awk},
    {"gawk", Rule::awk},
    {"jq", Rule::jq},
    {"tee", Rule::tee},
    {"cp", Rule::copy},
    {"ditto", Rule::copy},
    {"sed", Rule::stream_editor},
    {"gsed", Rule::stream_editor},
    {"perl", Rule::stream_editor},
}};

// The words that name files for sed, gsed and perl, and whether they are edited in place.
void stream_editor(const Context& c, std::string_view program, std::span<const Arg> args) {
  const bool perl = program == "perl";
  bool in_place = false;
  bool script_seen = false;
  // Held back until the end, because an in-place option may follow the file names and changes the
  // kind for all of them.
  std::vector<Arg> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    if (w.starts_with("--in-place")) {
      in_place = true;
    } else if (w.empty()) {
      script_seen = true;
    } else if (w.size() >= 2 && w[0] == '-' && w[1] != '-') {
      const std::string_view cluster = std::string_view(w).substr(1);
      const std::size_t i_at = cluster.find('i');
      if (i_at != std::string_view::npos) {
        // sed -e/-f before the "i" make that "i" the script's text, not in-place editing.
        if (perl || cluster.find_first_of("ef") > i_at) in_place = true;
      }
      // In `sed -i '' 's/a/b/' f` the empty word belongs to "-i". Left in place, it would pass for
      // the script, and the real script would then be taken for a file.
      if (!perl && w == "-i" && i + 1 < args.size() && args[i + 1].text.empty()) ++i;  // an empty backup suffix
      // What follows a leading "i" is the backup suffix, not more options: in "-ie" the suffix is
      // "e", and the next word is still the script.
      if (!perl && i_at == 0) continue;
      // In a cluster such as "-ne" the last letter decides whether the next word is the script.
      const char deciding = perl || i_at == std::string_view::npos ? cluster.back() : cluster[i_at - 1];
      if (deciding == 'e' || deciding == 'f') {
        ++i;  // the script or the script file
        script_seen = true;
      }
    } else if (!script_seen) {
      // Without "-e" or "-f", the first plain word is the script and the ones after it are files.
      script_seen = true;
    } else {
      files.push_back(args[i]);
    }
  }
  for (const auto& f : files) c.add_candidate(f, in_place ? Kind::edited : Kind::read);
}

// The last operand is the destination and those before it are read. The destination is reported
// only for a single source: `cp a.txt b.txt` reads a.txt and writes b.txt.
void copy(const Context& c, std::span<const Arg> args) {
  const std::vector<Arg> ops = operands(args, kCopyOptions, false);
  if (ops.empty()) return;
  const Arg& dest = ops.back();
  const std::span<const Arg> sources(ops.data(), ops.size() - 1);
  for (const auto& s : sources) c.add_candidate(s, Kind::read);
  if (sources.size() != 1) return;
  const auto dest_path = word_path(c.cwd, dest, c.home);
  std::error_code ec;
  // A trailing slash marks a folder even if nothing exists there yet; add_candidate still requires
  // the folder to exist.
  const bool into_folder = dest.text.ends_with('/') || (dest_path && fs::is_directory(*dest_path, ec));
  if (!into_folder) {
    c.add_candidate(dest, Kind::written);
    return;
  }
  const std::string& source = sources.front().text;
  const std::size_t slash = source.rfind('/');
  // Copying into a folder keeps the file's name: "x/a.txt" into "out/" writes "out/a.txt".
  const std::string base_name = slash == std::string::npos ? source : source.substr(slash + 1);
  std::string folder = dest.text;
  while (folder.ends_with('/')) folder.pop_back();
  // Built from the words as typed, so "~/" in the destination is resolved by word_path here too.
  // For the destination "/" the folder is empty by now, which gives "/a.txt".
  c.add_candidate(Arg{folder + "/" + base_name, dest.substitution}, Kind::written);
}

void program_paths(const Context& c, std::string_view program, std::span<const Arg> args) {
  const auto found = std::ranges::find(kPrograms, program, &Program::name);
  if (found == kPrograms.end()) return;
  auto read_each = [&](const std::vector<Arg>& words) {
    for (const auto& w : words) c.add_candidate(w, Kind::read);
  };
  switch (found->rule) {
    case Rule::reader:
      read_each(operands(args, kReaderOptions, false));
      break;
    case Rule::search: {
      // With the pattern given by an option, the first operand is already a file: `grep foo a.txt`
      // and `grep -e foo a.txt` both yield a.txt.
      const bool pattern_given =
          has_arg(args, [](std::string_view a) { return a == "-e" || a == "-f" || a.starts_with("--regexp"); });
      read_each(operands(args, kSearchOptions, !pattern_given));
      break;
    }
    case Rule::awk:
      // The first operand is the awk program unless "-f" reads it from a file.
      read_each(operands(args, kAwkOptions, !has_arg(args, [](std::string_view a) { return a == "-f"; })));
      break;
    case Rule::jq:
      read_each(operands(args, kJqOptions, true));
      break;
    case Rule::tee: {
      // Appending keeps what the file held, so it is an edit.
      const bool append = has_arg(args, [](std::string_view a) { return a == "-a" || a == "--append"; });
      for (const auto& w : operands(args, {}, false)) c.add_candidate(w, append ? Kind::edited : Kind::written);
      break;
    }
    case Rule::copy:
      copy(c, args);
      break;
    case Rule::stream_editor:
      stream_editor(c, program, args);
      break;
  }
}

// A word that sets a variable for the command: NAME=value.
bool is_assignment(std::string_view w) {
  // The name before the first "=" must be a valid variable name: "A_1=x" passes, while "=x",
  // "1A=x" and "--a=x" do not.
  const std::size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (w[0] >= '0' && w[0] <= '9') return false;
  return std::ranges::all_of(w.substr(0, eq), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

// Words that run the next word as the command.
bool is_prefix(std::string_view w) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {"env",   "sudo",    "time",   "exec",
                                                                "nohup", "command", "builtin"};
  return std::ranges::find(kPrefixes, w) != kPrefixes.end() || is_assignment(w);
}

// Takes one simple command: redirections, then leading prefixes, then `cd` or the program's rule.
// With `collect` false, only the effect of `cd` remains.
void run(Context& c, const Simple& simple, bool collect) {
  if (collect) {
    // Done before `cd` is handled, since the shell opens redirections first: in `cd sub > log` the
    // log lies in the old folder.
    for (const auto& r : simple.redirections) c.add_candidate(r.target, r.kind);
  }
  std::span<const Arg> words(simple.words);
  while (!words.empty() && is_prefix(words.front().text)) words = words.subspan(1);
  if (words.empty()) return;
  std::string_view program = words.front().text;
  // "/usr/bin/grep" is looked up as "grep".
  if (const std::size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  const std::span<const Arg> args = words.subspan(1);
  if (program == "cd") {
    const auto target =
        std::ranges::find_if(args, [](const Arg& a) { return a.text.empty() || a.text.front() != '-'; });
    // A bare `cd` goes home; if the home folder is unknown, the current one stays.
    if (target == args.end()) {
      if (c.home) c.cwd = *c.home;
    } else if (auto path = word_path(c.cwd, *target, c.home)) {
      // The target is not checked on disk. One that word_path cannot resolve, such as "$DIR",
      // leaves the folder unchanged.
      c.cwd = *path;
    }
    return;
  }
  if (collect) program_paths(c, program, args);
}

}  // namespace

std::string_view name(Kind k) {
  switch (k) {
    case Kind::read:
      return "read";
    case Kind::edited:
      return "edited";
    case Kind::written:
      return "written";
  }
  return "read";
}

Scan paths(std::string_view command, const fs::path& folder, bool collect) {
  Scan out;
  // The context writes straight into out.paths, so `out` has to outlive it.
  Context c{tr_session::paths::user_home(), folder, &out.paths};
  std::vector<Simple> simples;
  flatten(shell::parse(command).pipelines, simples);
  for (const auto& simple : simples) run(c, simple, collect);
  out.cwd = std::move(c.cwd);
  return out;
}

fs::path cwd_after(std::string_view command, const fs::path& folder) {
  // A line without the letters "cd" cannot change the folder, which saves parsing it. A chance
  // match such as "abcd" is parsed, and `run` then compares the whole program name.
  if (command.find("cd") == std::string_view::npos) return folder;
  return paths(command, folder, false).cwd;
}

}  // namespace tr_session::shell_paths
