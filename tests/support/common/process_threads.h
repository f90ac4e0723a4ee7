// Counting this process's threads and running a step on a few processors only: what a test needs
// to see how many threads a session or a pool starts for the processors it is given.
#pragma once

#include <sched.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

namespace kavrel::testing {

// Threads of this process now.
inline std::size_t process_threads() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// The first `most` processors this thread may run on.
inline std::vector<int> allowed_cpus(std::size_t most) {
  cpu_set_t all;
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof(all), &all) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < most; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  return cpus;
}

// Runs `step` with this thread held to the first `count` of `cpus` and gives back the threads the
// process gained meanwhile; the thread's processors are restored afterwards. False when the
// processors cannot be set.
inline bool threads_started_on(const std::vector<int>& cpus, std::size_t count, const std::function<void()>& step,
                               std::size_t& started) {
  cpu_set_t all;
  if (::sched_getaffinity(0, sizeof(all), &all) != 0) return false;
  cpu_set_t some;
  CPU_ZERO(&some);
  for (std::size_t i = 0; i < count && i < cpus.size(); ++i) CPU_SET(cpus[i], &some);
  if (::sched_setaffinity(0, sizeof(some), &some) != 0) return false;
  const std::size_t before = process_threads();
  step();
  const std::size_t after = process_threads();
  ::sched_setaffinity(0, sizeof(all), &all);
  started = after - before;
  return true;
}

}  // namespace kavrel::testing
