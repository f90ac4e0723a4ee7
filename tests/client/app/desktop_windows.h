#pragma once
// Windows on the test's X display as the X server has them: a window's frame by
// its name, and whether two frames share a pixel.
#include <array>
#include <cstdlib>
#include <string>

#include "tests/platform/shell/control_client.h"

namespace kavrel::testing {

// A window's place on the X server by its name: x, y, width, height (-1 for what xwininfo did not tell).
inline std::array<int, 4> geometry(const std::string& name) {
  const std::string info = kavrel::test::run_tool("xwininfo -name '" + name + "' 2>&1");
  auto field = [&](const std::string& key) {
    const auto at = info.find(key);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// Whether the frames (x, y, width, height) `a` and `b` share no pixel.
inline bool apart(const std::array<int, 4>& a, const std::array<int, 4>& b) {
  return a[0] + a[2] <= b[0] || b[0] + b[2] <= a[0] || a[1] + a[3] <= b[1] || b[1] + b[3] <= a[1];
}

}  // namespace kavrel::testing
