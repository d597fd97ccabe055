/*
 * Tests the telemetry outbox, a file of JSON lines under a home folder, from the events that fill
 * it to the calls that empty it. An event yields a wire name and optional property text; record_in
 * appends it as one line and trims the file, pending_in reads the lines back as a batch, and
 * drop_sent_in removes lines from the front by count. The install id is kept in a file beside the
 * outbox. The _in functions take the home folder directly and report failures, while record goes
 * through a process-wide counting switch, and count_in sets the home for events recorded without
 * one. The last tests run several writers at once, as processes and as threads, and check by exact
 * counts that no append is lost.
 */
#include "tr_core/telemetry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr_core/base/error.hpp"
#include "tr_core/home.hpp"
#include "tr_test.hpp"

namespace fs = std::filesystem;
using tr_core::telemetry::Event;
namespace telemetry = tr_core::telemetry;

namespace {

// The path is spelled out here instead of being asked from the library, so the tests fail if the
// outbox moves.
fs::path outbox(const fs::path& home) { return home / "telemetry" / "outbox.jsonl"; }

std::string numbered(int i) { return "line-" + std::to_string(i); }

// "line-<from>\n" ... "line-<to>\n"
std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += numbered(i) + "\n";
  return s;
}

// Blank lines are kept: "a\n\nb\n" gives "a", "" and "b". A last line without a line feed fails
// the running test but is still returned.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto lf = s.find('\n', start);
    EXPECT_NE(lf, std::string::npos) << "last line without line feed";
    // Treating the end of the text as a line feed moves start past the size and ends the loop.
    // With npos left in place, npos + 1 would wrap to zero and the loop would start over.
    if (lf == std::string::npos) lf = s.size();
    out.push_back(s.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

// Only freshly made ids are held to lower case; a stored id may contain capitals and is still
// accepted.
bool is_lower_hex_id(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// An event can be built from any word. A word outside the allowed set shows only in props, which
// is then nullopt, while the wire name stays the same. Words must match exactly, so "Worked" is
// refused where "worked" passes. Counts are reduced to ranges, and the cases sit on their edges: 5
// gives "1-5" and 6 gives "6-20".
TEST(TelemetryEventTest, PropertiesAndWireNames) {
  struct Case {
    Event event;
    std::string wire;
    // A refused event has nullopt here, which is different from "{}", an accepted event that has
    // no properties.
    std::optional<std::string> props;
  };
  const Case cases[] = {
      {Event::app_opened(), "app_opened", "{}"},
      {Event::learning_recorded("worked"), "learning_recorded", R"({"kind":"worked"})"},
      {Event::learning_recorded("procedure"), "learning_recorded", R"({"kind":"procedure"})"},
      {Event::learning_recorded("Worked"), "learning_recorded", std::nullopt},
      {Event::learning_recorded("fact"), "learning_recorded", std::nullopt},
      {Event::recall_served(0), "recall_served", R"({"learnings":"0"})"},
      {Event::recall_served(1), "recall_served", R"({"learnings":"1-5"})"},
      {Event::recall_served(5), "recall_served", R"({"learnings":"1-5"})"},
      {Event::recall_served(6), "recall_served", R"({"learnings":"6-20"})"},
      {Event::recall_served(20), "recall_served", R"({"learnings":"6-20"})"},
      {Event::recall_served(21), "recall_served", R"({"learnings":"21+"})"},
      {Event::recall_served(std::numeric_limits<std::uint64_t>::max()), "recall_served", R"({"learnings":"21+"})"},
      {Event::research_reused(), "research_reused", "{}"},
      {Event::microbrowser_run(true), "microbrowser_run", R"({"outcome":"pass"})"},
      {Event::microbrowser_run(false), "microbrowser_run", R"({"outcome":"fail"})"},
      {Event::panel_viewed("knowledge"), "panel_viewed", R"({"panel":"knowledge"})"},
      {Event::panel_viewed("Settings"), "panel_viewed", std::nullopt},
      {Event::panel_viewed("projects"), "panel_viewed", std::nullopt},
      {Event::session_started(), "session_started", "{}"},
      {Event::turn_finished("exited"), "turn_finished", R"({"outcome":"exited"})"},
      {Event::turn_finished("busy"), "turn_finished", std::nullopt},
      {Event::learning_flagged("wrong"), "learning_flagged", R"({"reason":"wrong"})"},
      {Event::learning_flagged("outdated"), "learning_flagged", std::nullopt},
      {Event::learning_flagged(""), "learning_flagged", std::nullopt},
      {Event::team_created(), "team_created", "{}"},
      {Event::team_joined(), "team_joined", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire + " " + c.props.value_or("(refused)"));
    EXPECT_EQ(c.event.wire_name(), c.wire);
    EXPECT_EQ(c.event.props(), c.props);
  }
}

TEST(TelemetryRecordTest, WritesOneExactLineAndCreatesTheFolder) {
  struct Case {
    Event event;
    std::string line;
  };
  // The properties are a JSON text stored as a string inside the line's own JSON, hence the
  // escaped quotes. A count of 7 falls in the range 6-20 and appears as {\"learnings\":\"6-20\"}.
  const Case cases[] = {
      {Event::app_opened(), R"({"e":"app_opened","ep":"{}"})"},
      {Event::recall_served(7), R"({"e":"recall_served","ep":"{\"learnings\":\"6-20\"}"})"},
      {Event::microbrowser_run(false), R"({"e":"microbrowser_run","ep":"{\"outcome\":\"fail\"}"})"},
      {Event::panel_viewed("team"), R"({"e":"panel_viewed","ep":"{\"panel\":\"team\"}"})"},
      {Event::team_joined(), R"({"e":"team_joined","ep":"{}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    tr_test::TempDir home;
    // There must be no folder yet, or the case would not show that recording creates it.
    ASSERT_FALSE(fs::exists(home / "telemetry"));
    telemetry::record_in(home.path(), c.event);
    EXPECT_EQ(tr_test::read_file(outbox(home.path())), c.line + "\n");
    EXPECT_EQ(telemetry::pending_in(home.path()), std::vector<std::string>{c.line});
  }
}

TEST(TelemetryRecordTest, RefusedWordsWriteNothing) {
  const Event refused[] = {Event::learning_recorded("Worked"), Event::learning_recorded("fact"),
                           Event::turn_finished("busy"),       Event::learning_flagged("outdated"),
                           Event::panel_viewed("Settings"),    Event::panel_viewed("projects")};
  tr_test::TempDir home;
  for (const auto& e : refused) EXPECT_NO_THROW(telemetry::record_in(home.path(), e));
  // A refused event must not even create the folder.
  EXPECT_FALSE(fs::exists(home / "telemetry"));

  // With an outbox in place, a refused event leaves it byte for byte.
  telemetry::record_in(home.path(), Event::app_opened());
  auto before = tr_test::read_file(outbox(home.path()));
  for (const auto& e : refused) telemetry::record_in(home.path(), e);
  EXPECT_EQ(tr_test::read_file(outbox(home.path())), before);
}

TEST(TelemetryRecordTest, AppendsInOrder) {
  tr_test::TempDir home;
  telemetry::record_in(home.path(), Event::app_opened());
  telemetry::record_in(home.path(), Event::session_started());
  telemetry::record_in(home.path(), Event::turn_finished("done"));
  // In the last line each inner quote is escaped twice, once for the JSON string that holds the
  // properties and once for the C++ literal.
  EXPECT_EQ(tr_test::read_file(outbox(home.path())),
            "{\"e\":\"app_opened\",\"ep\":\"{}\"}\n"
            "{\"e\":\"session_started\",\"ep\":\"{}\"}\n"
            "{\"e\":\"turn_finished\",\"ep\":\"{\\\"outcome\\\":\\\"done\\\"}\"}\n");
}

// Recording rewrites the file only when the new line takes it past 1,000 lines, and then keeps the
// newest 1,000 with the new one among them. From 1,500 lines the append makes 1,501, so the first
// 501 go and line-502 to line-1500 stay, followed by the event.
TEST(TelemetryRecordTest, TrimsToTheNewestThousandLines) {
  const std::string app = R"({"e":"app_opened","ep":"{}"})";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // expected whole file after recording app_opened
  };
  // Up to the cap the file is only appended to, blank lines and CR LF kept.
  const std::string untouched = "line-1\r\n\n   \n" + numbered_lines(2, 998);
  // Blank lines do not count towards the cap. The first case ends with 1,001 line feeds but only
  // 999 lines with content, so it is not rewritten. The last case has 1,000 lines with content
  // before the append, so the event is number 1,001 and line-1 goes along with the blank lines.
  const Case cases[] = {
      {"below the cap: no rewrite", untouched, untouched + app + "\n"},
      {"the 1,001st line drops the first", numbered_lines(1, 1000), numbered_lines(2, 1000) + app + "\n"},
      {"1,500 lines keep the newest 1,000", numbered_lines(1, 1500), numbered_lines(502, 1500) + app + "\n"},
      {"a rewrite drops blank lines and CR",
       "\n \r\n" + numbered_lines(1, 500) + "line-501\r\n" + numbered_lines(502, 1000),
       numbered_lines(2, 1000) + app + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir home;
    tr_test::write_file(outbox(home.path()), c.before);
    telemetry::record_in(home.path(), Event::app_opened());
    EXPECT_EQ(tr_test::read_file(outbox(home.path())), c.after);
    // No temporary file may stay beside the outbox, whether or not the case led to a rewrite.
    EXPECT_FALSE(fs::exists(home / "telemetry" / "outbox.jsonl.tmp"));
  }
}

TEST(TelemetryRecordTest, LastLineWithoutLineFeedIsCountedAndCompleted) {
  tr_test::TempDir home;
  // The unterminated line already counts as the 1,000th. The event is joined to it, so the total
  // stays at 1,000 and line-1 is not trimmed.
  tr_test::write_file(outbox(home.path()), numbered_lines(1, 999) + "line-1000");
  telemetry::record_in(home.path(), Event::team_created());
  // The append runs into the unterminated line; the two count as one.
  auto lines = telemetry::pending_in(home.path());
  ASSERT_EQ(lines.size(), 1000u);
  // The joined line is not valid JSON, yet pending_in returns it: lines are checked for blanks and
  // UTF-8, not parsed.
  EXPECT_EQ(lines.back(), R"(line-1000{"e":"team_created","ep":"{}"})");
}

// Unlike record_in, record writes only while the process-wide switch is on. An event that comes
// while it is off is lost, not held back: of the two app_opened events only the second is in the
// outbox.
TEST(TelemetryRecordTest, NothingIsRecordedUntilTheProcessCountsAndOnceItStops) {
  tr_test::TempDir tmp;
  const auto home = tr_core::Home::at(tmp / "home");
  // This needs a process in which no earlier test has left the switch on.
  EXPECT_FALSE(telemetry::counting());
  telemetry::record(home, Event::app_opened());
  EXPECT_FALSE(fs::exists(tmp / "home" / "telemetry"));
  telemetry::set_counting(true);
  telemetry::record(home, Event::app_opened());
  telemetry::set_counting(false);
  telemetry::record(home, Event::session_started());
  EXPECT_EQ(telemetry::pending_in(tmp / "home"), std::vector<std::string>{"{\"e\":\"app_opened\",\"ep\":\"{}\"}"});
}

TEST(TelemetryRecordTest, AnEventWithoutAHomeGoesToTheHomeTheProcessCountsIn) {
  tr_test::TempDir tmp;
  telemetry::set_counting(true);
  // Before a home is given there is nowhere to record.
  telemetry::record(Event::research_reused());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // The home applies to later events only. The event recorded before it stays lost, so "first"
  // ends up with one research_reused line and not two, and after the next count_in new events go
  // to "second".
  telemetry::count_in(tmp / "first");
  telemetry::record(Event::research_reused());
  telemetry::count_in(tmp / "second");
  telemetry::record(Event::app_opened());
  telemetry::set_counting(false);
  // The switch also governs events recorded without a home, so this one reaches neither folder.
  telemetry::record(Event::session_started());
  EXPECT_EQ(telemetry::pending_in(tmp / "first"),
            std::vector<std::string>{"{\"e\":\"research_reused\",\"ep\":\"{}\"}"});
  EXPECT_EQ(telemetry::pending_in(tmp / "second"), std::vector<std::string>{"{\"e\":\"app_opened\",\"ep\":\"{}\"}"});
  // A home that cannot be made: the failure is dropped.
  tr_test::write_file(tmp / "a-file", "x");
  // The home path names a regular file, so no telemetry folder can be made beneath it.
  telemetry::count_in(tmp / "a-file");
  telemetry::set_counting(true);
  EXPECT_NO_THROW(telemetry::record(Event::app_opened()));
  // The switch outlives the test, so it is turned off for whatever runs next in this process.
  telemetry::set_counting(false);
}

TEST(TelemetryRecordTest, RecordUsesTheHomeFolderAndNeverFails) {
  tr_test::TempDir tmp;
  telemetry::set_counting(true);
  telemetry::record(tr_core::Home::at(tmp / "home"), Event::research_reused());
  EXPECT_EQ(tr_test::read_file(outbox(tmp / "home")), "{\"e\":\"research_reused\",\"ep\":\"{}\"}\n");

  // A home folder that cannot be made: the failure is dropped.
  tr_test::write_file(tmp / "a-file", "x");
  EXPECT_NO_THROW(telemetry::record(tr_core::Home::at(tmp / "a-file"), Event::app_opened()));
  // The same path makes record_in throw, which shows that the call above met a real failure and
  // dropped it.
  EXPECT_THROW(telemetry::record_in(tmp / "a-file", Event::app_opened()), tr_core::Error);
}

TEST(TelemetryOutboxTest, PendingLines) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no outbox
    std::vector<std::string> expected;
  };
  // A CR is removed only when a line feed follows it, so the one at the very end of "a\nlast\r"
  // stays. A line with invalid UTF-8 is left out whole: "b\xc3" goes because its lead byte has no
  // continuation byte, while C3 A9 is a complete character and stays.
  const Case cases[] = {
      {"no outbox", std::nullopt, {}},
      {"empty", "", {}},
      {"blank and white-space lines skipped", "a\n\n  \t\n\r\nb\n", {"a", "b"}},
      {"CR LF stripped, inner space kept", "a\r\n c \r\n", {"a", " c "}},
      {"last line without line feed", "a\nlast", {"a", "last"}},
      {"a lone CR at the end stays", "a\nlast\r", {"a", "last\r"}},
      {"lines that are not UTF-8 are left out", "a\n\xff\xfe\nb\xc3\n\xc3\xa9\n", {"a", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir home;
    if (c.content) tr_test::write_file(outbox(home.path()), *c.content);
    EXPECT_EQ(telemetry::pending_in(home.path()), c.expected);
  }
  tr_test::TempDir empty;
  // A home that does not exist reads as an empty batch, not as an error.
  EXPECT_EQ(telemetry::pending_in(empty / "no-such-home"), std::vector<std::string>{});
}

TEST(TelemetryOutboxTest, DropSentLines) {
  // The count is taken over the lines pending_in would return, here a, b, c and d. Dropping 3
  // therefore leaves d, although blank lines and an invalid one stand between them.
  const std::string before = "a\n\n \nb\r\n\xff\nc\nd";
  struct Case {
    std::size_t count;
    std::string after;
  };
  // A count of zero still rewrites the file: the blank lines, the CR and the invalid line go, and
  // d gains its line feed. A count above the number of lines empties the file, and even the
  // largest size_t must not overflow on the way.
  const Case cases[] = {
      {0, "a\nb\nc\nd\n"}, {1, "b\nc\nd\n"},
      {3, "d\n"},          {4, ""},
      {1'000'000, ""},     {std::numeric_limits<std::size_t>::max(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    tr_test::TempDir home;
    tr_test::write_file(outbox(home.path()), before);
    telemetry::drop_sent_in(home.path(), c.count);
    // An emptied outbox stays as a file of no length; it is not deleted.
    ASSERT_TRUE(fs::is_regular_file(outbox(home.path())));
    EXPECT_EQ(tr_test::read_file(outbox(home.path())), c.after);
    EXPECT_FALSE(fs::exists(home / "telemetry" / "outbox.jsonl.tmp"));
  }
}

TEST(TelemetryOutboxTest, DropWithoutOutbox) {
  tr_test::TempDir home;
  // No telemetry folder: the write fails with the system's error and nothing is made.
  try {
    telemetry::drop_sent_in(home.path(), 1);
    FAIL() << "no error";
  } catch (const tr_core::Error& e) {
    // The message is the bare system text, and no cause is chained beneath it.
    EXPECT_EQ(e.message(), std::strerror(ENOENT));
    EXPECT_TRUE(e.causes().empty());
  }
  EXPECT_FALSE(fs::exists(home / "telemetry"));

  // A telemetry folder without an outbox: an empty outbox is made.
  fs::create_directories(home / "telemetry");
  // Even a drop of zero lines writes the file, and that write is what creates it here.
  telemetry::drop_sent_in(home.path(), 0);
  EXPECT_EQ(tr_test::read_file(outbox(home.path())), "");
}

// Lines are dropped from the front by the size of the batch, while new events go to the end. With
// three lines read and a fourth added before the drop, removing three leaves just the fourth.
TEST(TelemetryOutboxTest, DroppingKeepsLinesAppendedAfterTheBatchWasRead) {
  tr_test::TempDir home;
  for (int i = 0; i < 3; ++i) telemetry::record_in(home.path(), Event::session_started());
  auto batch = telemetry::pending_in(home.path());
  telemetry::record_in(home.path(), Event::team_created());
  telemetry::drop_sent_in(home.path(), batch.size());
  EXPECT_EQ(telemetry::pending_in(home.path()), std::vector<std::string>{R"({"e":"team_created","ep":"{}"})"});
}

TEST(TelemetryInstallIdTest, MadeOnceAndKept) {
  tr_test::TempDir home;
  auto id = telemetry::install_id_in(home.path());
  EXPECT_TRUE(is_lower_hex_id(id)) << id;
  // The file holds the bare id, with no line feed after it.
  EXPECT_EQ(tr_test::read_file(home / "telemetry" / "install-id"), id);
  EXPECT_EQ(telemetry::install_id_in(home.path()), id);

  tr_test::TempDir other;
  // A second home gets an id of its own, so the id belongs to the home folder and not to the
  // machine or the process.
  EXPECT_NE(telemetry::install_id_in(other.path()), id);
}

TEST(TelemetryInstallIdTest, StoredIdsAcceptedOrReplaced) {
  // The mixed case is deliberate: a stored id with capitals is accepted and returned unchanged,
  // not lowered.
  const std::string digits = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> kept;  // none: a fresh id replaces the file
  };
  // Several rejected cases keep the length of 32 bytes, so that a check of the length alone would
  // let them through: the g, the inner space and the two invalid bytes each take the place of as
  // many digits.
  const Case cases[] = {
      {"exact", digits, digits},
      {"trailing line feed", digits + "\n", digits},
      {"surrounding white space", "  \t" + digits + "\r\n", digits},
      {"31 digits", digits.substr(1), std::nullopt},
      {"33 digits", digits + "0", std::nullopt},
      {"a g among them", "g" + digits.substr(1), std::nullopt},
      {"inner space", digits.substr(0, 16) + " " + digits.substr(17), std::nullopt},
      {"not UTF-8", digits.substr(2) + "\xff\xfe", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir home;
    auto file = home / "telemetry" / "install-id";
    tr_test::write_file(file, c.content);
    auto id = telemetry::install_id_in(home.path());
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      // Accepting an id does not tidy the file. The surrounding white space stays on disk and is
      // trimmed on reading.
      EXPECT_EQ(tr_test::read_file(file), c.content);
    } else {
      EXPECT_TRUE(is_lower_hex_id(id)) << id;
      // The fresh id replaces the whole content, so nothing of the rejected text is left.
      EXPECT_EQ(tr_test::read_file(file), id);
    }
    EXPECT_EQ(telemetry::install_id_in(home.path()), id);
  }
}

TEST(TelemetryInstallIdTest, FolderThatCannotBeMadeFails) {
  tr_test::TempDir tmp;
  tr_test::write_file(tmp / "a-file", "x");
  // An id that cannot be stored would not be the same on the next call, so this failure is thrown,
  // while record drops its own.
  EXPECT_THROW(telemetry::install_id_in(tmp / "a-file"), tr_core::Error);
}

// An allowed name comes back unchanged. The comparison is exact in case and length, so "TEAM" and
// "team " with its trailing space both give nullopt.
TEST(TelemetryPanelTest, OnlyExactAllowedNames) {
  for (std::string name : {"team", "memory", "library", "sessions", "schedule", "settings", "knowledge"})
    EXPECT_EQ(telemetry::panel(name), name);
  for (std::string name : {"Settings", "projects", "", "team ", "TEAM"})
    EXPECT_EQ(telemetry::panel(name), std::nullopt);
}

// Concurrent writers: every append must survive the rewrites of trimming and
// dropping done by others at the same time.
class TelemetryConcurrencyTest : public ::testing::Test {
 protected:
  // Must not exceed the number of different events in writer_event. A fifth writer would share
  // research_reused with the fourth, and that line would be counted twice as often as expected.
  static constexpr int kWriters = 4;

  // Each writer gets an event of its own, so a line in the outbox tells who wrote it. The events
  // have no properties, which line_of relies on.
  static Event writer_event(int i) {
    switch (i) {
      case 0:
        return Event::team_created();
      case 1:
        return Event::team_joined();
      case 2:
        return Event::session_started();
      default:
        return Event::research_reused();
    }
  }

  // Runs f in a child process; the child's exit status tells whether f threw.
  template <typename F>
  static pid_t in_child(F f) {
    pid_t pid = ::fork();
    // The child must not return into the test. Leaving through _exit skips destructors and exit
    // handlers, so the fixture and any buffered output are left to the parent.
    if (pid == 0) {
      int rc = 0;
      try {
        f();
      } catch (...) {
        // An exception that got out would unwind into the child's copy of the test runner; as an
        // exit status it reaches wait_all instead.
        rc = 1;
      }
      ::_exit(rc);
    }
    return pid;
  }

  // Waiting in list order is enough, since a child that ended earlier can still be waited for. A
  // child killed by a signal fails as well as one with a status other than zero. The ASSERT leaves
  // only this helper, not the calling test.
  static void wait_all(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }

  // Reads the raw file, not pending_in, so a line torn or merged by a concurrent write gets a key
  // of its own and is missing from the expected count.
  static std::map<std::string, int> count_lines(const fs::path& home) {
    std::map<std::string, int> counts;
    for (const auto& line : split_lines(tr_test::read_file(outbox(home)))) ++counts[line];
    return counts;
  }

  static std::string old_lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "old\n";
    return s;
  }

  // Fits only events without properties, because the "ep" part is fixed.
  static std::string line_of(const Event& e) { return R"({"e":")" + std::string(e.wire_name()) + R"(","ep":"{}"})"; }

  tr_test::TempDir home;
};

TEST_F(TelemetryConcurrencyTest, ProcessesAppendingWhileTheOutboxIsTrimmed) {
  // All writers together must stay within the cap of 1,000 lines, or trimming would reach their
  // own lines and the exact counts below would fail.
  constexpr int kEach = 100;
  tr_test::write_file(outbox(home.path()), old_lines(1000));
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w)
    pids.push_back(in_child([&, w] {
      for (int i = 0; i < kEach; ++i) telemetry::record_in(home.path(), writer_event(w));
    }));
  wait_all(pids);

  auto counts = count_lines(home.path());
  // The outbox starts full, so each new line pushes out one old line: 1,000 - 4 × 100 = 600 are
  // left.
  EXPECT_EQ(counts["old"], 1000 - kWriters * kEach);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[line_of(writer_event(w))], kEach) << w;
}

TEST_F(TelemetryConcurrencyTest, ProcessesAppendingWhileSentLinesAreDropped) {
  // 4 × 150 = 600 lines stay below the cap of 1,000, so no trim removes lines here.
  constexpr int kEach = 150;
  // Must not exceed the number of lines written in total, or the dropping loop would wait for
  // ever.
  constexpr int kDrops = 100;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w)
    pids.push_back(in_child([&, w] {
      for (int i = 0; i < kEach; ++i) telemetry::record_in(home.path(), writer_event(w));
    }));
  // Only this process removes lines, so a non-empty outbox loses exactly one per drop.
  pids.push_back(in_child([&] {
    int dropped = 0;
    while (dropped < kDrops) {
      // Tries again until a writer has added a line. A drop on an empty outbox would be counted
      // without removing anything, and before the folder exists it would throw.
      if (telemetry::pending_in(home.path()).empty()) continue;
      telemetry::drop_sent_in(home.path(), 1);
      ++dropped;
    }
  }));
  wait_all(pids);

  // 600 written less 100 dropped leaves 500. Which writers lost lines depends on timing, so only
  // the total is checked.
  EXPECT_EQ(telemetry::pending_in(home.path()).size(), static_cast<std::size_t>(kWriters * kEach - kDrops));
}

TEST_F(TelemetryConcurrencyTest, ThreadsAppendingWhileTheOutboxIsTrimmed) {
  constexpr int kEach = 60;
  tr_test::write_file(outbox(home.path()), old_lines(1000));
  std::vector<std::thread> threads;
  // One slot per writer, so the threads need no lock; the slots are read only after the join.
  std::vector<int> failures(kWriters, 0);
  // w is captured by value because the loop changes it while the threads run. What is captured by
  // reference outlives them, as they are joined below.
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // An exception that leaves a thread's function ends the whole process, so it is counted
        // here and checked after the join.
        try {
          telemetry::record_in(home.path(), writer_event(w));
        } catch (...) {
          ++failures[w];
        }
      }
    });
  for (auto& t : threads) t.join();

  auto counts = count_lines(home.path());
  EXPECT_EQ(counts["old"], 1000 - kWriters * kEach);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(failures[w], 0);
    EXPECT_EQ(counts[line_of(writer_event(w))], kEach) << w;
  }
}
