/*
 * Checks how adding a folder or a single file turns it into a collection, and what removing one
 * leaves behind. The usual path is to write sources under a LibraryDir, call add with the lexical
 * embedder, then compare the report or error text with what the store's manifests and blobs hold.
 * many_files and rows_of serve one test, which adds the same generated folder on one thread and on
 * all cores and expects equal rows. Tests that expect a failure also look at what the failed add
 * left in the store.
 */
#include "build.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include <SQLiteCpp/Statement.h>

#include "fixture.hpp"
#include "manifest.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/parallel.hpp"

namespace {

namespace fs = std::filesystem;
using tr_library::build::add;
using tr_library::build::AddOptions;
using tr_library_test::lexical;
using tr_library_test::LibraryDir;
using tr_library_test::put;
using tr_test::message_of;

// Leaves title and team unset, so a second add with these options shows what add keeps from the
// stored collection. The embedder is passed by address, so it must outlive the options.
AddOptions lex(std::optional<std::string> id = std::nullopt) {
  return AddOptions{.id = std::move(id), .embedder = &lexical()};
}

// Keeps the manifest's own order, so comparing the result with a list checks the order of the
// files too.
std::vector<std::string> paths_of(const tr_library::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& f : m.files) out.push_back(f.path);
  return out;
}

// The id is the last path component in lower case with other characters turned into hyphens: "My
// Docs" gives my-docs and notes.md gives notes-md. The title keeps the name as it was.
TEST(BuildTest, IdsFromFolderAndFileNames) {
  LibraryDir d;
  put(d / "My Docs" / "a.md", "alpha");
  EXPECT_EQ(add(d.lib, (d / "My Docs").string(), lex()).collection, "my-docs");
  // Hyphens are allowed in an id, but a name made of nothing else yields none, so the caller is
  // asked for one.
  put(d / "---" / "a.md", "alpha");
  EXPECT_EQ(message_of([&] { add(d.lib, (d / "---").string(), lex()); }),
            "give the collection an id (letters, digits, - or _)");
  put(d / "single" / "notes.md", "one file");
  auto r = add(d.lib, (d / "single" / "notes.md").string(), lex());
  EXPECT_EQ(r.collection, "notes-md");
  auto m = d.lib.store.manifest("notes-md");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title, "notes.md");
  EXPECT_EQ(paths_of(*m), std::vector<std::string>{"notes.md"});
  // The source is stored as a canonical path, so the expected value has to be canonical too, or a
  // link in the temporary path would break the comparison.
  EXPECT_EQ(d.lib.store.collections().back().source, fs::canonical(d / "single" / "notes.md").string());
  EXPECT_EQ(message_of([&] { add(d.lib, (d / "missing").string(), lex()); }), (d / "missing").string() + " not found");
}

// An empty file is counted and listed with size 0, but it has no text to chunk, so it stays
// unindexed.
TEST(BuildTest, EmptyFilesAndNothingToAdd) {
  LibraryDir d;
  put(d / "e" / "empty.txt", "");
  auto r = add(d.lib, (d / "e").string(), lex());
  EXPECT_EQ(r.files, 1u);
  auto m = d.lib.store.manifest("e");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->files[0].size, 0u);
  EXPECT_FALSE(m->files[0].indexed);
  EXPECT_EQ(d.lib.store.index_state(tr_library::sha256_hex("")), tr_library::store::IndexState::NotIndexed);
  // The walk does not enter .git, so this folder counts as empty and add throws.
  put(d / "g" / ".git" / "config", "[core]");
  EXPECT_EQ(message_of([&] { add(d.lib, (d / "g").string(), lex()); }),
            "nothing to add in " + fs::canonical(d / "g").string());
}

// Indexing goes by content hash, not by path: two files with the same text cost one embedding and
// one chunk.
TEST(BuildTest, IdenticalContentsEmbeddedOnceAndReAddEmbedsNothing) {
  LibraryDir d;
  put(d / "f" / "a.md", "the same words\nin two files");
  put(d / "f" / "sub" / "b.md", "the same words\nin two files");
  auto first = add(d.lib, (d / "f").string(), AddOptions{.title = "Kept", .embedder = &lexical()});
  EXPECT_EQ(first.newly_indexed, 1u);
  EXPECT_EQ(first.chunks, 1u);
  auto m = d.lib.store.manifest("f");
  ASSERT_TRUE(m);
  // Both paths carry the flag although the text was embedded once.
  EXPECT_TRUE(m->files[0].indexed && m->files[1].indexed);
  auto again = add(d.lib, (d / "f").string(), lex());
  EXPECT_EQ(again.newly_indexed, 0u);
  EXPECT_EQ(again.chunks, 0u);
  // The file and byte totals describe the whole folder, so they stay the same when nothing new is
  // indexed.
  EXPECT_EQ(again.files, first.files);
  EXPECT_EQ(again.bytes, first.bytes);
  // The second add gave no title, so the stored one must survive instead of falling back to the
  // folder name.
  EXPECT_EQ(d.lib.store.manifest("f")->title, "Kept");
  EXPECT_TRUE(d.lib.store.collections()[0].pending);
}

TEST(BuildTest, BinaryAndSizeLimits) {
  LibraryDir d;
  // A NUL marks a file as binary only within the first 8192 bytes. Offset 8191 is the last byte
  // looked at, so that file is not indexed; at offset 8192 the NUL goes unnoticed and the file is
  // indexed.
  std::string nul_at_8191(8191, 'a');
  nul_at_8191 += '\0';
  std::string nul_at_8192(8192, 'a');
  nul_at_8192 += '\0';
  put(d / "s" / "nul8191.txt", nul_at_8191);
  put(d / "s" / "nul8192.txt", nul_at_8192 + "tail");
  // 1048576 bytes is exactly 1 MiB and still indexed; one byte more is stored without an index.
  // 26214401 is 25 MiB plus one byte, which leaves the file out of the collection altogether.
  put(d / "s" / "mib.txt", std::string(1048576, 'x'));
  put(d / "s" / "mib1.txt", std::string(1048577, 'y'));
  put(d / "s" / "huge.bin", std::string(26214401, 'z'));
  // A lone 0xE9 is not valid UTF-8, so the file is kept but not indexed.
  put(d / "s" / "latin1.txt", "caf\xe9");
  auto r = add(d.lib, (d / "s").string(), lex());
  EXPECT_EQ(r.skipped, std::vector<std::string>{"huge.bin: larger than 25 MB"});
  std::map<std::string, bool> indexed;
  auto m = d.lib.store.manifest("s");
  ASSERT_TRUE(m);
  for (const auto& f : m->files) indexed[f.path] = f.indexed;
  EXPECT_EQ(indexed, (std::map<std::string, bool>{{"latin1.txt", false},
                                                  {"mib.txt", true},
                                                  {"mib1.txt", false},
                                                  {"nul8191.txt", false},
                                                  {"nul8192.txt", true}}));
  // Too large to index still means stored: the blob must be there for reading and pushing.
  EXPECT_TRUE(d.lib.has_blob(tr_library::sha256_hex(std::string(1048577, 'y'))));
}

// Two separate reasons leave a file out: its name, whatever it holds, and its content, whatever it
// is called.
TEST(BuildTest, SecretsAreLeftOut) {
  LibraryDir d;
  for (const char* name :
       {".env", ".env.local", "id_rsa", "id_ed25519", "server.pem", "tls.key", "cert.p12", "c.pfx", "vault.kdbx",
        ".npmrc", ".pypirc", ".netrc", ".git-credentials", ".pgpass", ".aws/credentials"})
    put(d / "p" / name, "harmless looking text");
  // Example and template variants of .env are kept, and so is keys.md, whose name alone is not
  // enough.
  for (const char* name : {".env.example", ".env.sample", ".env.template", "keys.md"}) put(d / "p" / name, "fine");
  put(d / "p" / "config.yml", "token: ghp_" + std::string(36, 'b') + "\n");
  auto r = add(d.lib, (d / "p").string(), lex());
  // Fifteen files left out by name plus config.yml, left out for the token inside it, make 16.
  EXPECT_EQ(r.skipped.size(), 16u);
  for (const auto& s : r.skipped) EXPECT_TRUE(s.ends_with(": may hold a secret")) << s;
  EXPECT_NE(std::find(r.skipped.begin(), r.skipped.end(), "config.yml: may hold a secret"), r.skipped.end());
  EXPECT_EQ(paths_of(*d.lib.store.manifest("p")),
            (std::vector<std::string>{".env.example", ".env.sample", ".env.template", "keys.md"}));
  // A file left out must leave no trace, neither a blob on disk nor a chunk in the database.
  EXPECT_FALSE(d.lib.has_blob(tr_library::sha256_hex("harmless looking text")));
  SQLite::Statement q(d.lib.store.db(), "SELECT count(*) FROM chunks WHERE text LIKE '%ghp_%'");
  q.executeStep();
  EXPECT_EQ(q.getColumn(0).getInt(), 0);
}

// A file is left out here only when its name hints at a credential and its whole content looks
// like one. The same token in notes.txt is kept, as are prose, JSON, a placeholder, a
// six-character value and a run of just two different characters under telling names. Spaces and
// line ends around the token do not hide it.
TEST(BuildTest, ABareTokenInAFileNamedForItIsLeftOut) {
  LibraryDir d;
  const std::string token = "Zk7qP2vX9mLr4sTb8wYc1nHd6jGf3aQe";
  const struct {
    const char* name;
    std::string text;
    bool kept;
  } cases[] = {
      {"token.txt", token, false},
      {"keys/GITHUB_TOKEN", token + "\n", false},
      {"api-key", "  " + token + "\n", false},
      {"secrets/db_password.txt", "4f34ddbdafa787412497f314", false},
      {"credentials.txt", "AKx9-2mPq_7Lr.4sTb+8wY/c1nH=d6jG", false},
      {"token-notes.md", "Tokens go in the secret store; ask Ana.", true},
      {"tokenizer.json", R"({"model": {"type": "BPE"}})", true},
      {"token.example", "your-token-goes-here-1234567890", true},
      {"short_token.txt", "abc123", true},
      {"flat_token.txt", "aaaaaaaaaaaaaaaa1111111111111111", true},
      {"notes.txt", token, true},
  };
  std::vector<std::string> kept;
  std::vector<std::string> left_out;
  for (const auto& c : cases) {
    put(d / "t" / c.name, c.text);
    (c.kept ? kept : left_out).push_back(c.name);
  }
  auto r = add(d.lib, (d / "t").string(), lex());
  std::vector<std::string> skipped;
  for (const auto& name : left_out) skipped.push_back(name + std::string(": may hold a secret"));
  // The table is not in path order, so both lists are sorted before they are compared.
  std::sort(skipped.begin(), skipped.end());
  std::sort(r.skipped.begin(), r.skipped.end());
  EXPECT_EQ(r.skipped, skipped);
  // Only the expected paths are sorted; the manifest has to come out in that order by itself.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(paths_of(*d.lib.store.manifest("t")), kept);
}

TEST(BuildTest, NothingToAddSaysWhatWasLeftOutAndWhy) {
  LibraryDir d;
  put(d / "n" / ".env", "A=1");
  put(d / "n" / "big.bin", "");
  fs::resize_file(d / "n" / "big.bin", std::uintmax_t{600} << 20);  // sparse: no blocks written
  // message_of would give only the headline, and the reasons for each file are in causes(), so the
  // error is caught by hand.
  try {
    add(d.lib, (d / "n").string(), lex());
    ADD_FAILURE() << "added";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "nothing to add in " + fs::canonical(d / "n").string());
    EXPECT_EQ(e.causes(), (std::vector<std::string>{".env: may hold a secret", "big.bin: larger than 25 MB"}));
  }
  // The throw must come before anything is recorded, or an empty collection would be left behind.
  EXPECT_TRUE(d.lib.store.collections().empty());
}

// Each source of ignore rules has a file that only it excludes, so losing one source shows up as
// an extra path in the final list.
TEST(BuildTest, WalkHonoursIgnoreFilesAndSkipsLinks) {
  LibraryDir d;
  fs::path w = d / "outer" / "w";
  // This file lies above the added folder and still applies: x.log is dropped because of it. The
  // nearer !keep.log in w wins over it and brings keep.log back.
  put(d / "outer" / ".gitignore", "*.log\n");
  put(w / ".gitignore", "build/\n!keep.log\n");
  put(w / ".ignore", "secret-notes/\n");
  put(w / ".git" / "info" / "exclude", "excluded.txt\n");
  put(w / ".git" / "HEAD", "ref");
  put(w / "a.md", "a");
  put(w / ".hidden.md", "h");
  put(w / "x.log", "log");
  put(w / "keep.log", "kept");
  put(w / "build" / "out.o", "o");
  put(w / "secret-notes" / "n.md", "n");
  put(w / "excluded.txt", "e");
  // Rules in a subfolder cover just that subfolder, so local.md goes and other.md stays.
  put(w / "sub" / ".gitignore", "local.md\n");
  put(w / "sub" / "local.md", "l");
  put(w / "sub" / "other.md", "o");
  put(d / "elsewhere" / "target.md", "t");
  // Neither the linked folder nor the linked file is followed, so target.md must not appear under
  // any name.
  fs::create_symlink(d / "elsewhere", w / "linked-dir");
  fs::create_symlink(d / "elsewhere" / "target.md", w / "linked.md");
  add(d.lib, w.string(), lex());
  // Hidden files and the ignore files themselves are ordinary content; .git is not.
  EXPECT_EQ(paths_of(*d.lib.store.manifest("w")),
            (std::vector<std::string>{".gitignore", ".hidden.md", ".ignore", "a.md", "keep.log", "sub/.gitignore",
                                      "sub/other.md"}));
}

TEST(BuildTest, UnreadableFolderEndsAdd) {
  // Permission bits do not stop root, so the folder would be read and no error would come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  LibraryDir d;
  put(d / "u" / "a.md", "a");
  put(d / "u" / "closed" / "b.md", "b");
  fs::permissions(d / "u" / "closed", fs::perms::none);
  std::string err = message_of([&] { add(d.lib, (d / "u").string(), lex()); });
  // Access is restored before the checks, so the temporary folder can be deleted whatever they
  // find.
  fs::permissions(d / "u" / "closed", fs::perms::owner_all);
  EXPECT_EQ(err, "reading " + fs::canonical(d / "u" / "closed").string());
  // One unreadable subfolder fails the whole add; a collection without b.md would look complete
  // when it is not.
  EXPECT_FALSE(d.lib.store.manifest("u"));
}

// The two files differ, so they need 700 + 700 = 1400 new bytes. A limit of 1000 refuses them and
// a limit of exactly 1400 lets them through. The message gives the limit in whole gigabytes, hence
// 0 GB.
TEST(BuildTest, NewBlobLimit) {
  LibraryDir d;
  put(d / "big" / "a.txt", std::string(700, 'a'));
  put(d / "big" / "b.txt", std::string(700, 'b'));
  auto options = lex();
  options.max_new_blob_bytes = 1000;
  EXPECT_EQ(message_of([&] { add(d.lib, (d / "big").string(), options); }),
            "more than 0 GB under " + fs::canonical(d / "big").string() + "; add a smaller folder");
  EXPECT_FALSE(d.lib.store.manifest("big"));
  options.max_new_blob_bytes = 1400;
  EXPECT_EQ(add(d.lib, (d / "big").string(), options).files, 2u);
  EXPECT_EQ(tr_library::build::kMaxNewBlobBytes, 2ull << 30);
}

// A folder of several hundred files, some of them alike, some left out, some already indexed
// by another collection, and a limit on new blobs that the last of them passes.
void many_files(const fs::path& dir) {
  // The raw output of mt19937 is fixed by the standard, while the std distributions may differ
  // between libraries, so plain remainders are used.
  std::mt19937 rng(7);  // NOLINT(bugprone-random-generator-seed): the same folder every run
  const char* words[] = {"river", "stone", "cache", "index", "vector", "window", "thread", "queue", "merge"};
  for (int i = 0; i < 700; ++i) {
    std::string text;
    // Zero is possible, so some generated files are empty.
    const int lines = static_cast<int>(rng() % 120);
    for (int l = 0; l < lines; ++l) {
      for (int w = 0; w < 6; ++w) text += std::string(words[rng() % 9]) + (w < 5 ? " " : "\n");
    }
    // These overrides replace the random text. Files 7, 57, up to 657 share one text, files such
    // as 3 and 100 hold a token and are left out, and files such as 5 and 94 are binary.
    if (i % 50 == 7) text = "the same text in many files\n";
    if (i % 97 == 3) text = "token: ghp_" + std::string(36, 'b') + "\n";
    // The length is given because the literal would otherwise end at its NUL.
    if (i % 89 == 5) text = std::string("bin\0ary", 7);
    put(dir / ("d" + std::to_string(i % 13)) / ("f" + std::to_string(i) + ".md"), text);
  }
  put(dir / ".env", "SECRET=1");
  put(dir / "empty.md", "");
}

// Every row of the tables that adding writes, in the order stored.
std::vector<std::string> rows_of(tr_library::Library& lib) {
  std::vector<std::string> out;
  // Sorting by id or rowid exposes the order of insertion, so threads that store the right rows in
  // another order still fail the comparison. The last query covers the full-text index as well.
  for (const char* sql :
       {"SELECT id, sha256, n, start_line, end_line, text, hex(emb), embedder FROM chunks ORDER BY id",
        "SELECT rowid, sha256, state FROM indexed ORDER BY rowid",
        "SELECT collection, path, sha256, size FROM files ORDER BY rowid", "SELECT n FROM generation",
        "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'river OR same' ORDER BY rowid"}) {
    SQLite::Statement st(lib.store.db(), sql);
    while (st.executeStep()) {
      std::string row;
      // The separator keeps neighbouring columns apart: without it 1 and 23 would read like 12 and
      // 3.
      for (int c = 0; c < st.getColumnCount(); ++c) row += st.getColumn(c).getString() + "|";
      out.push_back(row);
    }
  }
  for (const auto& m : lib.store.all_manifests())
    for (const auto& f : m.files) out.push_back(m.collection + "/" + f.path + (f.indexed ? " indexed" : ""));
  return out;
}

// The sources sit outside both libraries, so the runs read the same paths and their error texts
// can be compared too.
TEST(BuildTest, AddingOnEveryCoreStoresWhatOneCoreStores) {
  tr_test::TempDir src;
  many_files(src / "f");
  put(src / "before" / "a.md", "the same text in many files\n");
  struct Run {
    std::vector<std::string> rows;
    std::string report;
    std::string failure;
    std::size_t blobs = 0;
  };
  // Each run starts with a new library. The thread limit is held by a local and so covers
  // everything up to the return.
  auto run = [&](std::size_t threads, std::uint64_t blob_limit) {
    tr_core::parallel::Limit limit(threads);
    LibraryDir d;
    // Added first, so the text shared by many files is already indexed when the large folder
    // comes.
    add(d.lib, (src / "before").string(), lex());
    auto options = lex();
    options.max_new_blob_bytes = blob_limit;
    Run r;
    // The report stays empty when add throws, so one comparison serves both the finished and the
    // stopped case.
    r.failure =
        message_of([&] { r.report = tr_core::json::write(to_json(add(d.lib, (src / "f").string(), options))); });
    // Read after a failed add too: what a stopped add leaves behind must not depend on the number
    // of threads.
    r.rows = rows_of(d.lib);
    std::vector<std::string> blobs;
    for (const auto& e : fs::recursive_directory_iterator(d / "lib" / "blobs")) blobs.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted first.
    std::sort(blobs.begin(), blobs.end());
    r.rows.insert(r.rows.end(), blobs.begin(), blobs.end());
    r.blobs = blobs.size();
    return r;
  };
  // The whole folder, and a limit that stops the add after some hundred files.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {tr_library::build::kMaxNewBlobBytes, "(no error)"},
      {800'000, "more than 0 GB under " + fs::canonical(src / "f").string() + "; add a smaller folder"}};
  for (const auto& [blob_limit, failure] : cases) {
    const Run one = run(1, blob_limit);
    const Run all = run(tr_core::parallel::cores(), blob_limit);
    EXPECT_EQ(one.failure, failure);
    EXPECT_EQ(all.failure, one.failure) << blob_limit;
    EXPECT_EQ(all.report, one.report) << blob_limit;
    EXPECT_EQ(all.rows, one.rows) << blob_limit;
    // Guards against an empty comparison: even the stopped run must have stored a few hundred
    // blobs.
    EXPECT_GT(one.blobs, 300u) << blob_limit;
  }
}

// Removing keeps a manifest marked deleted, with no files but with its team and author.
// any_manifest still finds it, while collections() and a second remove treat the collection as
// gone.
TEST(BuildTest, RemoveTwice) {
  LibraryDir d;
  put(d / "r" / "a.md", "a");
  add(d.lib, (d / "r").string(), AddOptions{.team = "blue", .embedder = &lexical()});
  tr_library::build::remove(d.lib, "r");
  auto m = d.lib.store.any_manifest("r");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->deleted);
  EXPECT_TRUE(m->files.empty());
  EXPECT_EQ(m->team, "blue");
  EXPECT_EQ(m->author, "alice");
  EXPECT_TRUE(d.lib.store.collections().empty());
  EXPECT_EQ(message_of([&] { tr_library::build::remove(d.lib, "r"); }), "no collection r");
}

TEST(BuildTest, ReportJson) {
  tr_library::build::AddReport r{
      .collection = "c", .files = 2, .bytes = 10, .newly_indexed = 1, .chunks = 3, .skipped = {"x"}};
  // Compared as text, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(tr_core::json::write(tr_library::build::to_json(r)),
            R"({"collection":"c","files":2,"bytes":10,"newly_indexed":1,"chunks":3,"skipped":["x"]})");
}

}  // namespace
