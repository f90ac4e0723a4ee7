// The driver signing policy as a release build compiles it: whatever the
// environment holds, a test-signed package is never accepted.

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/audio/vmic/driver_package.h"

namespace kavrel::audio::vmic {
namespace {

TEST(ReleaseBuild, TheEnvironmentNeverAllowsTestSignedPackages) {
  EXPECT_FALSE(test_signing_allowed_in_build());
  for (const char* value : {"1", "true", ""}) {
    ::setenv(kAllowTestSignedEnv, value, 1);
    EXPECT_TRUE(strict_from_env()) << value;
  }
  ::unsetenv(kAllowTestSignedEnv);
  EXPECT_TRUE(strict_from_env());
}

}  // namespace
}  // namespace kavrel::audio::vmic
