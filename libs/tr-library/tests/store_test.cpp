/*
 * Exercises the SQLite-backed store through its public calls and, where those hide a detail,
 * through raw SQL on the same connection. Each test gets a fresh database from the fixture and
 * fills it in two independent steps: chunks are stored under a content hash, and collections list
 * files that point at those hashes. Much of what is checked follows from that split, since counts
 * and collection filters depend on which files list a hash, while the word index holds the rows
 * either way. The ranking test compares the store's own search with the order SQLite's FTS5 gives
 * for the same rows.
 */
#include "store.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using tr_library::FileEntry;
using tr_library::Manifest;
using tr_library::store::Embedded;
using tr_library::store::IndexState;
using tr_library::store::Store;

// Builds a 64-character key, the length of a SHA-256 in hex, from one repeated character. It is
// not the hash of any text here; tests rely only on different characters giving different keys.
std::string hash_of(char c) { return std::string(64, c); }

// Every manifest carries the same creation time, so when a test puts an id twice, the second put
// replaces the first without being newer.
Manifest manifest_of(std::string id, std::vector<FileEntry> files) {
  return Manifest{.collection = std::move(id),
                  .title = "T",
                  .author = "a",
                  .created_at = "2025-01-01T00:00:00.000Z",
                  .model = "minilm-l6",
                  .files = std::move(files)};
}

// The number n also sets the two values after it: 0 gives 1 and 40, 1 gives 35 and 74, so
// neighbouring chunks overlap. The default vector has just two floats, which is enough wherever
// the embedding's content does not matter.
Embedded emb(std::uint64_t n, std::string text, std::vector<float> v = {1.0f, 0.0f}) {
  return Embedded{{n, n * 34 + 1, n * 34 + 40, std::move(text)}, std::move(v)};
}

// The directory is declared before the store because members are built in order and destroyed in
// reverse: the path exists before the store opens, and the store closes before the directory
// object goes. The nested folders are not created here, so opening has to make them.
struct StoreTest : ::testing::Test {
  tr_test::TempDir dir;
  Store st = Store::open(dir / "deep" / "er" / "library.db");
  // Counts rows of the word index that hold either word; a row with both would count once. It
  // reads the index directly, so it also sees chunks that no file lists.
  std::int64_t fts_rows() {
    SQLite::Statement q(st.db(), "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'first OR second'");
    q.executeStep();
    return q.getColumn(0).getInt64();
  }
};

// The result is a number of pages, not bytes, and SQLite keeps this setting per connection, so it
// must be read through the store's own connection.
std::int64_t autocheckpoint(Store& st) {
  SQLite::Statement q(st.db(), "PRAGMA wal_autocheckpoint");
  q.executeStep();
  return q.getColumn(0).getInt64();
}

TEST_F(StoreTest, BackgroundCheckpointsCopyTheLogOnTheirOwnThread) {
  const fs::path file = dir / "deep" / "er" / "library.db";
  const std::int64_t usual = autocheckpoint(st);
  EXPECT_GT(usual, 0);
  const auto before = fs::file_size(file);
  {
    // The inner scope matters: the writer is destroyed first, then the checkpoint object, whose
    // end must put the connection's usual setting back. The checks after the scope depend on both
    // being gone.
    tr_library::store::BackgroundCheckpoints checkpoints(st, 1);
    EXPECT_EQ(autocheckpoint(st), 0);
    tr_library::store::ChunkWriter writer(st, "lex");
    // Runs from 'a' to 'p', so 16 hashes, each with one 60,000-byte text and one "first" chunk.
    // The long text is a single run of one letter and never matches the words counted later.
    for (char c = 'a'; c < 'q'; ++c) writer.put(hash_of(c), {emb(0, std::string(60'000, c)), emb(1, "first")});
    writer.commit();
  }
  // Measures the main database file, not the log beside it, so growth by 960,000 bytes shows that
  // the committed pages were really copied over.
  EXPECT_GT(fs::file_size(file), before + 16 * 60'000);
  EXPECT_EQ(autocheckpoint(st), usual);
  EXPECT_EQ(st.chunk_count(), 0);  // no file lists them
  EXPECT_EQ(fts_rows(), 16);
}

// A new file takes large pages; one made with small pages keeps them. Either way the log is
// copied into the file after the same number of bytes of it.
TEST_F(StoreTest, PagesOfANewFileAreLargeAndAnOldFileKeepsItsOwn) {
  auto page_size = [](Store& s) {
    SQLite::Statement q(s.db(), "PRAGMA page_size");
    q.executeStep();
    return q.getColumn(0).getInt64();
  };
  const fs::path old_file = dir / "old" / "library.db";
  fs::create_directories(old_file.parent_path());
  {
    SQLite::Database old(old_file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The page size has to come first: SQLite cannot change it once the database is in WAL mode.
    old.exec("PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; CREATE TABLE kept (x); INSERT INTO kept VALUES (7)");
  }
  Store old = Store::open(old_file);
  EXPECT_EQ(page_size(st), 16384);
  EXPECT_EQ(page_size(old), 4096);
  // Compares bytes rather than pages. A 16384-byte page is four times a 4096-byte one, so a
  // threshold of 1000 small pages must match one of 250 large pages.
  EXPECT_EQ(autocheckpoint(st) * 16384, autocheckpoint(old) * 4096);
  SQLite::Statement kept(old.db(), "SELECT x FROM kept");
  ASSERT_TRUE(kept.executeStep());
  EXPECT_EQ(kept.getColumn(0).getInt64(), 7);
}

TEST_F(StoreTest, OpenCreatesEverythingAndKeepsRows) {
  std::set<std::string> names;
  {
    SQLite::Statement q(st.db(), "SELECT name FROM sqlite_master");
    while (q.executeStep()) names.insert(q.getColumn(0).getString());
  }
  for (const char* t :
       {"collections", "files", "indexed", "chunks", "uploaded", "seen_versions", "chunks_fts", "files_sha"})
    EXPECT_TRUE(names.contains(t)) << t;
  {
    SQLite::Statement mode(st.db(), "PRAGMA journal_mode");
    mode.executeStep();
    EXPECT_EQ(mode.getColumn(0).getString(), "wal");
  }
  st.mark_uploaded("k");
  st.put_collection(manifest_of("c", {{"a", hash_of('a'), 1, false}}), "/src", true, std::nullopt);
  // A second store opens the same file while the first is still open, so setup must accept tables
  // that already exist and the rows must already be committed.
  Store again = Store::open(dir / "deep" / "er" / "library.db");
  EXPECT_TRUE(again.is_uploaded("k"));
  EXPECT_TRUE(again.manifest("c"));
}

TEST_F(StoreTest, PutChunksOncePerHash) {
  // Two chunks share number 0 and the first one wins, in the chunk table and in the word index
  // alike; otherwise the index would count three rows.
  st.put_chunks(hash_of('a'), {emb(0, "first words"), emb(0, "second words"), emb(1, "more first")}, "lex");
  auto got = st.chunks_of(hash_of('a'));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].chunk.text, "first words");
  EXPECT_EQ(fts_rows(), 2);
  // A hash that is already indexed ignores a later put entirely, even for a chunk number it does
  // not have yet.
  st.put_chunks(hash_of('a'), {emb(5, "second again")}, "lex");
  EXPECT_EQ(st.chunks_of(hash_of('a')).size(), 2u);
  EXPECT_EQ(fts_rows(), 2);

  // The first recorded outcome stands in both directions: chunks put after the mark are dropped,
  // and marking an indexed hash changes nothing.
  st.mark_unindexed(hash_of('b'));
  st.put_chunks(hash_of('b'), {emb(0, "second")}, "lex");
  EXPECT_EQ(st.index_state(hash_of('b')), IndexState::NotIndexed);
  EXPECT_TRUE(st.chunks_of(hash_of('b')).empty());
  st.mark_unindexed(hash_of('a'));
  EXPECT_EQ(st.index_state(hash_of('a')), IndexState::Indexed);

  // Content without chunks still counts as indexed, which keeps it apart from a hash never seen,
  // whose state is empty.
  st.put_chunks(hash_of('c'), {}, "lex");
  EXPECT_EQ(st.index_state(hash_of('c')), IndexState::Indexed);
  EXPECT_TRUE(st.chunks_of(hash_of('c')).empty());
  EXPECT_EQ(st.index_state(hash_of('d')), std::nullopt);
}

TEST_F(StoreTest, EmbeddingBlobs) {
  std::vector<float> v(384);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.37f - 11.0f;
  st.put_chunks(hash_of('a'), {emb(0, "x", v)}, "lex");
  SQLite::Statement q(st.db(), "SELECT length(emb) FROM chunks");
  q.executeStep();
  // 384 floats of 4 bytes each, stored raw with no header.
  EXPECT_EQ(q.getColumn(0).getInt(), 1536);
  auto back = st.chunks_of(hash_of('a'));
  ASSERT_EQ(back.size(), 1u);
  // Compares bytes, so any rounding or conversion on the way in or out would fail.
  EXPECT_EQ(std::memcmp(back[0].embedding.data(), v.data(), v.size() * 4), 0);
  // A blob whose length is not a multiple of four yields only its whole floats: 7 bytes give one,
  // 3 bytes give none.
  for (auto [len, floats] : {std::pair{7, 1u}, std::pair{3, 0u}}) {
    st.db().exec("UPDATE chunks SET emb = zeroblob(" + std::to_string(len) + ")");
    EXPECT_EQ(st.chunks_of(hash_of('a'))[0].embedding.size(), floats);
  }
}

TEST_F(StoreTest, CollectionsFilesAndCounts) {
  st.put_chunks(hash_of('a'), {emb(0, "first")}, "lex");
  st.put_chunks(hash_of('b'), {emb(0, "second")}, "lex");
  EXPECT_EQ(st.chunk_count(), 0);
  st.put_collection(manifest_of("one", {{"a.md", hash_of('a'), 5, true}, {"b.md", hash_of('b'), 6, true}}), "/one",
                    true, "v1");
  st.put_collection(manifest_of("two", {{"x/a.md", hash_of('a'), 5, true}}), "/two", false, std::nullopt);
  // Hash a is listed by both collections, yet its chunk counts once: the total is 2, not 3.
  EXPECT_EQ(st.chunk_count(), 2);
  EXPECT_EQ(st.all_embeddings(std::nullopt, "lex").size(), 2u);
  EXPECT_EQ(st.all_embeddings(std::string("two"), "lex").size(), 1u);
  EXPECT_TRUE(st.all_embeddings(std::string("nope"), "lex").empty());
  EXPECT_TRUE(st.all_embeddings(std::nullopt, "other-embedder").empty());

  // Putting the id again replaces its file list, but an absent source or version key leaves the
  // stored "/one" and "v1" in place. The chunk of b.md drops out of the count because no file
  // lists it any more.
  st.put_collection(manifest_of("one", {{"a.md", hash_of('a'), 5, true}}), std::nullopt, false, std::nullopt);
  EXPECT_EQ(st.chunk_count(), 1);
  EXPECT_FALSE(st.file("one", "b.md"));
  EXPECT_TRUE(st.file("two", "x/a.md"));
  auto list = st.collections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].source, "/one");
  EXPECT_FALSE(list[0].pending);
  EXPECT_EQ(list[0].bytes, 5);
  SQLite::Statement q(st.db(), "SELECT version_key FROM collections WHERE id = 'one'");
  q.executeStep();
  EXPECT_EQ(q.getColumn(0).getString(), "v1");

  auto f = st.file("one", "a.md");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->indexed);
  EXPECT_EQ(st.locations(hash_of('a'), std::nullopt).size(), 2u);
  EXPECT_EQ(st.locations(hash_of('a'), std::string("two")).size(), 1u);
}

TEST_F(StoreTest, DeletionManifestsAndPushMarks) {
  st.put_collection(manifest_of("c", {{"a.md", hash_of('a'), 1, false}}), "/c", true, std::nullopt);
  Manifest gone = manifest_of("c", {});
  gone.deleted = true;
  // A deleted manifest stays stored and pending so that the deletion can still be pushed, while
  // its files vanish from lookups.
  st.put_collection(gone, std::nullopt, true, std::nullopt);
  EXPECT_TRUE(st.collections().empty());
  EXPECT_FALSE(st.manifest("c"));
  EXPECT_TRUE(st.any_manifest("c"));
  EXPECT_EQ(st.all_manifests().size(), 1u);
  EXPECT_EQ(st.pending_collections().size(), 1u);
  EXPECT_TRUE(st.files_matching("a", std::nullopt, 10).empty());
  EXPECT_TRUE(st.locations(hash_of('a'), std::nullopt).empty());
  st.mark_pushed("c", "key-1");
  EXPECT_TRUE(st.is_seen("key-1"));
  EXPECT_TRUE(st.pending_collections().empty());
  // The key is recorded as seen even when no such collection exists.
  st.mark_pushed("nobody", "key-2");
  EXPECT_TRUE(st.is_seen("key-2"));
  EXPECT_FALSE(st.is_seen("key-3"));
}

TEST_F(StoreTest, FilesMatchingTakesTheTextLiterally) {
  std::vector<FileEntry> files;
  // The names come in pairs: each holds a character special to SQL LIKE patterns, and its twin has
  // an x there, which an unescaped pattern could match too.
  for (std::string p :
       {"100%.md", "100x.md", "a_b.md", "axb.md", "back\\slash", "backxslash", "docs/README.md", "readme-long-name.md"})
    files.push_back({p, hash_of('a'), 1, false});
  st.put_collection(manifest_of("c", files), std::nullopt, true, std::nullopt);
  auto paths = [&](std::string_view text, std::int64_t limit = 50) {
    std::vector<std::string> out;
    for (auto& m : st.files_matching(text, std::nullopt, limit)) out.push_back(m.path);
    return out;
  };
  EXPECT_EQ(paths("%"), std::vector<std::string>{"100%.md"});
  EXPECT_EQ(paths("_"), std::vector<std::string>{"a_b.md"});
  EXPECT_EQ(paths("\\"), std::vector<std::string>{"back\\slash"});
  EXPECT_EQ(paths("").size(), 8u);
  EXPECT_EQ(paths("readme"), (std::vector<std::string>{"docs/README.md", "readme-long-name.md"}));
  // Six paths contain "md", and ordering by length must come before the cut to two. The shortest
  // have 6 characters; the check accepts up to 7.
  auto two = paths("md", 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_LE(two[0].size(), two[1].size());
  EXPECT_LE(two[1].size(), std::string("100%.md").size());
}

TEST_F(StoreTest, FullTextQueries) {
  // Quoting turns OR into an ordinary word instead of an operator, and the one-letter words are
  // dropped. The é below is one letter but two bytes in UTF-8, and is kept.
  EXPECT_EQ(Store::fts_query("x OR y"), "\"OR\"");
  EXPECT_EQ(Store::fts_query("a b 1 ... !!"), "");
  EXPECT_EQ(Store::fts_query("é"), "\"é\"");
  EXPECT_EQ(Store::fts_query("NEAR(deploy, \"x\") col:val"), "\"NEAR\" OR \"deploy\" OR \"col\" OR \"val\"");
  st.put_chunks(hash_of('a'), {emb(0, "the OR gate"), emb(1, "deploy notes here")}, "lex");
  st.put_chunks(hash_of('b'), {emb(0, "deploy deploy deploy")}, "lex");
  st.put_collection(manifest_of("one", {{"a", hash_of('a'), 1, true}}), std::nullopt, true, std::nullopt);
  st.put_collection(manifest_of("two", {{"b", hash_of('b'), 1, true}}), std::nullopt, true, std::nullopt);
  EXPECT_EQ(st.fts("x OR y", 10).size(), 1u);
  EXPECT_TRUE(st.fts("deploy", 0).empty());
  EXPECT_TRUE(st.fts("a b c", 10).empty());
  auto all = st.fts("deploy", 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].second, hash_of('b'));
  // The collection filter has to apply before the limit. Content b ranks best overall, so cutting
  // to one row first would leave nothing for this collection.
  auto one = st.fts("deploy", 1, std::string("one"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].second, hash_of('a'));
}

// The word ranking as FTS5 itself orders it, the lower id first among equal scores.
std::vector<std::int64_t> bm25_order(Store& st, std::string_view query, std::int64_t limit,
                                     const std::optional<std::string>& collection) {
  std::vector<std::int64_t> out;
  // FTS5's bm25 gives better matches smaller values, so ascending order puts the best first.
  // Without a collection the third parameter stays unbound, which SQLite reads as null, and the
  // filter lets every row through.
  SQLite::Statement q(st.db(),
                      "SELECT c.id FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid WHERE chunks_fts MATCH ?1 "
                      "AND (?3 IS NULL OR c.sha256 IN (SELECT sha256 FROM files WHERE collection = ?3)) "
                      "ORDER BY bm25(chunks_fts), c.id LIMIT ?2");
  q.bind(1, Store::fts_query(query));
  q.bind(2, static_cast<std::int64_t>(limit));
  if (collection) q.bind(3, *collection);
  while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
  return out;
}

TEST_F(StoreTest, WordRankingIsFts5Bm25) {
  std::string repeated;
  for (int i = 0; i < 40; ++i) repeated += "river ";
  // The lengths cross the sizes of SQLite's variable-length integers, which carry 7 bits a byte:
  // 200 needs two bytes, and 20,000 needs three because two reach only 16,383.
  std::string two_byte_size;  // 200 tokens
  for (int i = 0; i < 199; ++i) two_byte_size += "filler" + std::to_string(i) + " ";
  std::string three_byte_size = "river glacier common";  // 20,000 tokens, so a weak match
  for (int i = 0; i < 19997; ++i) three_byte_size += " pad";
  // "common" is in more than half of the rows, so FTS5 gives it its smallest weight; a0 and
  // c0 are equal; f is listed by no file.
  st.put_chunks(hash_of('a'), {emb(0, "common river stone"), emb(1, "common common river deploy_script notes")}, "lex");
  st.put_chunks(hash_of('b'), {emb(0, "deploy deploy deploy common"), emb(1, repeated + "stone")}, "lex");
  st.put_chunks(hash_of('c'), {emb(0, "common river stone")}, "lex");
  st.put_chunks(hash_of('d'), {emb(0, three_byte_size)}, "lex");
  st.put_chunks(hash_of('e'), {emb(0, "glacier deploy_script river")}, "lex");
  st.put_chunks(hash_of('f'), {emb(0, "river stone deploy glacier")}, "lex");
  st.put_chunks(hash_of('g'), {emb(0, two_byte_size + "river")}, "lex");
  st.put_collection(
      manifest_of("one", {{"a", hash_of('a'), 1, true}, {"b", hash_of('b'), 1, true}, {"d", hash_of('d'), 1, true}}),
      std::nullopt, true, std::nullopt);
  st.put_collection(
      manifest_of("two", {{"c", hash_of('c'), 1, true}, {"e", hash_of('e'), 1, true}, {"g", hash_of('g'), 1, true}}),
      std::nullopt, true, std::nullopt);

  const std::vector<std::string> queries = {
      "river",       "common", "river stone", "deploy_script", "glacier, common river", "deploy river stone glacier",
      "nothing here"};
  const std::vector<std::optional<std::string>> collections = {std::nullopt, "one", "two", "nope"};
  // Limit 60 exceeds the number of rows, so the full order is compared; limit 2 checks that the
  // cut keeps the right rows, ties included.
  auto check_all = [&](const std::string& when) {
    for (const auto& q : queries)
      for (const auto& c : collections)
        for (std::int64_t limit : {60, 2}) {
          std::vector<std::int64_t> got;
          for (const auto& [id, sha] : st.fts(q, limit, c)) {
            got.push_back(id);
            EXPECT_EQ(sha, st.chunk(id).first);
          }
          EXPECT_EQ(got, bm25_order(st, q, limit, c))
              << when << ": " << q << " in " << c.value_or("all") << " limit " << limit;
        }
  };
  check_all("first");
  // Guards against both sides agreeing on too little: eight chunks contain the word, including the
  // one no file lists.
  ASSERT_EQ(st.fts("river", 60).size(), 8u);

  // Another content changes every count the scores use, and the new rows are ranked too.
  st.put_chunks(hash_of('h'), {emb(0, "river river glacier stone common"), emb(1, "deploy_script stone")}, "lex");
  // Contents e and g leave this collection but stay in the word index, so they still rank when no
  // collection is given.
  st.put_collection(manifest_of("two", {{"c", hash_of('c'), 1, true}, {"h", hash_of('h'), 1, true}}), std::nullopt,
                    true, std::nullopt);
  check_all("after a change");
  ASSERT_EQ(st.fts("river", 60).size(), 9u);
}

TEST_F(StoreTest, MissingChunkFailsAndInfoJson) {
  EXPECT_NE(tr_test::message_of([&] { st.chunk(42); }), "(no error)");
  tr_library::store::CollectionInfo c{
      .id = "c", .title = "T", .author = "a", .updated_at = "u", .files = 2, .bytes = 9};
  // Compared as exact text, so key order matters, and an unset source must be written as null
  // rather than left out.
  EXPECT_EQ(
      tr_core::json::write(tr_library::store::to_json(c)),
      R"({"id":"c","title":"T","author":"a","updated_at":"u","files":2,"bytes":9,"source":null,"pending":false})");
}

}  // namespace
