/*
 * Writes a pattern out as a SKILL.md file in a directory named after its trigger. export_skill
 * decides whether the pattern may be exported, takes the directory from name and the content from
 * skill_md, which calls name again so that the front matter and the directory agree. Without
 * force, both a proven pattern and an unused target path are required.
 */
#include "tr_core/learn/skills.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::learn::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxDescription = 1024;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Length in bytes of the UTF-8 sequence starting with byte c (1 for anything else).
std::size_t seq_len(unsigned char c) {
  // Continuation bytes and values from 0xF8 upwards count as one byte, so damaged text still moves
  // the scan forward.
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

// The text cut at every run of white space and joined with single blanks.
std::string squeeze(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  bool gap = false;
  while (i < s.size()) {
    std::size_t n = std::min(seq_len(static_cast<unsigned char>(s[i])), s.size() - i);
    const auto chunk = s.substr(i, n);
    if (text::trim_unicode(chunk).empty()) {
      gap = true;
    } else {
      // A blank is written only ahead of the next visible character, so leading and trailing white
      // space disappears.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += chunk;
    }
    i += n;
  }
  return out;
}

// A percentage with no decimals, ties to the even neighbour.
std::string percent(double confidence) {
  const double v = confidence * 100.0;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // With the default rounding mode a confidence of 0.625 gives 62, not 63. The comparison with
  // zero below turns -0 into plain 0.
  const double r = std::nearbyint(v);
  return fmt::format("{:.0f}", r == 0.0 ? 0.0 : r);
}

}  // namespace

// Builds lower-case ASCII words joined by hyphens; any other byte separates words. "Login page:
// wait!" gives login-page-wait.
std::string name(const Pattern& pattern) {
  std::string out;
  const std::string& t = pattern.trigger;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!ascii_alnum(t[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && ascii_alnum(t[j])) ++j;
    std::string word = t.substr(i, j - i);
    for (auto& c : word)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The first word that does not fit ends the name.
    if (out.size() + word.size() > kMaxName - 1) break;
    // The length test above leaves room for this hyphen: 60 characters plus a word of 3 makes 64
    // in all.
    if (!out.empty()) out += '-';
    out += word;
    i = j;
  }
  // Reached when the trigger has no ASCII word, or when its first word is longer than 63
  // characters.
  if (out.empty()) return "pattern-" + pattern.id;
  return out;
}

std::string skill_md(const Pattern& pattern) {
  const std::string joined = squeeze(pattern.trigger);
  std::string description = "Use when " + joined;
  if (description.size() > kMaxDescription) {
    // Three bytes are reserved for the dots, so the result stays within 1024.
    std::size_t cut = kMaxDescription - 3;
    // Back off to the start of a character so the text stays valid UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80) --cut;
    description.resize(cut);
    description += "...";
  }
  for (auto& c : description)
    if (c == '\n') c = ' ';
  std::string scope_line;
  if (pattern.scope != Scope::global)
    scope_line = fmt::format("\nApplies to {} `{}`.\n", to_string(pattern.scope), pattern.scope_value);
  return fmt::format(
      "---\nname: {}\ndescription: {}\n---\n\n# {}\n\n**When:** {}\n\n**Do:** {}\n{}\n_From a pattern Tallowreach "
      "learned (confidence {}%, used {} times). Edit freely._\n",
      name(pattern), description, joined, text::trim_unicode(pattern.trigger), text::trim_unicode(pattern.guidance),
      scope_line, percent(pattern.confidence), pattern.uses);
}

fs::path export_skill(const Pattern& pattern, const fs::path& skills_dir, bool force) {
  if (!force) {
    const bool proven = pattern.status == PatternStatus::approved && pattern.confidence >= 0.8 && pattern.uses >= 5;
    if (!proven)
      fail(
          "pattern {} isn't proven yet (needs approval, {}% confidence and {} uses; it has {}% and {}); use "
          "--force to export it anyway",
          pattern.id, 80, 5, percent(pattern.confidence), pattern.uses);
  }
  const fs::path target = skills_dir / name(pattern) / "SKILL.md";
  if (!force) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the target also counts as
    // existing.
    const auto st = fs::symlink_status(target, ec);
    if (!ec && st.type() != fs::file_type::not_found)
      fail("{} already exists; use --force to replace it", target.string());
  }
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw Error(os_error(errno));
  const std::string text = skill_md(pattern);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a write error that shows up only then is caught by the test
  // below.
  out.close();
  if (!out) throw Error(os_error(errno));
  return target;
}

}  // namespace tr_core::learn::skills
