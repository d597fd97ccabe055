/*
 * Checks how the shell, the search path and the working folder for new tabs are chosen. A small
 * script stands in for the user's shell, so the probes give known paths whatever this computer's
 * login files contain. The tests go from one probe, through the merged result of both probes, up
 * to Login, which takes its environment as an argument and keeps the first answer. The last ones
 * cover the fallbacks for shells, folders and the tilde.
 */
#include "tr_session/platform/spawn.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_test.hpp"

namespace tr_session::spawn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A shell of the test's own: its start-up prints a greeting, each kind of start sets
// its own PATH, and HANG_INTERACTIVE makes the interactive start sleep that many seconds.
fs::path fake_shell(const fs::path& dir) {
  fs::path shell = dir / "fake-shell";
  // The loop leaves the last argument in cmd, whatever options precede it, and eval runs it inside
  // this shell, where the PATH just set is visible. The greeting and the goodbye put text on both
  // sides of the probe's output.
  tr_test::write_file(shell, R"(#!/bin/sh
echo "Welcome to the fake shell"
if [ "$1" = "-i" ]; then
  [ -n "$HANG_INTERACTIVE" ] && { sleep "$HANG_INTERACTIVE"; exit; }
  PATH=/i/first:/shared:/usr/bin:/bin
else
  PATH=/l/second:/shared:/usr/bin:/bin
fi
for a; do cmd=$a; done
eval "$cmd"
echo "goodbye"
)");
  // Without the execute permission the script could not be started as a shell.
  fs::permissions(shell, fs::perms::owner_all);
  return shell;
}

TEST(ShellPath, TheGreetingIsIgnoredAndThePathBetweenTheMarkersIsRead) {
  tr_test::TempDir dir;
  auto shell = fake_shell(dir.path());
  // The script looks at its first argument only, so "-i" has to lead for the interactive branch to
  // be taken.
  EXPECT_EQ(shell_path(shell, {"-i", "-l"}, std::chrono::seconds(3)), "/i/first:/shared:/usr/bin:/bin");
  EXPECT_EQ(shell_path(shell, {"-l"}, std::chrono::seconds(3)), "/l/second:/shared:/usr/bin:/bin");
}

TEST(ShellPath, NoResultWithoutMarkersOrShell) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "quiet", "#!/bin/sh\necho no markers here\n");
  fs::permissions(dir / "quiet", fs::perms::owner_all);
  // A shell that runs and ends normally but prints no markers gives no result, just like one that
  // cannot be started.
  EXPECT_EQ(shell_path(dir / "quiet", {"-l"}, std::chrono::seconds(3)), std::nullopt);
  EXPECT_EQ(shell_path(dir / "missing", {"-l"}, std::chrono::seconds(3)), std::nullopt);
}

TEST(ProbeLoginPath, BothProbesThenOwnPathThenUserFoldersOnceEach) {
  tr_test::TempDir dir;
  // Keeps a value from the surrounding environment from making the interactive start sleep.
  tr_test::EnvGuard hang("HANG_INTERACTIVE", std::nullopt);
  // The first mention of a folder fixes its place. The interactive probe gives four folders, the
  // login probe adds only /l/second, the own PATH adds /own and /usr/local/bin, and of the usual
  // folders /usr/local/bin is not repeated.
  EXPECT_EQ(probe_login_path(fake_shell(dir.path()), "/own:/shared:/usr/local/bin:/usr/bin:/bin", "/home/u"),
            "/i/first:/shared:/usr/bin:/bin:/l/second:/own:/usr/local/bin:/opt/homebrew/bin:/home/u/.local/bin:"
            "/home/u/.claude/local:/home/u/.cargo/bin:/home/u/.bun/bin:/home/u/.npm-global/bin");
}

TEST(ProbeLoginPath, AHangingInteractiveStartIsKilledAndTheLoginProbeCounts) {
  tr_test::TempDir dir;
  // A sleep no other run of this test uses, so a child left by an interrupted run cannot count.
  const std::string seconds = std::to_string(4'000'000 + ::getpid());
  // With process id 1234 this is 4001234 seconds, so the interactive start cannot end by itself
  // during the test.
  tr_test::EnvGuard hang("HANG_INTERACTIVE", seconds);
  std::string result = probe_login_path(fake_shell(dir.path()), "/usr/bin:/bin", "/home/u");
  // /i/first is missing because the interactive start never got to its command; the own PATH adds
  // nothing new.
  EXPECT_TRUE(result.starts_with("/l/second:/shared:/usr/bin:/bin:/opt/homebrew/bin:")) << result;
  // The killed shell took its sleeping child with it.
  auto ps = tr_test::run({"/bin/sh", "-c", "ps -eo args | grep -c '^sleep " + seconds + "$' || true"});
  // The pattern is anchored at "sleep", so the sh and grep processes that carry the same number do
  // not count themselves. grep exits with 1 when it counts 0, which "|| true" hides.
  EXPECT_EQ(ps.out, "0\n");
}

TEST(ProbeLoginPath, WithoutAnyProbeTheOwnPathLeadsAndNothingIsEverEmpty) {
  EXPECT_EQ(probe_login_path("/nonexistent/shell", "/own/bin", "/home/u"),
            "/own/bin:/opt/homebrew/bin:/usr/local/bin:/home/u/.local/bin:/home/u/.claude/local:/home/u/.cargo/bin:"
            "/home/u/.bun/bin:/home/u/.npm-global/bin");
  // An empty home folder drops the five folders below it instead of giving paths such as
  // "/.local/bin".
  EXPECT_EQ(probe_login_path("/nonexistent/shell", "/own/bin", ""), "/own/bin:/opt/homebrew/bin:/usr/local/bin");
  // A home folder holding ":" cannot be joined: the process's own PATH is used.
  EXPECT_EQ(probe_login_path("/nonexistent/shell", "/own/bin", "/home/a:b"), "/own/bin");
  // With no own PATH to fall back on either, a fixed list is used.
  EXPECT_EQ(probe_login_path("/nonexistent/shell", std::nullopt, "/home/a:b"), "/usr/local/bin:/usr/bin:/bin");
}

TEST(Login, ThePathComesFromTheEnvironmentGivenAndIsProbedOnce) {
  tr_test::TempDir dir;
  // HOME in the entries differs from the second argument to show that the home folder comes from
  // the argument.
  const Login login(tr_core::Environment::from({"SHELL=/nonexistent/shell", "PATH=/first", "HOME=/ignored"}),
                    "/home/first");
  const std::string& first = login.path();
  EXPECT_EQ(first,
            "/first:/opt/homebrew/bin:/usr/local/bin:/home/first/.local/bin:/home/first/.claude/local:"
            "/home/first/.cargo/bin:/home/first/.bun/bin:/home/first/.npm-global/bin");
  tr_test::EnvGuard later("PATH", "/later");
  // The same address means the stored string is handed out again; changing the process's PATH
  // afterwards has no effect.
  EXPECT_EQ(&login.path(), &first);
  EXPECT_EQ(login.path(), first);
  // Another owner probes its own environment (with no shell to probe, so that this computer's login files
  // add nothing before it).
  EXPECT_EQ(Login(tr_core::Environment::from({"SHELL=/nonexistent/shell", "PATH=/second"}), "").path(),
            "/second:/opt/homebrew/bin:/usr/local/bin");
}

TEST(Shells, MissingShellFallsBackToTheStandardOne) {
  tr_test::TempDir dir;
  const auto shell_of = [](const std::vector<std::string>& entries) {
    return Login(tr_core::Environment::from(entries), "").shell();
  };
  // A shell that does not exist, one that is not set and an empty one are treated alike.
  EXPECT_EQ(shell_of({"SHELL=" + (dir / "no-such-shell").string()}), default_shell());
  EXPECT_EQ(shell_of({}), default_shell());
  EXPECT_EQ(shell_of({"SHELL="}), default_shell());
  auto fake = fake_shell(dir.path());
  EXPECT_EQ(shell_of({"SHELL=" + fake.string()}), fake);
  fs::path expected = fs::is_regular_file("/bin/zsh")    ? "/bin/zsh"
                      : fs::is_regular_file("/bin/bash") ? "/bin/bash"
                                                         : "/bin/sh";
  EXPECT_EQ(default_shell(), expected);
}

TEST(Shells, ArgumentsOfTabsAndCommands) {
  EXPECT_THAT(shell_tab_args(), ElementsAre("-l"));
  // The command stays one argument, so its quotes, "&&" and pipe reach the shell untouched.
  EXPECT_THAT(shell_command_args("npm run dev && echo 'done' | tee log"),
              ElementsAre("-l", "-c", "npm run dev && echo 'done' | tee log"));
}

TEST(UsableCwd, ADeletedFolderGivesTheHomeFolderThenRoot) {
  tr_test::TempDir dir;
  fs::create_directory(dir / "project");
  EXPECT_EQ(usable_cwd(dir / "project", dir.path()), dir / "project");
  fs::remove(dir / "project");
  EXPECT_EQ(usable_cwd(dir / "project", dir.path()), dir.path());
  tr_test::write_file(dir / "file", "x");
  // A path that exists but is a plain file is no more usable than a deleted folder.
  EXPECT_EQ(usable_cwd(dir / "file", dir.path()), dir.path());
  EXPECT_EQ(usable_cwd(dir / "gone", ""), fs::path("/"));
}

TEST(ExpandHome, ATildeStandsForTheHomeFolderGiven) {
  EXPECT_EQ(expand_home("~", "/home/u"), "/home/u");
  EXPECT_EQ(expand_home("~/src", "/home/u"), "/home/u/src");
  // Only a lone "~" or a leading "~/" is expanded; another user's home is left as written, and so
  // is everything when the home folder is empty.
  EXPECT_EQ(expand_home("~other/src", "/home/u"), "~other/src");
  EXPECT_EQ(expand_home("/abs/~", "/home/u"), "/abs/~");
  EXPECT_EQ(expand_home("~/src", ""), "~/src");
}

}  // namespace
}  // namespace tr_session::spawn
