#pragma once
// The agent skills that ship with the program (spec-based testing, web
// testing, Selenium IDE files, phone testing): their files, their install
// state in an agent's skills folder, and installing or updating them without
// overwriting what the user edited or a newer release wrote, unless forced.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/error.hpp"
#include "tr_core/home.hpp"

namespace tr_core::bundled_skills {

namespace fs = std::filesystem;

// One built-in file: "{skill}/{path within the skill}" and its text.
struct File {
  std::string_view path;
  std::string_view text;
};

// The SHA-256 of one file of one shipped version (64 lower-case hex digits).
struct ShippedDigest {
  std::string_view skill;
  std::string_view path;  // within the skill
  std::uint32_t version = 0;
  std::string_view sha256;
};

// The built-in files, skill by skill: the files under libs/tr-core/skills,
// embedded by the build.
std::span<const File> files();
// Every file of every version ever shipped; the build computes the current
// files' digests, skills/older-digests.txt keeps the earlier ones.
std::span<const ShippedDigest> shipped_digests();

// The front matter of a SKILL.md.
struct Frontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> managed_by;  // "managed-by" under "metadata"
  std::optional<std::uint32_t> version;   // "version" under "metadata"

  // All parts absent when the text has no front matter. Never fails.
  static Frontmatter parse(std::string_view text);
  bool operator==(const Frontmatter&) const = default;
};

struct SkillFile {
  std::string path;  // within the skill, "/" between parts
  std::string text;
};

struct Skill {
  std::string name;
  std::string description;  // from its SKILL.md; empty when absent
  std::uint32_t version = 0;
  std::vector<SkillFile> files;
};

// The four built-in skills in order.
std::vector<Skill> skills();
// Skills grouped from a file table (consecutive files of one skill).
std::vector<Skill> skills_from(std::span<const File> files);

// ".claude/skills", ".kiro/skills" and ".agents/skills" under `base`.
std::vector<fs::path> agent_dirs(const fs::path& base);

// The user's home folder; throws "HOME isn't set" when it is not known.
fs::path home(const UserFolders& user);

enum class SkillState { not_installed, up_to_date, older, newer, edited, not_ours };

// "not installed", "up to date", "older version", "newer version", "edited by
// you", "not Tallowreach's".
std::string_view to_string(SkillState state);

// The install state of a skill in a skills folder, found on disk. Writes nothing.
SkillState state(const fs::path& skills_dir, const Skill& skill);
SkillState state(const fs::path& skills_dir, const Skill& skill, std::span<const ShippedDigest> digests);

// What installing one skill into one skills folder did.
struct Outcome {
  fs::path skills_dir;
  std::string skill;
  bool written = false;
  SkillState state = SkillState::not_installed;  // found before writing

  // "{folder}: {what happened}".
  std::string describe() const;
};

// Installs every built-in skill its state allows; stops at the first error.
std::vector<Outcome> install_in(const fs::path& skills_dir, bool force);
std::vector<Outcome> install_in(const fs::path& skills_dir, bool force, std::span<const Skill> skills,
                                std::span<const ShippedDigest> digests);

struct AgentInstall {
  std::vector<Outcome> outcomes;  // of the folders that succeeded, in folder order
  std::vector<Error> errors;      // one per folder that failed
};

// install_in on each agent skills folder under `base`; never fails as a whole.
AgentInstall install_for_agents(const fs::path& base, bool force);

}  // namespace tr_core::bundled_skills
