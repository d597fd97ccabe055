// Patterns exported as agent skills: names, SKILL.md texts and the export rules.
#include <cmath>
#include <functional>

#include <gmock/gmock.h>

#include "tr_core/base/error.hpp"
#include "tr_core/learn/skills.hpp"
#include "tr_test.hpp"

using namespace tr_core;
namespace fs = std::filesystem;
using learn::Pattern;
using learn::PatternStatus;
using learn::Scope;
using ::testing::HasSubstr;

namespace {

// Checks how a learned pattern turns into an agent skill: its folder name, the SKILL.md text and
// the rules for writing it to disk. pattern() builds one that sits exactly on the export bar
// (approved, 80% confidence, 5 uses), so lowering a single field is enough to make it unproven.
// The name and text tests call the pure functions directly; the export test then compares the
// written file with what skill_md gives for the same pattern.
Pattern pattern(std::string trigger, std::string guidance = "do it", Scope scope = Scope::global,
                std::string value = "") {
  Pattern p;
  p.id = "abc234";
  p.trigger = std::move(trigger);
  p.guidance = std::move(guidance);
  p.scope = scope;
  p.scope_value = std::move(value);
  p.confidence = 0.8;
  p.status = PatternStatus::approved;
  p.uses = 5;
  return p;
}

// Joins the whole error chain with ": ", so a test sees the text of nested causes too. Empty text
// means nothing was thrown, which makes a comparison with an expected message fail when an export
// unexpectedly goes through.
std::string export_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return Error::from(e).chain(": ");
  }
  return "";
}

}  // namespace

TEST(SkillName, AsciiWordsInLowerCaseWithinSixtyFourCharacters) {
  const std::string word30(30, 'a');
  const std::string word10(10, 'b');
  struct Case {
    std::string trigger;
    std::string name;
  };
  // Bytes outside ASCII separate words just as punctuation does, so "Über café" gives "ber" and
  // "caf". When no word is left, or the first one alone is longer than 63, the name falls back to
  // the pattern's id. The last row fills the limit exactly: 30 + 3 * 11 = 63, so "z" is dropped.
  const std::vector<Case> cases = {
      {"Deploy-Docs.", "deploy-docs"},
      {"  When the CI job  fails: retry!", "when-the-ci-job-fails-retry"},
      {"Über café 2x", "ber-caf-2x"},
      {"ÄÖÜ ß", "pattern-abc234"},
      {"...", "pattern-abc234"},
      {std::string(64, 'x'), "pattern-abc234"},
      {std::string(63, 'x') + " y", std::string(63, 'x')},
      // 30 + 30 fits (61 with the hyphen), the next word would pass 63: it ends the name.
      {word30 + " " + word30 + " " + "ccc" + " d", word30 + "-" + word30},
      {word30 + " " + word10 + " " + word10 + " " + word10 + " z", word30 + "-" + word10 + "-" + word10 + "-" + word10},
  };
  for (const auto& c : cases) {
    const auto name = learn::skills::name(pattern(c.trigger));
    EXPECT_EQ(name, c.name) << c.trigger;
    EXPECT_LE(name.size(), 64u);
    EXPECT_NE(name.back(), '-');
  }
}

TEST(SkillMd, GlobalPatternHasNoScopeLine) {
  // Runs of white space become one space in the name, the description and the heading, while the
  // When and Do parts keep their inner line breaks and lose the spaces at their ends.
  auto p = pattern("the build\nis  red", "  run `make clean`\nthen retry  ");
  p.confidence = 0.845;
  p.uses = 7;
  EXPECT_EQ(learn::skills::skill_md(p),
            "---\nname: the-build-is-red\ndescription: Use when the build is red\n---\n\n# the build is red\n\n"
            "**When:** the build\nis  red\n\n**Do:** run `make clean`\nthen retry\n\n"
            "_From a pattern Tallowreach learned (confidence 84%, used 7 times). Edit freely._\n");
}

TEST(SkillMd, ScopedPatternNamesItsScopeAndRoundsHalvesToEven) {
  auto p = pattern("checkout page", "wait for #pay", Scope::site, "shop.example.com");
  // A true tie, since 0.125 has an exact binary form: 12 is the even neighbour, where rounding
  // halves up would give 13.
  p.confidence = 0.125;  // 12.5 exactly
  EXPECT_EQ(learn::skills::skill_md(p),
            "---\nname: checkout-page\ndescription: Use when checkout page\n---\n\n# checkout page\n\n"
            "**When:** checkout page\n\n**Do:** wait for #pay\n\nApplies to site `shop.example.com`.\n\n"
            "_From a pattern Tallowreach learned (confidence 12%, used 5 times). Edit freely._\n");
}

TEST(SkillMd, LongDescriptionsAreCutToExactly1024Bytes) {
  // 2000 bytes, the last of them a space that is trimmed before use.
  std::string trigger;
  for (int i = 0; i < 1000; ++i) trigger += "a ";
  const auto md = learn::skills::skill_md(pattern(trigger));
  // 13 is the length of "description: ", so this is where its value begins.
  const auto start = md.find("description: ") + 13;
  const auto description = md.substr(start, md.find('\n', start) - start);
  EXPECT_EQ(description.size(), 1024u);
  EXPECT_EQ(description.substr(1021), "...");
  // The limit applies to the description alone: the heading still carries all 1999 bytes.
  EXPECT_THAT(md, HasSubstr("# " + trigger.substr(0, trigger.size() - 1) + "\n"));

  // A cut that would split a character backs off to its start.
  auto description_of = [](const std::string& trigger) {
    const auto text = learn::skills::skill_md(pattern(trigger));
    const auto from = text.find("description: ") + 13;
    return text.substr(from, text.find('\n', from) - from);
  };
  const std::string e_acute = "\xC3\xA9";
  // "Use when " takes 9 bytes and the x's 1011, so the first two-byte character covers bytes 1020
  // and 1021. Keeping 1021 bytes before the dots would halve it, so it is dropped whole.
  EXPECT_EQ(description_of(std::string(1011, 'x') + e_acute + e_acute + e_acute),
            "Use when " + std::string(1011, 'x') + "...");
  // One x fewer: the first character now ends exactly at byte 1021 and stays.
  EXPECT_EQ(description_of(std::string(1010, 'x') + e_acute + e_acute + e_acute),
            "Use when " + std::string(1010, 'x') + e_acute + "...");
}

TEST(SkillExport, WritesProvenPatternsAndRefusesTheRestUnlessForced) {
  tr_test::TempDir dir;
  const auto skills = dir.path() / ".agents" / "skills";
  auto p = pattern("Deploy docs", "run make docs");
  const auto path = learn::skills::export_skill(p, skills, false);
  EXPECT_EQ(path, skills / "deploy-docs" / "SKILL.md");
  EXPECT_EQ(tr_test::read_file(path), learn::skills::skill_md(p));
  EXPECT_EQ(export_error_of([&] { learn::skills::export_skill(p, skills, false); }),
            path.string() + " already exists; use --force to replace it");
  // Changes the file, so that the forced export is seen to replace its content and not merely to
  // return the path.
  tr_test::write_file(path, "edited");
  EXPECT_EQ(learn::skills::export_skill(p, skills, true), path);
  EXPECT_EQ(tr_test::read_file(path), learn::skills::skill_md(p));

  struct Case {
    std::function<void(Pattern&)> change;
    std::string message;
  };
  // Each row breaks one condition. The message reports confidence and uses even when approval is
  // what's lacking, as in the second row, where both numbers are high enough. NaN counts as too
  // low.
  const std::vector<Case> unproven = {
      {[](Pattern& q) { q.uses = 4; }, "it has 80% and 4"},
      {[](Pattern& q) { q.status = PatternStatus::pending; }, "it has 80% and 5"},
      {[](Pattern& q) { q.confidence = 0.79; }, "it has 79% and 5"},
      {[](Pattern& q) { q.confidence = std::nan(""); }, "it has NaN% and 5"},
  };
  for (const auto& c : unproven) {
    auto q = pattern("Other trigger");
    c.change(q);
    EXPECT_EQ(export_error_of([&] { learn::skills::export_skill(q, skills, false); }),
              "pattern abc234 isn't proven yet (needs approval, 80% confidence and 5 uses; " + c.message +
                  "); use --force to export it anyway");
    // A refusal must come before anything is created, the folder included.
    EXPECT_FALSE(fs::exists(skills / "other-trigger"));
    EXPECT_EQ(learn::skills::export_skill(q, skills, true), skills / "other-trigger" / "SKILL.md");
    // Without this the next row would find the folder left by the forced export, and the check
    // that a refusal creates nothing would fail.
    fs::remove_all(skills / "other-trigger");
  }
}
