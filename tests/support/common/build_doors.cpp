#include "tests/support/common/build_doors.h"

namespace kavrel::testing {

bool built_with_test_service_names() {
#ifdef KAVREL_TEST_SERVICE_NAMES
  return true;
#else
  return false;
#endif
}

bool built_with_development_doors() {
#ifdef KAVREL_DEV_OPS
  return true;
#else
  return false;
#endif
}

// The engine's models and the application compile the door with the development doors.
bool built_with_test_computer() { return built_with_development_doors(); }

}  // namespace kavrel::testing
