#pragma once
// The calling thread confined to the first `count` processors it may run on, for as long as the
// scope lives: what the engine reads as the cores it may use (its affinity), and what a program
// the thread starts inherits. Leaves the thread as it was where it has fewer processors than
// `count` (confined() then says false).

#include <sched.h>

namespace kavrel::testing {

class ConfinedCores {
 public:
  explicit ConfinedCores(unsigned count) {
    CPU_ZERO(&before_);
    if (::sched_getaffinity(0, sizeof(before_), &before_) != 0) return;
    if (static_cast<unsigned>(CPU_COUNT(&before_)) < count) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (!CPU_ISSET(cpu, &before_)) continue;
      CPU_SET(cpu, &set);
      ++taken;
    }
    confined_ = ::sched_setaffinity(0, sizeof(set), &set) == 0;
  }
  ~ConfinedCores() {
    if (confined_) ::sched_setaffinity(0, sizeof(before_), &before_);
  }
  ConfinedCores(const ConfinedCores&) = delete;
  ConfinedCores& operator=(const ConfinedCores&) = delete;

  bool confined() const { return confined_; }

 private:
  cpu_set_t before_{};
  bool confined_ = false;
};

}  // namespace kavrel::testing
