// Whole regular files read up to a cap.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tr_core/base/paths.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;

// The expected messages show how the cap is worded: 4096 is given as 4 KiB and 3 << 20 as 3 MiB,
// while 1536, one and a half KiB, stays in bytes. A file of exactly the cap is still read, and one
// byte more is refused.
TEST(ReadRegularFile, ReadsAFileUpToItsCapAndNamesTheCapPastIt) {
  tr_test::TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t cap;
    std::string error;  // empty: the file's bytes
  } cases[] = {
      {0, 0, ""},
      {100, 100, ""},
      {101, 100, "the file is larger than 100 bytes"},
      {4097, 4096, "the file is larger than 4 KiB"},
      {(3u << 20) + 1, 3u << 20, "the file is larger than 3 MiB"},
      {1500, 1536, ""},
      {1537, 1536, "the file is larger than 1536 bytes"},
  };
  for (const auto& c : cases) {
    const std::string bytes(c.size, 'x');
    tr_test::write_file(dir / "f", bytes);
    // The comparison of the bytes runs only if the read returns; a refusal leaves it out and gives
    // its message instead.
    const std::string error =
        tr_test::error_of([&] { EXPECT_EQ(tr_core::read_regular_file(dir / "f", c.cap), bytes); });
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.size << " " << c.cap;
  }
}

// Opening a fifo for reading normally blocks until a writer comes, and none ever does here, so a
// plain blocking open would hang the test.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  tr_test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  // /dev/zero has no end. Links are followed before the kind is judged: this one is refused, while
  // file-link below is read.
  fs::create_symlink("/dev/zero", dir / "zero-link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "sock").c_str(), sizeof(addr.sun_path) - 1);
  // Binding creates the socket's file. Opening such a file fails in the system itself, hence the
  // system's message for it in the cases.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  tr_test::write_file(dir / "file", "text");
  fs::create_symlink(dir / "file", dir / "file-link");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "fifo", "not a regular file"},        {dir / "folder", "not a regular file"},
      {dir / "zero-link", "not a regular file"},   {"/dev/zero", "not a regular file"},
      {dir / "sock", "No such device or address"}, {dir / "missing", "No such file or directory"},
      {dir / "file-link", "(no error)"},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(tr_test::error_of([&] { (void)tr_core::read_regular_file(path, 1u << 20); }), error) << path;
  }
  ::close(sock);
}

}  // namespace
