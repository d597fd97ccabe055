/*
 * Checks how an error is built up, printed and classified. An Error holds one message, a list of
 * causes from the outermost inwards, and a kind. Adding context moves the old message to the front
 * of the causes and leaves the kind alone. report() lays this out over several lines, while
 * chain() joins it with colons.
 */
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/redact.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using tr_core::Error;

struct ReportCase {
  Error error;
  std::string expected;
};

TEST(ErrorTest, ReportLayoutByNumberOfCauses) {
  // A lone cause has no number. Several are numbered from 0, and further lines of a cause are
  // indented by seven spaces to line up behind "0: ".
  const ReportCase cases[] = {
      {Error("no task with id abc123"), "Error: no task with id abc123\n"},
      {Error("opening /x/tallowreach.db", {"unable to open database file"}),
       "Error: opening /x/tallowreach.db\n\nCaused by:\n    unable to open database file\n"},
      {Error("top", {"middle", "inner", "root cause"}),
       "Error: top\n\nCaused by:\n    0: middle\n    1: inner\n    2: root cause\n"},
      {Error("top", {"first line\nsecond line"}), "Error: top\n\nCaused by:\n    first line\n    second line\n"},
      {Error("top", {"a\nb", "c"}), "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.expected);
}

TEST(ErrorTest, ContextPushesMessageToFrontOfCauses) {
  Error inner("permission denied");
  Error outer = inner.context("reading /a").context("loading config");
  EXPECT_EQ(outer.message(), "loading config");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"reading /a", "permission denied"}));
  EXPECT_EQ(outer.chain(), "loading config: reading /a: permission denied");
}

TEST(ErrorTest, WithContextWrapsForeignExceptions) {
  try {
    // The foreign exception's what() text becomes the only cause.
    tr_core::with_context("parsing x", []() -> int { throw std::runtime_error("bad byte"); });
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "parsing x: bad byte");
  }
}

TEST(ErrorTest, KindSurvivesContextCopiesAndRedaction) {
  using Kind = Error::Kind;
  EXPECT_EQ(Error("plain").kind(), Kind::other);
  EXPECT_EQ(Error("plain", {"cause"}).kind(), Kind::other);

  const Error io(Kind::io, "writing standard output", {"Broken pipe"});
  const Error outer = io.context("serving").context("running tr mcp");
  EXPECT_EQ(outer.kind(), Kind::io);
  EXPECT_EQ(outer.chain(), "running tr mcp: serving: writing standard output: Broken pipe");
  EXPECT_EQ(Error::from(outer).kind(), Kind::io);
  EXPECT_EQ(Error::from(std::runtime_error("x")).kind(), Kind::other);
  EXPECT_EQ(tr_core::redact::error(io, "Broken").kind(), Kind::io);

  try {
    // The array is cut short, so parsing must fail with a kind that callers can tell from other
    // errors.
    tr_core::json::parse("[1,");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::invalid);
    EXPECT_EQ(e.context("reading peers.json").kind(), Kind::invalid);
  }
}
