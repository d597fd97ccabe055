// The main of the test executables of the code above tr-webtest: their stores get the schema the executable's entry
// hands over (the test runs' table too), before any test opens one.
#include <gtest/gtest.h>

#include "tr_core/store.hpp"
#include "tr_webtest/test_run.hpp"

int main(int argc, char** argv) {
  tr_core::store::add_schema_steps(tr_webtest::add_schema);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
