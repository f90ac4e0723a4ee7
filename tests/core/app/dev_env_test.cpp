#include "core/app/dev_env.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrel::dev_env {
namespace {

using ::testing::ElementsAre;

TEST(IgnoredVars, KeepsUnknownPrefixedNamesSorted) {
  const std::vector<std::string> names = {
      "KAVREL_ENV",   "KAVREL_ZED",   "PATH",           "KAVREL_",     "KAVRELX",
      "KAVREL_API_URL", "KAVREL_HELPER_TOKEN", "KAVREL_MIC_DRIVER_DIR", "KAVREL_MIC_ALLOW_TEST_SIGNED",
      "KAVREL_SKIP_STARTUP_PREFLIGHT", "KAVREL_ALPHA", "kavrel_lower", "KAVREL_\xff", "KAVREL_Beta",
  };
  EXPECT_THAT(ignored_vars(names), ElementsAre("KAVREL_", "KAVREL_ALPHA", "KAVREL_Beta", "KAVREL_ZED"));
}

TEST(IgnoredVars, ReadsTheProcessEnvironment) {
  ::setenv("KAVREL_ENV", "staging", 1);
  ::setenv("KAVREL_TEST_UNKNOWN_VAR", "1", 1);
  ::setenv("KAVRELNOUNDERSCORE", "1", 1);
  const std::vector<std::string> found = ignored_vars();
  EXPECT_THAT(found, ::testing::Contains("KAVREL_TEST_UNKNOWN_VAR"));
  EXPECT_THAT(found, ::testing::Not(::testing::Contains("KAVREL_ENV")));
  EXPECT_THAT(found, ::testing::Not(::testing::Contains("KAVRELNOUNDERSCORE")));
  ::unsetenv("KAVREL_ENV");
  ::unsetenv("KAVREL_TEST_UNKNOWN_VAR");
  ::unsetenv("KAVRELNOUNDERSCORE");
}

}  // namespace
}  // namespace kavrel::dev_env
