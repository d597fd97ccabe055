// `tr agent` and `tr skills`, run through the real executable with a fresh
// home folder, memory home and HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tr_core/bundled_skills.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace bundled = tr_core::bundled_skills;
using tr_memory::features::Feature;

// Written out by hand in the order of `Feature::all`, since the unknown-name message is compared
// whole. Adding, renaming or moving a feature means changing this text too, along with the fixed
// positions 3 and 8 used in the JSON checks.
const std::string kFeatureNames =
    "recall, prompt_recall, writeback, memory_graph, memory_tools, library, goals, web_tests, save_tokens, auto_share";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// GoogleTest builds a new fixture object for each test, so settings and skills saved by one test
// never reach another. Within a test, every `tr` call shares the same folders, and that is how a
// later run sees what an earlier one saved.
class CmdsAgent : public ::testing::Test {
 protected:
  // Only the two parent folders are made. The settings file and the skills folders stay absent,
  // because several tests check whether the command creates them.
  CmdsAgent() {
    fs::create_directories(home_dir());
    fs::create_directories(memory_home());
  }

  fs::path memory_home() const { return tmp_ / "memory"; }
  fs::path env_file() const { return memory_home() / ".env"; }
  fs::path home_dir() const { return tmp_ / "home"; }

  // `env` entries are added to (or, with nullopt, removed from) the clean set.
  tr_test::RunResult tr(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {}) {
    // A nullopt value takes the variable out of the child's environment, so settings in the shell
    // that runs the tests can't leak into the expected output.
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = (tmp_ / "tr-home").string();
    opts.env["TR_MEMORY_HOME"] = memory_home().string();
    opts.env["EG_MEMORY_HOME"] = std::nullopt;
    opts.env["TR_MEMORY_ENV"] = std::nullopt;
    opts.env["EG_MEMORY_ENV"] = std::nullopt;
    opts.env["HOME"] = home_dir().string();
    for (Feature f : Feature::all) {
      opts.env[f.key()] = std::nullopt;
      // Dropping the three characters of `TR_` gives the second spelling to clear:
      // `TR_AGENT_RECALL` becomes `EG_AGENT_RECALL`.
      opts.env["EG_" + f.key().substr(3)] = std::nullopt;
    }
    // Applied last, so a test can replace anything set above, such as `HOME` or a feature's
    // override.
    for (const auto& [k, v] : env) opts.env[k] = v;
    opts.cwd = tmp_.path();
    return tr_test::run_tr(args, opts);
  }

  // The text listing, with the named switches set and the rest at their defaults.
  std::string listing(const std::map<std::string, bool>& on = {}) const {
    std::string text;
    for (Feature f : Feature::all) {
      // A name in `on` that matches no feature is silently ignored and the default is used, so a
      // misspelled key shows up only as a mismatch in the compared text.
      auto it = on.find(std::string(f.name()));
      bool is_on = it == on.end() ? f.on_by_default() : it->second;
      // "on " carries a trailing space to be as wide as "off". Names are padded to 13, the length
      // of `prompt_recall`, and one more space follows: `recall` gets 8 spaces after it,
      // `memory_graph` gets 2.
      text += fmt::format("{}  {:<13} {}\n", is_on ? "on " : "off", f.name(), f.description());
    }
    return text + "\nSaved in " + env_file().string() +
           ". Change with `tr agent on|off <feature>...`; set TR_AGENT_<FEATURE>=on|off to override for one "
           "launch.\n";
  }

  tr_test::TempDir tmp_;
};

TEST_F(CmdsAgent, ListWithoutActionIsTheTextListing) {
  auto bare = tr({"agent"});
  auto list = tr({"agent", "list"});
  ASSERT_EQ(bare.status, 0) << bare.err;
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(bare.out, list.out);
  // `listing()` takes defaults and descriptions from the same `Feature` table, so this comparison
  // checks layout and order but not the wording itself. The literal rows below pin the wording and
  // defaults of two features.
  EXPECT_EQ(list.out, listing());
  EXPECT_EQ(list.err, "");
  // The columns as written for two known rows.
  EXPECT_TRUE(contains(list.out, "on   recall        Recall learnings for the project when a session starts\n"));
  EXPECT_TRUE(contains(list.out,
                       "off  memory_graph  Also send learnings to the memory graph (Docker and LLM keys); off keeps "
                       "search local\n"));
  EXPECT_TRUE(contains(list.out, "\n\nSaved in "));
  // Listing writes nothing.
  EXPECT_FALSE(fs::exists(env_file()));
}

TEST_F(CmdsAgent, JsonListingIsPrettySortedAndHasNoFooter) {
  auto r = tr({"agent", "list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Checked before parsing, because a footer after the array would make `parse` throw instead of
  // failing with a clear message.
  ASSERT_FALSE(contains(r.out, "Saved in"));
  // `nlohmann::json` keeps object keys sorted, so dumping the parsed text again reproduces the
  // output only if the command wrote sorted keys and the same indentation.
  auto doc = nlohmann::json::parse(r.out);
  // Two-space indentation, keys in order, one final line feed.
  EXPECT_EQ(r.out, doc.dump(2) + "\n");
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"description\": "));
  ASSERT_TRUE(doc.is_array());
  // Must stop the test on a mismatch: the loop and the fixed positions below index the array on
  // the strength of this size.
  ASSERT_EQ(doc.size(), Feature::count);
  for (std::size_t i = 0; i < Feature::count; ++i) {
    Feature f = Feature::all[i];
    const auto& item = doc[i];
    // The four members are `name`, `description`, `on` and `key`; an extra one fails here.
    ASSERT_EQ(item.size(), 4u) << item.dump();
    EXPECT_EQ(item.at("name"), std::string(f.name()));
    EXPECT_EQ(item.at("description"), std::string(f.description()));
    EXPECT_EQ(item.at("on"), f.on_by_default()) << f.name();
  }
  // Positions count from zero in feature order, so `recall` is 0, `memory_graph` 3 and
  // `save_tokens` 8.
  EXPECT_EQ(doc[8].at("key"), "TR_AGENT_SAVE_TOKENS");
  EXPECT_EQ(doc[3].at("key"), "TR_AGENT_MEMORY_GRAPH");
}

TEST_F(CmdsAgent, OnAndOffSaveTheSwitchesAndListThem) {
  // The names are deliberately not in their listed form: a hyphen stands for the underscore and a
  // capital is used. Both must still reach the right switch.
  auto off = tr({"agent", "off", "save-tokens", "Recall"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err, "");
  EXPECT_EQ(off.out, listing({{"save_tokens", false}, {"recall", false}}));
  const auto saved = tr_test::read_file(env_file());
  EXPECT_TRUE(contains(saved, "TR_AGENT_SAVE_TOKENS=off\n")) << saved;
  EXPECT_TRUE(contains(saved, "TR_AGENT_RECALL=off\n")) << saved;
  EXPECT_TRUE(contains(saved, "TR_MEMORY_WORKER_URL=")) << "a new file starts from the template";

  // A later run reads them back; `on` takes them back one at a time.
  auto json = nlohmann::json::parse(tr({"agent", "list", "--json"}).out);
  EXPECT_EQ(json[0].at("on"), false);
  EXPECT_EQ(json[8].at("on"), false);

  // Surrounding spaces and capitals are accepted as well.
  auto on = tr({"agent", "on", " SAVE_TOKENS ", "memory_graph"});
  ASSERT_EQ(on.status, 0) << on.err;
  // `recall` stays off from the earlier run, which shows that saving one switch keeps the others.
  // `save_tokens` is left out of the map, so this holds only while its default is on.
  EXPECT_EQ(on.out, listing({{"recall", false}, {"memory_graph", true}}));
  EXPECT_EQ(tr({"agent"}).out, on.out);
}

TEST_F(CmdsAgent, UnknownFeatureSavesNothing) {
  const std::string message = fmt::format("Error: unknown agent feature `teleport` (one of: {})\n", kFeatureNames);

  // No settings file yet: none is created.
  auto first = tr({"agent", "on", "goals", "teleport"});
  // The valid `goals` comes first, so a command that saved names as it went would already have
  // created the file by the time it met `teleport`.
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, message);
  EXPECT_EQ(first.out, "");
  EXPECT_FALSE(fs::exists(env_file()));

  // An existing file is left as it was, valid names before the bad one included.
  ASSERT_EQ(tr({"agent", "off", "goals"}).status, 0);
  // The file now holds `goals` as off, while the next command asks for on. A partial save would
  // therefore change the text compared below.
  const auto before = tr_test::read_file(env_file());
  auto second = tr({"agent", "on", "goals", "teleport", "library"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, message);
  EXPECT_EQ(tr_test::read_file(env_file()), before);
  EXPECT_EQ(tr({"agent"}).out, listing({{"goals", false}}));
}

TEST_F(CmdsAgent, EnvironmentOverrideIsNotedAndWinsInTheListing) {
  const std::string note =
      "note: TR_AGENT_RECALL is set in this shell's environment, which overrides the saved setting here\n";
  // `recall` and `Recall` name the same switch and aren't merged, so the note is expected twice.
  auto r = tr({"agent", "on", "recall", "goals", "Recall"}, {{"TR_AGENT_RECALL", "off"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Once per name given, goals has no override.
  EXPECT_EQ(r.err, note + note);
  // Saved all the same, but this process sees the environment's value.
  EXPECT_TRUE(contains(tr_test::read_file(env_file()), "TR_AGENT_RECALL=on\n"));
  // `goals` was saved as on but isn't in the map, so the expected text relies on its default being
  // on.
  EXPECT_EQ(r.out, listing({{"recall", false}}));
  // Without the override the saved value shows.
  EXPECT_EQ(tr({"agent"}).out, listing({{"recall", true}}));
}

class CmdsSkills : public CmdsAgent {
 protected:
  // Read in the test process from the bundled set, so names, versions and descriptions in the
  // expected text follow the skills without edits here.
  std::vector<bundled::Skill> skills_ = bundled::skills();

  // The list as printed for the folders, with one state word for every skill.
  std::string skill_listing(const std::vector<fs::path>& dirs, const std::string& state) const {
    std::string text;
    for (const auto& s : skills_) {
      text += fmt::format("{} (version {})\n  {}\n", s.name, s.version, s.description);
      for (const auto& d : dirs) text += fmt::format("  {}: {}\n", (d / s.name).string(), state);
    }
    return text;
  }

  // Grouped by folder, then skill, the reverse of `skill_listing`. For folders A and B and skills
  // x and y the lines run A/x, A/y, B/x, B/y, whereas the listing shows A/x and B/x under x, then
  // A/y and B/y under y.
  std::string outcomes(const std::vector<fs::path>& dirs, const std::string& word) const {
    std::string text;
    for (const auto& d : dirs)
      for (const auto& s : skills_) text += fmt::format("{}: {}\n", (d / s.name).string(), word);
    return text;
  }
};

TEST_F(CmdsSkills, ListAndInstallInOneFolder) {
  // With no skills the expected texts would be empty and the loops would check nothing.
  ASSERT_FALSE(skills_.empty());
  const fs::path dir = tmp_ / "mine";
  const std::vector<fs::path> dirs{dir};

  // The folder doesn't exist yet; listing it must count as "not installed", not as an error.
  auto empty = tr({"skills", "list", "--dir", dir.string()});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, skill_listing(dirs, "not installed"));

  auto install = tr({"skills", "install", "--dir", dir.string()});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, outcomes(dirs, "installed"));
  EXPECT_EQ(install.err, "");
  for (const auto& s : skills_) EXPECT_TRUE(fs::is_regular_file(dir / s.name / "SKILL.md")) << s.name;
  // Only the folder given is touched.
  EXPECT_FALSE(fs::exists(home_dir() / ".claude"));

  auto again = tr({"skills", "install", "--dir", dir.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, outcomes(dirs, "up to date"));
  EXPECT_EQ(tr({"skills", "list", "--dir", dir.string()}).out, skill_listing(dirs, "up to date"));
}

TEST_F(CmdsSkills, EditedCopyIsKeptUnlessForced) {
  const fs::path dir = tmp_ / "mine";
  ASSERT_EQ(tr({"skills", "install", "--dir", dir.string()}).status, 0);
  const auto& skill = skills_.front();
  const fs::path skill_md = dir / skill.name / "SKILL.md";
  const std::string edited = tr_test::read_file(skill_md) + "\nMy own note.\n";
  tr_test::write_file(skill_md, edited);

  auto list = tr({"skills", "list", "--dir", dir.string()});
  EXPECT_TRUE(contains(list.out, fmt::format("  {}: edited by you\n", (dir / skill.name).string()))) << list.out;

  auto kept = tr({"skills", "install", "--dir", dir.string()});
  // Keeping an edited copy is a normal outcome, so the exit status stays 0. Only this skill's line
  // is searched for, as the others report a different state.
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(contains(
      kept.out, fmt::format("{}: kept: you edited it (use --force to replace it)\n", (dir / skill.name).string())))
      << kept.out;
  EXPECT_EQ(tr_test::read_file(skill_md), edited);

  auto forced = tr({"skills", "install", "--dir", dir.string(), "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(contains(forced.out, fmt::format("{}: replaced (forced)\n", (dir / skill.name).string()))) << forced.out;
  EXPECT_NE(tr_test::read_file(skill_md), edited);
}

TEST_F(CmdsSkills, UnreadableStateChangesOnlyThatLine) {
  const fs::path dir = tmp_ / "mine";
  ASSERT_EQ(tr({"skills", "install", "--dir", dir.string()}).status, 0);
  const auto& skill = skills_.front();
  // A link to nowhere inside an installed skill cannot be read.
  fs::create_symlink(tmp_ / "nowhere", dir / skill.name / "extra.md");

  auto list = tr({"skills", "list", "--dir", dir.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string prefix = fmt::format("  {}: can't read it: ", (dir / skill.name).string());
  ASSERT_TRUE(contains(list.out, prefix)) << list.out;
  // The reason after the prefix isn't fixed here, so the check asks only that the line goes on for
  // at least one character past it.
  const auto line_end = list.out.find('\n', list.out.find(prefix));
  EXPECT_GT(line_end, list.out.find(prefix) + prefix.size()) << "the error text follows";
  // Starts at 1 because skill 0 is the one holding the broken link.
  for (std::size_t i = 1; i < skills_.size(); ++i) {
    EXPECT_TRUE(contains(list.out, fmt::format("  {}: up to date\n", (dir / skills_[i].name).string())));
  }
}

TEST_F(CmdsSkills, HomeFoldersOfTheThreeAgents) {
  // The order matters: both expected texts list the folders in this sequence.
  const std::vector<fs::path> dirs{home_dir() / ".claude" / "skills", home_dir() / ".kiro" / "skills",
                                   home_dir() / ".agents" / "skills"};
  EXPECT_EQ(tr({"skills", "list"}).out, skill_listing(dirs, "not installed"));

  auto install = tr({"skills", "install"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, outcomes(dirs, "installed"));
  EXPECT_EQ(tr({"skills", "list"}).out, skill_listing(dirs, "up to date"));
  EXPECT_EQ(tr({"skills", "install"}).out, outcomes(dirs, "up to date"));
}

TEST_F(CmdsSkills, FolderThatCannotBeWrittenDoesNotStopTheOthers) {
  const fs::path claude = home_dir() / ".claude" / "skills";
  const fs::path kiro = home_dir() / ".kiro" / "skills";
  const fs::path agents = home_dir() / ".agents" / "skills";
  // A regular file where the folder must be.
  tr_test::write_file(kiro, "not a folder\n");

  // The blocked folder is the second of the three, so results for `.agents` show that the run
  // carries on after a failure.
  auto r = tr({"skills", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, outcomes({claude, agents}, "installed"));
  EXPECT_TRUE(r.err.starts_with(kiro.string() + ": ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nError: some skills folders couldn't be written\n")) << r.err;
  // One line for the folder and one closing error: the failure is reported once per folder, not
  // once per skill.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  for (const auto& s : skills_) {
    EXPECT_TRUE(fs::is_regular_file(claude / s.name / "SKILL.md")) << s.name;
    EXPECT_TRUE(fs::is_regular_file(agents / s.name / "SKILL.md")) << s.name;
  }
  EXPECT_EQ(tr_test::read_file(kiro), "not a folder\n");
}

TEST_F(CmdsSkills, HomeMissingFailsUnlessAFolderIsGiven) {
  // The first case removes `HOME` and the second sets it to an empty string; both must be treated
  // as not set.
  for (const auto& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    for (const std::string action : {"list", "install"}) {
      auto r = tr({"skills", action}, {{"HOME", home}});
      EXPECT_EQ(r.status, 1) << action;
      EXPECT_EQ(r.err, "Error: HOME isn't set\n") << action;
      EXPECT_EQ(r.out, "") << action;

      // With `--dir` no home folder is needed. The folder is shared by all rounds, so the second
      // `list` finds skills installed in the first round; only the status is checked, since the
      // output differs between rounds.
      auto given = tr({"skills", action, "--dir", (tmp_ / "mine").string()}, {{"HOME", home}});
      EXPECT_EQ(given.status, 0) << action << given.err;
    }
  }
}

}  // namespace
