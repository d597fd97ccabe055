// The device key file, owner-only writes and the default device name.
#include "tr_sync/device_key.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
// regular 0600 file compares equal to 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The span only points into the string, which must outlive it; the tests therefore pass named
// strings.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Directory iteration has no fixed order, so the names are sorted before they are compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The key is 32 raw bytes, and its public key prints as 64 characters, two for each of 32 bytes.
// The directory listing also shows that no temporary file stays behind.
TEST(DeviceKey, AMissingKeyIsCreatedOwnerOnlyAndReadBackTheSame) {
  tr_test::TempDir home;
  tr_net::SecretKey made = tr_sync::device_key(home.path());
  fs::path file = home / "sync" / "device.key";
  EXPECT_EQ(fs::file_size(file), 32U);
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(names_in(home / "sync"), std::vector<std::string>{"device.key"});
  tr_net::SecretKey again = tr_sync::device_key(home.path());
  EXPECT_EQ(again.public_key(), made.public_key());
  EXPECT_EQ(again.public_key().to_string().size(), 64U);
}

// The sizes are empty, one byte short and one byte long. An empty file must count as corrupt, not
// as missing, since creating a new key over it would change the device's identity.
TEST(DeviceKey, AKeyFileOfAnotherLengthIsCorruptAndLeftAsItIs) {
  for (std::size_t size : {0U, 31U, 33U}) {
    tr_test::TempDir dir;
    const std::string content(size, 'k');
    tr_test::write_file(dir / "device.key", content);
    EXPECT_EQ(tr_test::error_of([&] { tr_sync::load_or_create_key(dir / "device.key"); }), "device key is corrupt")
        << size;
    EXPECT_EQ(tr_test::read_file(dir / "device.key"), content) << size;
  }
}

// A directory in the key's place makes reading fail for a reason other than a missing file. Only a
// missing file may lead to a new key.
TEST(DeviceKey, AKeyPathThatCannotBeReadIsNeverReplaced) {
  tr_test::TempDir dir;
  fs::create_directory(dir / "device.key");
  EXPECT_EQ(tr_test::error_of([&] { tr_sync::load_or_create_key(dir / "device.key"); }), "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "device.key"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"device.key"});
}

// Whichever thread creates the key first, the others must return that key and not one they
// generated themselves. Twenty rounds, each with a new home, give the race many chances to show.
TEST(DeviceKey, WritersStartedTogetherOnANewHomeAllGetTheOneKeyOnDisk) {
  for (int round = 0; round < 20; ++round) {
    tr_test::TempDir home;
    constexpr int kWriters = 8;
    std::vector<std::string> ids(kWriters);
    std::barrier start(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        // Holds each thread until all eight are here; otherwise the first could finish before the
        // last had started.
        start.arrive_and_wait();
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed.
        ids[i] = tr_sync::device_key(home.path()).public_key().to_string();
      });
    }
    for (auto& t : threads) t.join();
    const std::string on_disk = tr_sync::device_key(home.path()).public_key().to_string();
    for (const auto& id : ids) EXPECT_EQ(id, on_disk);
    EXPECT_EQ(names_in(home / "sync"), std::vector<std::string>{"device.key"});
  }
}

TEST(PrivateFile, CreateRefusesAnExistingFileAndWriteReplacesItOwnerOnly) {
  tr_test::TempDir dir;
  const std::string first = "[1]";
  const std::string second = "[1,2]";
  tr_sync::create_private_file(dir / "agents.json", bytes(first));
  EXPECT_EQ(mode_of(dir / "agents.json"), 0600U);
  // "(no error)" is the text for a call that threw nothing, so this asks for some failure without
  // fixing its wording.
  EXPECT_NE(tr_test::error_of([&] { tr_sync::create_private_file(dir / "agents.json", bytes(second)); }), "(no error)");
  EXPECT_EQ(tr_test::read_file(dir / "agents.json"), first);

  ::chmod((dir / "agents.json").c_str(), 0644);
  // The mode was loosened to 0644 just before, so finding 0600 afterwards shows that the write
  // does not carry over the old file's mode.
  tr_sync::write_private_file(dir / "agents.json", bytes(second));
  EXPECT_EQ(tr_test::read_file(dir / "agents.json"), second);
  EXPECT_EQ(mode_of(dir / "agents.json"), 0600U);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agents.json"});
}

// The parent directory does not exist. The write must fail without creating it, and an empty
// listing rules out a stray temporary file as well.
TEST(PrivateFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  tr_test::TempDir dir;
  const std::string text = "{}";
  EXPECT_NE(tr_test::error_of([&] { tr_sync::write_private_file(dir / "missing" / "agents.json", bytes(text)); }),
            "(no error)");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(DefaultDeviceName, TakesTheTrimmedOutputOfHostnameOrFallsBackToDevice) {
  struct Case {
    const char* script;  // body of a `hostname` program; nullptr: none on the path
    const char* name;
  };
  // The doubled backslashes leave the escapes to the shell's printf. The bytes \377\376 are not
  // valid UTF-8, so that name falls back to "device", while "late" is used although its script
  // exits with 3.
  const Case cases[] = {
      {"printf '  studio-7 \\n'", "studio-7"},
      {"printf ' \\t\\n'", "device"},
      {"printf '\\377\\376box\\n'", "device"},
      {"printf 'late\\n'; exit 3", "late"},
      {nullptr, "device"},
  };
  for (const auto& c : cases) {
    tr_test::TempDir bin;
    if (c.script != nullptr) {
      tr_test::write_file(bin / "hostname", std::string("#!/bin/sh\n") + c.script + "\n");
      fs::permissions(bin / "hostname", fs::perms::owner_all);
    }
    // The path holds only this directory, so the system's own hostname can't be found. The scripts
    // still run because /bin/sh is named in full and printf is normally built into it.
    tr_test::EnvGuard path("PATH", bin.path().string());
    EXPECT_EQ(tr_sync::default_device_name(), c.name) << (c.script ? c.script : "(none)");
  }
}

}  // namespace
