// `tr library` and the library tools of `tr mcp`, run as the built executable.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include "mcp_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;

// A home folder of its own, the lexical embedder (no model files) and no keyring.
struct LibraryCli : ::testing::Test {
  tr_test::TempDir home;
  tr_test::RunOptions opts() const {
    tr_test::RunOptions o;
    o.env["TALLOWREACH_HOME"] = home.path().string();
    o.env["TR_MEMORY_HOME"] = (home / "memory").string();
    o.env["TR_MEMORY_ENV"] = std::nullopt;
    o.env["TR_LIBRARY_HOME"] = std::nullopt;
    o.env["EG_LIBRARY_HOME"] = std::nullopt;
    o.env["TR_MODELS_DIR"] = (home / "no-models").string();
    o.env["TR_USER_ID"] = "alice";
    o.env["TR_TEAM_ID"] = std::nullopt;
    o.env["TR_MEMORY_WORKER_URL"] = std::nullopt;
    o.env["TR_MEMORY_TOKEN"] = std::nullopt;
    for (const auto& v : mcp_test::kFeatureVars) o.env[v] = std::nullopt;
    o.cwd = home.path();
    o.timeout_secs = 240;
    return o;
  }
  tr_test::RunResult tr(std::vector<std::string> args) const {
    args.insert(args.begin(), "library");
    return tr_test::run_tr(args, opts());
  }
  void put(const fs::path& rel, std::string_view text) const {
    fs::create_directories((home / rel).parent_path());
    tr_test::write_file(home / rel, text);
  }
};

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

constexpr std::string_view kNotConfigured =
    "Team library sync is not configured (tr team cloud set …); kept locally, uploaded once it is.\n";

TEST_F(LibraryCli, AddListSearchReadPullRemove) {
  put("docs/a.md", "harbour cranes lift containers\n");
  put("docs/guide/b.md", "one\ntwo\nthree\nfour\n");
  put("docs/.env", "PASSWORD=hunter2\n");
  put("docs/guide/logo.bin", std::string("\x89PNG\0\0", 6));
  std::string docs = (home / "docs").string();

  auto added = tr({"add", docs, "--title", "Docs"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "Indexing " + docs + "…\n");
  EXPECT_EQ(added.out, "Added docs: 3 files, 0 KB, 2 newly indexed (2 chunks)\n  skipped .env: may hold a secret\n" +
                           std::string(kNotConfigured));
  auto again = tr({"add", docs});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Added docs: 3 files, 0 KB, 0 newly indexed (0 chunks)\n  skipped .env: may hold a secret\n" +
                           std::string(kNotConfigured));

  auto list = tr({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "docs                         3 files        0 KB  by alice      Docs  (not uploaded yet)\n"
            "2 chunk(s) searchable\n");

  auto search = tr({"search", "cranes", "-n", "1"});
  ASSERT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out, "docs/a.md:1-1\n    harbour cranes lift containers\n");
  auto by_path = tr({"search", "guide", "--collection", "docs"});
  ASSERT_EQ(by_path.status, 0) << by_path.err;
  // The picture has no chunks: its path is a hit of its own, without lines; b.md comes with its lines.
  EXPECT_NE(by_path.out.find("docs/guide/logo.bin\n"), std::string::npos) << by_path.out;
  EXPECT_NE(by_path.out.find("docs/guide/b.md:1-4\n    one\n    two\n    three\n    four\n"), std::string::npos)
      << by_path.out;

  auto read = tr({"read", "docs", "guide/b.md", "--lines", "2:3"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "two\nthree\n");
  EXPECT_EQ(tr({"read", "docs", "guide/b.md", "--lines", "3:"}).out, "three\nfour\n");
  auto missing = tr({"read", "docs", "nope.md"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no file nope.md in docs"), std::string::npos) << missing.err;

  std::string out = (home / "out").string();
  auto pulled = tr({"pull", "docs", out});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "Wrote 3 file(s) to " + out + " (0 unchanged, 0 KB downloaded)\n");
  EXPECT_EQ(tr_test::read_file(home / "out" / "guide" / "b.md"), "one\ntwo\nthree\nfour\n");
  EXPECT_FALSE(fs::exists(home / "out" / ".env"));
  auto second = tr({"pull", "docs", out});
  EXPECT_EQ(second.out, "Wrote 0 file(s) to " + out + " (3 unchanged, 0 KB downloaded)\n");

  auto removed = tr({"remove", "docs"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed docs from the library.\n" + std::string(kNotConfigured));
  EXPECT_EQ(tr({"list"}).out, "0 chunk(s) searchable\n");
  auto twice = tr({"remove", "docs"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("no collection docs"), std::string::npos) << twice.err;
}

TEST_F(LibraryCli, AnEmptyLibraryHomeCountsAsUnset) {
  put("docs/a.md", "harbour cranes\n");
  const fs::path work = home / "work";
  fs::create_directories(work);
  for (const char* name : {"TR_LIBRARY_HOME", "EG_LIBRARY_HOME"}) {
    auto o = opts();
    o.env[name] = "";
    o.cwd = work;
    const auto added = tr_test::run_tr({"library", "add", (home / "docs").string()}, o);
    ASSERT_EQ(added.status, 0) << name << ": " << added.err;
    // Nothing lands in the folder the command ran in; the library is the home folder's.
    EXPECT_TRUE(fs::is_empty(work)) << name;
    EXPECT_TRUE(fs::exists(home / "library" / "library.db")) << name;
    EXPECT_NE(tr_test::run_tr({"library", "list"}, o).out.find("docs "), std::string::npos) << name;
  }
}

TEST_F(LibraryCli, TwoAddsOfOneFolderAtOnce) {
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int l = 0; l < 30; ++l) text += "file " + std::to_string(i) + " line " + std::to_string(l) + " lorem ipsum\n";
    put("big/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", text);
  }
  std::string big = (home / "big").string();
  tr_test::RunResult a, b;
  std::thread ta([&] { a = tr({"add", big}); });
  std::thread tb([&] { b = tr({"add", big}); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  std::size_t blobs = 0;
  for (const auto& e : fs::recursive_directory_iterator(home / "library")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    if (!e.is_regular_file() || e.path().parent_path().parent_path().filename() != "blobs") continue;
    ++blobs;
    auto bytes = tr_core::paths::read_file(e.path());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(sha256_of(*bytes), e.path().filename().string());
  }
  EXPECT_EQ(blobs, 400u);
  EXPECT_EQ(tr({"read", "big", "d0/f0.txt", "--lines", "1:1"}).out, "file 0 line 0 lorem ipsum\n");
  auto list = tr({"list"});
  EXPECT_NE(list.out.find("big                        400 files"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\n400 chunk(s) searchable\n"), std::string::npos) << list.out;
}

TEST_F(LibraryCli, ToolsThroughTheSdkClient) {
  const fs::path node = "/usr/bin/node";
  const fs::path sdk = tr_test::source_dir() / "third_party/mcp-client";
  if (!fs::exists(node)) GTEST_SKIP() << "no Node.js at /usr/bin/node (scripts/bootstrap installs it)";
  if (!fs::exists(sdk / "node_modules/@modelcontextprotocol/sdk/package.json"))
    GTEST_SKIP() << "no MCP SDK in " << sdk.string() << " (scripts/bootstrap installs it)";
  for (int i = 0; i < 60; ++i)
    put("docs/notes/n" + std::to_string(i) + ".md", "harbour note " + std::to_string(i) + "\n");
  std::string long_text;
  for (int i = 1; i <= 3000; ++i) long_text += "line " + std::to_string(i) + "\n";
  put("docs/long.txt", long_text);
  put("docs/empty.txt", "");
  std::string binary(9000, 'b');
  binary[100] = '\0';
  put("docs/blob.bin", binary);
  put("docs/crlf.txt", "first\r\nsecond\r\nthird\r\n");
  ASSERT_EQ(tr({"add", (home / "docs").string()}).status, 0);

  std::vector<std::string> argv = {node.string(), (tr_test::source_dir() / "tests/mcp/library_client.mjs").string(),
                                   sdk.string(), (tr_test::bin_dir() / "tr").string(), "mcp"};
  auto r = tr_test::run(argv, opts());
  ASSERT_EQ(r.status, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  auto seen = tr_core::json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(seen["counts"]["many"], 50);
}

}  // namespace
