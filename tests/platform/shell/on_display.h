#pragma once
// For programs that need a display: without one, the program starts itself
// again through the virtual-display wrapper (tests/platform/shell/with-display).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kavrel::test {

// Returns when a display is there; otherwise replaces the process (or ends it
// with status 1 when the wrapper cannot be started).
inline void ensure_display(int argc, char** argv, const char* wrapper) {
  if (std::getenv("DISPLAY")) return;
  std::vector<char*> args{const_cast<char*>(wrapper)};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(wrapper, args.data());
  std::perror("with-display");
  std::exit(1);
}

}  // namespace kavrel::test
