/*
 * Checks a file reader that takes a path and a byte cap and returns the whole content or throws an
 * I/O error. The tests put regular files, links, pipes, folders, devices and a socket into a
 * temporary folder and compare the bytes or the exact message. Links are followed, and the target
 * decides whether the read is allowed.
 */
#include "tr_core/base/regular_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tr_core/base/error.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RegularFile, OnlyRegularFilesWithinTheCapAreRead) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "four", "abcd");
  tr_test::write_file(dir / "empty", "");
  fs::create_symlink(dir / "four", dir / "link");
  // An endless device reached through a link: a reader that went by size or by the link alone
  // would fill its cap with zeros.
  fs::create_symlink("/dev/zero", dir / "zero");
  // A plain blocking open of a pipe without a writer would wait forever, so this case would show
  // such a change as a hanging test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::size_t cap;
    // Optional, so that an empty file, which is read as "", differs from a failure.
    std::optional<std::string> bytes;  // else the message
    std::string message;
  };
  const Case cases[] = {
      {"four", 4, "abcd", ""},
      {"four", 100, "abcd", ""},
      {"link", 4, "abcd", ""},
      {"empty", 0, "", ""},
      {"four", 3, std::nullopt, "/four is larger than 3 bytes, the most read here"},
      {"zero", 1 << 20, std::nullopt, "/zero isn't a regular file"},
      {"fifo", 1 << 20, std::nullopt, "/fifo isn't a regular file"},
      {"folder", 1 << 20, std::nullopt, "/folder isn't a regular file"},
      {"missing", 1 << 20, std::nullopt, "reading " + (dir / "missing").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    if (c.bytes) {
      EXPECT_EQ(tr_core::read_regular_file(p, c.cap), *c.bytes);
      continue;
    }
    // Messages that start with a slash get the temporary folder put in front, since its path is
    // known only at run time. The one for the missing file already holds the full path.
    const std::string expected = c.message.starts_with("/") ? dir.path().string() + c.message : c.message;
    try {
      tr_core::read_regular_file(p, c.cap);
      ADD_FAILURE() << "read";
    } catch (const tr_core::Error& e) {
      // This is only the outermost step of the error; the system's own words are checked in the
      // last test.
      EXPECT_EQ(e.message(), expected);
      EXPECT_EQ(e.kind(), tr_core::Error::Kind::io);
    }
  }
}

// The cap is named in the largest unit that divides it evenly: 4096 is 4 KiB and 3 << 20 is 3 MiB,
// but 1536 is one and a half KiB and stays in bytes.
TEST(RegularFile, TheCapIsNamedInBytesKiBOrMiB) {
  tr_test::TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t cap;
    std::string error;  // empty: the file's bytes
  } cases[] = {
      {0, 0, ""},
      {100, 100, ""},
      {101, 100, "100 bytes"},
      {4097, 4096, "4 KiB"},
      {(3u << 20) + 1, 3u << 20, "3 MiB"},
      {1500, 1536, ""},
      {1537, 1536, "1536 bytes"},
  };
  for (const auto& c : cases) {
    const std::string bytes(c.size, 'x');
    tr_test::write_file(dir / "f", bytes);
    // The content is compared inside the call, so a successful read checks the bytes and also
    // yields "(no error)".
    const std::string error =
        tr_test::error_of([&] { EXPECT_EQ(tr_core::read_regular_file(dir / "f", c.cap), bytes); });
    EXPECT_EQ(error, c.error.empty() ? "(no error)"
                                     : (dir / "f").string() + " is larger than " + c.error + ", the most read here")
        << c.size << " " << c.cap;
  }
}

TEST(RegularFile, ASocketOrAMissingFileFailsWithTheSystemsWords) {
  tr_test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink("/dev/zero", dir / "zero-link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above, so copying at most one byte less than the field holds leaves a
  // terminating zero.
  std::strncpy(addr.sun_path, (dir / "sock").c_str(), sizeof(addr.sun_path) - 1);
  // Binding is what creates the socket file; nobody has to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  tr_test::write_file(dir / "file", "text");
  fs::create_symlink(dir / "file", dir / "file-link");
  // Opening a socket file fails in the system itself, so its message begins with "reading" and not
  // with the complaint about the file type.
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "fifo", (dir / "fifo").string() + " isn't a regular file"},
      {dir / "folder", (dir / "folder").string() + " isn't a regular file"},
      {dir / "zero-link", (dir / "zero-link").string() + " isn't a regular file"},
      {"/dev/zero", "/dev/zero isn't a regular file"},
      {dir / "sock", "reading " + (dir / "sock").string() + ": No such device or address"},
      {dir / "missing", "reading " + (dir / "missing").string() + ": No such file or directory"},
      {dir / "file-link", "(no error)"},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(tr_test::error_of([&] { (void)tr_core::read_regular_file(path, 1u << 20); }), error) << path;
  }
  ::close(sock);
}

}  // namespace
