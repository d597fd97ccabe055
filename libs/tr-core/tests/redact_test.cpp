/*
 * Checks that a secret is replaced by [redacted] in a text whether it is written plainly in either
 * letter case, JSON-escaped, percent-encoded or in a mix of these. The second test runs the same
 * replacement over the steps of an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "tr_core/base/redact.hpp"

namespace {

using tr_core::redact::text;

TEST(Redact, EveryWritingOfTheSecretIsReplaced) {
  // Has a dash, a slash, a digit and letters of both cases, so that each kind of escape below has
  // something to work on.
  const std::string secret = "sk-Ab/9";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"key sk-Ab/9 end", "key [redacted] end"},
      {"SK-AB/9", "[redacted]"},
      {"sk-ab/9sk-aB/9", "[redacted][redacted]"},
      {"sk-Ab\\/9", "[redacted]"},                                          // JSON's escaped slash
      {"\\u0073\\u006B\\u002d\\u0041\\u0062\\u002F\\u0039", "[redacted]"},  // \u escapes, either hex case
      {"\\u0053K-AB/9", "[redacted]"},                                      // escape of the upper-case letter
      {"sk%2DAb%2f9", "[redacted]"},                                        // percent-encoded
      {"%73%6b%2d%41%62%2F%39!", "[redacted]!"},
      {"x=sk-A%62\\/9&", "x=[redacted]&"},  // mixed
      {"sk-Ab/", "sk-Ab/"},                 // part of it stays
      {"sk-Ab/8", "sk-Ab/8"},
      {"%zz sk-Ab", "%zz sk-Ab"},
      {"\\u00", "\\u00"},
      {"", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(text(k.in, secret), k.out);
  }
  // An empty secret matches nothing, so the text comes back unchanged.
  EXPECT_EQ(text("anything", ""), "anything");
}

TEST(Redact, ErrorsAreRedactedInEveryStep) {
  tr_core::Error e("calling with KEY1", {"echo: key1", "none here"});
  auto r = tr_core::redact::error(e, "key1");
  EXPECT_EQ(r.chain(), "calling with [redacted]: echo: [redacted]: none here");
}

}  // namespace
