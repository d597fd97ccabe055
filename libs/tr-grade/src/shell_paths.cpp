#include "tr_grade/shell_paths.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "shell_words.hpp"
#include "tr_core/base/paths.hpp"

namespace tr_grade::shell_paths {

namespace fs = std::filesystem;
namespace shell = shell_words;

namespace {

// A word of a simple command. A process substitution ("<(…)", ">(…)") is no file of its own.
struct Arg {
  std::string text;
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
      if (!simple.words.empty() || !simple.redirections.empty()) out.push_back(std::move(simple));
    }
  }
}

// The path a word names, resolved against `base`; nothing when it needs expanding or is no
// plain path. Nothing is normalised and no link is followed.
std::optional<fs::path> word_path(const fs::path& base, std::string_view word, const std::optional<fs::path>& home) {
  std::string text(word);
  if (text.starts_with("$HOME/")) {
    text.replace(0, 6, "~/");
  } else if (text.starts_with("${HOME}/")) {
    text.replace(0, 8, "~/");
  }
  if (text.empty() || text.find_first_of("$*?`[{\n") != std::string::npos || text.find("://") != std::string::npos)
    return std::nullopt;
  if (text == "~") return home;
  if (text.starts_with("~/")) {
    if (!home) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);  // "~//x" stays under HOME too
    return *home / rest;
  }
  if (text.starts_with('~')) return std::nullopt;
  return base / text;
}

bool in_dev(const fs::path& p) {
  auto it = p.begin();
  if (it == p.end() || *it != "/") return false;
  ++it;
  return it != p.end() && *it == "dev";
}

std::vector<std::string> texts_of(std::span<const Arg> words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// A process substitution names no file: its tagged word is ignored.
std::vector<Tagged> ignoring_substitutions(std::vector<Tagged> tagged, std::span<const Arg> words) {
  for (std::size_t i = 0; i < tagged.size() && i < words.size(); ++i)
    if (words[i].substitution) tagged[i].kind = Kind::ignore;
  return tagged;
}

struct Context {
  std::optional<fs::path> home;
  fs::path cwd;
  std::vector<Found>* out;
  std::vector<Tagged> tagged;  // the current simple command's

  void add(std::vector<Tagged> more) {
    tagged.insert(tagged.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }

  // The tagged words that name an existing file (or, for writes, one in an existing folder).
  void add_candidate(const Tagged& word) const {
    const auto path = word_path(cwd, word.path, home);
    if (!path || in_dev(*path)) return;
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    if (fs::is_directory(status)) return;
    bool pass = fs::is_regular_file(status);
    if (!pass && word.kind == Kind::written) pass = fs::is_directory(path->parent_path(), ec);
    if (pass) out->push_back(Found{*path, word.kind});
  }
};

// The operands among a program's arguments: options (a word of two characters or more that
// begins with "-") are left out until "--", and a listed value option takes the word after
// it along. With `drop_first` the first operand is left out too.
std::vector<Arg> operands(std::span<const Arg> args, std::span<const std::string_view> value_options, bool drop_first) {
  std::vector<Arg> out;
  bool options = true;
  bool dropped = !drop_first;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && w.size() >= 2 && w.front() == '-') {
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

enum class Rule : std::uint8_t { reader, search, awk, jq, tee, copy, stream_editor };

struct Program {
  std::string_view name;
  Rule rule;
};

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
void stream_editor(Context& c, std::string_view program, std::span<const Arg> args) {
  const bool perl = program == "perl";
  bool in_place = false;
  bool script_seen = false;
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
      if (!perl && w == "-i" && i + 1 < args.size() && args[i + 1].text.empty()) ++i;  // an empty backup suffix
      if (!perl && i_at == 0) continue;
      const char deciding = perl || i_at == std::string_view::npos ? cluster.back() : cluster[i_at - 1];
      if (deciding == 'e' || deciding == 'f') {
        ++i;  // the script or the script file
        script_seen = true;
      }
    } else if (!script_seen) {
      script_seen = true;
    } else {
      files.push_back(args[i]);
    }
  }
  c.add(ignoring_substitutions(tag_read_or_edited(texts_of(files), in_place), files));
}

void copy(Context& c, std::span<const Arg> args) {
  const std::vector<Arg> ops = operands(args, kCopyOptions, false);
  if (ops.empty()) return;
  const Arg& dest = ops.back();
  const std::span<const Arg> sources(ops.data(), ops.size() - 1);
  const std::vector<std::string> source_texts = texts_of(sources);
  c.add(ignoring_substitutions(tag_read_copies(source_texts), sources));
  if (sources.size() != 1) return;
  const Kind dest_kind = dest.substitution ? Kind::ignore : Kind::written;
  const auto dest_path = dest.substitution ? std::nullopt : word_path(c.cwd, dest.text, c.home);
  std::error_code ec;
  const bool into_folder = dest.text.ends_with('/') || (dest_path && fs::is_directory(*dest_path, ec));
  if (!into_folder) {
    c.add({Tagged{dest.text, dest_kind}});
    return;
  }
  const std::string& source = source_texts.front();
  const std::size_t slash = source.rfind('/');
  const std::string base_name = slash == std::string::npos ? source : source.substr(slash + 1);
  std::string folder = dest.text;
  while (folder.ends_with('/')) folder.pop_back();
  c.add({Tagged{folder + "/" + base_name, dest_kind}});
}

void program_paths(Context& c, std::string_view program, std::span<const Arg> args) {
  const auto found = std::ranges::find(kPrograms, program, &Program::name);
  if (found == kPrograms.end()) return;
  auto read_each = [&](const std::vector<Arg>& words) {
    c.add(ignoring_substitutions(tag_read(texts_of(words)), words));
  };
  switch (found->rule) {
    case Rule::reader:
      read_each(operands(args, kReaderOptions, false));
      break;
    case Rule::search: {
      const bool pattern_given =
          has_arg(args, [](std::string_view a) { return a == "-e" || a == "-f" || a.starts_with("--regexp"); });
      read_each(operands(args, kSearchOptions, !pattern_given));
      break;
    }
    case Rule::awk:
      read_each(operands(args, kAwkOptions, !has_arg(args, [](std::string_view a) { return a == "-f"; })));
      break;
    case Rule::jq:
      read_each(operands(args, kJqOptions, true));
      break;
    case Rule::tee: {
      const bool append = has_arg(args, [](std::string_view a) { return a == "-a" || a == "--append"; });
      const std::vector<Arg> files = operands(args, {}, false);
      c.add(ignoring_substitutions(tag_written_or_edited(texts_of(files), append), files));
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

// The simple command's files, in the order its words name them.
void collect_tagged(Context& c) {
  drop_ignored(c.tagged);
  for (const auto& t : c.tagged) c.add_candidate(t);
  c.tagged.clear();
}

void run(Context& c, const Simple& simple, bool collect) {
  c.tagged.clear();
  if (collect) {
    for (const auto& r : simple.redirections)
      c.tagged.push_back(Tagged{r.target.text, r.target.substitution ? Kind::ignore : r.kind});
  }
  std::span<const Arg> words(simple.words);
  while (!words.empty() && is_prefix(words.front().text)) words = words.subspan(1);
  if (words.empty()) return;
  std::string_view program = words.front().text;
  if (const std::size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  const std::span<const Arg> args = words.subspan(1);
  if (program == "cd") {
    collect_tagged(c);  // its redirections name files in the folder it leaves
    const auto target =
        std::ranges::find_if(args, [](const Arg& a) { return a.text.empty() || a.text.front() != '-'; });
    if (target == args.end()) {
      if (c.home) c.cwd = *c.home;
    } else if (auto path = target->substitution ? std::nullopt : word_path(c.cwd, target->text, c.home)) {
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
    case Kind::ignore:
      return "ignore";
  }
  return "read";
}

namespace {

std::vector<Tagged> tag_all(std::vector<std::string> paths, Kind kind) {
  std::vector<Tagged> out;
  out.reserve(paths.size());
  for (auto& p : paths) out.push_back(Tagged{std::move(p), kind});
  return out;
}

}  // namespace

std::vector<Tagged> tag_read(std::vector<std::string> paths) { return tag_all(std::move(paths), Kind::read); }

std::vector<Tagged> tag_read_copies(const std::vector<std::string>& paths) { return tag_all(paths, Kind::read); }

std::vector<Tagged> tag_read_or_edited(std::vector<std::string> paths, bool edited) {
  return tag_all(std::move(paths), edited ? Kind::edited : Kind::read);
}

std::vector<Tagged> tag_written_or_edited(std::vector<std::string> paths, bool edited) {
  return tag_all(std::move(paths), edited ? Kind::edited : Kind::written);
}

void drop_ignored(std::vector<Tagged>& tagged) {
  std::erase_if(tagged, [](const Tagged& t) { return t.kind == Kind::ignore; });
}

Scan paths(std::string_view command, const fs::path& folder, const std::optional<fs::path>& home, bool collect) {
  Scan out;
  Context c{home, folder, &out.paths, {}};
  std::vector<Simple> simples;
  flatten(shell::parse(command).pipelines, simples);
  for (const auto& simple : simples) {
    run(c, simple, collect);
    collect_tagged(c);
  }
  out.cwd = std::move(c.cwd);
  return out;
}

fs::path cwd_after(std::string_view command, const fs::path& folder, const std::optional<fs::path>& home) {
  if (command.find("cd") == std::string_view::npos) return folder;
  return paths(command, folder, home, false).cwd;
}

}  // namespace tr_grade::shell_paths
