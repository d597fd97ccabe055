/*
 * Links project names to the git repository behind their folder, so that different names for one
 * repository can be read as one project. For a folder, saw walks from the git configuration
 * through the origin URL to a host/path text and stores it in the projects table beside the
 * folder's name. Later reads join that table on itself in same, and recent_for_project merges the
 * episodes of each name it returns. The table made by add_schema must exist before the rest runs,
 * and backfill puts the folders of recorded sessions through saw.
 */
#include "tr_memory/ledger/projects.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tr_core/base/db.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/context.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::projects {

namespace fs = std::filesystem;

namespace {

// The file's text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  std::string s;
  try {
    s = tr_core::platform::read_whole(path, tr_core::platform::FinalLink::follow);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!tr_core::text::valid_utf8(s)) return std::nullopt;
  return s;
}

// The git configuration of a repository root, or none.
std::optional<fs::path> config_path(const fs::path& root) {
  fs::path git = root / ".git";
  std::error_code ec;
  if (fs::is_directory(git, ec)) return git / "config";
  // In a linked worktree or a submodule .git is a small text file that names the real git
  // directory, so it is read as text here.
  auto text = read_text(git);
  if (!text || !text->starts_with("gitdir:")) return std::nullopt;
  // Joining with an absolute path replaces the left side, so both a relative and an absolute
  // gitdir work. The trim drops the space after the colon and the final newline.
  fs::path gitdir = root / fs::path(std::string(tr_core::text::trim_unicode(std::string_view(*text).substr(7))));
  fs::path common = gitdir;
  // A linked worktree keeps no config of its own: its commondir file leads to the shared git
  // directory, often as ../.. from .git/worktrees/x. Without that file, as in a submodule, the
  // config lies in gitdir itself.
  if (auto c = read_text(gitdir / "commondir"))
    common = gitdir / fs::path(std::string(tr_core::text::trim_unicode(*c)));
  return common / "config";
}

}  // namespace

std::optional<std::string> origin_url(std::string_view config) {
  bool in_origin = false;
  std::size_t start = 0;
  // start may equal the size, after a final newline or for empty text; that gives one last empty
  // line, and the break below ends the loop.
  while (start <= config.size()) {
    std::size_t nl = config.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? config.substr(start) : config.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = tr_core::text::trim_unicode(line);
    if (line.starts_with('[')) {
      // Each section header sets the flag anew, so a url under another remote is passed over.
      in_origin = line == "[remote \"origin\"]";
    } else if (in_origin) {
      std::size_t eq = line.find('=');
      // The whole key must match, so pushurl does not count. Only the first equals sign splits the
      // line, which keeps one inside the URL.
      if (eq != std::string_view::npos && tr_core::text::trim_unicode(line.substr(0, eq)) == "url")
        return std::string(tr_core::text::trim_unicode(line.substr(eq + 1)));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::string> repo_from_url(std::string_view url) {
  std::string_view authority, path;
  std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    // A file URL names a local folder and has no host to key on.
    if (scheme == 4 && url.starts_with("file")) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  } else {
    std::size_t colon = url.find(':');
    // Without a scheme this must be the host:path form. A colon at index 1 is a drive letter, as
    // in C:\work, so the part before it needs two characters.
    if (colon == std::string_view::npos || colon < 2) return std::nullopt;
    authority = url.substr(0, colon);
    // A slash before the colon means a local path that merely contains a colon.
    if (authority.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    path = url.substr(colon + 1);
  }
  // Cutting at the last @ keeps user names and passwords out of the stored text, even when a
  // password holds an @ itself.
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  host = host.substr(0, host.find(':'));
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // The slashes go first, so that app.git/ loses its ending too.
  if (path.ends_with(".git")) path.remove_suffix(4);
  if (host.empty() || path.empty()) return std::nullopt;
  std::string repo(host);
  repo += '/';
  repo += path;
  return tr_core::unicode::lower(repo);
}

// The result is a view into repo and is valid only as long as that text.
std::string_view short_name(std::string_view repo) {
  std::size_t slash = repo.rfind('/');
  return slash == std::string_view::npos ? repo : repo.substr(slash + 1);
}

// Any step that finds nothing ends the call without a write, so a folder with no usable origin
// leaves no row.
void saw(ledger::Ledger& ledger, const fs::path& folder) {
  const std::optional<fs::path> root = tr_core::context::repo_root(folder);
  if (!root || root->empty()) return;
  auto cfg_path = config_path(*root);
  if (!cfg_path) return;
  auto cfg = read_text(*cfg_path);
  if (!cfg) return;
  auto url = origin_url(*cfg);
  if (!url) return;
  auto repo = repo_from_url(*url);
  if (!repo) return;
  std::string name = project_name(folder);
  tr_core::db::guard([&] {
    // The primary key is (name, repo), so seeing a folder again changes nothing, while one name
    // may still belong to several repositories.
    auto st =
        tr_core::db::prepare(ledger.db(), "INSERT OR IGNORE INTO projects (name, repo, short) VALUES (?1, ?2, ?3)");
    st.bind(1, name);
    st.bind(2, *repo);
    tr_core::db::bind_one(st, 3, short_name(*repo));
    st.exec();
  });
}

std::set<std::string> same(const ledger::Ledger& ledger, std::string_view name) {
  // The asked name goes in first, so the result holds it even when the table has no row for it.
  std::set<std::string> names{std::string(name)};
  tr_core::db::guard([&] {
    // Row a finds the repositories of the name and row b every name on them. If app and app-fix
    // share a repository, asking for either gives both, plus the short name. The match is on
    // a.name alone, so a short name that is not also a stored name finds nothing more.
    auto use = ledger.statement(
        "SELECT b.name, b.short FROM projects a JOIN projects b ON a.repo = b.repo WHERE a.name = ?1", name);
    SQLite::Statement& st = *use;
    while (st.executeStep()) {
      names.insert(st.getColumn(0).getString());
      names.insert(st.getColumn(1).getString());
    }
  });
  return names;
}

std::map<std::string, std::set<std::string>> repos(const ledger::Ledger& ledger) {
  std::map<std::string, std::set<std::string>> out;
  tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(), "SELECT repo, name FROM projects");
    while (st.executeStep()) out[st.getColumn(0).getString()].insert(st.getColumn(1).getString());
  });
  return out;
}

void backfill(ledger::Ledger& ledger) {
  if (!ledger.first_time("projects_backfilled")) return;
  // The folders are collected first, so the SELECT is finished before saw starts to insert.
  std::vector<std::string> folders;
  tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(), "SELECT DISTINCT cwd FROM sessions WHERE cwd IS NOT NULL");
    while (st.executeStep()) folders.push_back(st.getColumn(0).getString());
  });
  for (const auto& f : folders) saw(ledger, fs::path(f));
}

}  // namespace tr_memory::projects

namespace tr_memory::ledger {

// With the projects table it reads.
std::vector<Episode> Ledger::recent_for_project(std::string_view project, std::int64_t limit) const {
  const std::set<std::string> names = projects::same(*this, project);
  return tr_core::db::guard([&] {
    tr_core::db::ReadSnapshot snapshot(db());
    // The newest rows of no project and of each name, each walked down the project index
    // alone; only the newest of them all are read whole.
    struct Newest {
      std::string created_at;
      std::int64_t rowid = 0;
    };
    std::vector<Newest> rows;
    const auto take = [&](SQLite::Statement& st) {
      while (st.executeStep()) rows.push_back(Newest{st.getColumn(1).getString(), st.getColumn(0).getInt64()});
    };
    // Episodes without a project are candidates for every project asked for.
    take(*statement(
        "SELECT rowid, created_at FROM episodes WHERE project IS NULL ORDER BY created_at DESC, rowid DESC LIMIT ?1",
        limit));
    // Each name gets the full limit, since the newest rows may all belong to one of them. With
    // limit 5 and three names, up to 20 rows are gathered and then cut to 5.
    for (const std::string& name : names)
      take(*statement(
          "SELECT rowid, created_at FROM episodes WHERE project = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2",
          name, limit));
    // The swapped operands sort newest first. Times compare as text and rowid settles ties, the
    // same order the queries use.
    std::sort(rows.begin(), rows.end(), [](const Newest& a, const Newest& b) {
      return std::tie(b.created_at, b.rowid) < std::tie(a.created_at, a.rowid);
    });
    // A negative limit is none, as in SQL.
    if (limit >= 0 && rows.size() > static_cast<std::size_t>(limit)) rows.resize(static_cast<std::size_t>(limit));
    std::vector<Episode> out;
    out.reserve(rows.size());
    auto use = statement("SELECT json FROM episodes WHERE rowid = ?1");
    SQLite::Statement& st = *use;
    for (const Newest& row : rows) {
      // The one statement serves every row, and SQLite needs a reset before it takes a new
      // binding.
      st.reset();
      st.bind(1, row.rowid);
      if (st.executeStep()) out.push_back(Episode::from_kept_json(st.getColumn(0).getString()));
    }
    return out;
  });
}

}  // namespace tr_memory::ledger

namespace tr_memory::projects {

void add_schema(tr_core::db::Schema& schema) {
  schema.add(1,
             "CREATE TABLE IF NOT EXISTS projects (name TEXT NOT NULL, repo TEXT NOT NULL, short TEXT NOT NULL, "
             "PRIMARY KEY (name, repo));");
}

}  // namespace tr_memory::projects
