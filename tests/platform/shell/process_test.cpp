/*
 * Checks that exit and restart both go through the host's callback, restart with code 0, and that
 * the later exec keeps program and arguments.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/shell/process/process_control.h"

using namespace kavrel::platform::shell;

namespace {

TEST(AppProcess, ExitAndRestartGoThroughTheHostsExitRequest) {
  std::vector<int> requested;
  AppProcess p([&](int code) { requested.push_back(code); }, "/bin/true", {"true"});
  p.exit(3);
  EXPECT_FALSE(p.restart_requested());
  p.restart();
  EXPECT_TRUE(p.restart_requested());
  EXPECT_EQ(requested, (std::vector<int>{3, 0}));
}

TEST(AppProcess, RestartStartsTheSameProgramWithTheSameArguments) {
  pid_t pid = ::fork();
  if (pid == 0) {
    AppProcess p(nullptr, "/bin/sh", {"sh", "-c", "exit $(($# + 40))", "sh", "a", "b"});
    // On success this does not return. The shell counts `a` and `b` as two arguments and exits
    // with 2 + 40 = 42.
    p.exec_restart();
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);

  AppProcess missing(nullptr, "/no/such/program", {"x"});
  EXPECT_NE(missing.exec_restart().find("cannot start"), std::string::npos);
  EXPECT_FALSE(executable_path().empty());
}

}  // namespace
