// git's ignore rules and the walk that honours them.
#include "tr_session/workspace/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "tr_core/base/paths.hpp"
#include "tr_core/home.hpp"
#include "tr_session/workspace/files.hpp"

namespace tr_session::ignore {

namespace fs = std::filesystem;

namespace {

using uchar = unsigned char;

// The results of one match attempt. The two aborts tell the callers that no later start of a
// "*" (or of any "*" short of an enclosing "**") can match either.
enum : int { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

bool glob_special(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool ascii(uchar c) { return c < 0x80; }
bool upper(uchar c) { return c >= 'A' && c <= 'Z'; }
bool lower(uchar c) { return c >= 'a' && c <= 'z'; }
bool digit(uchar c) { return c >= '0' && c <= '9'; }
bool space(uchar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool print(uchar c) { return c >= 0x20 && c < 0x7f; }

// Whether `c` is in the named POSIX class; nothing for an unknown class name.
std::optional<bool> in_class(std::string_view name, uchar c) {
  if (!ascii(c)) return false;
  if (name == "alnum") return upper(c) || lower(c) || digit(c);
  if (name == "alpha") return upper(c) || lower(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit(c);
  if (name == "graph") return print(c) && c != ' ';
  if (name == "lower") return lower(c);
  if (name == "print") return print(c);
  if (name == "punct") return print(c) && c != ' ' && !upper(c) && !lower(c) && !digit(c);
  if (name == "space") return space(c);
  if (name == "upper") return upper(c);
  if (name == "xdigit") return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return std::nullopt;
}

// git's wildmatch over NUL-terminated texts; `pattern` is where this attempt's pattern starts.
int dowild(const uchar* p, const uchar* text, bool pathname) {
  const uchar* const pattern = p;
  for (uchar p_ch; (p_ch = *p) != '\0'; ++text, ++p) {
    uchar t_ch = *text;
    if (t_ch == '\0' && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // The next character literally; a trailing backslash matches nothing.
        p_ch = *++p;
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (pathname && t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash = false;
        if (*++p == '*') {
          const uchar* prev_p = p - 2;
          while (*++p == '*') {
          }
          if (!pathname) {
            match_slash = true;
          } else if ((prev_p < pattern || *prev_p == '/') &&
                     (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/" may stand for no folder at all: "a/**/b" matches "a/b".
            if (p[0] == '/' && dowild(p + 1, text, pathname) == kMatch) return kMatch;
            match_slash = true;
          }
        } else {
          match_slash = !pathname;
        }
        if (*p == '\0') {
          // A trailing "**" takes the rest; a trailing "*" only the rest of this name.
          if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/') != nullptr) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && *p == '/') {
          // "*/" takes the rest of this name; the loop's step takes the slash.
          const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
          if (slash == nullptr) return kNoMatch;
          text = reinterpret_cast<const uchar*>(slash);
          break;
        }
        while (t_ch != '\0') {
          // Before a literal, skip to where the text has it (within this name unless "**").
          if (!glob_special(*p)) {
            p_ch = *p;
            while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              ++text;
            }
            if (t_ch != p_ch) return match_slash ? kAbortAll : kAbortToStarStar;
          }
          const int matched = dowild(p, text, pathname);
          if (matched != kNoMatch) {
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = *++text;
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = *++p;
        if (p_ch == '^') p_ch = '!';
        const bool negated = p_ch == '!';
        if (negated) p_ch = *++p;
        uchar prev_ch = 0;
        bool matched = false;
        do {
          if (p_ch == '\0') return kAbortAll;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (p_ch == '\0') return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch != 0 && p[1] != '\0' && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (p_ch == '\0') return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range is no start of the next one
          } else if (p_ch == '[' && p[1] == ':') {
            const uchar* s = p += 2;
            while ((p_ch = *p) != '\0' && p_ch != ']') ++p;
            if (p_ch == '\0') return kAbortAll;
            const long len = p - s - 1;
            if (len < 0 || p[-1] != ':') {
              // No ":]": the "[" is an ordinary member.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            const auto in =
                in_class(std::string_view(reinterpret_cast<const char*>(s), static_cast<std::size_t>(len)), t_ch);
            if (!in) return kAbortAll;
            if (*in) matched = true;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != ']');
        if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
        continue;
      }
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
    }
  }
  return *text != '\0' ? kNoMatch : kMatch;
}

bool glob_match(const std::string& glob, const char* text, bool pathname) {
  return dowild(reinterpret_cast<const uchar*>(glob.c_str()), reinterpret_cast<const uchar*>(text), pathname) == kMatch;
}

// The line with unescaped trailing spaces cut off.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  std::optional<std::size_t> last_space;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!last_space) last_space = i;
      continue;
    }
    if (line[i] == '\\') {
      if (++i == line.size()) return line;
    }
    last_space.reset();
  }
  if (last_space) end = *last_space;
  return line.substr(0, end);
}

// The contents of a regular file; nothing when it is missing, not a regular file, a link
// while `follow` is false, or unreadable. Opened without blocking, so a FIFO never stalls.
std::optional<std::string> read_regular(const fs::path& p, bool follow) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

Rules read_rules(const fs::path& p, bool follow) {
  const auto text = read_regular(p, follow);
  return text ? Rules::parse(*text) : Rules{};
}

std::string trimmed_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The repository's "info/exclude": in its common git folder, which a ".git" file names
// through "gitdir:" and a worktree's git folder through "commondir".
fs::path info_exclude(const fs::path& top) {
  const fs::path dot_git = top / ".git";
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) return dot_git / "info" / "exclude";
  fs::path gitdir = dot_git;
  if (auto text = read_regular(dot_git, true)) {
    const std::string line = trimmed_line(text->substr(0, text->find('\n')));
    constexpr std::string_view kPrefix = "gitdir: ";
    if (line.rfind(kPrefix, 0) == 0) {
      gitdir = fs::path(line.substr(kPrefix.size()));
      if (gitdir.is_relative()) gitdir = top / gitdir;
    }
  }
  fs::path common = gitdir;
  if (auto text = read_regular(gitdir / "commondir", true)) {
    const fs::path named = trimmed_line(*text);
    if (!named.empty()) common = named.is_relative() ? gitdir / named : named;
  }
  return common / "info" / "exclude";
}

// The user's excludes file as git sees it from `top`: core.excludesFile, else "git/ignore"
// in the user's configuration folder `config`.
std::optional<fs::path> global_excludes(const fs::path& config, const std::string& login_path, const fs::path& top) {
  if (auto named = files::run_git(login_path, top, {"config", "--path", "--get", "core.excludesFile"})) {
    const fs::path p = trimmed_line(*named);
    if (p.empty()) return std::nullopt;
    return p.is_relative() ? top / p : p;
  }
  if (config.empty()) return std::nullopt;
  return config / "git" / "ignore";
}

// One folder on the way down from the file system's root, with its ignore files.
struct Level {
  std::string abs;  // absolute and normal, without a trailing "/" except for the root
  Rules dot_ignore;
  Rules gitignore;   // read only inside a repository
  bool top = false;  // holds ".git"
  Rules exclude;     // the repository's info/exclude, at its top
};

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// `abs` relative to the folder `base`, which it lies under.
std::string_view relative_to(const std::string& base, std::string_view abs) {
  return abs.substr(base == "/" ? 1 : base.size() + 1);
}

class Walker {
 public:
  Walker(fs::path config, const std::string& login_path) : config_(std::move(config)), login_path_(login_path) {}

  // Whether the folders from the root down to `abs` leave out `abs`.
  bool excluded(std::string_view abs, bool is_dir) {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
      if (auto m = it->dot_ignore.match(relative_to(it->abs, abs), is_dir)) return *m;
    auto top = std::find_if(levels_.rbegin(), levels_.rend(), [](const Level& l) { return l.top; });
    if (top == levels_.rend()) return false;
    for (auto it = levels_.rbegin(); it != top + 1; ++it)
      if (auto m = it->gitignore.match(relative_to(it->abs, abs), is_dir)) return *m;
    const std::string_view rel = relative_to(top->abs, abs);
    if (auto m = top->exclude.match(rel, is_dir)) return *m;
    if (auto m = global(top->abs).match(rel, is_dir)) return *m;
    return false;
  }

  void enter(std::string abs) {
    Level level;
    level.abs = std::move(abs);
    level.dot_ignore = read_rules(fs::path(level.abs) / ".ignore", true);
    std::error_code ec;
    level.top = fs::exists(fs::path(level.abs) / ".git", ec);
    const bool in_repo = level.top || std::any_of(levels_.begin(), levels_.end(), [](const Level& l) { return l.top; });
    // Like git, an in-tree ".gitignore" that is a link is not followed.
    if (in_repo) level.gitignore = read_rules(fs::path(level.abs) / ".gitignore", false);
    if (level.top) level.exclude = read_rules(info_exclude(level.abs), true);
    levels_.push_back(std::move(level));
  }

  void leave() { levels_.pop_back(); }

 private:
  // The user's excludes file, looked up from the first repository that needs it.
  const Rules& global(const std::string& top) {
    if (!global_) {
      const auto p = global_excludes(config_, login_path_, top);
      global_ = p ? read_rules(*p, true) : Rules{};
    }
    return *global_;
  }

  fs::path config_;
  const std::string& login_path_;
  std::vector<Level> levels_;
  std::optional<Rules> global_;
};

struct Listed {
  std::string name;
  Kind kind;
};

// A folder's entries in byte order; what could be read of it when reading fails part way.
std::vector<Listed> list(const fs::path& folder) {
  std::vector<Listed> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    const fs::file_status st = it->symlink_status(kind_ec);
    Kind kind = Kind::other;
    if (!kind_ec) {
      if (fs::is_directory(st))
        kind = Kind::folder;
      else if (fs::is_regular_file(st))
        kind = Kind::file;
      else if (fs::is_symlink(st))
        kind = Kind::link;
    }
    out.push_back({it->path().filename().string(), kind});
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Rules Rules::parse(std::string_view text) {
  Rules rules;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '\r') line.remove_suffix(1);
    line = line.substr(0, line.find('\0'));
    line = trim_trailing_spaces(line);
    Pattern pattern;
    if (!line.empty() && line[0] == '!') {
      pattern.negative = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      pattern.dir_only = true;
      line.remove_suffix(1);
    }
    pattern.basename = line.find('/') == std::string_view::npos;
    // An anchored pattern is matched from the folder's start; one leading "/" only marks that.
    if (!pattern.basename && line[0] == '/') line.remove_prefix(1);
    pattern.glob = std::string(line);
    pattern.literal = 0;
    while (pattern.literal < line.size() && !glob_special(static_cast<uchar>(line[pattern.literal]))) ++pattern.literal;
    rules.patterns_.push_back(std::move(pattern));
  }
  return rules;
}

// Like git, the literal start of a path pattern is compared first and the glob matched from
// after it, so a "**" right after that start counts as the glob's first.
bool Rules::path_match(const Pattern& pattern, const std::string& path) {
  const std::size_t n = pattern.literal;
  if (path.size() < n || path.compare(0, n, pattern.glob, 0, n) != 0) return false;
  if (n == pattern.glob.size()) return path.size() == n;
  return dowild(reinterpret_cast<const uchar*>(pattern.glob.c_str()) + n,
                reinterpret_cast<const uchar*>(path.c_str()) + n, true) == kMatch;
}

std::optional<bool> Rules::match(std::string_view path, bool is_dir) const {
  if (patterns_.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string full(path);
  const std::size_t slash = full.rfind('/');
  const char* name = full.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const bool hit = it->basename ? glob_match(it->glob, name, false) : path_match(*it, full);
    if (hit) return !it->negative;
  }
  return std::nullopt;
}

void walk(const tr_core::UserFolders& user, const std::string& login_path, const fs::path& folder,
          const std::function<bool(const Entry&)>& visit) {
  std::error_code ec;
  const fs::path abs = fs::absolute(folder, ec).lexically_normal();
  if (ec || abs.empty()) return;
  std::string root = abs.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  // The rules of the folders above, as if the walk had come down to this folder.
  std::vector<std::string> chain;
  for (fs::path at = root;; at = at.parent_path()) {
    chain.push_back(at.string());
    if (at == at.parent_path() || at.empty()) break;
  }
  std::reverse(chain.begin(), chain.end());
  Walker walker(user.config, login_path);
  for (const auto& at : chain) {
    if (fs::path(at).filename() == ".git") return;
    if (at != chain.front() && walker.excluded(at, true)) return;
    walker.enter(at);
  }

  struct Frame {
    fs::path shown;
    std::string abs;
    std::string relative;
    std::vector<Listed> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({folder, root, "", list(root), 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      walker.leave();
      continue;
    }
    const Listed item = frame.entries[frame.next++];
    if (item.name == ".git") continue;
    std::string abs_path = join(frame.abs, item.name);
    const bool is_dir = item.kind == Kind::folder;
    if (walker.excluded(abs_path, is_dir)) continue;
    Entry entry{frame.shown / item.name, frame.relative.empty() ? item.name : frame.relative + "/" + item.name,
                item.kind, stack.size()};
    if (!visit(entry)) return;
    if (is_dir) {
      walker.enter(abs_path);
      auto entries = list(abs_path);
      stack.push_back({std::move(entry.path), std::move(abs_path), std::move(entry.relative), std::move(entries), 0});
    }
  }
}

}  // namespace tr_session::ignore
