// Whether a test-signed driver package may be accepted. Compiled on its own so
// that the switch is a property of the build: without KAVREL_ACCEPT_TEST_SIGNED
// (every release build) the environment is never read and packages are checked
// strictly.
#include <cstdlib>
#include <string_view>

#include "engine/audio/vmic/driver_package.h"

namespace kavrel::audio::vmic {

bool test_signing_allowed_in_build() noexcept {
#if defined(KAVREL_ACCEPT_TEST_SIGNED) && KAVREL_ACCEPT_TEST_SIGNED
  return true;
#else
  return false;
#endif
}

bool strict_from_env() {
  if (!test_signing_allowed_in_build()) return true;
  const char* env = std::getenv(kAllowTestSignedEnv);
  return !(env && std::string_view(env) == "1");
}

}  // namespace kavrel::audio::vmic
