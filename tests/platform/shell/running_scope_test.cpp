// The machine's process list as a test program sees it: itself and what it starts, never the
// processes of a test running beside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/shell/process/running.h"

extern char** environ;

namespace kavrel::platform::shell {
namespace {

bool listed(const std::vector<ProcessSample>& all, pid_t pid) {
  return std::ranges::any_of(all, [&](const ProcessSample& s) { return s.pid == static_cast<std::uint32_t>(pid); });
}

TEST(RunningScope, ATestSeesItselfAndItsChildrenButNotItsParent) {
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  const auto all = sample_processes("/proc");
  const auto names = running_process_names("/proc");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(listed(all, ::getpid()));
  EXPECT_TRUE(listed(all, child));
  EXPECT_FALSE(listed(all, ::getppid()));
  EXPECT_FALSE(listed(all, 1));
  EXPECT_EQ(names.size(), all.size());
}

}  // namespace
}  // namespace kavrel::platform::shell
