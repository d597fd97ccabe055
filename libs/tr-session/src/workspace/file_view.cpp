// The view of one file of a session: its content by kind, why it can't be edited here, its
// version and the agent's changes from git. A file inside the session folder is opened
// through its opened parent folder, checked to lie inside, without following a final link.
#include "tr_session/workspace/file_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <utf8proc.h>

#include "platform/encoding.hpp"
#include "platform/unique_fd.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/workspace/files.hpp"
#include "tr_session/workspace/workspace.hpp"
#include "workspace/workspace_disk.hpp"

namespace tr_session::files {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tr_core::Error;
using tr_core::text::lossy_utf8;

namespace {

// git's tree with nothing in it, the base of a repository without commits.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

constexpr const char* kOutside = "Outside this session's folder, so it can't be changed here.";
constexpr const char* kInGitDir = "Files inside .git can't be changed here.";
constexpr const char* kTooLarge = "Too large to edit here.";
constexpr const char* kReadOnly = "This file is read-only.";

struct ImageType {
  std::string_view ext;
  std::string_view mime;
};
// Matched against what extension_of returns, so an entry must be in lower case and without the
// dot.
constexpr std::array<ImageType, 7> kImages = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
}};

// The file chosen for the view and how to reach it: inside the folder through its opened
// parent, else by its path.
struct Target {
  fs::path path;
  std::string display;
  std::optional<workspace::disk::Dir> parent;
};

// With an opened parent a final link is described as itself, so the callers' S_ISREG test turns it
// down. Without one, stat follows links and describes what they lead to.
std::optional<struct stat> stat_target(const Target& t) {
  struct stat st {};
  const int rc = t.parent ? ::fstatat(t.parent->fd(), t.path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW)
                          : ::stat(t.path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return st;
}

// The regular file opened for reading; -1 when it can't be, or is no longer a regular file.
int open_target(const Target& t) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Either may have taken the file's place since it
  // was last looked at.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const int fd = t.parent ? ::openat(t.parent->fd(), t.path.filename().c_str(), kFlags | O_NOFOLLOW)
                          : ::open(t.path.c_str(), kFlags);
  if (fd < 0) return -1;
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so the answer holds for the very
  // file that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Up to `limit` bytes from the descriptor; none on a read error.
std::optional<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 65536> buf{};
  while (out.size() < limit) {
    const std::size_t want = std::min(buf.size(), limit - out.size());
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// The length of the longest prefix of well-formed UTF-8.
std::size_t valid_prefix(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + at),
                                    static_cast<utf8proc_ssize_t>(bytes.size() - at), &cp);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  return at;
}

// The name's extension in ASCII lower case; empty for none.
std::string extension_of(const fs::path& path) {
  std::string ext = path.filename().extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return tr_core::text::ascii_lower(lossy_utf8(ext));
}

std::optional<std::string_view> image_mime(std::string_view ext) {
  for (const ImageType& t : kImages)
    if (t.ext == ext) return t.mime;
  return std::nullopt;
}

Content missing() { return Content{}; }

// The extension decides first: a name in kImages is sent as an image without a look at its bytes,
// so an SVG is never shown as text. Other files are told apart by their bytes. A file that can't
// be opened or read is reported as missing, the same as one that isn't there.
Content read_content(const Target& t, const std::optional<struct stat>& st, std::string_view ext) {
  if (!st || !S_ISREG(st->st_mode)) return missing();
  const auto size = static_cast<std::uint64_t>(st->st_size);
  Content c;
  if (auto mime = image_mime(ext)) {
    // Checked before opening, so that an image already known to be too large isn't read at all.
    if (size > kImageLimit) {
      c.kind = Content::Kind::too_large;
      c.size = size;
      return c;
    }
    const UniqueFd fd(open_target(t));
    if (fd.get() < 0) return missing();
    // One byte past the limit tells a file that grew beyond it since its size was read.
    std::optional<std::string> bytes = read_up_to(fd.get(), kImageLimit + 1);
    if (!bytes) return missing();
    if (bytes->size() > kImageLimit) {
      c.kind = Content::Kind::too_large;
      c.size = bytes->size();
      return c;
    }
    c.kind = Content::Kind::image;
    c.mime = std::string(*mime);
    c.data = tr_session::base64(*bytes);
    return c;
  }
  const UniqueFd fd(open_target(t));
  if (fd.get() < 0) return missing();
  std::optional<std::string> bytes = read_up_to(fd.get(), kTextReadLimit);
  if (!bytes) return missing();
  const std::string_view probe = std::string_view(*bytes).substr(0, kBinaryProbe);
  // A NUL near the start marks a file of any size as binary. Malformed UTF-8 does so only up to
  // kTextLimit, because a larger file may have been cut in the middle of a character and would
  // fail the test for that reason alone.
  if (probe.find('\0') != std::string_view::npos || (!tr_core::text::valid_utf8(*bytes) && size <= kTextLimit)) {
    c.kind = Content::Kind::binary;
    c.size = size;
    return c;
  }
  // A file cut at the read limit may end inside a character: its text ends before it.
  bytes->resize(valid_prefix(*bytes));
  auto [text, cut] = cap_text(std::move(*bytes));
  c.kind = ext == "md" || ext == "mdx" || ext == "markdown" ? Content::Kind::markdown : Content::Kind::text;
  c.text = std::move(text);
  // The size is compared too, because the text may have been shortened before cap_text saw it, and
  // cap_text reports only its own cut.
  c.truncated = cut || size > kTextLimit;
  return c;
}

// The order sets which reason is given when several hold: being outside comes first, then .git,
// then size, then permissions. The last two apply to text and Markdown alone, so an image or
// binary file inside the folder gets no reason here.
std::optional<std::string> readonly_reason(bool inside, const fs::path& path, const Content& c,
                                           const std::optional<struct stat>& st) {
  if (!inside) return kOutside;
  for (const fs::path& part : path)
    if (part == ".git") return kInGitDir;
  const bool text = c.kind == Content::Kind::text || c.kind == Content::Kind::markdown;
  if (text && c.truncated) return kTooLarge;
  // Looks for a write bit of anybody, not for whether this process may write: mode 0444 is
  // read-only, while 0644 is not, even when it belongs to another user.
  if (text && st && (st->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return kReadOnly;
  return std::nullopt;
}

// git's output as text; none when git gave nothing, or only white space.
std::optional<std::string> part_of(const std::optional<std::string>& out) {
  if (!out) return std::nullopt;
  std::string text = lossy_utf8(*out);
  if (tr_core::text::trim_unicode(text).empty()) return std::nullopt;
  return text;
}

// Whole seconds since the epoch at which the session's transcript was made (its last change
// where the file system keeps no birth time); none before the epoch or without a transcript.
std::optional<std::int64_t> session_start(const tr_core::UserFolders& user, std::string_view session_id) {
  const std::optional<fs::path> transcript = chat::transcript_path(user, session_id);
  if (!transcript) return std::nullopt;
  struct statx stx {};
  if (::statx(AT_FDCWD, transcript->c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &stx) != 0) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  // The returned mask tells which times were really filled in, so a field is used only when its
  // bit is set.
  if ((stx.stx_mask & STATX_BTIME) != 0)
    seconds = stx.stx_btime.tv_sec;
  else if ((stx.stx_mask & STATX_MTIME) != 0)
    seconds = stx.stx_mtime.tv_sec;
  else
    return std::nullopt;
  if (seconds < 0) return std::nullopt;
  return seconds;
}

// The commits to this file since the session began, with their patches. They are picked by time
// and author, not by who ran git, so a commit the user made by hand in that time is included.
// Without a start time there is nothing to measure from, and no part is given.
std::optional<std::string> committed_part(const tr_core::UserFolders& user, const std::string& login_path,
                                          const fs::path& root, const std::string& rel, std::string_view session_id) {
  const std::optional<std::int64_t> start = session_start(user, session_id);
  if (!start) return std::nullopt;
  std::vector<std::string> args = {
      "log",          fmt::format("--since=@{}", *start), "-p", "--format=commit %h %s", "--no-color", "--no-ext-diff",
      "--no-textconv"};
  // When no address is configured the author filter is left out, and commits by anyone since the
  // start are shown.
  if (const std::optional<std::string> email = run_git(login_path, root, {"config", "user.email"})) {
    const std::string text = lossy_utf8(*email);
    const std::string_view trimmed = tr_core::text::trim_unicode(text);
    if (!trimmed.empty()) args.push_back(fmt::format("--author={}", trimmed));
  }
  args.insert(args.end(), {"--", rel});
  return part_of(run_git(login_path, root, args));
}

std::optional<std::string> uncommitted_part(const std::string& login_path, const fs::path& root, const std::string& rel,
                                            const std::optional<std::string>& code) {
  // git_status leaves no code for a file that git reports nothing about, so there is no change to
  // show and git isn't run again.
  if (!code || code->empty()) return std::nullopt;
  if (*code == "??") {
    // git doesn't know an untracked file, so it is compared with /dev/null and shows up as wholly
    // added. With --no-index git exits with 1 when the two differ, which is the expected outcome
    // here, so 1 has to be allowed or run_git would drop the output.
    return part_of(
        run_git(login_path, root,
                {"diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "--", "/dev/null", rel}, {1}));
  }
  // Diffing against HEAD takes in staged and unstaged changes together. Before the first commit
  // HEAD names nothing and the diff would fail, so the empty tree stands in and a staged file
  // reads as new.
  const bool has_head = part_of(run_git(login_path, root, {"rev-parse", "--verify", "--quiet", "HEAD"})).has_value();
  const std::string base = has_head ? "HEAD" : kEmptyTree;
  return part_of(run_git(login_path, root, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", base, "--", rel}));
}

// Joins the two parts, committed first, so when both together exceed the cap it is the end of the
// uncommitted part that is lost. No repository, or nothing in either part, gives no diff at all.
std::optional<Diff> diff_of(const tr_core::UserFolders& user, const std::string& login_path, const fs::path& path,
                            const std::optional<std::string>& code, std::string_view session_id) {
  const std::optional<fs::path> root = git_root(path);
  if (!root) return std::nullopt;
  // repo_pathspecs works on lists of touched files, so the path is wrapped in a list of one to get
  // its form relative to the repository.
  std::vector<TouchedFile> one(1);
  one[0].path = path.string();
  const std::vector<std::string> specs = repo_pathspecs(one, {0}, *root);
  if (specs.empty()) return std::nullopt;
  const std::string& rel = specs.front();
  const std::optional<std::string> committed = committed_part(user, login_path, *root, rel, session_id);
  const std::optional<std::string> uncommitted = uncommitted_part(login_path, *root, rel, code);
  Diff d;
  std::string text;
  if (committed && uncommitted) {
    d.source = "both";
    text = fmt::format("{}\nUncommitted changes\n{}", *committed, *uncommitted);
  } else if (committed) {
    d.source = "committed";
    text = *committed;
  } else if (uncommitted) {
    d.source = "uncommitted";
    text = *uncommitted;
  } else {
    return std::nullopt;
  }
  std::tie(d.text, d.truncated) = cap_text(std::move(text));
  return d;
}

Error refused(std::string_view request) {
  return Error(Error::Kind::invalid,
               fmt::format("{} isn't in this session's folder or a file it touched", lossy_utf8(request)));
}

}  // namespace

std::string_view name(Content::Kind kind) {
  switch (kind) {
    case Content::Kind::text:
      return "text";
    case Content::Kind::markdown:
      return "markdown";
    case Content::Kind::image:
      return "image";
    case Content::Kind::binary:
      return "binary";
    case Content::Kind::too_large:
      return "too_large";
    case Content::Kind::missing:
      break;
  }
  return "missing";
}

// The keys besides "kind" depend on the kind: a reader must look at "kind" first, and a missing
// file carries nothing else.
Json to_json(const Content& c) {
  Json out = Json::object();
  out["kind"] = name(c.kind);
  switch (c.kind) {
    case Content::Kind::text:
    case Content::Kind::markdown:
      out["text"] = c.text;
      out["truncated"] = c.truncated;
      break;
    case Content::Kind::image:
      out["mime"] = c.mime;
      out["data"] = c.data;
      break;
    case Content::Kind::binary:
    case Content::Kind::too_large:
      out["size"] = c.size;
      break;
    case Content::Kind::missing:
      break;
  }
  return out;
}

Json to_json(const Diff& d) { return Json{{"source", d.source}, {"text", d.text}, {"truncated", d.truncated}}; }

// The optional fields are written as null instead of being left out, so the object has the same
// keys for each file.
Json to_json(const FileView& v) {
  const auto or_null = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); };
  Json out = Json::object();
  out["path"] = v.path;
  out["display"] = v.display;
  out["language"] = or_null(v.language);
  out["content"] = to_json(v.content);
  out["diff"] = v.diff ? to_json(*v.diff) : Json();
  out["version"] = or_null(v.version);
  out["readonly"] = or_null(v.readonly);
  return out;
}

// If the limit falls between the two bytes of "é" (C3 A9), the byte at the cut is A9, a
// continuation byte, so the cut steps back to C3 and the whole character is dropped. The result
// can thus be a few bytes under the limit, but it doesn't end in half a character.
std::pair<std::string, bool> cap_text(std::string text) {
  if (text.size() <= kTextLimit) return {std::move(text), false};
  std::size_t cut = kTextLimit;
  // Back to the first byte of the character that the limit splits.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return {std::move(text), true};
}

// Two kinds of request are served: a path the agent touched, wherever it lies, and a regular file
// inside the session folder. Touched files are looked up first and are reached by path; the others
// go through an opened parent. A request that is neither is refused with an error.
FileView view(const tr_core::UserFolders& user, const std::string& login_path, const std::vector<chat::ChatItem>& items,
              std::string_view folder, std::string_view session_id, std::string_view request) {
  std::optional<fs::path> root;
  {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(std::string(folder)), ec);
    if (!ec) root = std::move(canonical);
  }
  std::optional<fs::path> resolved;
  if (root) {
    // Stands outside the try block, so an exception from this call ends the view, while a failure
    // to resolve below only leaves the request to be matched against the touched files.
    workspace::disk::requested(*root, request);
    try {
      fs::path p = workspace::resolve(*root, request);
      if (!workspace::in_git_dir(*root, p)) resolved = std::move(p);
    } catch (const std::exception&) {
    }
  }

  std::optional<TouchedFile> touched;
  for (TouchedFile& f : touched_with(items, folder, {}, user.known_home())) {
    // The match is on the exact text, so another spelling of a touched path isn't recognised here.
    if (f.path == request) {
      touched = std::move(f);
      break;
    }
  }

  Target target;
  if (touched) {
    target.path = touched->path;
    target.display = touched->display;
  } else if (!resolved) {
    throw refused(request);
  } else {
    // The folder itself resolves as inside, but its parent lies outside, so it is ruled out before
    // the parent is opened.
    if (*resolved == *root) throw Error(fmt::format("{} isn't there", lossy_utf8(request)));
    // The parent is opened and checked to lie inside the folder, so a link swapped in
    // since the path was resolved is not followed out of it.
    const int dir = ::open(resolved->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw Error(fmt::format("{} isn't there", lossy_utf8(request)));
    workspace::disk::Dir parent(dir);
    const fs::path real = workspace::disk::real_place(parent);
    if (real.empty() || !workspace::disk::under(real, *root)) throw refused(request);
    target.parent.emplace(std::move(parent));
    target.path = *resolved;
    const std::optional<struct stat> st = stat_target(target);
    if (!st || !S_ISREG(st->st_mode)) throw Error(fmt::format("{} isn't there", lossy_utf8(request)));
    target.display = display_of(*resolved, *root, user.known_home());
  }

  std::vector<TouchedFile> one(1);
  one[0].path = target.path.string();
  // Fills in the git code that diff_of needs further down, so it has to run before it.
  git_status(login_path, one);

  const std::string ext = extension_of(target.path);
  const std::optional<struct stat> st = stat_target(target);
  FileView v;
  v.path = lossy_utf8(target.path.string());
  v.display = target.display;
  v.content = read_content(target, st, ext);
  // Depends on where the path resolved, not on how it was reached, so a touched file that also
  // lies inside the folder can still be editable.
  v.readonly = readonly_reason(resolved.has_value(), target.path, v.content, st);
  v.version = workspace::version_of(target.path);
  v.diff = diff_of(user, login_path, target.path, one.front().git, session_id);
  if (!ext.empty()) v.language = ext;
  return v;
}

}  // namespace tr_session::files
