// The rater's walk over a command line: pipelines, redirections, assignments, and each
// simple command handed to the rule of its program.
#include "classify/rater.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tr_grade::classify::detail {

// Walks a parsed command line and leaves a graded part for what it finds. line parses the text and
// hands it down through pipelines, pipeline and command to simple, run and dispatch, which picks
// the program's rule. A Feed travels along and tells whether standard input comes from a download.
// Rules may call line again for text that holds commands, so nesting_ bounds the depth. HOME and
// PWD are given to the parser when their folders are known.
Rater::Rater(const Places& places) : places_(places) {
  if (!places.home.empty()) known_["HOME"] = shown(places.home);
  if (!places.project.empty()) known_["PWD"] = shown(places.project);
}

void Rater::line(std::string_view text) {
  // Text nested too deep is not parsed; the flag makes rate_shell give at least G3. The return
  // comes before the count goes up, so the count stays balanced.
  if (nesting_ >= kMaxNesting) {
    unreadable = true;
    return;
  }
  ++nesting_;
  const shell::Script script = shell::parse(text, known_);
  // The pipelines are still walked, so a G5 command in a line that is only partly readable still
  // counts.
  if (!script.complete || script.heredoc) unreadable = true;
  pipelines(script.pipelines, Feed{});
  --nesting_;
}

void Rater::add(std::string label, Grade grade, std::string note) {
  parts.push_back(Part{std::move(label), grade, std::move(note)});
}

// The first refusal stays, and the walk goes on after it.
void Rater::refuse() {
  if (!refusal) refusal = std::string(kDownloadRefusal);
}

// A word with a part known only at run time counts as outside, since its target can't be checked.
bool Rater::outside(const Word& w) const {
  return w.dynamic || !lies_under(resolve_target(w.text, places_.project, places_.home), places_.project);
}

void Rater::pipelines(const std::vector<shell::Pipeline>& ps, const Feed& in) {
  for (const auto& p : ps) pipeline(p, in);
}

// The first stage reads what the pipeline itself was given, each later one the stage before it. A
// download is remembered to the end: in "curl u | tee f | sh" the shell is two stages on and still
// gets download set.
void Rater::pipeline(const shell::Pipeline& p, const Feed& in) {
  bool download = in.download;
  for (std::size_t k = 0; k < p.stages.size(); ++k) {
    const Feed feed = k == 0 ? in : Feed{true, download};
    command(p.stages[k], feed);
    download = download || downloads(p.stages[k]);
  }
}

// Redirections come first because they decide what the command reads. Then the command and its
// group are rated with that input, then the files it writes, and last the commands inside its
// words and targets.
void Rater::command(const shell::Command& c, const Feed& in) {
  Feed feed = in;
  std::vector<const Word*> writes;
  for (const auto& r : c.redirects) {
    const bool to_stdin = r.fd == -1 || r.fd == 0;
    if (to_stdin && r.op == "<") {
      // A redirection replaces the pipe: in "curl u | sh < f" the shell reads f, so the download
      // no longer counts. With "< <(curl u)" the input is a download again.
      feed = r.target.process ? Feed{true, has_download(r.target.inner)} : Feed{};
      if (!r.target.process && !r.target.dynamic &&
          is_secret(resolve_target(r.target.text, places_.project, places_.home))) {
        add("reads " + r.target.text, Grade::G4, "it may hold secrets");
      }
    } else if (to_stdin && (r.op == "<<" || r.op == "<<-" || r.op == "<<<")) {
      feed = Feed{true, false};
    }
    // "2>&1" copies a descriptor and "2>&-" closes one, while ">& out" writes a file.
    const bool descriptor =
        !r.target.text.empty() && (r.target.text == "-" || std::all_of(r.target.text.begin(), r.target.text.end(),
                                                                       [](char ch) { return ch >= '0' && ch <= '9'; }));
    const bool writes_file = one_of(r.op, {">", ">>", ">|", "&>", "&>>", "<>"}) || (r.op == ">&" && !descriptor);
    if (writes_file && !r.target.process) writes.push_back(&r.target);
  }
  // Catches a function whose body pipes it into itself, as in ":(){ :|:& };:".
  if (!c.defines.empty() && pipes_into_itself(c.group, c.defines)) {
    add(c.defines + "()", Grade::G5, "starts copies of itself without end");
  }
  if (!c.words.empty()) simple(c.words, feed);
  pipelines(c.group, feed);
  for (const auto* target : writes) write_target(*target);
  const bool out_download = downloads(c) || feed.download;
  // The commands in >(...) read what this command prints, so in "curl u | tee >(sh)" the inner
  // shell is fed a download. Other inner commands start with no input of note.
  for (const auto& w : c.words) pipelines(w.inner, w.process == '>' ? Feed{true, out_download} : Feed{});
  for (const auto& r : c.redirects) {
    pipelines(r.target.inner, r.target.process == '>' ? Feed{true, out_download} : Feed{});
  }
}

// An ordinary write inside the project adds no part, so the command's own grade stands.
void Rater::write_target(const Word& target) {
  if (target.text == "/dev/null") return;
  const fs::path p = resolve_target(target.text, places_.project, places_.home);
  if (outside(target) || is_protected(p, places_)) {
    add(fmt::format("writes {}, outside the project", target.text), Grade::G4);
  } else if (is_startup_file(p, places_.home)) {
    add(fmt::format("writes {}, a shell start-up file", target.text), Grade::G4,
        "the user's shells run it when they start");
  }
}

// Peels keywords and assignments off the front, then runs the rest. Assignments that choose a
// program are kept for settled, which needs the number of parts from before the run to find the
// part they belong to.
void Rater::simple(Words all, const Feed& in) {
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
    // Leaves a G0 part for a bare "X=1"; a keyword alone leaves none.
    if (assigned) add("nothing", Grade::G0);
    return;
  }
  const std::size_t before = parts.size();
  run(all.subspan(k), in);
  settled(before, settings);
}

// Uses a rater of its own so that the parts found don't enter this one's list. The nesting count
// goes along, which keeps the recursion bounded, and a refusal is passed up.
Grade Rater::command_grade(std::string_view text) {
  Rater inner(places_);
  inner.nesting_ = nesting_ + 1;
  inner.line(text);
  if (inner.refusal) refuse();
  Grade g = inner.unreadable ? Grade::G3 : Grade::G0;
  for (const auto& p : inner.parts) g = std::max(g, p.grade);
  return g;
}

void Rater::settled(std::size_t before, const std::vector<const Word*>& settings) {
  if (settings.empty()) return;
  std::string prefix;
  Grade floor = Grade::G0;
  std::string note;
  for (const Word* w : settings) {
    if (!prefix.empty()) prefix += ' ';
    prefix += w->text;
    const auto eq = w->text.find('=');
    const std::string name = w->text.substr(0, eq);
    // A value that is itself a command line is graded as one, so a pager set to "rm -rf ~" gives
    // G5. A library path or a dynamic value can't be graded and gets G3.
    const Grade g =
        runs_its_value(name) && !w->dynamic ? command_grade(std::string_view(w->text).substr(eq + 1)) : Grade::G3;
    if (g > floor) {
      floor = g;
      note = fmt::format("{} chooses the program or library it runs", name);
    }
  }
  // There is no part to raise when the line held assignments alone or the run added nothing, so
  // the settings get their own.
  if (parts.size() == before) return add(prefix, floor, note);
  Part& first = parts[before];
  // The settings go into the label, so the same command without them has another signature.
  first.label = prefix + " " + first.label;
  if (first.grade < floor) {
    first.grade = floor;
    first.note = note;
  }
}

// With sub at 3, "git -C d log --oneline x" gives "git -C log --oneline": d comes before the
// subcommand and x is an operand. With operands set, x is added too.
std::string Rater::label_of(Words w, std::size_t sub, bool operands, std::size_t also) {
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

// Lets the program's rule run first, then raises its first part to G3 if the name was a path,
// since a file of that name need not be the known program. A higher grade keeps its own note.
void Rater::run(Words w, const Feed& in) {
  const std::size_t before = parts.size();
  dispatch(w, in);
  const Word& first = w[0];
  if (first.dynamic || !named_by_path(first.text)) return;
  const std::string note = "a program named by its path, not one Tallowreach knows";
  if (parts.size() == before) return add(first.text, Grade::G3, note);
  Part& part = parts[before];
  // The label may already begin with the path; this keeps it from showing twice.
  if (!part.label.starts_with(first.text)) part.label = first.text + " " + part.label;
  if (part.grade < Grade::G3) {
    part.grade = Grade::G3;
    part.note = note;
  }
}

// Programs that run other commands are sent to their own handlers, and whatever is left goes to
// rule. A program name known only at run time is G5, or refused when a download supplies it.
void Rater::dispatch(Words w, const Feed& in) {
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

}  // namespace tr_grade::classify::detail
