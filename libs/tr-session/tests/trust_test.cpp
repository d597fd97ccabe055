/*
 * Pins down how folder trust behaves: the two start-up questions, and a list of trusted folders
 * kept as a JSON array in a data folder. Most tests open a list with a user description whose home
 * and Claude folders lie in a temporary folder, trust some paths, then check both the answers and
 * the file's exact bytes. A list opened later on the same data folder must give the same answers,
 * because the file is the state that lists share. The later tests have two lists, then nine
 * writers, add to that one file at once, and require that no entry is lost and no temporary file
 * stays behind.
 */
#include "tr_session/agents/trust.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "full_disk.hpp"
#include "tr_core/base/error.hpp"
#include "tr_test.hpp"

namespace tr_session::trust {
namespace {

namespace fs = std::filesystem;
using terminal::Prompt;
using terminal::PromptOption;

// The user's folders given by the variables `entries`.
tr_core::UserFolders user_of(const std::vector<std::string>& entries) {
  return tr_core::UserFolders::from(tr_core::Environment::from(entries));
}

// A user whose home and Claude folder are in the test's folder.
tr_core::UserFolders user_in(const fs::path& dir) {
  // Home and the Claude folder are kept apart so that a test can put different contents in each
  // and tell which one was read. Neither folder is created here.
  return user_of({"HOME=" + (dir / "home").string(), "CLAUDE_CONFIG_DIR=" + (dir / "claude").string()});
}

TEST(Trust, IsHomeComparesCanonicalForms) {
  tr_test::TempDir dir;
  fs::create_directories(dir / "real/home");
  // Home itself is named through a link, so a plain comparison of path texts would fail for the
  // real folder, for the trailing slash and for the ".." spelling below.
  fs::create_directory_symlink(dir / "real/home", dir / "home-link");
  const fs::path home = dir / "home-link";
  EXPECT_TRUE(is_home(dir / "real/home", home));
  EXPECT_TRUE(is_home(dir / "home-link", home));
  EXPECT_TRUE(is_home((dir / "real/home").string() + "/", home));
  EXPECT_TRUE(is_home((dir / "real/home/../home").string(), home));
  EXPECT_FALSE(is_home(dir / "real", home));
  // Being inside home is not being home: a project folder below it must not bring up the home
  // question. An empty home matches nothing.
  EXPECT_FALSE(is_home(dir / "real/home/project", home));
  EXPECT_FALSE(is_home(dir / "real/home", ""));
}

// The texts are compared whole, so any change of wording has to be made here too. The first part
// of each option is its key, the second its label.
TEST(Trust, QuestionsCarryTheirExactTexts) {
  Prompt h = home_prompt("Claude");
  EXPECT_EQ(h.question, "Start in your home folder?");
  ASSERT_EQ(h.detail.size(), 1u);
  EXPECT_EQ(h.detail[0],
            "Claude reads the folder it starts in. From your home folder that includes Documents, Downloads, Pictures "
            "and Music, and the hidden folders that hold your settings and keys; Linux does not ask before a program "
            "reads them. A project folder needs none of that.");
  EXPECT_EQ(h.options, (std::vector<PromptOption>{{"folder", "Open a project folder instead"},
                                                  {"here", "Start here this time"},
                                                  {"always", "Always start agents in my home folder"}}));
  // An index into the options: the highlighted answer is "folder", so accepting the default does
  // not start an agent in the home folder.
  EXPECT_EQ(h.selected, 0u);
  Prompt t = prompt("/work/app", "Kiro");
  EXPECT_EQ(t.question, "Do you trust the files in this folder?");
  EXPECT_EQ(t.detail, (std::vector<std::string>{"/work/app",
                                                "Kiro will be able to read, edit and run files here. Only trust a "
                                                "folder whose code you created or know."}));
  EXPECT_EQ(t.options, (std::vector<PromptOption>{{"1", "Yes, I trust this folder"}, {"2", "No, don't start"}}));
  EXPECT_EQ(t.selected, 0u);
}

TEST(Trust, TrustedFoldersCoverTheirSubfoldersAndSurviveReopening) {
  tr_test::TempDir dir;
  fs::create_directories(dir / "project/sub");
  fs::create_directories(dir / "project2");
  fs::create_directory_symlink(dir / "project", dir / "link");
  // "data" does not exist yet. Opening a list on it works, and the first saved trust has to create
  // the folder.
  auto folders = Folders::open(dir / "data", user_in(dir.path()));
  EXPECT_FALSE(folders.trusted(dir / "project"));
  // Trusting the link stores the folder it leads to, so trusting "project" next adds no second
  // entry. A path that does not exist is still stored, as written. Three calls therefore leave two
  // entries.
  folders.trust(dir / "link");
  folders.trust(dir / "project");
  folders.trust(dir / "not-there");
  std::string project = fs::canonical(dir / "project").string();
  EXPECT_EQ(tr_test::read_file(dir / "data/trusted-folders.json"),
            nlohmann::json({project, (dir / "not-there").string()}).dump(2));
  auto again = Folders::open(dir / "data", user_in(dir.path()));
  EXPECT_TRUE(again.trusted(dir / "project"));
  EXPECT_TRUE(again.trusted(dir / "project/sub"));
  EXPECT_TRUE(again.trusted(dir / "link/sub"));
  // "project2" begins with the text of the trusted "project" but is a sibling. Coverage goes by
  // whole path components, not by text prefix.
  EXPECT_FALSE(again.trusted(dir / "project2"));
  // Trust reaches down to subfolders and never up to the parent.
  EXPECT_FALSE(again.trusted(dir.path()));
}

TEST(Trust, AFolderWhoseTrustWasNotSavedIsNotTrusted) {
  tr_test::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  auto folders = Folders::open(dir / "data", user_in(dir.path()));
  folders.trust(dir / "a");
  // Kept to show that the failed save below leaves the old file intact, byte for byte, rather than
  // cut short.
  const std::string saved = tr_test::read_file(dir / "data/trusted-folders.json");
  {
    // As on a full disk.
    session_test::FileSizeLimit full(0);
    // The limit holds until the end of this block, so the second attempt to trust "b" further down
    // can write again.
    EXPECT_THROW(folders.trust(dir / "b"), tr_core::Error);
  }
  // The answer must not run ahead of the file: a folder that counted now but was missing after
  // reopening would be trusted by accident of timing.
  EXPECT_FALSE(folders.trusted(dir / "b"));
  EXPECT_TRUE(folders.trusted(dir / "a"));
  EXPECT_EQ(tr_test::read_file(dir / "data/trusted-folders.json"), saved);
  folders.trust(dir / "b");
  EXPECT_TRUE(Folders::open(dir / "data", user_in(dir.path())).trusted(dir / "b"));
}

TEST(Trust, AFileThatIsNotAListOfTextsIsIgnoredAndOverwritten) {
  tr_test::TempDir dir;
  fs::create_directories(dir / "data");
  // If the texts were picked out of the mixed array, "/" would cover every folder on the machine.
  // The one number makes the whole list void.
  tr_test::write_file(dir / "data/trusted-folders.json", R"(["/", 5])");
  auto folders = Folders::open(dir / "data", user_in(dir.path()));
  EXPECT_FALSE(folders.trusted(dir.path()));
  // The next save starts from an empty list, so neither "/" nor 5 comes back into the file.
  folders.trust("/nonexistent/x");
  EXPECT_EQ(tr_test::read_file(dir / "data/trusted-folders.json"), "[\n  \"/nonexistent/x\"\n]");
}

TEST(Trust, ClaudeCodesOwnAcceptanceCountsForTheFolderAndBelow) {
  tr_test::TempDir dir;
  fs::create_directories(dir / "claude");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "a/project");
  fs::create_directories(dir / "b");
  std::string a = fs::canonical(dir / "a").string();
  std::string b = fs::canonical(dir / "b").string();
  // The two config files disagree on purpose. This one accepts "a" with a real boolean and "b"
  // with a text; the home file accepts "b" alone. Which of the two folders is trusted shows which
  // file was read.
  nlohmann::json config = {
      {"projects", {{a, {{"hasTrustDialogAccepted", true}}}, {b, {{"hasTrustDialogAccepted", "true"}}}}}};
  tr_test::write_file(dir / "claude/.claude.json", config.dump());
  tr_test::write_file(dir / "home/.claude.json",
                      nlohmann::json({{"projects", {{b, {{"hasTrustDialogAccepted", true}}}}}}).dump());
  const std::string home = "HOME=" + (dir / "home").string();
  {
    auto folders = Folders::open(dir / "data", user_in(dir.path()));
    EXPECT_TRUE(folders.trusted(dir / "a/project"));
    EXPECT_FALSE(folders.trusted(dir / "b"));  // a text "true" is not acceptance; the home file is not read
  }
  // With no Claude folder named, the home file takes over and the answers swap: "b" is trusted and
  // "a/project" no longer is.
  auto folders = Folders::open(dir / "data", user_of({home}));
  EXPECT_TRUE(folders.trusted(dir / "b"));
  EXPECT_FALSE(folders.trusted(dir / "a/project"));
  // An empty variable names no folder: the home file is read, not one in the working folder.
  tr_test::write_file(dir / "cwd/.claude.json", config.dump());
  // If the empty variable were joined as a path, the relative ".claude.json" would be found here,
  // and it accepts "a".
  tr_test::CwdGuard cwd(dir / "cwd");
  auto unnamed = Folders::open(dir / "data", user_of({home, "CLAUDE_CONFIG_DIR="}));
  EXPECT_TRUE(unnamed.trusted(dir / "b"));
  EXPECT_FALSE(unnamed.trusted(dir / "a/project"));
  // Without a home folder or a named folder there is no file to read.
  EXPECT_FALSE(Folders::open(dir / "data", tr_core::UserFolders{}).trusted(dir / "a/project"));
}

TEST(Trust, AFailedSaveIsAnErrorAndTheFolderIsNotTrusted) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "data", "a file where the folder should be");
  // Opening does not fail although "data" is a plain file; the error comes with the first save,
  // which cannot create the folder.
  auto folders = Folders::open(dir / "data", user_in(dir.path()));
  EXPECT_THROW(folders.trust(dir.path()), tr_core::Error);
  EXPECT_FALSE(folders.trusted(dir.path()));
}

// The folders "trusted-folders.json" lists, checking that it is the pretty array.
std::vector<std::string> stored(const fs::path& data) {
  const std::string text = tr_test::read_file(data / "trusted-folders.json");
  const auto list = nlohmann::json::parse(text);
  // Dumping the parsed list again with an indent of 2 must give the same bytes, so a file with
  // stray text or another layout fails even when its entries are right.
  EXPECT_EQ(text, list.dump(2));
  return list.get<std::vector<std::string>>();
}

// The names in the data folder other than the list and its lock: temporary files left behind.
std::vector<std::string> leftovers(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    // The lock file may stay after a save, so it is not counted as left behind.
    if (name != "trusted-folders.json" && name != "trusted-folders.json.lock") out.push_back(name);
  }
  return out;
}

TEST(Trust, TwoListsOnOneDataFolderKeepEachOthersFolders) {
  tr_test::TempDir dir;
  auto desktop = Folders::open(dir / "data", user_in(dir.path()));
  auto command = Folders::open(dir / "data", user_in(dir.path()));
  // Both lists were opened before either wrote. Each save has to take in what the file holds by
  // then: if "desktop" wrote from its own memory, adding "c" would drop "b".
  desktop.trust("/nonexistent/a");
  command.trust("/nonexistent/b");
  // What the other list added counts at once, without reopening.
  EXPECT_TRUE(desktop.trusted("/nonexistent/b/sub"));
  desktop.trust("/nonexistent/c");
  // The other list added this one first. It is found in the file, so it is not stored twice.
  command.trust("/nonexistent/a");
  EXPECT_EQ(stored(dir / "data"), (std::vector<std::string>{"/nonexistent/a", "/nonexistent/b", "/nonexistent/c"}));
  EXPECT_EQ(leftovers(dir / "data"), std::vector<std::string>{});
}

TEST(Trust, WritersOnSeveralThreadsAndProcessesLoseNothing) {
  tr_test::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kFolders = 12;
  const auto folder = [](const std::string& who, int k) { return "/nonexistent/" + who + "/" + std::to_string(k); };

  // A second process writes its own folders while the threads write theirs.
  const pid_t child = ::fork();
  // The fork comes before any thread is started, so the child cannot inherit a lock held by a
  // thread that does not exist in it.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must not return into the test runner. It reports a failure through its exit code
    // and leaves with _exit, which skips the parent's exit handlers and buffered output.
    int failed = 0;
    try {
      auto list = Folders::open(dir / "data", user_in(dir.path()));
      for (int k = 0; k < kFolders; ++k) list.trust(folder("process", k));
    } catch (...) {
      failed = 1;
    }
    ::_exit(failed);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own list, so nothing but the file and its lock orders the writers.
      auto list = Folders::open(dir / "data", user_in(dir.path()));
      for (int k = 0; k < kFolders; ++k) list.trust(folder("thread" + std::to_string(t), k));
    });
  }
  for (auto& t : threads) t.join();
  int status = 0;
  // The child has to be finished before the file is compared, or its last folders could still be
  // missing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // 12 folders from the process and 12 from each of 8 threads: 108 entries.
  std::vector<std::string> expected;
  for (int k = 0; k < kFolders; ++k) {
    expected.push_back(folder("process", k));
    for (int t = 0; t < kThreads; ++t) expected.push_back(folder("thread" + std::to_string(t), k));
  }
  std::vector<std::string> got = stored(dir / "data");
  // The order in the file depends on how the writers interleave, so both sides are sorted. A
  // duplicate would still show, as one entry too many.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);  // each one once
  EXPECT_EQ(leftovers(dir / "data"), std::vector<std::string>{});
  const auto reopened = Folders::open(dir / "data", user_in(dir.path()));
  for (const auto& f : expected) EXPECT_TRUE(reopened.trusted(f)) << f;
}

}  // namespace
}  // namespace tr_session::trust
