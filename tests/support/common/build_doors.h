// What a test build was configured with, for the tests that need more than a default build has:
// the test service names (a domain under ".test", which the resolver's own pins send to the local
// cloud stand-in) and the development doors (KAVREL_DEV_OPS). A test that needs one starts with
// its macro, which skips it with the reason in a build without it (in SetUp, for every test of a
// fixture). A door a test plays (the computer, KAVREL_TEST_COMPUTER) has its own macro, which
// says what the test would do without it.
#pragma once

#include <gtest/gtest.h>

namespace kavrel::testing {

bool built_with_test_service_names();
bool built_with_development_doors();
// Whether the application and the engine read KAVREL_TEST_COMPUTER (the computer a test plays:
// its cores, memory and measured decodes): a development door.
bool built_with_test_computer();

}  // namespace kavrel::testing

#define KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES()                                                     \
  if (!::kavrel::testing::built_with_test_service_names())                                          \
  GTEST_SKIP() << "this build talks to the product's own service names, and the local cloud "      \
                  "stand-in answers only the test ones (configure with `make -s print-test-names`)"

#define KAVREL_SKIP_UNLESS_TEST_COMPUTER()                                                        \
  if (!::kavrel::testing::built_with_test_computer())                                             \
  GTEST_SKIP() << "this build ignores KAVREL_TEST_COMPUTER, so this test would run on the real "   \
                  "computer instead of the one it plays (configure with -DKAVREL_DEV_OPS=ON)"

#define KAVREL_SKIP_UNLESS_DEVELOPMENT_DOORS()          \
  if (!::kavrel::testing::built_with_development_doors()) \
  GTEST_SKIP() << "this build has no development doors (configure with -DKAVREL_DEV_OPS=ON)"
