// The `tr mcp` body on the process's real standard input, output and error.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "mcp_fixture.hpp"
#include "tr_core/base/error.hpp"

namespace {

using mcp_test::McpTest;

// Runs the MCP serve loop on a thread of the test process while pipes take the place of
// descriptors 0, 1 and 2. Requests go in through in_.write, replies come back on out_.read, and
// the thread leaves its error text in a string that may be read only after join(). The fixture
// saves the real descriptors first, and restore() puts them back. Each test calls restore() before
// its last assertions, because a pipe reads to its end only once the last copy of its write end is
// closed.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    // The -1 makes a second close do nothing, so a test can close an end early and the destructor
    // will not close a number that has since been reused.
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// A single write without a retry, so a short write fails the test. The assertion returns only from
// put, and the calling test runs on.
void put(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

// One line from fd, waiting at most 30 seconds.
std::string line_from(int fd) {
  std::string out;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts anew for each byte. The marker is appended to what has arrived so far, so a
    // failed comparison shows the partial line.
    if (::poll(&p, 1, 30000) <= 0) return out + "<timeout>";
    // Reading one byte at a time leaves everything after the newline in the pipe for the next call
    // or for rest_of.
    if (::read(fd, &c, 1) != 1) return out + "<eof>";
    if (c == '\n') return out;
    out.push_back(c);
  }
}

// Everything left in fd until its write end is closed.
std::string rest_of(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Puts pipes on descriptors 0, 1 and 2 for the test's duration.
class McpStdio : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    // Text buffered before the swap belongs to the real output; unflushed, it would turn up in
    // out_ later.
    std::cout.flush();
    std::fflush(stdout);
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = ::dup(fd);
    ::dup2(in_.read, 0);
    ::dup2(out_.write, 1);
    ::dup2(err_.write, 2);
    // Descriptors 0, 1 and 2 are now the pipes' only copies of these ends, so putting the real
    // ones back is what ends the output pipes.
    in_.close_read();
    out_.close_write();
    err_.close_write();
  }
  void TearDown() override {
    restore();
    McpTest::TearDown();
  }
  void restore() {
    // A test calls this itself and TearDown calls it again; saved_[0] being -1 marks the work as
    // done.
    if (saved_[0] < 0) return;
    // Flushed while the pipes are still in place, so buffered text lands in them and not on the
    // real output.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
      saved_[fd] = -1;
    }
  }

  // Runs the command body on a thread over `home` (by default the test's own);
  // returns its error chain, or "" on success.
  std::thread start(std::string& error, std::optional<tr_core::Home> home = std::nullopt) {
    // The thread owns its copy of home but only refers to error, so the caller's string must
    // outlive the thread.
    return std::thread([&error, home = home.value_or(where())] {
      try {
        tr_cli::mcp::serve(home);
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would terminate the whole process, so it is
        // turned into text here.
        error = tr_core::Error::from(e).chain();
      }
    });
  }

  Pipe in_, out_, err_;
  int saved_[3] = {-1, -1, -1};
};

TEST_F(McpStdio, OnlyReplyLinesReachStandardOutput) {
  std::string error;
  std::thread server = start(error);
  put(in_.write, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                 "\n");
  // Waiting for this reply shows that the loop is running before the stray writes start.
  const std::string first = line_from(out_.read);

  // The loop is running: anything else written to standard output goes to standard error.
  std::printf("stray printf\n");
  // Without the flush the text could sit in the buffer until the loop has ended and then reach
  // out_.
  std::fflush(stdout);
  std::cout << "stray cout" << std::endl;
  const char raw[] = "stray write\n";
  ASSERT_EQ(::write(1, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));

  put(in_.write, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_goals"}})"
                 "\n");
  const std::string second = line_from(out_.read);
  // This was the last write end, so the loop sees the end of its input; otherwise join would wait
  // forever.
  in_.close_write();
  server.join();

  // Standard output is the client's again once the loop has ended.
  const char after[] = "after\n";
  ASSERT_EQ(::write(1, after, sizeof after - 1), static_cast<ssize_t>(sizeof after - 1));
  restore();

  EXPECT_EQ(error, "");
  EXPECT_EQ(first, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(second, R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"goals\":[]}","type":"text"}],)"
                    R"("isError":false,"structuredContent":{"goals":[]}}})");
  // Both replies were taken with their newlines by line_from, so only the text written after the
  // loop remains.
  EXPECT_EQ(rest_of(out_.read), "after\n");
  EXPECT_EQ(rest_of(err_.read), "stray printf\nstray cout\nstray write\n");
}

TEST_F(McpStdio, AClosedOutputEndsTheCommandWithAnError) {
  std::string error;
  // No read end is left, so the first reply meets EPIPE. The assertions are reached only if
  // SIGPIPE does not end the process.
  out_.close_read();
  std::thread server = start(error);
  put(in_.write, R"({"id":1,"method":"ping"})"
                 "\n");
  in_.close_write();
  server.join();
  restore();
  EXPECT_EQ(error, "writing standard output: Broken pipe");
}

TEST_F(McpStdio, AReadErrorEndsTheCommandWithThatError) {
  // Reading a folder fails with EISDIR.
  int dir = ::open(home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ::dup2(dir, 0);
  ::close(dir);
  std::string error;
  std::thread server = start(error);
  server.join();
  restore();
  EXPECT_EQ(error, "reading standard input: Is a directory");
  EXPECT_EQ(rest_of(out_.read), "");
}

TEST_F(McpStdio, AStoreThatCannotBeOpenedFailsBeforeReading) {
  tr_test::write_file(home() / "not-a-folder", "x");
  std::string error;
  const std::string request = R"({"id":1,"method":"ping"})"
                              "\n";
  put(in_.write, request);
  std::thread server = start(error, tr_core::Home::at(home() / "not-a-folder"));
  server.join();
  in_.close_write();
  // Reads descriptor 0 itself, so it must come before restore(), and after in_.write is closed or
  // it would block. Getting the whole request back shows that the command consumed none of it.
  const std::string unread = rest_of(0);
  restore();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(unread, request);
  EXPECT_EQ(rest_of(out_.read), "");
}

}  // namespace
