// Front matter, install states and installing of the built-in agent skills.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "tr_core/base/digest.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/bundled_skills.hpp"

namespace tr_core::bundled_skills {

namespace {

// state() compares this with the managed-by entry of an installed SKILL.md; a folder without that
// exact word counts as not ours.
constexpr std::string_view kManagedBy = "tallowreach";
constexpr std::string_view kSkillMd = "SKILL.md";

// Trims the end only. trim_unicode cuts both sides, and the pointer difference adds the leading
// part back, which needs its result to be a view into s. For two blanks, "ab" and a blank, the
// offset is 2 and the size 2, so the first four characters stay.
std::string_view rtrim(std::string_view s) {
  const auto t = text::trim_unicode(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Takes off whole runs of either quote mark; the two ends need not match, and no escapes are read.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // v is at most the 32-bit maximum before this step, so ten times v plus a digit fits in 64
    // bits. 4294967295 passes and 4294967296 gives none.
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The files below `dir`, relative, "/" between parts, without ".DS_Store",
// sorted by bytes. Links are listed as files.
void list_into(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error(ec.message()).context(fmt::format("read {}", dir.string()));
  // A failed increment(ec) turns the iterator into the end iterator, so the loop stops and the
  // check after it reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    // symlink_status looks at the link itself, so a link to a folder is never entered and the walk
    // stays inside the tree.
    const auto status = it->symlink_status(ec);
    if (ec) throw Error(ec.message());
    if (status.type() == fs::file_type::directory) {
      list_into(it->path(), prefix + name + "/", out);
    } else if (name != ".DS_Store") {
      out.push_back(prefix + name);
    }
  }
  if (ec) throw Error(ec.message());
}

std::vector<std::string> list_files(const fs::path& dir) {
  std::vector<std::string> out;
  list_into(dir, "", out);
  // Directory order is unspecified; sorting gives the same list on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// The pointer leads into skill.files, so it holds only while that skill lives unchanged; null
// means the skill has no such file.
const SkillFile* builtin_file(const Skill& skill, std::string_view path) {
  for (const auto& f : skill.files)
    if (f.path == path) return &f;
  return nullptr;
}

// Writes the text to a temporary file beside the target and renames it over the target.
void write_file(const fs::path& target, std::string_view text) {
  if (!target.has_parent_path()) throw Error("no parent folder");
  if (!target.has_filename()) throw Error("no file name");
  const fs::path dir = target.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(ec.message()).context(fmt::format("create {}", dir.string()));
  // The temporary file shares the target's folder so that the rename stays on one file system. For
  // SKILL.md it is .SKILL.md.tr-tmp; trunc overwrites one left by an earlier run.
  const fs::path tmp = dir / ("." + target.filename().string() + ".tr-tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered bytes may reach the disk only on closing, so the stream is closed here and checked
    // afterwards, before the rename.
    if (out) out.close();
    if (!out) throw Error(os_error(errno)).context(fmt::format("write {}", tmp.string()));
  }
  // A failure before this point leaves the former target as it was. A link at the target is
  // replaced itself, not written through.
  fs::rename(tmp, target, ec);
  if (ec) throw Error(ec.message()).context(fmt::format("write {}", target.string()));
}

// The state is the one found before installing. With written set, the default branch covers the
// states that install_in overwrites only under force.
std::string_view words(SkillState state, bool written) {
  if (written) {
    switch (state) {
      case SkillState::not_installed:
        return "installed";
      case SkillState::older:
        return "updated";
      default:
        return "replaced (forced)";
    }
  }
  switch (state) {
    // install_in always writes in these two states, so it does not produce this pair itself.
    case SkillState::not_installed:
    case SkillState::older:
      return "unchanged";
    case SkillState::up_to_date:
      return "up to date";
    case SkillState::newer:
      return "kept: written by a newer Tallowreach";
    case SkillState::edited:
      return "kept: you edited it (use --force to replace it)";
    case SkillState::not_ours:
      return "kept: not Tallowreach's (use --force to replace it)";
  }
  return "";
}

}  // namespace

std::string_view to_string(SkillState state) {
  switch (state) {
    case SkillState::not_installed:
      return "not installed";
    case SkillState::up_to_date:
      return "up to date";
    case SkillState::older:
      return "older version";
    case SkillState::newer:
      return "newer version";
    case SkillState::edited:
      return "edited by you";
    case SkillState::not_ours:
      return "not Tallowreach's";
  }
  return "";
}

Frontmatter Frontmatter::parse(std::string_view text) {
  Frontmatter fm;
  // Without a line break there can be no block after an opening line, so every field stays unset.
  if (text.find('\n') == std::string_view::npos) return fm;
  std::vector<std::string_view> lines;
  // The bound includes text.size() so that text ending in a line break yields a last empty line:
  // "a\n" becomes "a" and "".
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // Blanks after the dashes are accepted, blanks before them are not, because rtrim leaves the
  // start alone.
  if (rtrim(lines[0]) != "---") return fm;

  bool in_metadata = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto raw = lines[i];
    if (rtrim(raw) == "---") break;
    // Indentation is read from the raw line, before trimming, since it alone tells a metadata
    // entry from a top-level key.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    const auto line = text::trim_unicode(raw);
    // Only the first colon splits the line, so "description: a: b" keeps "a: b" as its value.
    // Lines without a colon are skipped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    const auto value = std::string(strip_quotes(text::trim_unicode(line.substr(colon + 1))));
    if (!indented) {
      // Each unindented key ends the metadata block; only the metadata key itself opens it again.
      in_metadata = false;
      if (key == "name")
        fm.name = value;
      else if (key == "description")
        fm.description = value;
      else if (key == "metadata")
        in_metadata = true;
    } else if (in_metadata) {
      // A version that is no plain 32-bit number, such as 1.2, becomes none rather than an error.
      if (key == "version")
        fm.version = parse_u32(value);
      else if (key == "managed-by")
        fm.managed_by = value;
    }
  }
  return fm;
}

// Groups neighbouring entries by the part before the first slash. The files of one skill must
// stand together in the table, otherwise that skill would appear twice in the result.
std::vector<Skill> skills_from(std::span<const File> table) {
  std::vector<Skill> out;
  for (const auto& f : table) {
    const auto slash = f.path.find('/');
    const auto name = f.path.substr(0, slash);
    const auto path = slash == std::string_view::npos ? std::string_view() : f.path.substr(slash + 1);
    if (out.empty() || out.back().name != name) out.push_back(Skill{std::string(name), "", 0, {}});
    // This reference is good only until the next push_back into out, so it is taken anew for each
    // entry.
    Skill& skill = out.back();
    // Description and version come from the skill's own SKILL.md; a skill without one keeps "" and
    // 0.
    if (path == kSkillMd) {
      const auto fm = Frontmatter::parse(f.text);
      skill.description = fm.description.value_or("");
      skill.version = fm.version.value_or(0);
    }
    skill.files.push_back(SkillFile{std::string(path), std::string(f.text)});
  }
  return out;
}

std::vector<Skill> skills() { return skills_from(files()); }

std::vector<fs::path> agent_dirs(const fs::path& base) {
  return {base / ".claude" / "skills", base / ".kiro" / "skills", base / ".agents" / "skills"};
}

fs::path home(const UserFolders& user) {
  if (user.home.empty()) throw Error("HOME isn't set");
  return user.home;
}

SkillState state(const fs::path& skills_dir, const Skill& skill) { return state(skills_dir, skill, shipped_digests()); }

SkillState state(const fs::path& skills_dir, const Skill& skill, std::span<const ShippedDigest> digests) {
  const fs::path dir = skills_dir / skill.name;
  std::error_code ec;
  // With the error code overload, a folder that cannot be examined also counts as not installed.
  if (!fs::is_directory(dir, ec)) return SkillState::not_installed;
  const auto listed = list_files(dir);
  // A folder holding only empty subfolders or .DS_Store files lists nothing and counts as not
  // installed.
  if (listed.empty()) return SkillState::not_installed;

  std::string skill_md;
  // A missing or unreadable SKILL.md makes the folder not ours instead of failing. Read errors on
  // the other files further down do reach the caller.
  try {
    skill_md = platform::read_whole(dir / kSkillMd, platform::FinalLink::follow);
  } catch (const Error&) {
    return SkillState::not_ours;
  }
  if (!text::valid_utf8(skill_md)) return SkillState::not_ours;
  const auto fm = Frontmatter::parse(skill_md);
  if (fm.managed_by != kManagedBy) return SkillState::not_ours;
  // This comes before the file comparison because files of a later version may match no digest
  // known here and would then read as edited. Without a version the files alone decide.
  if (fm.version && *fm.version > skill.version) return SkillState::newer;

  // Equal counts are needed to notice missing files: with two of three built-in files present and
  // both identical, the loop finds no difference, yet the result must be older so that the third
  // gets written.
  bool current = listed.size() == skill.files.size();
  for (const auto& path : listed) {
    const auto bytes = platform::read_whole(dir / path, platform::FinalLink::follow);
    const auto digest = digest::sha256_hex(bytes);
    const SkillFile* builtin = builtin_file(skill, path);
    const bool same = builtin && builtin->text == bytes;
    // A digest counts only for the same skill and path. It carries no version, so files from
    // several shipped versions may stand side by side and still give older.
    const bool shipped = std::any_of(digests.begin(), digests.end(), [&](const ShippedDigest& d) {
      return d.skill == skill.name && d.path == path && d.sha256 == digest;
    });
    // One unknown file is enough, including an extra one that the user added.
    if (!same && !shipped) return SkillState::edited;
    current = current && same;
  }
  return current ? SkillState::up_to_date : SkillState::older;
}

std::string Outcome::describe() const {
  return fmt::format("{}: {}", (skills_dir / skill).string(), words(state, written));
}

std::vector<Outcome> install_in(const fs::path& skills_dir, bool force) {
  const auto all = skills();
  return install_in(skills_dir, force, all, shipped_digests());
}

std::vector<Outcome> install_in(const fs::path& skills_dir, bool force, std::span<const Skill> skills,
                                std::span<const ShippedDigest> digests) {
  std::vector<Outcome> outcomes;
  for (const auto& skill : skills) {
    const SkillState found = state(skills_dir, skill, digests);
    // Up to date is kept even under force; not installed and older are written even without it.
    const bool keep =
        found == SkillState::up_to_date ||
        (!force && (found == SkillState::newer || found == SkillState::edited || found == SkillState::not_ours));
    const fs::path dir = skills_dir / skill.name;
    if (!keep) {
      // Files the skill no longer has are removed only in this state, because state() has just
      // matched every listed file to the built-in text or a shipped digest. A forced install over
      // an edited folder leaves extra files in place.
      if (found == SkillState::older) {
        for (const auto& path : list_files(dir)) {
          if (builtin_file(skill, path)) continue;
          std::error_code ec;
          fs::remove(dir / path, ec);
          if (ec) throw Error(ec.message());
        }
      }
      for (const auto& f : skill.files) write_file(dir / f.path, f.text);
    }
    // found is still the state before writing, which words() needs to tell "installed" from
    // "updated".
    outcomes.push_back(Outcome{skills_dir, skill.name, !keep, found});
  }
  return outcomes;
}

AgentInstall install_for_agents(const fs::path& base, bool force) {
  AgentInstall result;
  for (const auto& dir : agent_dirs(base)) {
    // Each agent folder is handled on its own, so a failure in one does not stop the others.
    // Outcomes are added only after install_in returns; a folder that fails midway reports just
    // its error.
    try {
      auto outcomes = install_in(dir, force);
      result.outcomes.insert(result.outcomes.end(), outcomes.begin(), outcomes.end());
    } catch (const std::exception& e) {
      result.errors.push_back(Error::from(e).context(fmt::format("installing skills in {}", dir.string())));
    }
  }
  return result;
}

}  // namespace tr_core::bundled_skills
