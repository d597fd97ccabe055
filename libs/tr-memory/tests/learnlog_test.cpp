/*
 * Builds learning events in memory and checks their text and ids, then appends them to a ledger in
 * a temporary folder and reads them back through the log's functions or plain SQL. An event's id
 * is the SHA-256 of its canonical JSON without the id, so the expected texts are spelled out by
 * hand and hashed here. The later tests rest on what follows from that: the same content gives the
 * same id, and a second write adds no row. The last tests fill tables by SQL, migrate them into
 * the log, and check the vectors kept per learning.
 */
#include "tr_memory/learnlog.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace learnlog = tr_memory::learnlog;
using learnlog::Event;
using learnlog::Scope;
using testing::ElementsAre;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using tr_memory::ledger::Ledger;

// Hashes independently of the log, so an expected id does not come from the code under test. The
// width of two keeps leading zeros: byte 0x0a becomes "0a", and 32 bytes give 64 characters.
std::string sha256_hex(const std::string& text) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Gives the first column of the first row as text. No row and an SQL null come back as "(none)"
// and "NULL", so a failed expectation shows which of the two it met.
std::string scalar(const Ledger& l, const std::string& sql) {
  SQLite::Statement st(l.db(), sql);
  if (!st.executeStep()) return "(none)";
  return st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString();
}

// Uuid and time are literals because both enter the hashed text; with generated values the
// expected canonical strings could not be written down.
Episode fixed_episode() {
  Episode e;
  e.uuid = "11111111-2222-4333-8444-555555555555";
  e.author = "dev";
  e.created_at = "2025-03-01T09:30:00Z";
  e.space = Space::private_;
  e.text = "Use pnpm";
  e.kind = Kind::worked;
  return e;
}

TEST(LogCanonical, SortsKeysByBytesAndWritesCompactly) {
  // The raw string passes its backslashes on to the JSON parser, so the value of "ab" holds a real
  // control character, a newline and a quote that canonical must escape again.
  auto v = tr_core::json::parse(R"({"z":1,"é":[3,{"b":null,"a":true}],"ab":"x/\u0001\n\"","a":-2.5,"":{}})");
  // Keys go by their UTF-8 bytes: the empty key first, "a" before "ab", and é last because its
  // first byte 0xC3 is above the 0x7A of "z". Objects inside arrays are sorted too, while array
  // elements keep their places.
  EXPECT_EQ(learnlog::canonical(v),
            "{\"\":{},\"a\":-2.5,\"ab\":\"x/\\u0001\\n\\\"\",\"z\":1,\"\xC3\xA9\":[3,{\"a\":true,\"b\":null}]}");
}

TEST(LogEvent, IdIsTheHashOfTheCanonicalText) {
  Event e = Event::make("2026-01-02T03:04:05.123456Z", "dev-1", Scope::project,
                        learnlog::Served{"L", "s", "answer", std::nullopt});
  // The hashed text has sorted keys at both levels and no id, since the id is made from it. The
  // unset query is left out, not written as null.
  const std::string canonical_text =
      R"({"at":"2026-01-02T03:04:05.123456Z","body":{"learning":"L","mode":"answer","session":"s","type":"served"},)"
      R"("by":"dev-1","scope":"project"})";
  EXPECT_EQ(e.id, sha256_hex(canonical_text));
  // The stored form has its own fixed order, with id first and type leading the body. Reordering
  // it would not change ids, but reordering the canonical form would change them all.
  EXPECT_EQ(e.to_json(), "{\"id\":\"" + e.id +
                             R"(","at":"2026-01-02T03:04:05.123456Z","by":"dev-1","scope":"project","body":{"type":)"
                             R"("served","learning":"L","session":"s","mode":"answer"}})");
  EXPECT_EQ(Event::from_json(e.to_json()), e);
}

TEST(LogEvent, LearnedIdDependsOnTheRecordAlone) {
  Episode ep = fixed_episode();
  // Time, author and scope come from the record here, not from the clock or the device. That is
  // what lets separate ledgers arrive at one id.
  Event e = Event::make(ep.created_at, "author:dev", Scope::private_, learnlog::Learned{{ep}});
  const std::string canonical_text =
      R"({"at":"2025-03-01T09:30:00Z","body":{"learning":{"episode":{"author":"dev","created_at":)"
      R"("2025-03-01T09:30:00Z","kind":"worked","space":"private","text":"Use pnpm","uuid":)"
      R"("11111111-2222-4333-8444-555555555555"}},"type":"learned"},"by":"author:dev","scope":"private"})";
  EXPECT_EQ(e.id, sha256_hex(canonical_text));
  // A learned event has no separate name for its learning: its own id is the name that served,
  // graded or retired events then refer to.
  EXPECT_EQ(e.learning(), e.id);
  EXPECT_EQ(e.to_json(), "{\"id\":\"" + e.id +
                             "\",\"at\":\"2025-03-01T09:30:00Z\",\"by\":\"author:dev\",\"scope\":"
                             "\"private\",\"body\":{\"type\":\"learned\",\"learning\":{\"episode\":" +
                             ep.to_json() + "}}}");

  // Two devices holding the same record derive the same learning id.
  tr_test::TempDir dir;
  // Two database files stand in for the two devices.
  Ledger a = Ledger::open(dir / "a.db"), b = Ledger::open(dir / "b.db");
  EXPECT_EQ(learnlog::learned_episode(a, ep), e.id);
  EXPECT_EQ(learnlog::learned_episode(b, ep), e.id);
  // Asking the first ledger again returns the same id and leaves the single row counted next.
  EXPECT_EQ(learnlog::learned_episode(a, ep), e.id);
  EXPECT_EQ(scalar(a, "SELECT count(*) FROM events"), "1");
  // The ref column holds the episode's uuid, and the time is the record's created_at, not the
  // moment of the call. In SQL, joining with a null gives null, so one unset column would fail the
  // whole comparison.
  EXPECT_EQ(scalar(a, "SELECT type || '|' || learning || '|' || ref || '|' || at || '|' || scope FROM events"),
            "learned|" + e.id + "|" + ep.uuid + "|2025-03-01T09:30:00Z|private");
  Episode team = ep;
  // A new uuid makes this another record. Its team space becomes the scope "shared", where the
  // private one above stayed "private".
  team.uuid = "99999999-2222-4333-8444-555555555555";
  team.space = Space::team;
  std::string team_id = learnlog::learned_episode(a, team);
  EXPECT_EQ(scalar(a, "SELECT scope FROM events WHERE id = '" + team_id + "'"), "shared");
}

TEST(LogEvent, ResearchLearningForm) {
  tr_memory::research::Research r;
  r.id = "r1";
  r.session = "s";
  r.question = "q";
  r.queries = {"a", "b"};
  r.sources = {};
  r.conclusion = "c";
  r.created_at = "2025-01-01T00:00:00Z";
  // Filled in so that the exact JSON below proves the field is not written.
  r.learning = "not part of the form";
  Event e = Event::make("2025-01-01T00:00:00Z", "dev", Scope::project, learnlog::Learned{{r}});
  // An unset project is written as null here, unlike the unset query of a served event, which is
  // left out. The difference matters because null is part of the hashed text.
  EXPECT_EQ(e.to_json(), "{\"id\":\"" + e.id +
                             R"(","at":"2025-01-01T00:00:00Z","by":"dev","scope":"project","body":)"
                             R"({"type":"learned","learning":{"research":{"id":"r1","session":"s","project":null,)"
                             R"("question":"q","queries":["a","b"],"sources":[],"conclusion":"c","created_at":)"
                             R"("2025-01-01T00:00:00Z"}}}})");
  const std::string canonical_text =
      R"({"at":"2025-01-01T00:00:00Z","body":{"learning":{"research":{"conclusion":"c","created_at":)"
      R"("2025-01-01T00:00:00Z","id":"r1","project":null,"queries":["a","b"],"question":"q","session":"s",)"
      R"("sources":[]}},"type":"learned"},"by":"dev","scope":"project"})";
  EXPECT_EQ(e.id, sha256_hex(canonical_text));
  Event back = Event::from_json(e.to_json());
  // The field was not written, so the event read back has it empty; the original must be emptied
  // too before the two can be equal.
  r.learning.clear();
  EXPECT_EQ(*std::get<learnlog::Learned>(back.body).learning.research(), r);
}

TEST(LogEvent, ReadingRules) {
  // Turns only the project's own error into false. An exception of another type escapes and fails
  // the test, so unreadable text has to be reported as tr_core::Error.
  auto readable = [](const std::string& text) {
    try {
      Event::from_json(text);
      return true;
    } catch (const tr_core::Error&) {
      return false;
    }
  };
  // The four outer fields without braces, so a case can put the body before or after them or add a
  // repeated key.
  const std::string head = R"("id":"i","at":"t","by":"b","scope":"shared")";
  // Readable cases show that key order, outer whitespace and unknown keys do not matter, that null
  // counts as unset for session and query, and that why may be empty. Id "i" and time "t" pass as
  // well, so reading checks neither the hash nor the time format. Refused are missing or repeated
  // fields, even when the repeated value is the same, unknown types, wrongly typed values,
  // "Shared" with a capital, a learning with both forms, and a second document after the first.
  const std::pair<std::string, bool> cases[] = {
      {"{" + head + R"(,"body":{"learning":"L","why":"w","type":"retired"}})", true},
      {R"(  {"body":{"type":"retired","learning":"L","why":"w","extra":[1]},"x":{},)" + head + "}  ", true},
      {"{" + head + R"(,"body":{"type":"served","learning":"L","mode":"m","session":null,"query":null}})", true},
      {"{" + head + R"(,"body":{"type":"graded","learning":"L","grade":"partial","signal":"s"}})", true},
      {"{" + head + R"(,"body":{"type":"superseded_by","learning":"L","by":"M","why":""}})", true},
      {"{" + head + R"(,"body":{"learning":"L","why":"w"}})", false},
      {"{" + head + R"(,"body":{"type":"retired","type":"retired","learning":"L","why":"w"}})", false},
      {"{" + head + R"(,"body":{"type":"forgotten","learning":"L"}})", false},
      {"{" + head + R"(,"body":{"type":"retired","learning":"L","why":"w","why":"v"}})", false},
      {"{" + head + R"(,"body":{"type":"retired","learning":"L"}})", false},
      {"{" + head + R"(,"body":{"type":"served","learning":"L","mode":5}})", false},
      {"{" + head + R"(,"body":{"type":"graded","learning":"L","grade":"Correct","signal":"s"}})", false},
      {R"({"id":"i","at":"t","by":"b","scope":"Shared","body":{"type":"retired","learning":"L","why":"w"}})", false},
      {R"({"id":"i","at":"t","scope":"shared","body":{"type":"retired","learning":"L","why":"w"}})", false},
      {"{" + head + R"(,"id":"j","body":{"type":"retired","learning":"L","why":"w"}})", false},
      {"{" + head + R"(,"body":{"type":"learned","learning":"episode"}})", false},
      {"{" + head + R"(,"body":{"type":"learned","learning":{"episode":{"uuid":"u"}}}})", false},
      {"{" + head + R"(,"body":{"type":"learned","learning":{"episode":{},"research":{}}}})", false},
      {"{" + head + R"(,"body":{"type":"retired","learning":"L","why":"w"}} {})", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(readable(text), ok) << text;
}

// The folder is declared before the ledger, so it is made first and destroyed last, after the
// ledger inside it has closed.
struct LearningLog : testing::Test {
  tr_test::TempDir dir;
  Ledger ledger = Ledger::open(dir / "ledger.db");
};

TEST_F(LearningLog, DeviceIdIsMadeOnceAndShared) {
  std::string id = learnlog::device(ledger);
  // A UUID in text form has 36 characters. Index 14 follows 8 digits, a dash, 4 digits and another
  // dash, and holds the version digit, 4 for a random one.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(learnlog::device(ledger), id);
  // A second connection to the same file reads the same id, so it lives in the ledger and not in
  // the object; another file gets its own.
  Ledger other = Ledger::open(dir / "ledger.db");
  EXPECT_EQ(learnlog::device(other), id);
  Ledger elsewhere = Ledger::open(dir / "second.db");
  EXPECT_NE(learnlog::device(elsewhere), id);
}

TEST_F(LearningLog, AppendingTheSameEventTwiceStoresItOnce) {
  // The time is passed in because it is part of the hash: with equal time, scope, body and device,
  // the second call arrives at the first one's id.
  Event first = learnlog::append_at(ledger, "2025-01-01T00:00:00.000000Z", Scope::project,
                                    learnlog::Served{"L", std::nullopt, "offer", "how"});
  Event again = learnlog::append_at(ledger, "2025-01-01T00:00:00.000000Z", Scope::project,
                                    learnlog::Served{"L", std::nullopt, "offer", "how"});
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.by, learnlog::device(ledger));
  EXPECT_EQ(scalar(ledger, "SELECT count(*) FROM events"), "1");
  // False tells the caller that the event was already there; it is not an error.
  EXPECT_FALSE(learnlog::write_event(ledger, first));
  EXPECT_EQ(scalar(ledger, "SELECT type || '|' || learning || '|' || ifnull(ref, 'NULL') || '|' || scope FROM events"),
            "served|L|NULL|project");
  EXPECT_EQ(scalar(ledger, "SELECT json_extract(json, '$.body.mode') FROM events"), "offer");

  // Without a given time the event takes the current one in microseconds: 19 characters up to the
  // seconds, a dot at index 19, six digits and Z make 27.
  Event now = learnlog::append(ledger, Scope::private_, learnlog::Retired{"L", "old"});
  EXPECT_EQ(now.at.size(), 27u);  // 2025-01-01T00:00:00.000000Z
  EXPECT_EQ(now.at.back(), 'Z');
  EXPECT_EQ(now.at[19], '.');
}

TEST_F(LearningLog, EventsOfALearningInTimeOrder) {
  // Appended out of order, so the sorted result cannot come from the order of insertion. The event
  // of "M" must stay out of the list for "L".
  learnlog::append_at(ledger, "2025-01-03T00:00:00Z", Scope::project, learnlog::Retired{"L", "3"});
  learnlog::append_at(ledger, "2025-01-01T00:00:00Z", Scope::project, learnlog::Retired{"L", "1"});
  learnlog::append_at(ledger, "2025-01-02T00:00:00Z", Scope::project, learnlog::Retired{"M", "2"});
  // This row's JSON is no event, and its time lies between the two good ones. Readers skip such a
  // row instead of failing, so one bad row does not hide the rest.
  ledger.db().exec(
      "INSERT INTO events VALUES ('zz', 'retired', 'L', NULL, '2025-01-02T00:00:00Z', 'project', "
      "'{\"not\":\"an event\"}')");
  std::vector<std::string> whys;
  for (const auto& e : learnlog::for_learning(ledger, "L")) whys.push_back(std::get<learnlog::Retired>(e.body).why);
  EXPECT_THAT(whys, ElementsAre("1", "3"));
  // The second argument is an SQL condition, and "1" holds for each row: four are stored, three
  // are readable.
  EXPECT_EQ(learnlog::events_where(ledger, "1").size(), 3u);
  EXPECT_FALSE(learnlog::learning_of_episode(ledger, "nothing"));
}

TEST_F(LearningLog, InsertingALearningAppendsItsLearnedEvent) {
  Episode e = fixed_episode();
  ASSERT_TRUE(tr_memory::learnlog::insert(ledger, e, true));
  auto id = learnlog::learning_of_episode(ledger, e.uuid);
  ASSERT_TRUE(id);
  auto events = learnlog::for_learning(ledger, *id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*std::get<learnlog::Learned>(events[0].body).learning.episode(), e);
  // The event names the episode's author, not this device; otherwise a record pulled from
  // elsewhere would get a different id on each device.
  EXPECT_EQ(events[0].by, "author:dev");
}

// ---- upgrade of older ledgers ----

TEST_F(LearningLog, MigrateBringsAnOlderLedgerIntoTheLog) {
  // This one goes through the log's insert and so has its event already; migrate must not count it
  // again.
  Episode known = fixed_episode();
  tr_memory::learnlog::insert(ledger, known, false);  // already has its learned event
  Episode bare = fixed_episode();
  bare.uuid = "22222222-2222-4333-8444-555555555555";
  bare.created_at = "2024-01-01T00:00:00Z";
  // Plain SQL goes round the log's insert, which leaves the row without a learned event, as in an
  // older ledger.
  SQLite::Statement put(ledger.db(),
                        "INSERT INTO episodes (uuid, space, author, created_at, json, origin) VALUES "
                        "(?1, 'private', 'dev', ?2, ?3, 'local')");
  put.bind(1, bare.uuid);
  put.bind(2, bare.created_at);
  put.bind(3, bare.to_json());
  put.exec();
  // The rows carry the awkward cases: sources that are not JSON, a time with an offset, a time
  // that cannot be read, a use without a session, and a use of a research that does not exist.
  ledger.db().exec(
      "INSERT INTO research (id, session, project, question, queries, sources, conclusion, created_at) VALUES "
      "('r2', 's', NULL, 'q2', '[\"x\"]', 'not json', 'c2', '2025-02-01T00:00:00Z'),"
      "('r1', 's', 'web', 'q1', '[]', '[\"https://a\"]', 'c1', '2025-01-01T00:00:00Z');"
      "INSERT INTO research_uses (research_id, session, query, mode, at, searched_again) VALUES "
      "('r1', 'sess', 'how to', 'skip', '2025-03-04T10:11:12.999+02:00', 1),"
      "('r1', NULL, 'again', 'offer', 'garbage', 1),"
      "('gone', 'sess', 'x', 'skip', '2025-03-04T10:11:12Z', 1);");

  // The result counts source rows, not events: the skipped use alone gives two events, and the use
  // of "gone" is left out.
  EXPECT_EQ(learnlog::migrate(ledger), 5u);  // bare, r1, r2, two uses of r1
  EXPECT_TRUE(ledger.get_meta("log:migrated"));
  EXPECT_TRUE(learnlog::learning_of_episode(ledger, bare.uuid));

  auto all = learnlog::events_where(ledger, "1");
  std::string r1;
  // Events of other types and learned episodes end with a null pointer here and are passed over,
  // so the checks below see research only.
  for (const auto& e : all) {
    const auto* l = std::get_if<learnlog::Learned>(&e.body);
    const auto* r = l ? l->learning.research() : nullptr;
    if (!r) continue;
    if (r->id == "r1") {
      r1 = e.id;
      EXPECT_EQ(e.at, "2025-01-01T00:00:00Z");
      EXPECT_EQ(e.scope, Scope::project);
      EXPECT_EQ(r->project, "web");
      EXPECT_THAT(r->sources, ElementsAre("https://a"));
    } else {
      // Sources that cannot be parsed become an empty list; the research itself and its queries
      // are kept.
      EXPECT_TRUE(r->sources.empty());
      EXPECT_THAT(r->queries, ElementsAre("x"));
    }
  }
  ASSERT_FALSE(r1.empty());
  auto events = learnlog::for_learning(ledger, r1);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(std::string(learnlog::type_of(e.body)) + "@" + e.at);
  ASSERT_EQ(events.size(), 4u);  // learned, served and graded of the skip, served of the offer
  // Only the learned event has a certain place, being the earliest. Served and graded share one
  // time, so they are looked for anywhere in the list.
  EXPECT_EQ(kinds[0], "learned@2025-01-01T00:00:00Z");
  // 10:11:12.999 at +02:00 is 08:11:12 in UTC; the fraction is cut off, not rounded up.
  EXPECT_THAT(kinds, testing::Contains("served@2025-03-04T08:11:12Z"));
  EXPECT_THAT(kinds, testing::Contains("graded@2025-03-04T08:11:12Z"));
  for (const auto& e : events)
    if (const auto* g = std::get_if<learnlog::Graded>(&e.body)) {
      // A skipped search that was looked up again grades the learning as partial. The offered use
      // has the same flag set but yields no grade.
      EXPECT_EQ(g->grade, learnlog::Grade::partial);
      EXPECT_EQ(g->signal, "looked up again after it was stopped");
      EXPECT_EQ(g->session, "sess");
    } else if (const auto* s = std::get_if<learnlog::Served>(&e.body); s && s->query == "again") {
      EXPECT_FALSE(s->session);
      EXPECT_EQ(e.at.size(), 27u);  // an unreadable time becomes now
    }
  // A second run finds nothing to do, and the number of events stays as it was.
  EXPECT_EQ(learnlog::migrate(ledger), 0u);
  EXPECT_EQ(learnlog::events_where(ledger, "1").size(), all.size());
}

TEST_F(LearningLog, MigrateWithoutResearchSkipsEveryUse) {
  // With no research there is no learning the use could belong to. It is dropped without an error,
  // and the migration still counts as finished.
  ledger.db().exec("INSERT INTO research_uses (research_id, query, mode, at) VALUES ('r', 'q', 'skip', 'x')");
  EXPECT_EQ(learnlog::migrate(ledger), 0u);
  EXPECT_EQ(scalar(ledger, "SELECT count(*) FROM events"), "0");
  EXPECT_TRUE(ledger.get_meta("log:migrated"));
}

TEST_F(LearningLog, MigrateStopsOnABadUseRowAndRunsAgainLater) {
  // SQLite accepts the text 'x' for the flag, so the bad value shows up only when migrate reads
  // the row.
  ledger.db().exec(
      "INSERT INTO research (id, session, question, queries, sources, conclusion, created_at) VALUES "
      "('r', 's', 'q', '[]', '[]', 'c', '2025-01-01T00:00:00Z');"
      "INSERT INTO research_uses (research_id, query, mode, at, searched_again) VALUES ('r', 'q', 'skip', 't', 'x')");
  EXPECT_THROW(learnlog::migrate(ledger), tr_core::Error);
  // The mark is set only after a complete run. Were it set here, the corrected row would never
  // reach the log.
  EXPECT_FALSE(ledger.get_meta("log:migrated"));
  ledger.db().exec("UPDATE research_uses SET searched_again = 0");
  // The research and its use, whose flag is now 0. Whatever the failed run left behind, the
  // learned event gets the same id again and so cannot be stored twice.
  EXPECT_EQ(learnlog::migrate(ledger), 2u);
  EXPECT_EQ(scalar(ledger, "SELECT count(*) FROM events WHERE type = 'learned'"), "1");  // stored once
}

TEST_F(LearningLog, LearningVectors) {
  EXPECT_FALSE(learnlog::vec_of(ledger, "L", "lexical-v1"));
  learnlog::set_vec(ledger, "L", std::vector<float>{1.5f, -2.0f}, "lexical-v1");
  EXPECT_EQ(learnlog::vec_of(ledger, "L", "lexical-v1"), (std::vector<float>{1.5f, -2.0f}));
  // Setting again replaces the vector, and the new one may have another length.
  learnlog::set_vec(ledger, "L", std::vector<float>{0.25f}, "lexical-v1");
  EXPECT_EQ(learnlog::vec_of(ledger, "L", "lexical-v1"), (std::vector<float>{0.25f}));
  // Another embedder's vector is not given out.
  EXPECT_FALSE(learnlog::vec_of(ledger, "L", "minilm:0123456789abcdef"));
  // A learning has one vector at a time: storing the model's drops the lexical one, so a change of
  // embedder leaves no stale copy.
  learnlog::set_vec(ledger, "L", std::vector<float>{0.5f}, "minilm:0123456789abcdef");
  EXPECT_FALSE(learnlog::vec_of(ledger, "L", "lexical-v1"));
  EXPECT_EQ(learnlog::vec_of(ledger, "L", "minilm:0123456789abcdef"), (std::vector<float>{0.5f}));
  // Ten bytes hold two little-endian floats, 0x3F800000 for 1.0 and 0x40000000 for 2.0; the last
  // two bytes are ignored. The insert names no embedder, and such a row counts as "minilm".
  ledger.db().exec("INSERT INTO learning_vecs (learning, vec) VALUES ('ten', x'0000803F0000004000FF')");
  EXPECT_EQ(learnlog::vec_of(ledger, "ten", "minilm"), (std::vector<float>{1.0f, 2.0f}));
  // A text value is refused although its four bytes would make up one float: the column type is
  // checked, not just the length.
  ledger.db().exec("INSERT INTO learning_vecs (learning, vec) VALUES ('text', 'abcd')");
  EXPECT_THROW(learnlog::vec_of(ledger, "text", "minilm"), tr_core::Error);
}

}  // namespace
