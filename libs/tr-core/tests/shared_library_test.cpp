/*
 * Loads real shared libraries through Library and checks that their functions can be called, that
 * a failure carries the dynamic loader's own reason, and that load_once keeps its outcome. The C
 * library serves as the one that is present, and a file name that doesn't exist as the one that is
 * absent. For load_once, counters inside the callbacks show how many attempts were made.
 */
#include "tr_core/base/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tr_core/base/error.hpp"

using tr_core::shared_library::Library;

TEST(SharedLibraryTest, FunctionsOfALoadedLibraryAreCallable) {
  const Library libc = Library::open("the C library", "libc.so.6");
  // The pointer's type comes from the declaration of strlen, so the signature need not be written
  // out.
  decltype(&std::strlen) length = nullptr;
  libc.bind(length, "strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
}

TEST(SharedLibraryTest, AMissingLibraryOrFunctionIsNamedWithTheLoadersReason) {
  try {
    (void)Library::open("libnothing", "libtallowreach-absent.so.0");
    FAIL() << "opened a library that does not exist";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "cannot load libnothing (libtallowreach-absent.so.0)");
    // The message names the label and the file; the loader's text is kept apart as the single
    // cause.
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_NE(e.causes()[0].find("libtallowreach-absent.so.0: cannot open shared object file"), std::string::npos)
        << e.causes()[0];
  }

  const Library libc = Library::open("the C library", "libc.so.6");
  try {
    (void)libc.symbol("tr_no_such_function");
    FAIL() << "found a function that does not exist";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "cannot load the C library (libc.so.6)");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_NE(e.causes()[0].find("undefined symbol: tr_no_such_function"), std::string::npos) << e.causes()[0];
  }
}

namespace {

struct Strlen {
  decltype(&std::strlen) length = nullptr;
};
// Its pointer stays null, because opening the absent library throws before bind is reached.
struct Missing {
  void (*function)() = nullptr;
};

}  // namespace

TEST(SharedLibraryTest, ATableIsLoadedOnceAndAFailureIsKept) {
  int loads = 0;
  auto found = [&]() -> const Strlen& {
    return tr_core::shared_library::load_once<Strlen>([&](Strlen& api) {
      ++loads;
      Library::open("the C library", "libc.so.6").bind(api.length, "strlen");
    });
  };
  EXPECT_EQ(found().length("abc"), 3u);
  // Equal addresses show that callers share one table, not copies.
  EXPECT_EQ(&found(), &found());
  EXPECT_EQ(loads, 1);

  int tries = 0;
  auto missing = [&]() -> const Missing& {
    return tr_core::shared_library::load_once<Missing>([&](Missing& api) {
      // Counted before the open that throws, so a failed attempt is included.
      ++tries;
      Library::open("libnothing", "libtallowreach-absent.so.0").bind(api.function, "f");
    });
  };
  // The second pass must throw the same error again without running the callback, which leaves
  // tries at 1.
  for (int i = 0; i < 2; ++i) {
    try {
      (void)missing();
      FAIL() << "loaded a library that does not exist";
    } catch (const tr_core::Error& e) {
      EXPECT_EQ(e.message(), "cannot load libnothing (libtallowreach-absent.so.0)");
    }
  }
  EXPECT_EQ(tries, 1);
}
