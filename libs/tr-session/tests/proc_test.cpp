/*
 * Runs real programs, mostly short shell scripts, and checks what comes back through pipes, exit
 * codes and error texts. spawn() returns at once with a child, a writer for its input and line
 * readers for its two outputs; a test usually reads to the end and then asks wait() for the code.
 * capture() and run_to_end() do the whole round in one call, with a time limit. Scripts with a
 * long sleep never finish by themselves: they end by a kill that has to reach the whole process
 * group.
 */
#include "tr_session/platform/proc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_test.hpp"

namespace tr_session::proc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The two empty fields are the folder and the environment changes, so the script runs in the
// test's own.
Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

// Blocks until the output ends, which is when the last process holding its write end is gone, not
// just the shell.
std::vector<std::string> all_lines(LineReader& r) {
  std::vector<std::string> out;
  while (auto line = r.next_line()) out.push_back(*line);
  return out;
}

// Gives the error's text from the outermost context to the cause, or "started" if nothing was
// thrown.
std::string chain_of(const Command& c) {
  try {
    spawn(c);
  } catch (const tr_core::Error& e) {
    return e.chain();
  }
  return "started";
}

TEST(Proc, AProgramThatCannotStartFailsWithRunningAndTheReason) {
  tr_test::TempDir dir;
  struct Case {
    Command command;
    std::string chain;
  };
  // The failures come out of spawn() itself and not as an exit code of the child. A missing folder
  // is named as such, although /bin/sh exists.
  std::vector<Case> cases{
      {{"tr-no-such-program-here", {}, {}, {}}, "running tr-no-such-program-here: No such file or directory"},
      {{(dir / "missing").string(), {}, {}, {}},
       "running " + (dir / "missing").string() + ": No such file or directory"},
      {{"/bin/sh", {"-c", "true"}, dir / "gone", {}},
       "running /bin/sh: could not enter the folder " + (dir / "gone").string() + ": No such file or directory"},
      {{"", {}, {}, {}}, "running : no program was given"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_of(c.command), c.chain) << c.command.program;
}

TEST(Proc, WaitGivesTheExitCodeAndNoneWhenASignalEndedTheChild) {
  struct Case {
    std::string script;
    std::optional<int> code;
  };
  // $$ is the shell's own process id, so the shell itself dies by the signal.
  std::vector<Case> cases{
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", std::nullopt},
      {"kill -KILL $$", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = spawn(sh(c.script));
    EXPECT_EQ(s.child->wait(), c.code) << c.script;
    // A child can be reaped only once, so the second answer has to come from a stored result.
    EXPECT_EQ(s.child->wait(), c.code) << "asked again: " << c.script;
  }
}

TEST(Proc, KillReachesAChildBlockedInWaitAndEverythingInItsGroup) {
  // The shell leaves a sleep holding the output pipe: the output only ends when the kill
  // reached the whole group.
  auto s = spawn(sh("sleep 1000 & echo started; wait"));
  // Once this line is there the sleep has been started, so the kill has a group of two to reach.
  ASSERT_EQ(s.out.next_line(), "started");
  // A value wait() does not give here, so finding none afterwards proves that the thread stored
  // its result.
  std::optional<int> code = 7;
  std::thread waiter([&] { code = s.child->wait(); });
  // Has to get through while the other thread may sit in wait(); if it had to wait for that call,
  // the join would never return.
  s.child->kill();
  waiter.join();
  EXPECT_EQ(code, std::nullopt);
  EXPECT_EQ(s.out.next_line(), std::nullopt);
  s.child->kill();  // after the reap: nothing happens
  EXPECT_EQ(s.child->wait(), std::nullopt);
}

TEST(Proc, LinesOfAnyLengthComeWholeWithCarriageReturnsKept) {
  auto s = spawn(sh("head -c 100000 /dev/zero | tr '\\000' x; printf '\\nb\\r\\n\\nlast'"));
  // The first line is longer than a Linux pipe holds by default, so it arrives in pieces. Only the
  // line feed is cut off, an empty line counts, and so does a last line without a line feed.
  EXPECT_THAT(all_lines(s.out), ElementsAre(std::string(100000, 'x'), "b\r", "", "last"));
  EXPECT_EQ(s.out.next_line(), std::nullopt);
  EXPECT_EQ(s.child->wait(), 0);
}

TEST(Proc, InputGoesInAndBothOutputsComeBack) {
  auto s = spawn(sh("read a; echo \"out:$a\"; echo \"err:$a\" >&2"));
  // The shell's read returns at the line feed, so it has to be sent.
  s.in.write_all("hello there\n");
  EXPECT_THAT(all_lines(s.out), ElementsAre("out:hello there"));
  EXPECT_THAT(all_lines(s.err), ElementsAre("err:hello there"));
  EXPECT_EQ(s.child->wait(), 0);
}

TEST(Proc, TheEnvironmentChangesFolderAndPathLookupApply) {
  tr_test::TempDir dir;
  fs::create_directory(dir / "bin");
  tr_test::write_file(dir / "bin" / "tr-proc-probe",
                      "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$TR_PROC_SET\" \"${TR_PROC_GONE-unset}\" \"$(pwd)\"\n");
  fs::permissions(dir / "bin" / "tr-proc-probe", fs::perms::owner_all);
  // Sets the variable in the parent, so that the change to none has something to remove.
  tr_test::EnvGuard gone("TR_PROC_GONE", "inherited");
  // The program is found only through the PATH given here, so the lookup must use the child's
  // PATH. Of two changes to one name the later wins, hence "second". The script's
  // ${TR_PROC_GONE-unset} prints "unset" for a missing variable but not for an empty one.
  Command c{"tr-proc-probe",
            {},
            dir.path(),
            {{"TR_PROC_SET", "first"},
             {"TR_PROC_SET", "second"},
             {"TR_PROC_GONE", std::nullopt},
             {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}}};
  auto s = spawn(c);
  // The canonical path is compared, so a symbolic link on the way to the temporary folder does not
  // matter.
  EXPECT_THAT(all_lines(s.out), ElementsAre("second|unset|" + fs::canonical(dir.path()).string()));
  EXPECT_EQ(s.child->wait(), 0);
}

TEST(Proc, TheChildGetsNoOtherDescriptorOfTheParent) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  // The shell looks for the parent's descriptor number among its own under /proc.
  auto s = spawn(sh("if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi"));
  EXPECT_THAT(all_lines(s.out), ElementsAre("closed"));
  ::close(leaked);
  EXPECT_EQ(s.child->wait(), 0);
}

TEST(Proc, WritingToAChildThatNeverReadsFailsAfterTheLimit) {
  // exec puts the sleep in the shell's place; it never reads its input.
  auto s = spawn(sh("exec sleep 1000"));
  std::string big(4 << 20, 'x');  // more than any pipe holds
  try {
    s.in.write_all(big, std::chrono::milliseconds(100));
    ADD_FAILURE() << "the write went through";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.chain(), "could not write to the process: it did not take the input within 100 ms");
  }
  s.child->kill();
  EXPECT_EQ(s.child->wait(), std::nullopt);
}

TEST(Proc, WritingAfterTheChildEndedFailsWithoutASignal) {
  auto s = spawn(sh("exit 0"));
  // Waiting first makes sure the reading end is closed, as otherwise the write could still fit
  // into the pipe.
  EXPECT_EQ(s.child->wait(), 0);
  try {
    s.in.write_all("late\n");
    ADD_FAILURE() << "the write went through";
  } catch (const tr_core::Error& e) {
    EXPECT_THAT(e.chain(), HasSubstr("could not write to the process: Broken pipe"));
  }
  // Still here: SIGPIPE did not end the test process; a closed writer fails the same way.
  s.in.close();
  EXPECT_FALSE(s.in.is_open());
  EXPECT_THROW(s.in.write_all("x"), tr_core::Error);
}

TEST(Proc, CaptureKeepsBothOutputsAsWrittenAndTheExitCode) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::string out;
    std::string err;
  };
  const std::string lots(200000, 'o');  // more than a pipe holds, on each stream
  // The last script fills standard error before it writes any output. A capture that read one
  // stream to its end before the other would leave the script stuck on a full pipe.
  std::vector<Case> cases{
      {"printf 'a\\r\\nb'; printf ' e1\\ne2' >&2; exit 3", 3, "a\r\nb", " e1\ne2"},
      {"kill -KILL $$", std::nullopt, "", ""},
      {"head -c 200000 /dev/zero | tr '\\000' o >&2; head -c 200000 /dev/zero | tr '\\000' o", 0, lots, lots},
  };
  for (const auto& c : cases) {
    const Captured run = capture(sh(c.script), std::nullopt);
    EXPECT_EQ(run.code, c.code) << c.script;
    EXPECT_EQ(run.out, c.out) << c.script;
    EXPECT_EQ(run.err, c.err) << c.script;
  }
}

TEST(Proc, CaptureWaitsForTheEndOrKillsTheGroupAtItsLimit) {
  const Captured slow = capture(sh("sleep 0.2; echo late"), std::nullopt);
  EXPECT_EQ(slow.code, 0);
  EXPECT_EQ(slow.out, "late\n");
  // The sleep keeps the output open: it only ends when the kill reached the whole group.
  const Captured stuck = capture(sh("sleep 1000 & echo started; wait"), std::chrono::milliseconds(100));
  // The limit gives no exit code, but what was written before the kill is kept.
  EXPECT_EQ(stuck.code, std::nullopt);
  EXPECT_EQ(stuck.out, "started\n");
}

TEST(Proc, CaptureFailsAndRunToEndGivesNothingWhenTheProgramCannotStart) {
  const Command missing{"tr-no-such-program-here", {}, {}, {}};
  try {
    capture(missing, std::nullopt);
    ADD_FAILURE() << "started";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.chain(), "running tr-no-such-program-here: No such file or directory");
  }
  // Where capture() throws, run_to_end() returns an empty optional.
  EXPECT_FALSE(run_to_end(missing, std::chrono::seconds(5)));
}

TEST(Proc, RunToEndEndsEveryLineWithALineFeed) {
  const std::optional<Finished> run = run_to_end(sh("printf 'a\\nb'; echo gone >&2; exit 2"), std::chrono::seconds(5));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->code, 2);
  // The last line had no line feed and gets one; the text on standard error is not part of the
  // output.
  EXPECT_EQ(run->output, "a\nb\n");
}

}  // namespace
}  // namespace tr_session::proc
