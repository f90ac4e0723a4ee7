// Linked into every test program: before any test runs, the data, state, config and cache
// folders of the XDG layout point into the build tree, so a test never reads models or settings
// from the user's own folders, nor writes there. The machine's process list, as the product reads
// it, holds this test program and what it starts (the applications it launches inherit the
// setting), so a game process one test starts is never seen by a test running beside it; and the
// engine's start forecast does not read the machine's load, which the tests beside it make.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const bool kTestHome = [] {
  const std::string home = std::string(KAVREL_BINARY_DIR) + "/test-home";
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  ::setenv("KAVREL_TEST_PROCESS_ROOT", std::to_string(::getpid()).c_str(), 0);
  ::setenv("KAVREL_TEST_MACHINE_LOAD", "unmeasured", 0);
  return true;
}();

}  // namespace
