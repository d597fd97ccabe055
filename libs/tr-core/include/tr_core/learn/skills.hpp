#pragma once
// Proven patterns handed to coding agents as agent skills: a folder named
// after the skill holding one "SKILL.md".
#include <filesystem>
#include <string>

#include "tr_core/pattern.hpp"

namespace tr_core::learn::skills {

// The skill's name: the trigger's ASCII words in lower case joined by "-",
// at most 64 characters; "pattern-" and the id when no word fits.
std::string name(const Pattern& pattern);

// The text of the pattern's "SKILL.md".
std::string skill_md(const Pattern& pattern);

// Writes "{skills_dir}/{name}/SKILL.md" and returns its path. Without `force`
// refuses a pattern that is not proven (approved, confidence at least 0.8, at
// least 5 uses) and a file that already exists.
std::filesystem::path export_skill(const Pattern& pattern, const std::filesystem::path& skills_dir, bool force);

}  // namespace tr_core::learn::skills
