// What a test build was configured with, for the tests that need more than a default build has:
// the test service names (a domain under ".test", which the resolver's own pins send to the local
// cloud stand-in) and the development doors (KAVREL_DEV_OPS). A test that needs one starts with
// its macro, which skips it with the reason in a build without it (in SetUp, for every test of a
// fixture).
#pragma once

#include <gtest/gtest.h>

namespace kavrel::testing {

bool built_with_test_service_names();
bool built_with_development_doors();

}  // namespace kavrel::testing

#define KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES()                                                     \
  if (!::kavrel::testing::built_with_test_service_names())                                          \
  GTEST_SKIP() << "this build talks to the product's own service names, and the local cloud "      \
                  "stand-in answers only the test ones (configure with `make -s print-test-names`)"

#define KAVREL_SKIP_UNLESS_DEVELOPMENT_DOORS()          \
  if (!::kavrel::testing::built_with_development_doors()) \
  GTEST_SKIP() << "this build has no development doors (configure with -DKAVREL_DEV_OPS=ON)"
