#pragma once
// A program started as posix_spawn starts one without file actions: it inherits every
// descriptor of this process not marked to close on exec. For tests that check what a
// started program (a browser, a game, a relaunched application) could hold of a server.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavrel::testing {

class InheritingChild {
 public:
  // Starts a program that sleeps for a minute; pid() is -1 when it did not start.
  InheritingChild() {
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    if (::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~InheritingChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  InheritingChild(const InheritingChild&) = delete;
  InheritingChild& operator=(const InheritingChild&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace kavrel::testing
