/*
 * Turns a declared command tree into CLI11 apps, lets CLI11 sort the words, then validates them
 * and words help and errors itself. parse() builds the Node tree and runs CLI11. It follows the
 * chosen subcommands into a chain of nodes, decides whether an error, help or version text wins,
 * and runs check() on each command from the root down. The chain becomes nested Matches, while
 * help, version text and failures all leave parse() as a thrown ParseError that holds its finished
 * text. Nodes borrow the Command declarations, so these must stay in place while a parse runs.
 */
#include "args/tree.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "tr_core/base/text.hpp"

namespace tr_cli::tree {

namespace {

using Kind = ParseError::Kind;

constexpr std::string_view kFooter = "For more information, try '--help'.\n";

std::string lossy(std::string_view s) { return tr_core::text::lossy_utf8(s); }

// CLI11 reads "--notes=" as "--notes" and takes the next word as its value;
// an explicit empty value is carried through it as this marker instead.
const std::string kEmptyValue = "\x01\x02empty\x02\x01";

// "--name=" and "-n=" carry an empty value; "-n=5" is "-n" with the value 5.
std::vector<std::string> spell_values(std::vector<std::string> words) {
  for (auto& w : words) {
    // Words after a bare "--" are plain values, so a "--x=" among them must stay as typed.
    if (w == "--") break;
    // The first '=' has to be the last character: "--notes=" gets the marker, while "--notes=a="
    // already has a value and stays as it is.
    if (w.size() > 2 && w.starts_with("--") && w.find('=') == w.size() - 1) {
      w += kEmptyValue;
    } else if (w.size() >= 3 && w[0] == '-' && w[1] != '-' && w[2] == '=') {
      // "-n=5" becomes "-n5", the short form with an attached value, and "-n=" becomes "-n" with
      // the marker attached.
      w = w.substr(0, 2) + (w.size() == 3 ? kEmptyValue : w.substr(3));
    }
  }
  return words;
}

// Takes the marker out again. Results and leftover words read from CLI11 pass through here before
// they are compared or shown, so an explicit empty value arrives as an empty string that still
// counts as given.
std::string unmarked(std::string w) {
  for (auto at = w.find(kEmptyValue); at != std::string::npos; at = w.find(kEmptyValue))
    w.erase(at, kEmptyValue.size());
  return w;
}

std::vector<std::string> unmarked(std::vector<std::string> words) {
  for (auto& w : words) w = unmarked(std::move(w));
  return words;
}

// Changes ASCII letters only and leaves other bytes alone, so UTF-8 sequences survive and the
// locale plays no part.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  for (auto& n : names) q.push_back("'" + n + "'");
  return join(q, ", ");
}

void trim_trailing_blanks(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

// The parser's own `help` command, which every command with subcommands has.
const Command& help_command() {
  // One shared object for the whole program: Node::is_help() and build() recognise the help
  // command by this address, so a copy of it would be treated as an ordinary command.
  static const Command cmd = [] {
    Command c;
    c.name = "help";
    c.about = "Print this message or the help of the given subcommand(s)";
    Arg a;
    a.id = "command";
    a.shape = Shape::positional;
    a.multiple = true;
    a.help = "Print help for the subcommand(s)";
    c.args.push_back(std::move(a));
    return c;
  }();
  return cmd;
}

// Every subcommand a command accepts, hidden ones included, the parser's `help` last.
std::vector<const Command*> subcommands_of(const Command& c) {
  // The order matters, because Node::children is indexed by the position in this list. A command
  // without subcommands returns early and so has no `help` command either.
  std::vector<const Command*> out;
  if (c.subs == Subcommands::none) return out;
  for (const auto& s : c.subcommands) out.push_back(&s);
  out.push_back(&help_command());
  return out;
}

struct Node;

// A global argument of an ancestor, accepted here too.
struct Inherited {
  // The owner and the index together identify the argument. given() compares both to find the
  // words that a subcommand received on behalf of an ancestor.
  const Arg* arg;
  const Node* owner;
  std::size_t index;  // in the owner's arguments
};

// One command of the tree together with its CLI11 counterpart.
struct Node {
  const Command* decl = nullptr;
  std::vector<std::string> path;  // "tr", "team", "backup"
  CLI::App* app = nullptr;
  std::vector<CLI::Option*> opts;  // parallel to decl->args
  std::vector<Inherited> globals;
  std::vector<CLI::Option*> global_opts;  // parallel to globals
  CLI::Option* help_short = nullptr;
  CLI::Option* help_long = nullptr;
  CLI::Option* version_short = nullptr;
  CLI::Option* version_long = nullptr;
  // Parallel to subcommands_of(*decl); null for a subcommand whose name is not on the command line.
  std::vector<std::unique_ptr<Node>> children;

  bool is_help() const { return decl == &help_command(); }

  // Own arguments, then the inherited global ones.
  std::vector<const Arg*> shown_args() const {
    std::vector<const Arg*> out;
    for (const auto& a : decl->args) out.push_back(&a);
    for (const auto& g : globals) out.push_back(g.arg);
    return out;
  }

  bool has_positionals() const {
    return std::any_of(decl->args.begin(), decl->args.end(), [](const Arg& a) { return a.shape == Shape::positional; });
  }

  // Null means either that no such subcommand exists or that it was not built. For a name that
  // stands as a word on the command line only the first can be true, which is what walk() relies
  // on.
  const Node* child(std::string_view name) const {
    auto subs = subcommands_of(*decl);
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (subs[i]->name == name) return children[i].get();
    }
    return nullptr;
  }
};

CLI::Option* add_to_app(CLI::App& app, const Arg& a, std::size_t index) {
  CLI::Option* o = nullptr;
  std::string names;
  if (a.short_name) names = std::string("-") + a.short_name + ",";
  names += "--" + a.long_name;
  switch (a.shape) {
    case Shape::positional:
      // A name without dashes makes a CLI11 positional. The number keeps it unique within the app:
      // own arguments count from 0 and inherited ones continue after them, so with two own
      // arguments the first inherited one has index 2.
      o = app.add_option("pos" + std::to_string(index));
      if (a.multiple) {
        o->expected(1, CLI::detail::expected_max_vector_size);
        o->allow_extra_args(true);
      } else {
        o->expected(1);
        o->allow_extra_args(false);
      }
      break;
    case Shape::option:
      o = app.add_option(names);
      o->expected(1);
      // One word per occurrence, so that "--tag a b" leaves "b" for a positional or a subcommand.
      o->allow_extra_args(false);
      break;
    case Shape::flag:
      o = app.add_flag(names);
      break;
  }
  // Keeps each repeat in the results, so that check() can count them and report the conflict in
  // its own words. Under CLI11's default policy a repeated option would make the parse itself
  // throw.
  o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return o;
}

CLI::Option* add_flag(CLI::App& app, const std::string& name) {
  auto* o = app.add_flag(name);
  o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return o;
}

// The words of a command line. Only subcommands named by one of them can match, so only those are built.
using Words = std::set<std::string_view, std::less<>>;

// Builds one node and then, recursively, those subcommands whose names occur among the words. The
// words are not tied to a level: a name that occurs anywhere on the command line is built at each
// level that declares it. Arguments must be added in declaration order, as opts and global_opts
// are read by index.
std::unique_ptr<Node> build(const Command& decl, const Node* parent, CLI::App& app, const Words& words) {
  auto n = std::make_unique<Node>();
  n->decl = &decl;
  n->app = &app;
  if (parent) {
    n->path = parent->path;
    if (&decl != &help_command()) {
      // The parent's inherited globals come first, then its own, so a global reaches descendants
      // at any depth. The help command gets none, which leaves its word list as its only declared
      // argument.
      n->globals = parent->globals;
      for (std::size_t i = 0; i < parent->decl->args.size(); ++i) {
        if (parent->decl->args[i].global) n->globals.push_back({&parent->decl->args[i], parent, i});
      }
    }
  }
  n->path.push_back(decl.name);
  for (std::size_t i = 0; i < decl.args.size(); ++i) n->opts.push_back(add_to_app(app, decl.args[i], i));
  for (std::size_t i = 0; i < n->globals.size(); ++i) {
    n->global_opts.push_back(add_to_app(app, *n->globals[i].arg, decl.args.size() + i));
  }
  n->help_short = add_flag(app, "-h");
  n->help_long = add_flag(app, "--help");
  if (!decl.version.empty()) {
    n->version_short = add_flag(app, "-V");
    n->version_long = add_flag(app, "--version");
  }
  // Zero is allowed even where a subcommand is required, because check() reports that case itself.
  // The upper limit of one keeps the result a single chain of commands.
  if (decl.subs != Subcommands::none) app.require_subcommand(0, 1);
  for (const Command* sub : subcommands_of(decl)) {
    if (!words.contains(sub->name)) {
      // The empty slot keeps children in step with subcommands_of().
      n->children.push_back(nullptr);
      continue;
    }
    CLI::App* sa = app.add_subcommand(sub->name, "");
    // The child may keep a pointer to this node as the owner of a global. That stays valid because
    // the node lives on the heap and only its unique_ptr is moved.
    n->children.push_back(build(*sub, n.get(), *sa, words));
  }
  return n;
}

// The root app with the part of the tree built under it that the command line can reach.
struct Built {
  CLI::App app{"", "tr"};
  std::unique_ptr<Node> root;

  Built(const Command& decl, const std::vector<std::string>& args) {
    // CLI11's own help flag must go before build() adds "-h" and "--help", as the names would
    // clash. Subcommands copy the help flag of their parent app when they are created, so this
    // also has to happen before the first of them.
    app.set_help_flag();
    app.name(decl.name);
    // These are views into args and are needed only while the tree is being built.
    Words words(args.begin(), args.end());
    root = build(decl, nullptr, app, words);
  }
};

// ---- usage and help ------------------------------------------------------

std::string usage(const Node& n) {
  // Required options are written out and optional ones are summed up as [OPTIONS]. The help and
  // version flags are not among the shown arguments, so a command that has nothing else gets no
  // [OPTIONS].
  std::string s = join(n.path, " ");
  auto args = n.shown_args();
  bool options =
      std::any_of(args.begin(), args.end(), [](const Arg* a) { return a->shape != Shape::positional && !a->required; });
  if (options) s += " [OPTIONS]";
  for (const Arg* a : args) {
    if (a->shape != Shape::positional && a->required) s += " " + a->display();
  }
  for (const Arg* a : args) {
    if (a->shape == Shape::positional) s += " " + a->display();
  }
  if (n.decl->subs == Subcommands::required) s += " <COMMAND>";
  if (n.decl->subs == Subcommands::optional) s += " [COMMAND]";
  return s;
}

bool has_value_help(const Arg& a) {
  return std::any_of(a.possible.begin(), a.possible.end(), [](const PossibleValue& v) { return !v.help.empty(); });
}

// Help uses the long layout for --help when some value of a list carries a help text.
bool uses_long(const Node& n) {
  auto args = n.shown_args();
  return std::any_of(args.begin(), args.end(), [](const Arg* a) { return has_value_help(*a); });
}

std::string possible_names(const Arg& a) {
  std::vector<std::string> names;
  for (const auto& v : a.possible) names.push_back(v.name);
  return join(names, ", ");
}

// "[default: 5] [possible values: a, b]"
std::string value_notes(const Arg& a, bool long_form) {
  std::vector<std::string> parts;
  if (a.default_text && a.shape != Shape::flag) {
    const std::string& d = *a.default_text;
    // Quotes show where a default with spaces begins and ends: a b is shown as [default: "a b"].
    bool blank = d.find(' ') != std::string::npos;
    parts.push_back("[default: " + (blank ? "\"" + d + "\"" : d) + "]");
  }
  // In the long layout arg_text() lists such values one per line with their help, so naming them
  // here as well would repeat them.
  if (!a.possible.empty() && !(long_form && has_value_help(a))) {
    parts.push_back("[possible values: " + possible_names(a) + "]");
  }
  return join(parts, " ");
}

struct Entry {
  std::string left;
  std::string right;
};

// The long layout puts the text below each entry, indented by ten blanks, with an empty line
// between entries. The short one aligns two columns: for the names "help" and "backup" the width
// is 6, "help" is padded with 6 - 4 + 2 = 4 blanks, and both texts start after 10 characters.
// Widths are counted in bytes.
std::string section(std::string_view heading, const std::vector<Entry>& entries, bool long_form) {
  std::string s = std::string(heading) + ":\n";
  if (long_form) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) s += "\n";
      s += "  " + entries[i].left + "\n";
      std::string_view rest = entries[i].right;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        if (!line.empty()) line.insert(0, 10, ' ');
        s += line;
        s += '\n';
        // This ends the loop after the last line. Without it npos + 1 would wrap to 0, nothing
        // would be removed, and the same line would be added forever.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
    return s;
  }
  std::size_t width = 0;
  for (const auto& e : entries) width = std::max(width, e.left.size());
  for (const auto& e : entries) {
    std::string line = "  " + e.left + std::string(width - e.left.size() + 2, ' ') + e.right;
    trim_trailing_blanks(line);
    s += line + "\n";
  }
  return s;
}

std::string arg_text(const Arg& a, bool long_form) {
  std::string text = a.help;
  std::string notes = value_notes(a, long_form);
  if (!notes.empty()) text += (text.empty() ? "" : long_form ? "\n\n" : " ") + notes;
  if (long_form && has_value_help(a)) {
    std::size_t width = 0;
    for (const auto& v : a.possible) width = std::max(width, v.name.size());
    std::string block = "Possible values:";
    for (const auto& v : a.possible) {
      block += "\n- " + v.name;
      // Pads after the colon so that the help texts line up: next to a name of 4 characters, a
      // name of 1 gets 4 - 1 + 1 = 4 blanks and the longer one gets 1.
      if (!v.help.empty()) block += ":" + std::string(width - v.name.size() + 1, ' ') + v.help;
    }
    text += (text.empty() ? "" : "\n\n") + block;
  }
  return text;
}

std::string option_left(const Arg& a) {
  // Four blanks take the place of "-x, ", so long names line up whether or not there is a short
  // one.
  std::string s = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
  s += "--" + a.long_name;
  if (a.shape == Shape::option) s += " <" + a.value_name() + ">";
  return s;
}

std::string help_text(const Node& n, bool long_form) {
  // From here on the flag means the layout in use, not the one asked for. The hint about '-h'
  // further down therefore appears only where the two layouts differ.
  long_form = long_form && uses_long(n);
  std::string s;
  if (!n.decl->about.empty()) s += n.decl->about + "\n\n";
  s += "Usage: " + usage(n) + "\n";

  std::vector<Entry> commands;
  for (const Command* sub : subcommands_of(*n.decl)) {
    if (!sub->hidden) commands.push_back({sub->name, sub->about});
  }
  std::vector<Entry> positionals;
  std::vector<Entry> options;
  for (const Arg* a : n.shown_args()) {
    if (a->shape == Shape::positional) {
      positionals.push_back({a->display(), arg_text(*a, long_form)});
    } else {
      options.push_back({option_left(*a), arg_text(*a, long_form)});
    }
  }
  options.push_back({"-h, --help", long_form ? "Print help (see a summary with '-h')" : "Print help"});
  if (!n.decl->version.empty()) options.push_back({"-V, --version", "Print version"});

  if (!commands.empty()) s += "\n" + section("Commands", commands, false);
  if (!positionals.empty()) s += "\n" + section("Arguments", positionals, long_form);
  s += "\n" + section("Options", options, long_form);
  if (!n.decl->after_help.empty()) s += "\n" + n.decl->after_help + "\n";
  return s;
}

// ---- errors ----------------------------------------------------------------

ParseError error(Kind kind, const std::string& message, const std::vector<std::string>& context,
                 const std::vector<std::string>& tips, const Node* usage_of) {
  // The rendered text has a fixed order: message, indented context lines, tips, usage, footer.
  // Empty parts are left out together with their blank line. The ParseError keeps the bare message
  // apart from this text, and a null usage_of omits the usage line, as for refused values.
  std::string r = "error: " + message + "\n";
  for (const auto& c : context) r += "  " + c + "\n";
  if (!tips.empty()) r += "\n";
  for (const auto& t : tips) r += "  tip: " + t + "\n";
  if (usage_of) r += "\nUsage: " + usage(*usage_of) + "\n";
  r += "\n";
  r += kFooter;
  return ParseError(kind, message, std::move(r));
}

std::string similar_tip(std::string_view what_one, std::string_view what_many, const std::vector<std::string>& found) {
  // Expects at least one name. Callers test for that first, since an empty list would end in a
  // sentence that names nothing.
  if (found.size() == 1) return fmt::format("a similar {} exists: '{}'", what_one, found.front());
  return fmt::format("some similar {} exist: {}", what_many, quoted_list(found));
}

std::vector<std::string> subcommand_names(const Node& n) {
  std::vector<std::string> names;
  // Hidden subcommands are included, so a mistyped hidden name still gets its tip, although help
  // does not list it.
  for (const Command* sub : subcommands_of(*n.decl)) names.push_back(sub->name);
  return names;
}

ParseError unrecognized_subcommand(const Node& n, const std::string& word) {
  std::vector<std::string> tips;
  auto found = similar(word, subcommand_names(n));
  if (!found.empty()) tips.push_back(similar_tip("subcommand", "subcommands", found));
  return error(Kind::invalid_subcommand, "unrecognized subcommand '" + lossy(word) + "'", {}, tips, &n);
}

ParseError unexpected_argument(const Node& n, const std::string& word) {
  std::vector<std::string> tips;
  if (word.rfind("--", 0) == 0) {
    // Cuts out the bare name: in "--colr=red" the '=' is at 6, so 6 - 2 = 4 characters from
    // position 2 give "colr". The dashes are left off during the comparison, as a shared "--"
    // would raise every score, and are put back for the tip.
    std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    std::vector<std::string> longs;
    for (const Arg* a : n.shown_args()) {
      if (a->shape != Shape::positional) longs.push_back(a->long_name);
    }
    longs.push_back("help");
    if (!n.decl->version.empty()) longs.push_back("version");
    auto found = similar(name, longs);
    for (auto& f : found) f.insert(0, "--");
    if (!found.empty()) tips.push_back(similar_tip("argument", "arguments", found));
  }
  // The advice to use '--' is given only when no similar option was found and the command has a
  // positional that could take the word.
  if (tips.empty() && word.size() > 1 && word[0] == '-' && n.has_positionals()) {
    tips.push_back(fmt::format("to pass '{}' as a value, use '-- {}'", lossy(word), lossy(word)));
  }
  return error(Kind::unknown_argument, "unexpected argument '" + lossy(word) + "' found", {}, tips, &n);
}

// ---- matching ------------------------------------------------------------

std::string option_name_of(const std::string& what) {
  // CLI11's message starts with the option's name and a colon, so "--notes: ..." yields "--notes".
  // arg_of_option() compares that with get_name().
  auto colon = what.find(':');
  return colon == std::string::npos ? what : what.substr(0, colon);
}

const Arg* arg_of_option(const Node& n, const std::string& name) {
  for (std::size_t i = 0; i < n.opts.size(); ++i) {
    if (n.opts[i]->get_name() == name) return &n.decl->args[i];
  }
  for (std::size_t i = 0; i < n.global_opts.size(); ++i) {
    if (n.global_opts[i]->get_name() == name) return n.globals[i].arg;
  }
  return nullptr;
}

// The words given for argument `index` of chain[depth], with those given to
// its subcommands when the argument is global.
std::vector<std::string> given(const std::vector<const Node*>& chain, std::size_t depth, std::size_t index) {
  const Node* n = chain[depth];
  std::vector<std::string> values = unmarked(n->opts[index]->results());
  // A global counts for the command that declares it, wherever it was typed. In "tr --json team
  // --json" the root's argument collects two words, so check() sees a repeat even though each app
  // received only one. The values also end up in the owner's Matches and not in the subcommand's.
  if (!n->decl->args[index].global) return values;
  for (std::size_t d = depth + 1; d < chain.size(); ++d) {
    const Node* below = chain[d];
    for (std::size_t k = 0; k < below->globals.size(); ++k) {
      if (below->globals[k].owner == n && below->globals[k].index == index) {
        auto more = unmarked(below->global_opts[k]->results());
        values.insert(values.end(), more.begin(), more.end());
      }
    }
  }
  return values;
}

bool received_anything(const Node& n) {
  for (auto* o : n.opts) {
    if (o->count() > 0) return true;
  }
  for (auto* o : n.global_opts) {
    if (o->count() > 0) return true;
  }
  return !n.app->remaining(false).empty();
}

// Checks one command's words and gathers its matches.
Matches check(const std::vector<const Node*>& chain, std::size_t depth) {
  // Throws at the first problem, in a fixed order: the values of each argument, conflicts, missing
  // arguments, missing subcommand. Since parse() calls this from the root down, a problem of an
  // outer command is reported before one further in.
  const Node& n = *chain[depth];
  const auto& args = n.decl->args;
  std::vector<std::vector<std::string>> values(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    values[i] = given(chain, depth, i);
    const auto& vals = values[i];
    if (!a.multiple && vals.size() > 1) {
      throw error(Kind::argument_conflict, "the argument '" + a.display() + "' cannot be used multiple times", {}, {},
                  &n);
    }
    for (const auto& v : vals) {
      if (a.shape == Shape::flag) {
        // CLI11 stores "true" for a bare flag and the given text for "--flag=text", so anything
        // else here means that a value was attached.
        if (v != "true") {
          throw error(Kind::too_many_values,
                      "unexpected value '" + lossy(v) + "' for '" + a.display() + "' found; no more were expected", {},
                      {}, &n);
        }
        continue;
      }
      // A word of a value list that is no text is simply none of the list's words.
      if (a.utf8 && a.possible.empty() && !tr_core::text::valid_utf8(v)) {
        throw error(Kind::invalid_utf8, "invalid UTF-8 was detected in one or more arguments", {}, {}, &n);
      }
      // With `open` set the list still appears in help but does not limit what is accepted.
      if (!a.possible.empty() && !a.open) {
        bool ok =
            std::any_of(a.possible.begin(), a.possible.end(), [&](const PossibleValue& p) { return p.name == v; });
        if (!ok) {
          std::vector<std::string> names;
          for (const auto& p : a.possible) names.push_back(p.name);
          auto found = similar(v, names);
          std::vector<std::string> tips;
          if (!found.empty()) tips.push_back(similar_tip("value", "values", found));
          throw error(Kind::invalid_value, "invalid value '" + lossy(v) + "' for '" + a.display() + "'",
                      {"[possible values: " + possible_names(a) + "]"}, tips, nullptr);
        }
      }
      if (a.refuse) {
        if (auto reason = a.refuse(v)) {
          throw error(Kind::invalid_value, "invalid value '" + lossy(v) + "' for '" + a.display() + "': " + *reason, {},
                      {}, nullptr);
        }
      }
    }
  }

  // Searches this command's own arguments only and returns args.size() when the id is not there.
  // The checks below test for that, so an id that is not found has no effect.
  auto index_of = [&](const std::string& id) -> std::size_t {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].id == id) return i;
    }
    return args.size();
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The values still hold only words that were typed, as defaults are filled in at the end. A
    // default therefore neither causes a conflict nor satisfies a requirement.
    if (args[i].conflicts_id.empty() || values[i].empty()) continue;
    std::size_t j = index_of(args[i].conflicts_id);
    if (j < args.size() && !values[j].empty()) {
      throw error(Kind::argument_conflict,
                  "the argument '" + args[i].display() + "' cannot be used with '" + args[j].display() + "'", {}, {},
                  &n);
    }
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].requires_id.empty() || values[i].empty()) continue;
    std::size_t j = index_of(args[i].requires_id);
    if (j < args.size() && values[j].empty()) missing.push_back(args[j].display());
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].required && values[i].empty()) missing.push_back(args[i].display());
  }
  if (!missing.empty()) {
    throw error(Kind::missing_required_argument, "the following required arguments were not provided:", missing, {},
                &n);
  }

  bool last = depth + 1 == chain.size();
  if (last && n.decl->subs == Subcommands::required) {
    // A bare command that needs a subcommand answers with its help. Once it has been given some
    // argument, the error below names the subcommands instead.
    if (!received_anything(n)) {
      std::string text = help_text(n, false);
      throw ParseError(Kind::display_help_on_missing_argument_or_subcommand, text, text);
    }
    std::vector<std::string> names;
    for (const Command* sub : subcommands_of(*n.decl)) {
      if (!sub->hidden) names.push_back(sub->name);
    }
    throw error(Kind::missing_subcommand, "'" + join(n.path, " ") + "' requires a subcommand but one was not provided",
                {"[subcommands: " + join(names, ", ") + "]"}, {}, &n);
  }

  Matches m;
  m.name = n.decl->name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    auto& vals = values[i];
    if (a.shape == Shape::flag) {
      // A flag gets an entry in any case, "true" or "false". An option or positional that was not
      // given and has no default gets none, and Matches::get() then returns null.
      m.values[a.id] = {vals.empty() ? "false" : "true"};
    } else if (!vals.empty()) {
      m.values[a.id] = std::move(vals);
    } else if (a.default_text) {
      m.values[a.id] = {*a.default_text};
    }
  }
  return m;
}

// The first word no command took, and whether it stands where a subcommand's name would.
struct Leftover {
  const Node* node;
  std::string word;
  bool subcommand;
};

std::optional<Leftover> first_leftover(const std::vector<const Node*>& chain) {
  // Goes from the outermost command inwards, so a leftover of an outer command is reported first,
  // even if it was typed later.
  for (const Node* n : chain) {
    for (const auto& word : unmarked(n->app->remaining(false))) {
      if (word == "--") continue;
      bool option_like = word.size() > 1 && word[0] == '-';
      bool no_sub_yet = n == chain.back();
      // A word counts as a mistyped subcommand only if it does not look like an option and the
      // command takes subcommands, has none chosen yet and has no positionals. Otherwise it is
      // reported as an unexpected argument. A lone "-" does not look like an option.
      return Leftover{n, word,
                      !option_like && n->decl->subs != Subcommands::none && no_sub_yet && !n->has_positionals()};
    }
  }
  return std::nullopt;
}

ParseError leftover_error(const Leftover& l) {
  return l.subcommand ? unrecognized_subcommand(*l.node, l.word) : unexpected_argument(*l.node, l.word);
}

bool is_help_or_version(std::string_view w) { return w == "-h" || w == "--help" || w == "-V" || w == "--version"; }

// True when the word that names no subcommand of the chain's last command comes
// before every help and version flag, as the command line is read left to right.
bool before_help_and_version(const std::vector<std::string>& args, const std::vector<const Node*>& chain,
                             const std::string& word) {
  // Moves past the name of each chosen subcommand, so that an equal word further left is not
  // mistaken for the unknown one. For "tr team bakup --help" i ends at 2, "bakup" is found there
  // before the flag, and the result is true. For "tr --help team bakup" the flag comes first and
  // the result is false.
  std::size_t i = 1;
  for (std::size_t d = 1; d < chain.size(); ++d) {
    while (i < args.size() && args[i] != chain[d]->decl->name) ++i;
    ++i;
  }
  for (std::size_t k = 1; k < args.size() && args[k] != "--"; ++k) {
    if (is_help_or_version(args[k])) return false;
    if (k >= i && args[k] == word) return true;
  }
  return false;
}

// An empty path returns the starting node, so "tr team help" shows the help of "team". A name that
// is not found throws an error with the usage of the last command that was found.
const Node* walk(const Node& from, const std::vector<std::string>& path) {
  const Node* n = &from;
  for (const auto& name : path) {
    const Node* next = n->child(name);
    if (!next) throw unrecognized_subcommand(*n, name);
    n = next;
  }
  return n;
}

}  // namespace

std::string Arg::value_name() const { return upper(id); }

// The form used in usage lines, help and errors. For the id "name", a positional shows NAME in
// angle brackets if required and in square brackets if not, with "..." added if it may repeat.
std::string Arg::display() const {
  switch (shape) {
    case Shape::positional: {
      std::string s = required ? "<" + value_name() + ">" : "[" + value_name() + "]";
      return multiple ? s + "..." : s;
    }
    case Shape::option:
      return "--" + long_name + " <" + value_name() + ">";
    case Shape::flag:
      return "--" + long_name;
  }
  return id;
}

const std::vector<std::string>* Matches::get(std::string_view id) const {
  auto it = values.find(id);
  return it == values.end() ? nullptr : &it->second;
}

Matches parse(const Command& root, const std::vector<std::string>& args) {
  Built built(root, args);
  const Node& top = *built.root;
  // args starts with the program's name, so one word or none means that nothing was asked. This
  // test has to come before the slice below, where begin() + 1 would be past the end of an empty
  // list.
  if (args.size() <= 1) {
    std::string text = help_text(top, false);
    throw ParseError(Kind::display_help_on_missing_argument_or_subcommand, text, text);
  }

  std::vector<std::string> rest = spell_values({args.begin() + 1, args.end()});
  std::reverse(rest.begin(), rest.end());  // CLI11 takes them last first
  bool extras = false;
  std::optional<std::string> missing_value_of;
  // Leftover words and missing values are only noted here, since help, version or an unknown
  // subcommand may take precedence. The two specific handlers must come before CLI::ParseError,
  // their base class, which would otherwise catch both.
  try {
    built.app.parse(rest);
  } catch (const CLI::ExtrasError&) {
    extras = true;
  } catch (const CLI::ArgumentMismatch& e) {
    missing_value_of = option_name_of(e.what());
  } catch (const CLI::ParseError& e) {
    throw error(Kind::unknown_argument, lossy(e.what()), {}, {}, nullptr);
  }

  std::vector<const Node*> chain{&top};
  for (;;) {
    // Without arguments this returns the subcommands that were actually parsed, at most one per
    // level. Comparing app pointers leads from it back to the node.
    auto parsed = chain.back()->app->get_subcommands();
    if (parsed.empty()) break;
    const Node* next = nullptr;
    for (const auto& c : chain.back()->children) {
      if (c && c->app == parsed.front()) next = c.get();
    }
    if (!next) break;
    chain.push_back(next);
  }

  std::optional<Leftover> leftover;
  if (extras) leftover = first_leftover(chain);
  // An unknown command is reported whatever flags follow it; help or version given before it wins.
  if (leftover && leftover->subcommand && before_help_and_version(args, chain, leftover->word)) {
    throw leftover_error(*leftover);
  }

  for (const Node* n : chain) {
    // The outermost command with a help flag wins: "tr --help team -h" prints the root's help. If
    // one command got both flags, "--help" decides the layout.
    if (n->help_short->count() > 0 || n->help_long->count() > 0) {
      std::string text = help_text(*n, n->help_long->count() > 0);
      throw ParseError(Kind::display_help, text, text);
    }
  }
  if (top.version_short && (top.version_short->count() > 0 || top.version_long->count() > 0)) {
    throw ParseError(Kind::display_version, root.version, root.version + "\n");
  }
  if (chain.size() >= 2 && chain.back()->is_help()) {
    // The words after `help` are looked up from the command that `help` was given to, which is the
    // one before it in the chain.
    const Node* target = walk(*chain[chain.size() - 2], unmarked(chain.back()->opts[0]->results()));
    std::string text = help_text(*target, false);
    throw ParseError(Kind::display_help, text, text);
  }
  if (missing_value_of) {
    const Node& n = *chain.back();
    const Arg* a = arg_of_option(n, *missing_value_of);
    std::string shown = a ? a->display() : *missing_value_of;
    std::vector<std::string> context;
    if (a && !a->possible.empty()) context.push_back("[possible values: " + possible_names(*a) + "]");
    throw error(Kind::invalid_value, "a value is required for '" + shown + "' but none was supplied", context, {},
                nullptr);
  }
  if (leftover) throw leftover_error(*leftover);

  std::vector<Matches> per_command;
  for (std::size_t d = 0; d < chain.size(); ++d) per_command.push_back(check(chain, d));
  // Works from the deepest command up, because each Matches must already hold its own sub when it
  // is moved into a const object. With three commands, the third goes into the second and then the
  // second into the first. The chain holds at least the root, so size() - 1 cannot wrap.
  for (std::size_t d = per_command.size() - 1; d > 0; --d) {
    per_command[d - 1].sub = std::make_shared<const Matches>(std::move(per_command[d]));
  }
  return std::move(per_command.front());
}

// This and the two functions below work without a node, so their text ends after the message, with
// no tips, usage or footer.
ParseError missing_subcommand() {
  std::string m = "a subcommand is required but one was not provided";
  return ParseError(Kind::missing_subcommand, m, "error: " + m + "\n");
}

ParseError invalid_subcommand(std::string_view name) {
  std::string m = "the subcommand '" + lossy(name) + "' wasn't recognized";
  return ParseError(Kind::invalid_subcommand, m, "error: " + m + "\n");
}

ParseError missing_argument(std::string_view id) {
  std::string m = "the following required argument was not provided: " + std::string(id);
  return ParseError(Kind::missing_required_argument, m, "error: " + m + "\n");
}

// Jaro similarity, from 0.0 to 1.0, compared byte by byte. For "tem" and "team" all 3 letters of
// the first word match in order, which gives (3/3 + 3/4 + 3/3) / 3, about 0.92.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t range = std::max(a.size(), b.size()) / 2;
  // How far apart two equal characters may stand. The test keeps the unsigned subtraction from
  // wrapping when both words have one character. Up to a length of 3 the result is 0, so only
  // equal positions match.
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > range ? i - range : 0;
    std::size_t hi = std::min(i + range + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of b is used once, so a repeated letter in a cannot match the same one
      // twice.
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t half_transpositions = 0;
  // Compares the matched characters of both words in order. Both have the same number of hits, so
  // k finds one for each hit in a and stays within b. In "martha" and "marhta" two places differ,
  // which makes one transposition; an odd count is rounded down.
  for (std::size_t i = 0, k = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[k]) ++k;
    if (a[i] != b[k]) ++half_transpositions;
    ++k;
  }
  double m = static_cast<double>(matches);
  const std::size_t transpositions = half_transpositions / 2;
  double t = static_cast<double>(transpositions);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::vector<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& c : candidates) {
    double s = jaro(word, c);
    if (s > 0.7) scored.emplace_back(s, c);
  }
  // Best match first. The stable sort keeps candidates with equal scores in the order they were
  // passed in.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(std::move(s.second));
  return out;
}

}  // namespace tr_cli::tree

namespace tr_cli {

void ParseError::exit() const {
  std::FILE* stream = use_stderr() ? stderr : stdout;
  // Text already written to std::cout must go out first, or it could appear after this message,
  // which is written through C stdio. std::exit() does not return, and it skips the destructors of
  // local objects in the callers.
  std::cout.flush();
  std::fwrite(rendered_.data(), 1, rendered_.size(), stream);
  std::fflush(stream);
  std::exit(exit_code());
}

}  // namespace tr_cli
