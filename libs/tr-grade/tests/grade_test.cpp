/*
 * Checks that the five mode names parse back to their modes, that near misses throw with the
 * rejected text, and that a store opened on nonexistent folders starts in shadow.
 */
#include "tr_grade/grade.hpp"

#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"

namespace tr_grade {
namespace {

TEST(Grade, ModesReadOnlyTheirExactNames) {
  using grade::Mode;
  for (Mode m : {Mode::shadow, Mode::careful, Mode::balanced, Mode::autonomous, Mode::yolo}) {
    EXPECT_EQ(grade::parse_mode(grade::name(m)), m);
  }
  for (const char* bad : {"Yolo", " shadow", "", "bypass"}) {
    try {
      grade::parse_mode(bad);
      // Reached only when parse_mode returns, so a missing throw fails the test.
      ADD_FAILURE() << bad;
    } catch (const tr_core::Error& e) {
      EXPECT_EQ(e.message(), std::string("invalid Mode: ") + bad);
    }
  }
}

TEST(Grade, TheStoreKeepsTheModeItIsGiven) {
  auto store = grade::Store::open("/nonexistent/data", "/nonexistent/home");
  EXPECT_EQ(store.mode(), grade::Mode::shadow);
  store.set_mode(grade::Mode::autonomous);
  EXPECT_EQ(store.mode(), grade::Mode::autonomous);
}

}  // namespace
}  // namespace tr_grade
