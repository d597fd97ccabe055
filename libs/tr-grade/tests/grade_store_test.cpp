/*
 * Checks how trust and past judgements are stored, read back and turned into verdicts. The first
 * tests cover the text forms alone: a trust file is accepted or refused as a whole, while log
 * lines stand or fall one by one. The GradeStore tests then run stores on a temporary folder.
 * There judge() either settles a call and logs it at once or leaves an ask pending under its
 * session and request; answered() closes that ask and updates the trust and the log, and dropped()
 * discards it. Later judgements depend on the trust built up this way.
 */
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "full_disk.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_grade/classify.hpp"
#include "tr_grade/grade.hpp"
#include "tr_test.hpp"

namespace tr_grade::grade {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The table as "trust.json" shows it, or "fails".
std::string shown(const std::optional<TrustTable>& t) { return t ? write_trust(*t) : "fails"; }

// Fills the record by position, so the arguments must keep the order of TrustRecord's fields.
// Swapping the two counts would still compile.
TrustRecord record(std::uint32_t approvals, std::uint32_t denials, std::optional<std::string> last, bool always) {
  return TrustRecord{approvals, denials, std::move(last), always};
}

// Splits at line feeds without adding an empty string after the last one: "a\nb\n" gives two
// lines. Blank lines in between are kept, and a missing file gives no lines, so tests can count
// lines before the log exists.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  if (!fs::exists(p)) return out;
  const std::string text = tr_test::read_file(p);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further line feed end is npos, and the length passed is far too large; substr cuts
    // it off at the end of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The entries are inserted out of order, "/b" before "/a" and "cmd:make" before "cmd:cat", to show
// that the output is sorted. The fields inside a record keep their fixed order, an unset time is
// written as null, and no line break follows the last brace.
TEST(TrustFile, WritesThePrettyFormKeysAscending) {
  TrustTable table;
  table["/b"]["cmd:make"] = record(3, 0, "2026-03-01T12:00:00.5+00:00", false);
  table["/b"]["cmd:cat"] = record(0, 2, std::nullopt, true);
  table["/a"] = {};
  EXPECT_EQ(write_trust(table),
            "{\n"
            "  \"/a\": {},\n"
            "  \"/b\": {\n"
            "    \"cmd:cat\": {\n"
            "      \"approvals\": 0,\n"
            "      \"denials\": 2,\n"
            "      \"last_approved_at\": null,\n"
            "      \"always\": true\n"
            "    },\n"
            "    \"cmd:make\": {\n"
            "      \"approvals\": 3,\n"
            "      \"denials\": 0,\n"
            "      \"last_approved_at\": \"2026-03-01T12:00:00.5+00:00\",\n"
            "      \"always\": false\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_trust({}), "{}");
  EXPECT_EQ(shown(read_trust(write_trust(table))), write_trust(table));
}

// One bad record makes the whole read fail. A missing "always" reads as false, but an explicit
// null is refused. Repeated keys differ by level: for a project or signature the later one wins,
// while a repeated field inside a record is an error. Counts must fit 32 bits, so 4294967295 reads
// and 4294967296 fails.
TEST(TrustFile, ReadsOnlyWholeValidFiles) {
  // An open fragment without braces, so that a row can append further fields before closing the
  // record.
  const std::string fresh = R"("approvals": 1, "denials": 0, "last_approved_at": "t")";
  TrustTable plain;
  plain["/p"]["s"] = record(1, 0, "t", false);
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain record", R"({"/p": {"s": {)" + fresh + R"(, "always": false}}})", write_trust(plain)},
      {"no always, an unknown key", R"({"/p": {"s": {)" + fresh + R"(, "note": [1]}}})", write_trust(plain)},
      {"largest count", R"({"/p": {"s": {"approvals": 4294967295, "denials": 0}}})",
       write_trust({{"/p", {{"s", record(4294967295u, 0, std::nullopt, false)}}}})},
      {"last approval null, always true",
       R"({"/p": {"s": {"approvals": 2, "denials": 1, "last_approved_at": null, "always": true}}})",
       write_trust({{"/p", {{"s", record(2, 1, std::nullopt, true)}}}})},
      {"a project twice: the later wins",
       R"({"/p": {"old": {"approvals": 9, "denials": 9}}, "/p": {"s": {)" + fresh + "}}}", write_trust(plain)},
      {"a signature twice: the later wins", R"({"/p": {"s": {"approvals": 9, "denials": 9}, "s": {)" + fresh + "}}}",
       write_trust(plain)},
      {"a project without records", R"({"/p": {}})", write_trust({{"/p", {}}})},
      {"empty table", " {} \n", write_trust({})},
      {"denials missing", R"({"/p": {"s": {"approvals": 1}}})", "fails"},
      {"always null", R"({"/p": {"s": {)" + fresh + R"(, "always": null}}})", "fails"},
      {"a record key twice", R"({"/p": {"s": {)" + fresh + R"(, "approvals": 2}}})", "fails"},
      {"text after the object", R"({"/p": {"s": {)" + fresh + "}}} x", "fails"},
      {"negative count", R"({"/p": {"s": {"approvals": -1, "denials": 0}}})", "fails"},
      {"fractional count", R"({"/p": {"s": {"approvals": 1.5, "denials": 0}}})", "fails"},
      {"count past 32 bits", R"({"/p": {"s": {"approvals": 4294967296, "denials": 0}}})", "fails"},
      {"last approval a number", R"({"/p": {"s": {"approvals": 1, "denials": 0, "last_approved_at": 5}}})", "fails"},
      {"always a text", R"({"/p": {"s": {)" + fresh + R"(, "always": "yes"}}})", "fails"},
      {"a project that is not a map", R"({"/p": [1]})", "fails"},
      {"a list at the top", "[]", "fails"},
      {"empty text", "", "fails"},
  };
  // Tables are compared by their written text. "fails" cannot be mistaken for one, as a written
  // table starts with a brace.
  for (const auto& c : cases) EXPECT_EQ(shown(read_trust(c.text)), c.expected) << c.what;
}

// A valid entry that tests alter field by field. It has neither an automatic verdict nor an
// answer, and the quotes in its reason make the writer escape them.
LogEntry sample_entry() {
  LogEntry e;
  e.at = "2026-03-01T12:00:00.123456+00:00";
  e.session = "s1";
  e.project = "/p";
  e.tool = "Bash";
  e.signature = "cmd:make";
  e.grade = Grade::G2;
  e.reason = "runs \"make\" locally";
  e.would = Verdict::ask;
  return e;
}

// The member automatic is stored under the key "auto". Both optional fields are written as null
// when unset, so every line carries the same keys.
TEST(GradeLog, WritesCompactLinesInFieldOrder) {
  LogEntry asked = sample_entry();
  asked.answer = Answer::allow_always;
  EXPECT_EQ(write_log_line(asked),
            R"({"at":"2026-03-01T12:00:00.123456+00:00","session":"s1","project":"/p","tool":"Bash",)"
            R"("signature":"cmd:make","grade":"G2","reason":"runs \"make\" locally","would":"ask",)"
            R"("auto":null,"answer":"allow_always"})");
  LogEntry automatic = sample_entry();
  automatic.automatic = Verdict::deny;
  const std::string line = write_log_line(automatic);
  EXPECT_NE(line.find(R"("auto":"deny","answer":null})"), std::string::npos) << line;

  // Compares the written forms again, which covers all fields at once, including the escaped
  // reason and the nulls.
  for (const LogEntry& e : {asked, automatic}) {
    const auto back = read_log_line(write_log_line(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(write_log_line(*back), write_log_line(e));
  }
}

TEST(GradeLog, ReadsEachLineOnItsOwn) {
  // The object is left open after a comma, and body stops before the closing brace. Rows can
  // therefore add or repeat keys, or use head alone as a torn line.
  const std::string head = R"({"at":"t","session":"s","project":"/p","tool":"Bash","signature":"x","grade":"G1",)";
  const std::string body = R"("reason":"r","would":"allow")";
  const struct {
    const char* what;
    std::string line;
    bool reads;
  } cases[] = {
      {"auto and answer absent", head + body + "}", true},
      {"auto and answer null, an unknown key", head + body + R"(,"auto":null,"answer":null,"extra":{}})", true},
      {"blanks after the object", head + body + "}  \t", true},
      {"text after the object", head + body + "} x", false},
      {"a key twice", head + body + R"(,"tool":"Read"})", false},
      {"unknown grade",
       R"({"at":"t","session":"s","project":"/p","tool":"Bash","signature":"x","grade":"G9",)" + body + "}", false},
      {"enum in capitals", head + R"("reason":"r","would":"Allow"})", false},
      {"unknown answer", head + body + R"(,"answer":"maybe"})", false},
      {"session missing", R"({"at":"t","project":"/p","tool":"Bash","signature":"x","grade":"G1",)" + body + "}",
       false},
      {"session a number",
       R"({"at":"t","session":1,"project":"/p","tool":"Bash","signature":"x","grade":"G1",)" + body + "}", false},
      {"would missing", head + R"("reason":"r"})", false},
      {"empty", "", false},
      {"torn", head, false},
  };
  // "auto" and "answer" may be absent or null and unknown keys are ignored, but the other fields
  // are required. Enum names must match exactly: "Allow" fails where "allow" reads.
  for (const auto& c : cases) EXPECT_EQ(read_log_line(c.line).has_value(), c.reads) << c.what;

  const auto full = read_log_line(head + body + R"(,"auto":"allow","answer":"deny"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->grade, Grade::G1);
  EXPECT_EQ(full->would, Verdict::allow);
  EXPECT_EQ(full->automatic, Verdict::allow);
  EXPECT_EQ(full->answer, Answer::deny);
}

TEST(GradeLog, CutsTextIntoLines) {
  // The signature is the one field that varies, so it shows which lines were read and in what
  // order.
  auto line = [](const char* signature) {
    LogEntry e = sample_entry();
    e.signature = signature;
    return write_log_line(e);
  };
  // Windows line ends, an empty line, a bad line and a last line without its line break.
  const std::string text = line("a") + "\r\n" + line("b") + "\n\n{\"at\":1}\n" + line("c");
  std::vector<std::string> got;
  for (const LogEntry& e : log_entries(text)) got.push_back(e.signature);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  // A torn last line is skipped.
  EXPECT_EQ(log_entries(line("a") + "\n" + line("b").substr(0, 20)).size(), 1u);
  EXPECT_TRUE(log_entries("").empty());
}

// A store on a data folder, judging calls in a project with git above it.
class GradeStore : public ::testing::Test {
 protected:
  // Tests look up trust under key(), the path of the folder that holds this ".git".
  GradeStore() { fs::create_directories(project / ".git"); }
  // Opening again on the same folder stands for a restart, or for a second process beside the
  // first.
  Store open() const { return Store::open(data.path(), "/h"); }
  fs::path trust_file() const { return data / "trust.json"; }
  fs::path log_file() const { return data / "grades.jsonl"; }
  // The signature the classifier gives a call in the project.
  std::string signature_of(std::string_view tool, const json& input) const {
    // Takes the same home and data folder as open(), so the signature matches the one the store
    // files the call under.
    return grade(tool, input, project.path(), Mode::shadow, {}, "/h", data.path()).signature;
  }
  // Replaces the whole trust file with records for this one project. The tests seed before they
  // open the store.
  void seed(const TrustMap& records) const { tr_test::write_file(trust_file(), write_trust({{key(), records}})); }
  std::string key() const { return project.path().string(); }
  // Asks `tool` in shadow mode under a fresh request and answers it.
  void approve(Store& s, std::string_view tool, const json& input, Answer a, std::string_view session = "s") {
    // A number not used before keeps this ask from replacing one still pending under the same
    // session.
    const std::string request = "r" + std::to_string(next_request++);
    // Shadow mode asks even where balanced would allow, so this also works for signatures that are
    // already trusted. A failed ASSERT leaves only this helper: the test itself runs on without
    // the answer.
    ASSERT_EQ(s.judge(session, request, project.path(), tool, input, Mode::shadow).verdict, Verdict::ask);
    s.answered(session, request, a);
  }

  tr_test::TempDir data;
  tr_test::TempDir project;
  int next_request = 0;
  // This command is graded G2 and "npm install" G3, so the two need different modes and numbers of
  // approvals before they pass unasked.
  const json make = {{"command", "make"}};
  const json read_me = {{"file_path", "README.md"}};
  const json install = {{"command", "npm install"}};
};

TEST_F(GradeStore, AnAskIsLoggedOnlyWhenAnswered) {
  Store s = open();
  // Two clock readings enclose the judgement. The logged time must lie between them, while the
  // trust record's time comes from the answer and must lie after the second.
  const auto before = tr_core::time::now();
  const Judgement j = s.judge("s1", "r1", project.path(), "Bash", make, Mode::shadow);
  const auto judged = tr_core::time::now();
  EXPECT_EQ(j.verdict, Verdict::ask);
  // An ask leaves no trace on disk until it is answered.
  EXPECT_FALSE(fs::exists(log_file()));
  EXPECT_FALSE(fs::exists(trust_file()));

  std::this_thread::sleep_for(2ms);  // the answer comes on a later clock reading
  s.answered("s1", "r1", Answer::allow);
  const std::vector<std::string> lines = lines_of(log_file());
  ASSERT_EQ(lines.size(), 1u);
  const auto e = read_log_line(lines[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session, "s1");
  EXPECT_EQ(e->project, key());
  EXPECT_EQ(e->tool, "Bash");
  EXPECT_EQ(e->signature, "cmd:make");
  EXPECT_EQ(e->grade, Grade::G2);
  EXPECT_EQ(e->reason, j.reason);
  EXPECT_EQ(e->would, Verdict::ask);
  EXPECT_EQ(e->automatic, std::nullopt);
  EXPECT_EQ(e->answer, Answer::allow);
  // `at` is the judgement's time, and the store's time form.
  const auto at = tr_core::time::parse_store(e->at);
  ASSERT_TRUE(at) << e->at;
  EXPECT_EQ(time_text(*at), e->at);
  EXPECT_LE(before, *at);
  EXPECT_LE(*at, judged);
  // Both times come from the same ask but differ in meaning: the log says when the call was
  // judged, the trust record when it was approved.
  const TrustRecord r = s.trusted(key()).at("cmd:make");
  EXPECT_GT(*tr_core::time::parse_store(*r.last_approved_at), judged);
  EXPECT_EQ(r.approvals, 1u);
}

// Three ways to miss: the request was never asked, its ask was dropped before the answer came, or
// the session differs. None of them may create a file or a trust record.
TEST_F(GradeStore, AnswersWithoutAPendingAskDoNothing) {
  Store s = open();
  s.answered("s", "unknown", Answer::allow);
  s.dropped("s", "unknown");
  s.judge("s", "r", project.path(), "Bash", make, Mode::shadow);
  s.dropped("s", "r");
  s.answered("s", "r", Answer::allow);
  // The same request id in another session is another ask.
  s.judge("s", "r2", project.path(), "Bash", make, Mode::shadow);
  s.answered("other", "r2", Answer::allow);
  EXPECT_FALSE(fs::exists(log_file()));
  EXPECT_FALSE(fs::exists(trust_file()));
  EXPECT_TRUE(s.trusted(key()).empty());
}

// The second judge() takes over the pair, so the denial lands on "cmd:make" and the read leaves
// neither a log line nor a record. That answer uses up the ask, and the allow after it finds
// nothing.
TEST_F(GradeStore, AnAskForTheSamePairReplacesTheEarlierOne) {
  Store s = open();
  s.judge("s", "r", project.path(), "Read", read_me, Mode::shadow);
  s.judge("s", "r", project.path(), "Bash", make, Mode::shadow);
  s.answered("s", "r", Answer::deny);
  s.answered("s", "r", Answer::allow);
  const std::vector<LogEntry> logged = s.recent(50);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].signature, "cmd:make");
  EXPECT_EQ(logged[0].answer, Answer::deny);
  const TrustMap trust = s.trusted(key());
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_EQ(trust.begin()->first, "cmd:make");
}

// An automatic allow moves last_approved_at forward but leaves the counts at 2 and 0, because
// nobody answered. It is logged at once, with the automatic verdict set and no answer.
TEST_F(GradeStore, AnAllowRefreshesAnExistingRecordOnly) {
  const std::string read_sig = signature_of("Read", read_me);
  seed({{read_sig, record(2, 0, "2026-01-01T00:00:00+00:00", false)}});
  Store s = open();
  const auto before = tr_core::time::now();
  EXPECT_EQ(s.judge("s", "r1", project.path(), "Read", read_me, Mode::balanced).verdict, Verdict::allow);
  // Another G0 read of a signature without a record gets none.
  const json other = {{"command", "ls -la"}};
  EXPECT_EQ(s.judge("s", "r2", project.path(), "Bash", other, Mode::balanced).verdict, Verdict::allow);

  const TrustMap trust = s.trusted(key());
  ASSERT_EQ(trust.size(), 1u);
  const TrustRecord& r = trust.at(read_sig);
  EXPECT_EQ(r.approvals, 2u);
  EXPECT_EQ(r.denials, 0u);
  EXPECT_GE(*tr_core::time::parse_store(*r.last_approved_at), before);
  // The refresh has to reach the file as well as the store's memory.
  EXPECT_EQ(tr_test::read_file(trust_file()), write_trust({{key(), trust}}));

  const std::vector<LogEntry> logged = s.recent(50);
  ASSERT_EQ(logged.size(), 2u);
  for (const LogEntry& e : logged) {
    EXPECT_EQ(e.automatic, Verdict::allow);
    EXPECT_EQ(e.answer, std::nullopt);
  }
}

// A denial sets approvals to 0 and clears always. Five new allow_always answers bring back 5
// approvals and the flag, yet balanced still asks because the denial count stays at 1. Revoking
// removes the record along with that count, after which a single allow_always is enough again.
TEST_F(GradeStore, ADenialEndsTrustUntilRevoked) {
  const std::string recent_time = time_text(tr_core::time::now() - 1h);
  seed({{"cmd:make", record(4, 0, recent_time, true)}});
  Store s = open();
  EXPECT_EQ(s.judge("s", "r", project.path(), "Bash", make, Mode::balanced).verdict, Verdict::allow);
  approve(s, "Bash", make, Answer::deny);
  TrustRecord r = s.trusted(key()).at("cmd:make");
  EXPECT_EQ(r.approvals, 0u);
  EXPECT_EQ(r.denials, 1u);
  EXPECT_FALSE(r.always);

  for (int i = 0; i < 5; ++i) approve(s, "Bash", make, Answer::allow_always);
  r = s.trusted(key()).at("cmd:make");
  EXPECT_EQ(r.approvals, 5u);
  EXPECT_EQ(r.denials, 1u);
  EXPECT_TRUE(r.always);
  // A judgement also reports the approvals counted so far; the verdict is not looked at here.
  EXPECT_EQ(s.judge("s", "r", project.path(), "Bash", make, Mode::autonomous).approvals, 5u);
  EXPECT_EQ(s.judge("s", "r", project.path(), "Bash", make, Mode::balanced).verdict, Verdict::ask);

  EXPECT_TRUE(s.revoke(key(), "cmd:make"));
  approve(s, "Bash", make, Answer::allow_always);
  EXPECT_EQ(s.judge("s", "r", project.path(), "Bash", make, Mode::balanced).verdict, Verdict::allow);
}

TEST_F(GradeStore, TrustIsEarnedPerSignatureAndProject) {
  Store s = open();
  tr_test::TempDir elsewhere;
  fs::create_directories(elsewhere / ".git");
  // Probes share one request and are never answered, so an ask left by one is replaced by the next
  // and adds no approval.
  auto verdict = [&](const json& input, Mode m, const fs::path& where) {
    return s.judge("s", "probe", where, "Bash", input, m).verdict;
  };
  // G2 under balanced: three approvals.
  for (int i = 0; i < 2; ++i) approve(s, "Bash", make, Answer::allow);
  // Two approvals are one short for G2; the third, given next, turns the same probe into an allow.
  // The other project still asks, since its trust is kept apart.
  EXPECT_EQ(verdict(make, Mode::balanced, project.path()), Verdict::ask);
  approve(s, "Bash", make, Answer::allow);
  EXPECT_EQ(verdict(make, Mode::balanced, project.path()), Verdict::allow);
  EXPECT_EQ(verdict(make, Mode::balanced, elsewhere.path()), Verdict::ask);

  // G3 under autonomous: five approvals; allow_always does not count for it.
  for (int i = 0; i < 4; ++i) approve(s, "Bash", install, Answer::allow_always);
  // Four approvals are one short of the five G3 needs, and the always flag they set does not make
  // up for it. The plain allow that follows is the fifth.
  EXPECT_EQ(verdict(install, Mode::autonomous, project.path()), Verdict::ask);
  EXPECT_EQ(verdict(install, Mode::balanced, project.path()), Verdict::ask);
  approve(s, "Bash", install, Answer::allow);
  EXPECT_EQ(verdict(install, Mode::autonomous, project.path()), Verdict::allow);

  // One allow_always is enough for G2.
  const json test = {{"command", "cargo test"}};
  approve(s, "Bash", test, Answer::allow_always);
  EXPECT_EQ(verdict(test, Mode::balanced, project.path()), Verdict::allow);

  // What was earned is there after a restart.
  Store again = open();
  // One record each for make, npm install and cargo test.
  EXPECT_EQ(again.trusted(key()).size(), 3u);
  EXPECT_EQ(again.judge("s", "r", project.path(), "Bash", make, Mode::balanced).verdict, Verdict::allow);
  EXPECT_EQ(again.judge("s", "r", project.path(), "Bash", install, Mode::autonomous).verdict, Verdict::allow);
}

// The return value says whether a record was removed. Removing the last one leaves the project in
// the file with an empty map, so a second revocation finds the project but no record and returns
// false.
TEST_F(GradeStore, RevokeKeepsTheProjectAndWritesOnlyWhenItRemoved) {
  Store s = open();
  EXPECT_FALSE(s.revoke(key(), "cmd:make"));
  EXPECT_FALSE(fs::exists(trust_file()));
  approve(s, "Bash", make, Answer::allow);
  const std::string saved = tr_test::read_file(trust_file());
  EXPECT_FALSE(s.revoke(key(), "cmd:other"));
  EXPECT_FALSE(s.revoke("/elsewhere", "cmd:make"));
  EXPECT_EQ(tr_test::read_file(trust_file()), saved);
  EXPECT_TRUE(s.revoke(key(), "cmd:make"));
  EXPECT_EQ(tr_test::read_file(trust_file()), write_trust({{key(), {}}}));
  EXPECT_FALSE(s.revoke(key(), "cmd:make"));
}

// The cases share one store, and each must leave it as it was, since the next is checked against
// the same saved state. A failed change may alter neither the memory, the trust file nor the log,
// and may leave no temporary file behind.
TEST_F(GradeStore, AChangeThatWasNotSavedFailsAndTheStoreKeepsWhatTheFileHolds) {
  Store s = open();
  approve(s, "Bash", make, Answer::allow);
  approve(s, "Bash", install, Answer::allow);
  const std::string saved = tr_test::read_file(trust_file());
  const TrustMap before = s.trusted(key());
  const std::vector<std::string> logged = lines_of(log_file());
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"revoke", [&] { s.revoke(key(), "cmd:make"); }},
      {"approve", [&] { approve(s, "Bash", make, Answer::allow_always); }},
      {"deny", [&] { approve(s, "Bash", install, Answer::deny); }},
      {"approve a new signature", [&] { approve(s, "Read", read_me, Answer::allow); }},
  };
  // The limit applies only inside the inner block, so the reopened store and the next round run
  // without it. The judge() call within approve() still succeeds there, because an ask writes
  // nothing; the error comes from saving the answer.
  for (const Case& c : cases) {
    std::string message;
    {
      // As on a full disk: the file cannot grow past nothing.
      session_test::FileSizeLimit full(0);
      // If nothing is thrown, message stays empty and the search for the error text below fails,
      // so a change that silently succeeds is noticed too.
      try {
        c.change();
      } catch (const tr_core::Error& e) {
        message = e.chain();
      }
    }
    EXPECT_NE(message.find("File too large"), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(write_trust({{key(), s.trusted(key())}}), write_trust({{key(), before}})) << c.what;
    EXPECT_EQ(tr_test::read_file(trust_file()), saved) << c.what;
    EXPECT_EQ(lines_of(log_file()), logged) << c.what;
    EXPECT_FALSE(fs::exists(data / "trust.json.tmp")) << c.what;
    // A store opened afresh must agree with the one that went through the failure.
    EXPECT_EQ(write_trust(open().projects()), saved) << c.what;
  }
  // With room again the same revocation goes through.
  EXPECT_TRUE(s.revoke(key(), "cmd:make"));
  // Read through a new store, to show that the removal was saved and not just made in memory.
  EXPECT_FALSE(open().trusted(key()).contains("cmd:make"));
}

// Unlike answered() and revoke(), judge() does not throw when it cannot save: the caller still
// needs a verdict.
TEST_F(GradeStore, AJudgementIsMadeWhenItsRecordCannotBeWritten) {
  Store s = open();
  approve(s, "Bash", make, Answer::allow_always);
  const std::string saved = tr_test::read_file(trust_file());
  session_test::FileSizeLimit full(0);
  EXPECT_EQ(s.judge("s", "auto", project.path(), "Bash", make, Mode::balanced).verdict, Verdict::allow);
  // The allow would have refreshed last_approved_at. As that could not be saved, the store keeps
  // the old time and still matches the file.
  EXPECT_EQ(write_trust(s.projects()), saved);
}

// Each text claims nine approvals, more than G2 needs under balanced. Keeping even a part of it
// would therefore give an allow, and the ask shows that the file was refused as a whole.
TEST_F(GradeStore, ABadTrustFileOpensEmptyAndTheNextSaveReplacesIt) {
  const std::string fresh =
      R"("approvals": 9, "denials": 0, "last_approved_at": ")" + time_text(tr_core::time::now()) + "\"";
  const std::string bad[] = {
      R"({"KEY": {"cmd:make": {"approvals": 9}}})",
      R"({"KEY": {"cmd:make": {)" + fresh + R"(, "always": null}}})",
      R"({"KEY": {"cmd:make": {)" + fresh + R"(, "denials": 0}}})",
      R"({"KEY": {"cmd:make": {)" + fresh + "}}}trailing",
  };
  for (std::string text : bad) {
    // The project path is known only at run time, so the texts carry a marker that is replaced
    // here.
    text.replace(text.find("KEY"), 3, key());
    tr_test::write_file(trust_file(), text);
    Store s = open();
    EXPECT_TRUE(s.trusted(key()).empty()) << text;
    EXPECT_EQ(s.judge("s", "r", project.path(), "Bash", make, Mode::balanced).verdict, Verdict::ask) << text;
    s.dropped("s", "r");
    // Opening, judging and dropping leave the bad file untouched; it is the next answer that
    // overwrites it.
    EXPECT_EQ(tr_test::read_file(trust_file()), text);

    approve(s, "Bash", install, Answer::allow);
    const auto now_saved = read_trust(tr_test::read_file(trust_file()));
    ASSERT_TRUE(now_saved) << text;
    // The new file holds just the record answered now, with nothing carried over from the refused
    // text.
    ASSERT_EQ(now_saved->at(key()).size(), 1u) << text;
    EXPECT_EQ(now_saved->at(key()).begin()->first, "cmd:npm install");
    fs::remove(trust_file());
  }
}

// The log is written oldest first and returned in reverse. Blank lines, Windows line ends and the
// torn last line do not use up the limit: recent(2) still gives "c" and "b".
TEST_F(GradeStore, RecentGivesTheNewestFirst) {
  Store s = open();
  EXPECT_TRUE(s.recent(50).empty());
  LogEntry e = sample_entry();
  std::string text;
  for (const char* sig : {"a", "b", "c"}) {
    e.signature = sig;
    text += write_log_line(e) + "\r\n\n";
  }
  tr_test::write_file(log_file(), text + "{\"torn\":");
  EXPECT_TRUE(s.recent(0).empty());
  std::vector<std::string> got;
  for (const LogEntry& x : s.recent(50)) got.push_back(x.signature);
  EXPECT_EQ(got, (std::vector<std::string>{"c", "b", "a"}));
  ASSERT_EQ(s.recent(2).size(), 2u);
  EXPECT_EQ(s.recent(2)[1].signature, "b");
}

TEST_F(GradeStore, StatsCountEachGradeOverTheLog) {
  auto line = [](Grade g, Verdict would, std::optional<Verdict> automatic, std::optional<Answer> answer) {
    LogEntry e = sample_entry();
    e.grade = g;
    e.would = would;
    e.automatic = automatic;
    e.answer = answer;
    return write_log_line(e) + "\n";
  };
  // The line is valid except for its grade, so leaving it out of the counts shows that an unknown
  // grade is skipped and not filed under another.
  std::string bad_grade = line(Grade::G1, Verdict::allow, Verdict::allow, std::nullopt);
  bad_grade.replace(bad_grade.find("\"G1\""), 4, "\"G9\"");
  tr_test::write_file(log_file(), "\n" + bad_grade + line(Grade::G3, Verdict::ask, std::nullopt, Answer::allow) +
                                      line(Grade::G0, Verdict::allow, Verdict::allow, std::nullopt) +
                                      line(Grade::G0, Verdict::allow, std::nullopt, Answer::allow_always) +
                                      line(Grade::G0, Verdict::allow, std::nullopt, Answer::deny) +
                                      line(Grade::G0, Verdict::allow, std::nullopt, Answer::allow) + "garbage\n");
  const auto stats = open().stats();
  ASSERT_EQ(stats.size(), 2u);
  // The numbers are in the order answered, would_save, false_allows, auto_allowed.
  const auto row = [](const GradeStats& g) {
    return std::vector<std::uint32_t>{g.answered, g.would_save, g.false_allows, g.auto_allowed};
  };
  // An ask that balanced would also have asked counts as answered only.
  EXPECT_EQ(row(stats.at(Grade::G3)), (std::vector<std::uint32_t>{1, 0, 0, 0}));
  // Three entries carry an answer. Balanced would have allowed all three: two were approved, which
  // counts as saved asks, and one was denied, which counts as a false allow. The fourth entry was
  // allowed automatically and has no answer, so it counts only in the last column.
  EXPECT_EQ(row(stats.at(Grade::G0)), (std::vector<std::uint32_t>{3, 2, 1, 1}));
  EXPECT_EQ(stats.begin()->first, Grade::G0);
  // A data folder that does not exist opens as an empty store and does not fail.
  EXPECT_TRUE(Store::open(data / "none", "").stats().empty());
}

// This form sorts its keys by name, unlike write_log_line, which keeps the field order. The values
// 4, 3, 2, 1 differ so that a swapped field would show.
TEST_F(GradeStore, TheSessionCommandsForms) {
  LogEntry e = sample_entry();
  e.automatic = Verdict::allow;
  EXPECT_EQ(tr_core::json::write(json(e)),
            R"({"answer":null,"at":"2026-03-01T12:00:00.123456+00:00","auto":"allow","grade":"G2",)"
            R"("project":"/p","reason":"runs \"make\" locally","session":"s1","signature":"cmd:make",)"
            R"("tool":"Bash","would":"ask"})");
  EXPECT_EQ(tr_core::json::write(json(GradeStats{4, 3, 2, 1})),
            R"({"answered":4,"auto_allowed":1,"false_allows":2,"would_save":3})");
}

TEST_F(GradeStore, CreatesTheLogForEveryone) {
  // With the mask at zero the file gets exactly the permissions the store asks for. The mask
  // belongs to the whole process, so it is put back right after the write.
  const mode_t old = ::umask(0);
  Store s = open();
  // This mode settles the call without asking, so the log is written straight away.
  s.judge("s", "r", project.path(), "Bash", make, Mode::yolo);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Both stores open while the folder is still empty, so each soon holds an outdated table. If one
// wrote its own copy back, the other's records would vanish. The last step revokes a signature
// that only the other store had approved, so the change must start from what the file holds. The
// four log lines are the four answers; revoking adds none.
TEST_F(GradeStore, TwoStoresOnOneFolderKeepEachOthersTrust) {
  Store desktop = open();
  Store hook = open();
  const json test = {{"command", "cargo test"}};
  approve(desktop, "Bash", make, Answer::allow);
  approve(hook, "Bash", test, Answer::allow);
  approve(desktop, "Bash", make, Answer::allow);
  approve(hook, "Bash", test, Answer::deny);
  EXPECT_TRUE(desktop.revoke(key(), "cmd:cargo test"));

  const TrustMap trust = open().trusted(key());
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_EQ(trust.at("cmd:make").approvals, 2u);
  EXPECT_EQ(lines_of(log_file()).size(), 4u);
}

// Six writers with ten approvals each must give 60. Two stores that read the same count before
// either saved would lose one, and log lines that ran into each other would not read back.
TEST_F(GradeStore, ManyWritersCountEveryApproval) {
  constexpr int kWriters = 6;
  constexpr int kEach = 10;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Opened inside the thread, so the writers share the files but no store object.
      Store s = open();
      for (int i = 0; i < kEach; ++i) {
        const std::string request = std::to_string(w) + "/" + std::to_string(i);
        s.judge("s", request, project.path(), "Bash", make, Mode::shadow);
        s.answered("s", request, Answer::allow);
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(open().trusted(key()).at("cmd:make").approvals, static_cast<std::uint32_t>(kWriters * kEach));
  EXPECT_EQ(log_entries(tr_test::read_file(log_file())).size(), static_cast<std::size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace tr_grade::grade
