#pragma once
// Starting helper programs (xdg-open, xdg-mime) with an argument list. No
// shell ever sees the arguments: argv[0] is looked up in PATH and every other
// element reaches the program as one argument, whatever it contains.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kavrel::platform::shell {

class Spawner {
 public:
  virtual ~Spawner() = default;

  // Starts the program and returns without waiting; the child is reaped in
  // the background. Error: why it could not be started.
  virtual std::expected<void, std::string> start(const std::vector<std::string>& argv) = 0;

  // Runs the program and waits at most `timeout` for its exit status (a
  // program still running then is killed and reported as an error).
  virtual std::expected<int, std::string> run(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds timeout) = 0;
};

// Starts the program and answers its process id without reaping it: the
// caller waits for it, or leaves it running past its own end.
std::expected<pid_t, std::string> start_child(const std::vector<std::string>& argv);

// posix_spawnp with the process's environment; descriptors the caller opened
// with O_CLOEXEC stay closed in the child.
std::unique_ptr<Spawner> make_posix_spawner();

// The test double: records every argument list and answers from a script.
class FakeSpawner final : public Spawner {
 public:
  std::vector<std::vector<std::string>> calls;
  std::expected<void, std::string> start_result{};
  std::expected<int, std::string> run_result{0};

  std::expected<void, std::string> start(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    return start_result;
  }
  std::expected<int, std::string> run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    calls.push_back(argv);
    return run_result;
  }
};

}  // namespace kavrel::platform::shell
