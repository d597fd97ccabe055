/*
 * Starts real programs on pseudo-terminals through `spawn` and checks them through the handles it
 * returns. The usual path is to type through the writer, drain the reader until the terminal ends,
 * and then take the exit code from the child; the master resizes and the killer hangs up. Other
 * tests cover starts that must throw, and compare the process's open descriptors before and after
 * to find leaks. The descriptor and process checks read `/proc`, so they need Linux.
 */
#include "tr_session/platform/pty.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_test.hpp"

namespace tr_session::pty {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

// A read of 0 bytes counts as the end, so this returns only once the terminal has closed; a child
// still waiting for input would block it.
std::string read_to_end(Reader& reader) {
  std::string out;
  std::array<char, 512> buf{};
  while (std::size_t n = reader.read(buf)) out.append(buf.data(), n);
  return out;
}

// Reads until `needle` shows up (or the output ends) and returns what was read.
std::string read_until(Reader& reader, std::string_view needle) {
  std::string out;
  std::array<char, 512> buf{};
  // The whole text is searched each round, so a needle split over two reads is still found. Output
  // that arrives in the same read after the needle is returned too and is gone for later reads.
  while (out.find(needle) == std::string::npos) {
    std::size_t n = reader.read(buf);
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

// The iterator's own descriptor is listed as well. It takes the lowest free number, so two
// snapshots agree as long as nothing was left open in between.
std::set<std::string> open_fds() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) out.insert(e.path().filename().string());
  return out;
}

TEST(Pty, TypedInputReachesTheChildAndItsOutputComesBack) {
  auto s = spawn(sh("read line; echo \"got:$line\""), 24, 80);
  s.writer.write_all("hello pty\n");
  std::string out = read_to_end(s.reader);
  // The terminal echoes typed text, so "hello pty" alone would prove nothing; the "got:" prefix
  // shows that the line went through the child.
  EXPECT_THAT(out, HasSubstr("got:hello pty"));
  EXPECT_EQ(s.child.wait(), 0);
}

// Far more than the terminal buffers hold: the writer waits for room and hands on
// every byte in order while the reader drains the echo-free output on another thread.
TEST(Pty, ALargePasteReachesAChildThatReadsItWhole) {
  tr_test::TempDir dir;
  fs::path out = dir / "pasted";
  // Raw mode has to be on before the paste, since line mode would hold back input without a
  // newline. `head -c` ends after exactly 300000 bytes, so the child needs no end-of-input mark.
  auto s = spawn(sh("stty raw -echo; echo ready; head -c 300000 > '" + out.string() + "'; echo done"), 24, 80);
  EXPECT_THAT(read_until(s.reader, "ready"), HasSubstr("ready"));
  std::thread drain([&] { read_to_end(s.reader); });
  std::string paste;
  for (int i = 0; i < 300000; ++i) paste.push_back(static_cast<char>('a' + i % 26));
  s.writer.write_all(paste);
  EXPECT_EQ(s.child.wait(), 0);
  drain.join();
  EXPECT_EQ(tr_test::read_file(out), paste);
}

TEST(Pty, TheChildSeesTheSizeAndLaterResizes) {
  // `stty size` prints rows, then columns. `read x` holds the child until the newline, which is
  // sent after the resize, so the second size cannot be printed too early.
  auto s = spawn(sh("stty size; read x; stty size"), 30, 100);
  EXPECT_THAT(read_until(s.reader, "30 100"), HasSubstr("30 100"));
  s.master.resize(40, 120);
  s.writer.write_all("\n");
  EXPECT_THAT(read_to_end(s.reader), HasSubstr("40 120"));
  EXPECT_EQ(s.child.wait(), 0);
}

TEST(Pty, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  };
  // A child killed by a signal reports plain 1, not the shell's 128 plus the signal number:
  // SIGTERM gives 1 here, not 143.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -TERM $$", 1}, Case{"kill -KILL $$", 1}}) {
    auto s = spawn(sh(c.script), 24, 80);
    read_to_end(s.reader);
    EXPECT_EQ(s.child.wait(), c.code) << c.script;
  }
}

TEST(Pty, TheChildRunsInItsFolderWithTheEnvironmentChangesInOrder) {
  tr_test::TempDir dir;
  tr_test::EnvGuard inherited("TR_PTY_INHERITED", "from-parent");
  tr_test::EnvGuard removed("TR_PTY_REMOVED", "should-go");
  Command c = sh("pwd; echo \"a=$TR_PTY_A i=$TR_PTY_INHERITED r=${TR_PTY_REMOVED-unset} b=${TR_PTY_B-unset}\"");
  c.cwd = dir.path();
  // Changes apply from first to last, so the last one for a name wins: A is "one", then "two"; B
  // is set, then removed by `nullopt`. `${NAME-unset}` prints "unset" only for a variable that
  // does not exist, not for an empty one.
  c.env = {{"TR_PTY_A", "one"},
           {"TR_PTY_REMOVED", std::nullopt},
           {"TR_PTY_B", "x"},
           {"TR_PTY_A", "two"},
           {"TR_PTY_B", std::nullopt}};
  auto s = spawn(c, 24, 80);
  std::string out = read_to_end(s.reader);
  // The temporary folder may be reached through a link, so its resolved path is compared.
  EXPECT_THAT(out, HasSubstr(fs::canonical(dir.path()).string()));
  EXPECT_THAT(out, HasSubstr("a=two i=from-parent r=unset b=unset"));
  EXPECT_EQ(s.child.wait(), 0);
}

TEST(Pty, TheProgramIsFoundOnTheChildsPath) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "tr-pty-tool", "#!/bin/sh\necho tool-ran \"$@\"\n");
  fs::permissions(dir / "tr-pty-tool", fs::perms::owner_all);
  Command c{"tr-pty-tool", {"x y"}, {}, {{"PATH", "/nonexistent:" + dir.path().string() + ":/usr/bin:/bin"}}};
  auto s = spawn(c, 24, 80);
  EXPECT_THAT(read_to_end(s.reader), HasSubstr("tool-ran x y"));
  EXPECT_EQ(s.child.wait(), 0);
}

TEST(Pty, AStartFailureIsAnErrorWithTheSystemsReason) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    Command command;
    const char* message;
    const char* reason;
  };
  // In order: an absolute path that does not exist, a bare name not found on the child's PATH, a
  // file without execute permission, and a working folder that does not exist. Each must throw out
  // of `spawn` itself rather than show up as an exit code.
  Case cases[] = {
      {Command{"/nonexistent/tr-prog", {}, {}, {}}, "could not start /nonexistent/tr-prog",
       "No such file or directory"},
      {Command{"tr-no-such-program", {}, {}, {{"PATH", dir.path().string()}}}, "could not start tr-no-such-program",
       "No such file or directory"},
      {Command{(dir / "not-executable").string(), {}, {}, {}}, "could not start", "Permission denied"},
      {Command{"/bin/sh", {}, dir / "gone", {}}, "could not enter the folder", "No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      spawn(c.command, 24, 80);
      ADD_FAILURE() << c.command.program << " started";
    } catch (const tr_core::Error& e) {
      EXPECT_THAT(e.message(), HasSubstr(c.message));
      EXPECT_THAT(e.chain(), HasSubstr(c.reason));
    }
  }
}

TEST(Pty, HangupEndsTheWholeProcessGroup) {
  auto s = spawn(sh("sleep 1000 & echo \"grandchild:$!:\"; wait"), 24, 80);
  // The terminal turns "\n" into "\r\n". Waiting for the closing colon and the line end makes sure
  // that the whole process id has been read.
  std::string out = read_until(s.reader, ":\r\n");
  auto start = out.find("grandchild:");
  ASSERT_NE(start, std::string::npos) << out;
  // 11 is the length of "grandchild:". With "grandchild:4321:" at position 0, the number starts at
  // 11, the next colon is at 15, and the 4 characters between them are the id.
  start += 11;
  pid_t grandchild = std::stoi(out.substr(start, out.find(':', start) - start));
  s.killer.hangup();
  EXPECT_EQ(s.child.wait(), 1);
  read_to_end(s.reader);  // the terminal ends once nothing holds its child side any more
  // The grandchild ends (gone, or a zombie left for its new parent to reap). Its end is
  // on its way once the terminal closed; the loop only waits for it to land.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the program name in parentheses, as in "4321 (sleep) Z 1". The name
    // may itself hold a parenthesis, so the last one is searched for.
    return line.substr(line.rfind(')') + 2, 1) == "Z";
  };
  for (int i = 0; i < 1000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended());
}

TEST(Pty, TheChildGetsOnlyItsStandardStreamsAndNoDescriptorLeaks) {
  auto before = open_fds();
  for (int i = 0; i < 3; ++i) {
    auto s = spawn(Command{"/bin/ls", {"/proc/self/fd"}, {}, {}}, 24, 80);
    std::string out = read_to_end(s.reader);
    // ls itself holds 3 for the folder it lists.
    EXPECT_THAT(out, HasSubstr("0  1  2  3")) << out;
    EXPECT_THAT(out, Not(HasSubstr("4"))) << out;
    EXPECT_EQ(s.child.wait(), 0);
  }
  try {
    spawn(Command{"/nonexistent/tr-prog", {}, {}, {}}, 24, 80);
  } catch (const tr_core::Error&) {
  }
  EXPECT_EQ(open_fds(), before);
  // The child that could not start was waited for: no zombie is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // `waitpid` fails with ECHILD only when no child is left at all, running or ended, so this
  // covers the `ls` runs as well.
  EXPECT_EQ(errno, ECHILD);
}

TEST(Pty, TheChildLeadsTheTerminalsForegroundGroup) {
  auto s = spawn(sh("read x"), 24, 80);
  // `read x` keeps the child alive while the group is asked for. The group id equals the child's
  // pid because the child leads its own group.
  EXPECT_EQ(s.master.foreground_group(), s.child.pid());
  s.writer.write_all("\n");
  read_to_end(s.reader);
  EXPECT_EQ(s.child.wait(), 0);
}

TEST(Pty, HandlesReleaseTheirDescriptorsOnAnyThreadInAnyOrder) {
  auto before = open_fds();
  {
    auto s = spawn(sh("cat"), 24, 80);
    // The reader moves into the thread and is destroyed there, while the writer and master are
    // released here by assigning empty handles over them. The hangup ends `cat`, which lets the
    // blocked read finish and the join return.
    std::thread reading([reader = std::move(s.reader)]() mutable { read_to_end(reader); });
    s.writer.write_all("line\n");
    s.writer = Writer{};
    s.killer.hangup();
    EXPECT_EQ(s.child.wait(), 1);
    s.master = Master{};
    reading.join();
  }
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace tr_session::pty
