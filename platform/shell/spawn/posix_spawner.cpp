#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/shell/spawn/spawner.h"

extern char** environ;

namespace kavrel::platform::shell {
namespace {

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("no program to start"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, whatever
  // this process blocked for its own threads.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot start " + argv.front() + ": " + std::strerror(rc));
  return pid;
}

class PosixSpawner final : public Spawner {
 public:
  std::expected<void, std::string> start(const std::vector<std::string>& argv) override {
    auto pid = spawn(argv);
    if (!pid) return std::unexpected(pid.error());
    std::thread([p = *pid] {
      int status = 0;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }

  std::expected<int, std::string> run(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout) override {
    auto pid = spawn(argv);
    if (!pid) return std::unexpected(pid.error());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
      pid_t r = ::waitpid(*pid, &status, WNOHANG);
      if (r == *pid) break;
      if (r < 0 && errno != EINTR) return std::unexpected("cannot wait for " + argv.front() + ": " + std::strerror(errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(argv.front() + " did not finish in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::unexpected(argv.front() + " ended by signal " + std::to_string(WTERMSIG(status)));
  }
};

}  // namespace

std::expected<pid_t, std::string> start_child(const std::vector<std::string>& argv) { return spawn(argv); }

std::unique_ptr<Spawner> make_posix_spawner() { return std::make_unique<PosixSpawner>(); }

}  // namespace kavrel::platform::shell
