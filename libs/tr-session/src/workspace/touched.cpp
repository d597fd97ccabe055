// The files a session's conversation touched: tool paths, shell commands, made files and
// the words of messages and tool inputs that name files of the session folder.
#include "tr_session/workspace/files.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <utf8proc.h>

#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/home.hpp"
#include "tr_grade/shell_paths.hpp"
#include "tr_session/workspace/workspace.hpp"

namespace tr_session::files {

namespace shell_paths = tr_grade::shell_paths;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using tr_core::text::lossy_utf8;

namespace {

// Both limits count bytes, not characters, and apply after a word's edges are trimmed.
constexpr std::size_t kMinWord = 2;
constexpr std::size_t kMaxWord = 400;

// A path holding a NUL byte would name another file on the way to the system.
bool nameable(const fs::path& p) { return p.native().find('\0') == std::string::npos; }

// What stat (links followed) says, when it says anything.
std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st {};
  if (p.empty() || !nameable(p) || ::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Resolves every link, which needs the path to exist; a missing file gives nothing, and normalize
// then falls back to its parent.
std::optional<fs::path> canonical_of(const fs::path& p) {
  if (p.empty() || !nameable(p)) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The components of `path` after those of `base`, when `base` is a component prefix of it.
std::optional<fs::path> rest_from(const fs::path& path, const fs::path& base) {
  // Compares whole components, so "/a/bc" does not start with "/a/b". Equal paths give an empty
  // path, not nothing, and callers that want something strictly inside must test for that.
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *b != *p) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

// Characters that end a word, besides white space. "/", ".", "-", "@" and "~" are absent, so a
// path stays in one piece, while "(src/a.cpp:12)" splits into "src/a.cpp" and "12".
bool split_char(char c) {
  switch (c) {
    case '"':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case ']':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

bool has_letter_or_digit(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // An invalid byte is stepped over singly, so the loop always advances and broken UTF-8
      // cannot stall it.
      n = 1;
    } else if (tr_core::text::letter_or_number(static_cast<char32_t>(cp))) {
      return true;
    }
    p += n;
    left -= n;
  }
  return false;
}

// The members whose values are file bodies or edit texts, never scanned for names.
bool content_member(std::string_view key) {
  return key == "text" || key == "edits" || key == "content" || key == "new_string" || key == "old_string" ||
         key == "new_source";
}

// Gives nullptr unless the member is a string. The pointer leads into the JSON value, so it must
// not outlive that value.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json& v = tr_core::json::member(object, key);
  return v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
}

// A path as the call gave it, with the kind word that Collector::mark turns into a flag.
struct ToolPath {
  fs::path path;
  std::string kind;
};

void add_shell(std::vector<ToolPath>& out, const std::string& command, const fs::path& folder,
               const std::optional<fs::path>& home) {
  for (auto& f : shell_paths::paths(command, folder, home, true).paths) {
    out.push_back({std::move(f.path), std::string(shell_paths::name(f.kind))});
  }
}

// The paths of a protocol, Antigravity or Kiro call, by its "_kind".
std::vector<ToolPath> kind_paths(const Json& input, const fs::path& folder, const std::optional<fs::path>& home) {
  std::vector<ToolPath> out;
  const std::string* kind = text_member(input, "_kind");
  if (kind == nullptr) return out;
  if (*kind == "execute") {
    const std::string* command = text_member(input, "command");
    if (command == nullptr) return out;
    const std::string* cwd = text_member(input, "cwd");
    // A relative "cwd" is ignored and the command is read as run in `folder`.
    const bool absolute = cwd != nullptr && fs::path(*cwd).is_absolute();
    add_shell(out, *command, absolute ? fs::path(*cwd) : folder, home);
    return out;
  }
  const char* flag = nullptr;
  if (*kind == "read") {
    flag = "read";
  } else if (*kind == "edit" || *kind == "move" || *kind == "delete") {
    // Moving or deleting a file counts as editing it.
    flag = "edited";
  } else {
    return out;
  }
  // "path" wins over "file_path", and "_locations" is asked only when neither is a string; of
  // those, only the first is used.
  const std::string* path = text_member(input, "path");
  if (path == nullptr) path = text_member(input, "file_path");
  if (path == nullptr) {
    const Json& locations = tr_core::json::member(input, "_locations");
    if (locations.is_array() && !locations.empty()) path = text_member(locations.front(), "path");
  }
  if (path != nullptr) out.push_back({fs::path(*path), flag});
  return out;
}

// The (path, kind) list of a done call, in the order the call names them.
std::vector<ToolPath> tool_paths(const chat::ToolUse& call, const fs::path& folder,
                                 const std::optional<fs::path>& home) {
  struct Named {
    std::string_view name;
    std::string_view member;
    std::string_view kind;
  };
  static constexpr Named kNamed[] = {
      {"Read", "file_path", "read"},        {"Edit", "file_path", "edited"},
      {"MultiEdit", "file_path", "edited"}, {"NotebookEdit", "notebook_path", "edited"},
      {"Write", "file_path", "written"},
  };
  for (const Named& n : kNamed) {
    if (call.name != n.name) continue;
    const std::string* path = text_member(call.input, n.member);
    // A known tool without a usable path ends here with no paths; it does not fall through to the
    // "_kind" rules.
    if (path == nullptr) return {};
    return {{fs::path(*path), std::string(n.kind)}};
  }
  if (call.name == "Bash") {
    std::vector<ToolPath> out;
    if (const std::string* command = text_member(call.input, "command")) add_shell(out, *command, folder, home);
    return out;
  }
  return kind_paths(call.input, folder, home);
}

}  // namespace

Json to_json(const TouchedFile& f) {
  Json j = TR_JSON_MEMBERS(Json, f, path, display, read, edited, written, referred, exists);
  // "git" is written as null both when there is no status and when it is empty, so the member is
  // present either way.
  j["git"] = f.git && !f.git->empty() ? Json(*f.git) : Json();
  return j;
}

// Gives one file one spelling, since Collector keys its entries by it. An existing path is fully
// resolved. Otherwise "." and ".." are folded as text and the parent is resolved if it exists:
// when "/link" leads to "/real", a deleted "/link/x/../gone.c" becomes "/real/gone.c", matching
// its existing neighbours.
fs::path normalize(const fs::path& path) {
  if (auto c = canonical_of(path)) return *c;
  fs::path lexical;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root, ".." stays at the root, as there is nothing left to take off.
      if (lexical.has_relative_path()) lexical = lexical.parent_path();
      continue;
    }
    lexical /= part;
  }
  if (lexical.has_relative_path() && lexical.has_parent_path()) {
    if (auto parent = canonical_of(lexical.parent_path())) return *parent / lexical.filename();
  }
  return lexical;
}

// The shortest form that fits: with base "/home/u/p", "/home/u/p/a.c" shows as "a.c" and
// "/home/u/q" as "~/q"; a path outside both stays whole. The base itself would show as empty text,
// so it falls through to the later forms.
std::string display_of(const fs::path& path, const fs::path& base, const std::optional<fs::path>& home) {
  if (auto rest = rest_from(path, base); rest && !rest->empty()) return lossy_utf8(rest->string());
  if (home) {
    if (auto rest = rest_from(path, *home)) return "~/" + lossy_utf8(rest->string());
  }
  return lossy_utf8(path.string());
}

// Picks the words that might name a file, in text order and with repeats; whether such a file
// exists is left to Collector::refer.
std::vector<std::string> candidate_words(std::string_view text) {
  std::vector<std::string> out;
  // "@src/a.cpp." becomes "src/a.cpp". The length test must come before front(), since a piece
  // such as "..." is trimmed to nothing. A leading "-" marks an option, and a word without "/" or
  // "." is too plain to be taken for a file.
  auto take = [&](std::string_view piece) {
    while (!piece.empty() && piece.front() == '@') piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '.' || piece.back() == '!')) piece.remove_suffix(1);
    if (piece.size() < kMinWord || piece.size() > kMaxWord || piece.front() == '-') return;
    if (piece.find_first_of("/.") == std::string_view::npos || !has_letter_or_digit(piece)) return;
    out.emplace_back(piece);
  };
  std::size_t begin = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A separator may span several bytes, as some Unicode spaces do, so the scan moves on by its
    // length.
    std::size_t n = tr_core::unicode::space_at(text, i);
    if (n == 0 && split_char(text[i])) n = 1;
    if (n == 0) {
      ++i;
      continue;
    }
    take(text.substr(begin, i - begin));
    i += n;
    begin = i;
  }
  // The last word has no separator after it and is taken here; an empty rest is dropped by the
  // length test.
  take(text.substr(begin));
  return out;
}

std::vector<std::string> input_strings(const Json& input) {
  std::vector<std::string> out;
  // An explicit stack: a transcript may nest its values deeper than the call stack goes.
  std::vector<const Json*> pending{&input};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      out.push_back(v->get<std::string>());
    } else if (v->is_array()) {
      // Pushed in reverse because the stack hands back the last one first, so strings come out in
      // their stored order.
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    } else if (v->is_object()) {
      const auto& members = v->get_ref<const Json::object_t&>();
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        // Skips the member's whole value, at whatever depth it sits.
        if (!content_member(it->first)) pending.push_back(&it->second);
      }
    }
  }
  return out;
}

// The folder is normalized like the paths later compared with it; otherwise a session folder
// reached through a link would contain none of its own files.
Collector::Collector(const fs::path& folder_in, std::optional<fs::path> home_in)
    : folder(normalize(folder_in)), home(std::move(home_in)) {}

// The first mark of a path fixes its place in the list, its display text and whether it exists;
// later marks only add flags, so one file can be both read and edited. `path` should already be
// normalized, or the same file gets two entries.
void Collector::mark(const fs::path& path, std::string_view kind) {
  std::string key = lossy_utf8(path.string());
  auto [it, added] = index.try_emplace(key);
  TouchedFile& f = it->second;
  if (added) {
    files.push_back(key);
    f.path = std::move(key);
    f.display = display_of(path, folder, home);
    f.exists = stat_of(path).has_value();
  }
  if (kind == "read") {
    f.read = true;
  } else if (kind == "edited") {
    f.edited = true;
  } else if (kind == "referred") {
    f.referred = true;
  } else {
    // Any other kind counts as written.
    f.written = true;
  }
}

void Collector::refer(std::string_view word) {
  // The cap is on distinct words, and words that name no file count too. It bounds the file system
  // lookups a long conversation can cause.
  if (seen_words.size() >= kMaxWords) return;
  if (!seen_words.emplace(word).second) return;
  const fs::path p = resolve(word);
  const auto rest = rest_from(p, folder);
  // The test runs on the resolved path, so a link inside the folder that leads out of it is
  // dropped, as are the folder itself and what lies in its git folder.
  if (!rest || rest->empty() || workspace::in_git_dir(folder, p)) return;
  const auto st = stat_of(p);
  if (st && S_ISREG(st->st_mode)) mark(p, "referred");
}

// "~/x" goes to the home folder when one is known; without one it is an ordinary relative path.
// Relative paths start from the session folder, not from where a shell call ran.
fs::path Collector::resolve(std::string_view word) const {
  fs::path p;
  if (word.size() > 1 && word.starts_with("~/") && home) {
    p = *home / fs::path(word.substr(2));
  } else {
    p = fs::path(word);
  }
  if (p.is_relative()) p = folder / p;
  return normalize(p);
}

std::vector<TouchedFile> Collector::list() const {
  std::vector<TouchedFile> out;
  out.reserve(files.size());
  // `files` holds the order of first marks and `index` the data; mark fills both together, so at()
  // finds every key.
  for (const std::string& key : files) out.push_back(index.at(key));
  return out;
}

std::vector<TouchedFile> touched_with(const std::vector<chat::ChatItem>& items, std::string_view folder,
                                      const std::vector<std::string>& made, const std::optional<fs::path>& home) {
  // The ids of calls that have a result without an error; only their tool paths are marked below.
  std::unordered_set<std::string> done;
  for (const auto& item : items) {
    if (const auto* r = std::get_if<chat::ToolResult>(&item); r != nullptr && !r->is_error) done.insert(r->tool_use_id);
  }

  Collector c(fs::path(folder), home);
  // Marked before the conversation is read, so made files lead the list in their given order.
  for (const std::string& p : made) c.mark(normalize(fs::path(p)), "written");

  // The folder each shell call ran in, following the "cd" of the calls before it.
  std::unordered_map<std::string, fs::path> ran_in;
  // This pass must run oldest first, since each "cd" affects the calls after it, while the marking
  // pass below runs newest first. Hence the folders are worked out beforehand and kept by call id.
  fs::path current = c.folder;
  for (const auto& item : items) {
    const auto* call = std::get_if<chat::ToolUse>(&item);
    if (call == nullptr || call->name != "Bash") continue;
    const std::string* command = text_member(call->input, "command");
    if (command == nullptr) continue;
    // Stored before the command's own "cd" is applied: a call that runs "cd sub" still starts in
    // the old folder.
    ran_in[call->id] = current;
    fs::path next = shell_paths::cwd_after(*command, current, home);
    std::error_code ec;
    // A target that is no folder now is ignored, and later calls stay where they were.
    if (next != current && nameable(next) && fs::is_directory(next, ec)) current = std::move(next);
  }

  // Newest first, so recent files head the list and recent words use up the word cap before old
  // ones.
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    if (const auto* user = std::get_if<chat::User>(&*item)) {
      for (const std::string& w : candidate_words(user->text)) c.refer(w);
      continue;
    }
    const auto* call = std::get_if<chat::ToolUse>(&*item);
    if (call == nullptr) continue;
    if (done.contains(call->id)) {
      const auto at = ran_in.find(call->id);
      // Calls not recorded above, those not named "Bash" among them, use the session folder.
      const fs::path& where = at != ran_in.end() ? at->second : c.folder;
      const std::vector<ToolPath> found = tool_paths(*call, where, home);
      // Reversed like the items, so the path a call names last comes first.
      for (auto f = found.rbegin(); f != found.rend(); ++f) c.mark(c.resolve(lossy_utf8(f->path.string())), f->kind);
    }
    // Runs for failed and unfinished calls as well: their words may still refer to an existing
    // file, though nothing is marked as read or edited.
    for (const std::string& s : input_strings(call->input)) {
      for (const std::string& w : candidate_words(s)) c.refer(w);
    }
  }
  return c.list();
}

}  // namespace tr_session::files
