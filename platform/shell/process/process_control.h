#pragma once
// Exit and restart on the front end's request. Both go through the window
// host's exit request (so the exit work runs as for any quit); a restart is
// remembered and carried out at the very end, after cleanup, by starting the
// same program again with the same arguments in place of this process.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavrel::platform::shell {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

class AppProcess final : public ProcessControl {
 public:
  // `request_exit` asks the host's event loop to end with a status.
  // `executable` and `argv` (argv[0] included) are what a restart starts; take
  // them at start-up (executable_path()), before an update can replace the file.
  AppProcess(std::function<void(int)> request_exit, std::filesystem::path executable, std::vector<std::string> argv);

  void exit(int code) override;
  void restart() override;
  bool restart_requested() const { return restart_.load(); }

  // Replaces this process with the new start. Returns only when that failed,
  // with the reason. Call it last, when the process would otherwise end.
  std::string exec_restart() const;

 private:
  std::function<void(int)> request_exit_;
  std::filesystem::path executable_;
  std::vector<std::string> argv_;
  std::atomic<bool> restart_{false};
};

// The running program's path (/proc/self/exe resolved); empty when unknown.
std::filesystem::path executable_path();

// The test double: records the requests.
class FakeProcessControl final : public ProcessControl {
 public:
  std::vector<int> exits;
  int restarts = 0;
  void exit(int code) override { exits.push_back(code); }
  void restart() override { ++restarts; }
};

}  // namespace kavrel::platform::shell
