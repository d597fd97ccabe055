// The database layer: SQL joined at compile time, vector blobs, schema steps
// run in version order, columns added to older files, and write transactions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tr_core/base/db.hpp"

namespace {

namespace db = tr_core::db;

// Each call opens a separate, empty database that lasts as long as its connection, so tests share
// nothing.
db::Database memory() { return db::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }

// Gives the first column of each row as text, in the query's order; a query whose order matters
// must say ORDER BY.
std::vector<std::string> names(db::Database& d, db::Sql sql) {
  auto st = db::prepare(d, sql);
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(db::Row(st).text(0));
  return out;
}

// Has to be a compile-time constant, because join takes its parts as template arguments.
inline constexpr db::Literal kColumns = "a, b";

TEST(Db, JoinGivesOneTextOfTheParts) {
  constexpr db::Sql sql = db::join<"SELECT ", kColumns, " FROM t">();
  EXPECT_STREQ(sql.text(), "SELECT a, b FROM t");
}

TEST(Db, FloatBlobIsLittleEndianAndRoundTrips) {
  const std::vector<float> v{1.0f, -2.5f};
  auto blob = db::float_blob(v);
  // 1.0 is 0x3F800000 and -2.5 is 0xC0200000, each stored lowest byte first.
  EXPECT_EQ(blob, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  blob.push_back(0x7F);  // a trailing byte short of a float is ignored
  EXPECT_EQ(db::blob_floats(blob), v);
  EXPECT_TRUE(db::float_blob({}).empty());
}

TEST(Db, EmptyBlobIsStoredAsBlobNotNull) {
  auto d = memory();
  db::script(d, "CREATE TABLE t (v)");
  // SQLite binds a null data pointer as NULL, and an empty buffer may well have one, so the stored
  // type is checked.
  db::exec(d, "INSERT INTO t (v) VALUES (?1)", db::Blob{});
  EXPECT_EQ(names(d, "SELECT typeof(v) FROM t"), std::vector<std::string>{"blob"});
}

TEST(Db, SchemaRunsTheStepsAboveTheVersionInVersionOrder) {
  db::Schema schema;
  // Added out of order: the table is made by step 1, so running in order of adding would fail.
  // Steps of one version keep their order, 2a before 2b.
  schema.add(2, "INSERT INTO log VALUES ('2a')");
  schema.add(1, "CREATE TABLE log (step TEXT); INSERT INTO log VALUES ('1')");
  schema.add(3, "INSERT INTO log VALUES ('3')");
  schema.add(2, "INSERT INTO log VALUES ('2b')");
  EXPECT_EQ(schema.version(), 3);

  auto d = memory();
  // The lower bound is left out and the upper one included: 0 to 2 runs versions 1 and 2, and 2 to
  // 3 runs only 3.
  schema.run(d, 0, 2);
  EXPECT_EQ(names(d, "SELECT step FROM log ORDER BY rowid"), (std::vector<std::string>{"1", "2a", "2b"}));
  schema.run(d, 2, 3);
  EXPECT_EQ(names(d, "SELECT step FROM log ORDER BY rowid"), (std::vector<std::string>{"1", "2a", "2b", "3"}));
}

TEST(Db, ColumnStepAddsAMissingColumnOnlyOnce) {
  db::Schema schema;
  schema.add(1, "CREATE TABLE IF NOT EXISTS t (a TEXT)");
  // The first statement is a probe: it fails while the column is missing, and that is when the
  // second one runs.
  schema.add_column(1, "SELECT b FROM t LIMIT 0", "ALTER TABLE t ADD COLUMN b TEXT");
  auto d = memory();
  schema.run(d, 0, 1);
  schema.run(d, 0, 1);  // a second run finds the column and adds nothing
  EXPECT_EQ(names(d, "SELECT name FROM pragma_table_info('t') ORDER BY cid"), (std::vector<std::string>{"a", "b"}));
}

TEST(Db, WriteTxRollsBackUnlessCommitted) {
  auto d = memory();
  db::script(d, "CREATE TABLE t (v TEXT)");
  {
    // Leaves its scope without a commit, which undoes the insert.
    db::WriteTx tx(d);
    db::exec(d, "INSERT INTO t VALUES ('dropped')");
  }
  {
    db::WriteTx tx(d);
    db::exec(d, "INSERT INTO t VALUES ('kept')");
    tx.commit();
  }
  EXPECT_EQ(names(d, "SELECT v FROM t"), std::vector<std::string>{"kept"});
}

TEST(Db, RowReportsColumnErrorsAndGuardKeepsTheDatabaseText) {
  auto d = memory();
  auto st = db::prepare(d, "SELECT 1, 'x', NULL");
  ASSERT_TRUE(st.executeStep());
  db::Row row(st);
  EXPECT_EQ(row.integer(0), 1);
  EXPECT_EQ(row.opt_text(2), std::nullopt);
  try {
    row.text(0);
    FAIL() << "no error";
  } catch (const tr_core::Error& e) {
    // The name is "1" because SQLite names an unaliased column after its expression.
    EXPECT_EQ(e.message(), "Invalid column type Integer at index: 0, name: 1");
  }
  try {
    db::guard([&] { return db::exec(d, "INSERT INTO missing VALUES (1)"); });
    FAIL() << "no error";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "no such table: missing");
  }
}

}  // namespace
