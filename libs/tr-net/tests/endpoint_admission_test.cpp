// The bound on server handshakes in progress.
#include "endpoint_admission.hpp"

#include <gtest/gtest.h>

namespace tr_net::detail {
namespace {

using Verdict = HandshakeBudget::Verdict;

// A budget with `n` handshakes in progress, each from a source of its own.
HandshakeBudget with(std::size_t n) {
  HandshakeBudget b;
  for (std::size_t i = 0; i < n; ++i) b.begin("s" + std::to_string(i));
  return b;
}

TEST(HandshakeBudget, InitialsAreAcceptedThenRetriedThenDropped) {
  const struct {
    std::size_t in_progress;
    bool validated;
    bool checked;
    Verdict verdict;
  } cases[] = {
      {0, false, false, Verdict::accept},
      {kRetryAbove - 1, false, false, Verdict::accept},
      {kRetryAbove, false, false, Verdict::retry},
      {kRetryAbove, true, false, Verdict::accept},  // came back with a Retry's token
      {kRetryAbove, false, true, Verdict::accept},  // over a relay, which checked the sender's key
      {kMaxHandshakes - 1, false, false, Verdict::retry},
      {kMaxHandshakes - 1, true, false, Verdict::accept},
      {kMaxHandshakes, true, false, Verdict::drop},
      {kMaxHandshakes, false, true, Verdict::drop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with(c.in_progress).admit("new", c.validated, c.checked), c.verdict)
        << c.in_progress << " in progress, validated " << c.validated << ", checked " << c.checked;
  }
}

TEST(HandshakeBudget, OneSourceIsDroppedPastItsShareWhileOthersGetIn) {
  HandshakeBudget b;
  for (std::size_t i = 0; i < kMaxHandshakesPerSource; ++i) {
    ASSERT_NE(b.admit("busy", true, false), Verdict::drop) << i;
    b.begin("busy");
  }
  EXPECT_EQ(b.admit("busy", true, false), Verdict::drop);
  EXPECT_EQ(b.admit("busy", false, true), Verdict::drop);
  EXPECT_EQ(b.admit("other", true, false), Verdict::accept);
  EXPECT_EQ(b.in_progress("busy"), kMaxHandshakesPerSource);
  b.end("busy");
  EXPECT_EQ(b.admit("busy", true, false), Verdict::accept);
}

TEST(HandshakeBudget, EndedHandshakesFreeTheirSourceOnly) {
  HandshakeBudget b;
  b.begin("a");
  b.begin("a");
  b.begin("b");
  EXPECT_EQ(b.in_progress(), 3u);
  b.end("a");
  EXPECT_EQ(b.in_progress(), 2u);
  EXPECT_EQ(b.in_progress("a"), 1u);
  EXPECT_EQ(b.in_progress("b"), 1u);
  b.end("a");
  b.end("b");
  EXPECT_EQ(b.in_progress(), 0u);
  EXPECT_EQ(b.in_progress("a"), 0u);
  // Back under the first bound, nothing is retried.
  EXPECT_EQ(b.admit("a", false, false), Verdict::accept);
}

}  // namespace
}  // namespace tr_net::detail
