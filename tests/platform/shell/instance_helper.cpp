// A second program for the single-instance tests:
//   instance_helper claim <dir> <cwd> [args...]   exit 0 handed off, 10 primary, 11 standalone
//   instance_helper hold <dir>                    becomes primary, prints "ready", waits to be killed
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/shell/single_instance/single_instance.h"

using namespace kavrel::platform::shell;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  auto guard = make_unix_single_instance(argv[2]);
  Handoff self;
  if (argc > 3) self.cwd = argv[3];
  for (int i = 4; i < argc; ++i) self.args.emplace_back(argv[i]);
  auto claim = guard->claim(self);
  if (mode == "hold") {
    if (claim.outcome != ClaimOutcome::primary) return 3;
    std::puts("ready");
    std::fflush(stdout);
    while (true) ::pause();
  }
  switch (claim.outcome) {
    case ClaimOutcome::handed_off: return 0;
    case ClaimOutcome::primary: return 10;
    case ClaimOutcome::standalone: return 11;
  }
  return 2;
}
