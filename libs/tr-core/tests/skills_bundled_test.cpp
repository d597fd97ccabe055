// The built-in agent skills: their files and front matter, install states in
// temporary skills folders, and installing without overwriting user edits.
#include <sodium.h>

#include <gmock/gmock.h>

#include "tr_core/bundled_skills.hpp"
#include "tr_test.hpp"

// Inside the namespace under test rather than a using-directive, whose names would
// reach the files compiled after this one in the same unity file.
namespace tr_core::bundled_skills {

using ::testing::HasSubstr;

namespace {

// Gives lower-case hex, two digits a byte and so 64 characters, the form in which the shipped
// digests are compared.
std::string sha256(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char b : d) hex += fmt::format("{:02x}", b);
  return hex;
}

// Lists files by their path relative to dir. Directory iteration has no fixed order, hence the
// sort; folders are left out, so an empty one goes unnoticed.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a SKILL.md for the demo skill. managed-by and version are indented under metadata, since
// the parser doesn't take them from the top level.
std::string skill_md(std::string_view version, std::string_view body = "Body.\n") {
  return fmt::format(
      "---\nname: demo\ndescription: A demo.\nmetadata:\n  managed-by: tallowreach\n  version: \"{}\"\n---\n\n{}",
      version, body);
}

}  // namespace

TEST(BuiltinSkills, FourSkillsWithTheirFilesAndFrontMatter) {
  const auto all = skills();
  ASSERT_EQ(all.size(), 4u);
  // Each row holds name, version and number of files, in catalog order. The counts 3 + 2 + 3 + 3
  // give the 11 files checked at the end, so a new file changes both places.
  const std::vector<std::tuple<std::string, std::uint32_t, std::size_t>> expected = {
      {"tr-spec-testing", 2, 3}, {"tr-web-testing", 5, 2}, {"tr-selenium-testing", 3, 3}, {"tr-appium-testing", 2, 3}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [name, version, count] = expected[i];
    const auto& s = all[i];
    EXPECT_EQ(s.name, name);
    EXPECT_EQ(s.version, version);
    ASSERT_EQ(s.files.size(), count);
    EXPECT_EQ(s.files[0].path, "SKILL.md");
    const auto& md = s.files[0].text;
    // Rebuilds the front matter from the parsed fields and compares it with the start of the raw
    // text. This fixes the layout exactly, down to the blank line and the heading after it.
    const std::string head = fmt::format(
        "---\nname: {}\ndescription: {}\nmetadata:\n  managed-by: tallowreach\n  version: \"{}\"\n---\n\n# ", name,
        s.description, version);
    EXPECT_EQ(md.substr(0, head.size()), head) << name;
    // Each skill points to at least one of the others by name.
    int others = 0;
    for (const auto& [other, v, c] : expected)
      if (other != name && md.find(other) != std::string::npos) ++others;
    EXPECT_GE(others, 1) << name;
    for (const auto& f : s.files) EXPECT_TRUE(f.path == "SKILL.md" || f.path.rfind("references/", 0) == 0) << f.path;
  }
  EXPECT_THAT(all[0].description, ::testing::StartsWith("Use for any test work in a Tallowreach session"));
  EXPECT_THAT(all[3].description, HasSubstr("(UiAutomator2 or XCUITest)"));
  EXPECT_EQ(files().size(), 11u);
}

// The digest table is what tells a shipped file from an edited one. A file changed without a
// matching row for its version gives 0 here, and a repeated row gives 2. The failure text prints
// the digest the file has now.
TEST(BuiltinSkills, EveryCurrentFileHasItsShippedDigest) {
  for (const auto& skill : skills())
    for (const auto& f : skill.files) {
      const auto digest = sha256(f.text);
      const auto rows = std::count_if(shipped_digests().begin(), shipped_digests().end(), [&](const ShippedDigest& d) {
        return d.skill == skill.name && d.path == f.path && d.version == skill.version && d.sha256 == digest;
      });
      EXPECT_EQ(rows, 1) << skill.name << "/" << f.path << " " << digest;
    }
}

TEST(Frontmatter, ReadsNameDescriptionAndMetadata) {
  struct Case {
    std::string text;
    Frontmatter expected;
  };
  // Takes name, description, managed-by and version in that order; {} stands for a field that was
  // not found.
  auto fm = [](std::optional<std::string> n, std::optional<std::string> d, std::optional<std::string> m,
               std::optional<std::uint32_t> v) {
    return Frontmatter{n, d, m, v};
  };
  // The opening line must be --- with no space before it, though spaces after it are allowed, and
  // the closing line may be missing. Name and description count only unindented, managed-by and
  // version only indented under metadata. An unindented key such as license ends that block, while
  // an indented line without a colon is passed over. The last version decides even when it is bad:
  // 7 followed by 7b gives none. 4294967296 is one more than 32 bits can hold, so it gives none as
  // well.
  const std::vector<Case> cases = {
      {"", fm({}, {}, {}, {})},
      {"---", fm({}, {}, {}, {})},
      {"---  \r\nname: x\r\n---\n", fm("x", {}, {}, {})},
      {" ---\nname: x\n", fm({}, {}, {}, {})},
      {"---\ndescription: \"Use: when a: b\"\n", fm({}, "Use: when a: b", {}, {})},
      {"---\nname : x\nname:y\n", fm("y", {}, {}, {})},
      {"---\nmetadata:\n  version: \"7\"\n  managed-by: 'tallowreach'\n", fm({}, {}, "tallowreach", 7u)},
      {"---\nmetadata:\n  version: 7\n", fm({}, {}, {}, 7u)},
      {"---\nmetadata:\n\tversion: +7\n", fm({}, {}, {}, 7u)},
      {"---\nmetadata:\n  version: 7\n  version: 7b\n", fm({}, {}, {}, {})},
      {"---\nmetadata:\n  version: 4294967296\n", fm({}, {}, {}, {})},
      {"---\nmetadata:\nmanaged-by: tallowreach\n", fm({}, {}, {}, {})},
      {"---\nmetadata:\nlicense: MIT\n  managed-by: tallowreach\n", fm({}, {}, {}, {})},
      {"---\nmetadata:\n  other: 1\n  no colon here\n  managed-by: tallowreach\n", fm({}, {}, "tallowreach", {})},
      {"---\nname: a\n---\nname: b\n", fm("a", {}, {}, {})},
      {"---\n  name: indented\n", fm({}, {}, {}, {})},
  };
  for (const auto& c : cases) EXPECT_EQ(Frontmatter::parse(c.text), c.expected) << c.text;
}

// The paths are only put together, so /h need not exist. Their order matters to the test that
// installs for agents, which finds outcomes by index.
TEST(AgentDirs, ThreeFoldersUnderTheBase) {
  EXPECT_EQ(agent_dirs("/h"), (std::vector<fs::path>{"/h/.claude/skills", "/h/.kiro/skills", "/h/.agents/skills"}));
}

TEST(Home, NeedsHome) {
  // The inner handler checks the message and throws the error on, so that EXPECT_THROW still sees
  // it.
  EXPECT_THROW(
      {
        try {
          home(tr_core::UserFolders{});
        } catch (const Error& e) {
          EXPECT_EQ(e.message(), "HOME isn't set");
          throw;
        }
      },
      Error);
  tr_core::UserFolders user;
  user.home = "/somewhere";
  EXPECT_EQ(home(user), fs::path("/somewhere"));
}

// ---- States and installing, with the built-in skills --------------------------------------

class InstallTest : public ::testing::Test {
 protected:
  // Not created by the fixture, so a test begins without a skills folder unless it makes one.
  fs::path dir() const { return tmp_.path() / "skills"; }
  fs::path skill_dir(std::size_t i) const { return dir() / all_[i].name; }
  SkillState state_of(std::size_t i) const { return state(dir(), all_[i]); }

  tr_test::TempDir tmp_;
  // Tests pick skills by position: 0 is tr-spec-testing, 1 tr-web-testing, 2 tr-selenium-testing
  // and 3 tr-appium-testing.
  std::vector<Skill> all_ = skills();
};

TEST_F(InstallTest, InstallsIntoAnEmptyFolderThenLeavesItAlone) {
  for (std::size_t i = 0; i < all_.size(); ++i) EXPECT_EQ(state_of(i), SkillState::not_installed);
  fs::create_directories(skill_dir(1));  // an empty skill folder counts as not installed

  const auto first = install_in(dir(), false);
  ASSERT_EQ(first.size(), 4u);
  for (const auto& o : first) {
    EXPECT_TRUE(o.written);
    // An outcome holds the state found before installing, not the one that results from it.
    EXPECT_EQ(o.state, SkillState::not_installed);
    EXPECT_EQ(o.describe(), (dir() / o.skill).string() + ": installed");
  }
  for (std::size_t i = 0; i < all_.size(); ++i) {
    EXPECT_EQ(state_of(i), SkillState::up_to_date);
    for (const auto& f : all_[i].files) EXPECT_EQ(tr_test::read_file(skill_dir(i) / f.path), f.text);
  }
  EXPECT_EQ(tree(skill_dir(0)),
            (std::vector<std::string>{"SKILL.md", "references/case-template.md", "references/coverage-report.md"}));

  // A .DS_Store file is no user edit: the folder still counts as up to date, and even a forced
  // install writes nothing.
  tr_test::write_file(skill_dir(0) / ".DS_Store", "finder");
  for (const auto& o : install_in(dir(), true)) {
    EXPECT_FALSE(o.written);
    EXPECT_EQ(o.state, SkillState::up_to_date);
    EXPECT_EQ(o.describe(), (dir() / o.skill).string() + ": up to date");
  }
}

TEST_F(InstallTest, AUserEditIsKeptUnlessForced) {
  install_in(dir(), false);
  const auto edited = skill_dir(2) / "references" / "locators.md";
  auto text = tr_test::read_file(edited);
  // Swaps one character for another that surely differs. The length stays the same, so the edit
  // can be noticed only by content.
  text[10] = text[10] == 'x' ? 'y' : 'x';
  tr_test::write_file(edited, text);
  tr_test::write_file(skill_dir(2) / "my-notes.md", "mine");
  EXPECT_EQ(state_of(2), SkillState::edited);

  const auto kept = install_in(dir(), false);
  EXPECT_FALSE(kept[2].written);
  EXPECT_EQ(kept[2].describe(), skill_dir(2).string() + ": kept: you edited it (use --force to replace it)");
  EXPECT_EQ(tr_test::read_file(edited), text);

  const auto forced = install_in(dir(), true);
  EXPECT_TRUE(forced[2].written);
  EXPECT_EQ(forced[2].describe(), skill_dir(2).string() + ": replaced (forced)");
  // Position 2 must be references/locators.md, the file edited above.
  EXPECT_EQ(tr_test::read_file(edited), all_[2].files[2].text);
  EXPECT_EQ(tr_test::read_file(skill_dir(2) / "my-notes.md"), "mine");
  EXPECT_EQ(state_of(2), SkillState::edited);  // the user's own file stays and is not ours
}

// A version above the built-in one takes precedence over an edit: the second file is changed too,
// yet the state is newer, not edited.
TEST_F(InstallTest, ANewerReleaseIsKeptEvenWhenEdited) {
  install_in(dir(), false);
  auto md = all_[1].files[0].text;
  // The 12 characters are "version:" (8), a space and the quoted digit (3). If the skill's version
  // moves on from 5, find gives npos and replace throws, so this line must follow it.
  md.replace(md.find("version: \"5\""), 12, "version: \"9\"");
  tr_test::write_file(skill_dir(1) / "SKILL.md", md);
  tr_test::write_file(skill_dir(1) / "references" / "web-recipes.md", "changed");
  EXPECT_EQ(state_of(1), SkillState::newer);
  const auto kept = install_in(dir(), false);
  EXPECT_EQ(kept[1].describe(), skill_dir(1).string() + ": kept: written by a newer Tallowreach");
  EXPECT_EQ(tr_test::read_file(skill_dir(1) / "references" / "web-recipes.md"), "changed");
  EXPECT_TRUE(install_in(dir(), true)[1].written);
  // Force replaces a newer release as well. Both changed files belong to the skill, so nothing
  // foreign is left and the state is up to date.
  EXPECT_EQ(state_of(1), SkillState::up_to_date);
}

TEST_F(InstallTest, FoldersThatAreNotOursAreLeftAlone) {
  // Files but no SKILL.md.
  tr_test::write_file(skill_dir(0) / "README.md", "someone else's");
  // A SKILL.md whose managed-by is not under metadata.
  tr_test::write_file(skill_dir(3) / "SKILL.md", "---\nname: tr-appium-testing\nmanaged-by: tallowreach\n---\n");
  // Ownership rests on managed-by under metadata, so neither the folder's name nor a top-level
  // managed-by makes it ours.
  EXPECT_EQ(state_of(0), SkillState::not_ours);
  EXPECT_EQ(state_of(3), SkillState::not_ours);
  const auto outcomes = install_in(dir(), false);
  EXPECT_EQ(outcomes[0].describe(), skill_dir(0).string() + ": kept: not Tallowreach's (use --force to replace it)");
  EXPECT_FALSE(outcomes[3].written);
  // A folder that is kept gets no files at all, while the skills beside it are still installed.
  EXPECT_FALSE(fs::exists(skill_dir(0) / "SKILL.md"));
  EXPECT_TRUE(outcomes[1].written);
}

// The plain file .kiro makes the second of three agent folders fail. The error is collected and
// not thrown, so the third folder is still served.
TEST_F(InstallTest, InstallingForAgentsCoversEachFolderAndReportsFailuresApart) {
  const auto base = tmp_.path() / "home";
  fs::create_directories(base);
  tr_test::write_file(base / ".kiro", "a file where a folder should be");
  const auto result = install_for_agents(base, false);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_THAT(result.errors[0].chain(": "),
              ::testing::StartsWith("installing skills in " + (base / ".kiro" / "skills").string() + ": "));
  // Two folders with four skills each give 8 outcomes. The failed folder adds none, so those for
  // .agents begin at index 4, right after the four for .claude.
  ASSERT_EQ(result.outcomes.size(), 8u);
  EXPECT_EQ(result.outcomes[0].skills_dir, base / ".claude" / "skills");
  EXPECT_EQ(result.outcomes[4].skills_dir, base / ".agents" / "skills");
  for (const auto& o : result.outcomes) EXPECT_TRUE(o.written);
  EXPECT_EQ(state(base / ".agents" / "skills", all_[0]), SkillState::up_to_date);
}

TEST_F(InstallTest, AFolderThatCannotBeMadeFailsWithWhatWasBeingDone) {
  tr_test::write_file(dir(), "a file where the skills folder should be");
  try {
    install_in(dir(), false);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The first skill's folder is the first to be made, so the error names that one. Unlike
    // install_for_agents, install_in lets it reach the caller.
    EXPECT_EQ(e.message(), "create " + (skill_dir(0)).string());
  }
}

// ---- Older releases, with a catalog that has one ------------------------------------------

class OlderReleaseTest : public ::testing::Test {
 protected:
  // Sets up a catalog of one skill, demo, now at version 2 with two files. The digests also know
  // version 1, which had a third file, references/gone.md, and an older a.md. current_ has to be
  // filled before skills_from reads it.
  OlderReleaseTest() {
    current_ = {{"demo/SKILL.md", v2_md_}, {"demo/references/a.md", "new text\n"}};
    digests_ = {
        {"demo", "SKILL.md", 1, v1_sha_},
        {"demo", "references/a.md", 1, old_a_sha_},
        {"demo", "references/gone.md", 1, gone_sha_},
        {"demo", "SKILL.md", 2, v2_sha_},
        {"demo", "references/a.md", 2, new_a_sha_},
    };
    catalog_ = skills_from(current_);
  }
  fs::path demo() const { return tmp_.path() / "demo"; }
  // Passes the fixture's own digests, so the built-in table plays no part.
  SkillState found() const { return state(tmp_.path(), catalog_[0], digests_); }

  // The digests below are computed from these strings during initialisation, so the two texts must
  // be declared first.
  const std::string v1_md_ = skill_md("1");
  const std::string v2_md_ = skill_md("2");
  const std::string v1_sha_ = sha256(v1_md_);
  const std::string old_a_sha_ = sha256("old text\n");
  const std::string gone_sha_ = sha256("gone\n");
  const std::string v2_sha_ = sha256(v2_md_);
  const std::string new_a_sha_ = sha256("new text\n");
  std::vector<File> current_;
  std::vector<ShippedDigest> digests_;
  std::vector<Skill> catalog_;
  tr_test::TempDir tmp_;
};

TEST_F(OlderReleaseTest, AnUnchangedEarlierReleaseIsUpdatedAndLosesStaleFiles) {
  ASSERT_EQ(catalog_.size(), 1u);
  // Version and description are not given to the fixture's catalog directly; they come from the
  // front matter of SKILL.md.
  EXPECT_EQ(catalog_[0].version, 2u);
  EXPECT_EQ(catalog_[0].description, "A demo.");
  tr_test::write_file(demo() / "SKILL.md", v1_md_);
  tr_test::write_file(demo() / "references" / "a.md", "old text\n");
  tr_test::write_file(demo() / "references" / "gone.md", "gone\n");
  // Each file on disk matches a version 1 digest, which proves that the user changed nothing and
  // allows an update without force.
  EXPECT_EQ(found(), SkillState::older);

  const auto outcomes = install_in(tmp_.path(), false, catalog_, digests_);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].describe(), demo().string() + ": updated");
  // gone.md is deleted because its content is a known shipped one and version 2 no longer has it.
  EXPECT_EQ(tree(demo()), (std::vector<std::string>{"SKILL.md", "references/a.md"}));
  EXPECT_EQ(tr_test::read_file(demo() / "references" / "a.md"), "new text\n");
  EXPECT_EQ(found(), SkillState::up_to_date);
}

TEST_F(OlderReleaseTest, CurrentFilesWithAStaleExtraAreOlderButAnUnknownExtraIsAnEdit) {
  tr_test::write_file(demo() / "SKILL.md", v2_md_);
  tr_test::write_file(demo() / "references" / "a.md", "new text\n");
  tr_test::write_file(demo() / "references" / "gone.md", "gone\n");
  // SKILL.md and a.md are already current, so the leftover gone.md alone makes the folder older.
  EXPECT_EQ(found(), SkillState::older);
  // Taken away so that the unknown notes.md alone decides the next state.
  fs::remove(demo() / "references" / "gone.md");
  tr_test::write_file(demo() / "notes.md", "mine\n");
  EXPECT_EQ(found(), SkillState::edited);
}

TEST_F(OlderReleaseTest, ForcingOverAnEditKeepsExtraFiles) {
  tr_test::write_file(demo() / "SKILL.md", v2_md_);
  tr_test::write_file(demo() / "references" / "a.md", "my own\n");
  tr_test::write_file(demo() / "references" / "gone.md", "gone\n");
  // The text of a.md matches no digest, and one such file outweighs the known ones.
  EXPECT_EQ(found(), SkillState::edited);
  install_in(tmp_.path(), true, catalog_, digests_);
  // A forced install over an edit writes the current files but deletes nothing, so even the stale
  // gone.md stays, unlike in the plain update above.
  EXPECT_EQ(tree(demo()), (std::vector<std::string>{"SKILL.md", "references/a.md", "references/gone.md"}));
  // With a.md replaced, only known contents remain, and gone.md turns the state from edited to
  // older.
  EXPECT_EQ(found(), SkillState::older);
}

}  // namespace tr_core::bundled_skills
