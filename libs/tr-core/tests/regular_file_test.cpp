#include "tr_core/base/regular_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  fs::create_symlink("/dev/zero", dir / "zero");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::size_t cap;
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
    const std::string expected = c.message.starts_with("/") ? dir.path().string() + c.message : c.message;
    try {
      tr_core::read_regular_file(p, c.cap);
      ADD_FAILURE() << "read";
    } catch (const tr_core::Error& e) {
      EXPECT_EQ(e.message(), expected);
      EXPECT_EQ(e.kind(), tr_core::Error::Kind::io);
    }
  }
}

}  // namespace
