#pragma once
// The real application as a child process of a test: a private home, data and
// state folder under one temporary folder, the test control socket there, its
// output in "<name>.out" beside them, and its logs read back for messages.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::testing {

// The whole text of a file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// What under `folder` another user could enter or read: each folder that is not 0700 and each
// file that is not 0600, as "<path relative to folder> <mode in octal>" (symbolic links skipped).
std::vector<std::string> open_to_others(const std::filesystem::path& folder);

// Waits for a child up to `bound`; its exit status (128 + signal when a
// signal ended it), or nothing.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound);

// What the application's own threads ("kavrel-..." by name) are doing, for a test that finds it
// stuck: each one's stack as the debugger reads it, at most `frames` frames each; a line saying
// so when no debugger is installed.
std::string app_thread_stacks(pid_t pid, int frames = 24);

// The last `lines` lines of `text`.
std::string last_lines(const std::string& text, std::size_t lines);

class AppProcesses {
 public:
  explicit AppProcesses(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Kills and reaps every child still known.
  ~AppProcesses();
  AppProcesses(const AppProcesses&) = delete;
  AppProcesses& operator=(const AppProcesses&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string socket() const { return (dir_ / "control.sock").string(); }

  // Starts the application with `args`; `env` ("NAME=value") is added to the
  // environment, which loses HOME, the XDG data and state folders and every
  // KAVREL_ variable of this process (and this process's own value of each
  // variable `env` names); its process list holds this process's descendants only. -1 when it
  // cannot be started.
  pid_t launch(const std::vector<std::string>& args, const std::string& name,
               const std::vector<std::string>& env = {});
  // The same with another program (an installed tree's kavrel-client).
  pid_t launch_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::string& name, const std::vector<std::string>& env = {});
  // A process a child started (this process being its subreaper): killed and
  // reaped at the end like the others.
  void adopt(pid_t pid) { pids_.push_back(pid); }
  // The child ended and was reaped by the caller.
  void forget(pid_t pid);
  // What the child `name` printed.
  std::string output(const std::string& name) const { return slurp(dir_ / (name + ".out")); }
  // The application's log files, all of them.
  std::string log_text() const;

 private:
  std::filesystem::path dir_;
  std::vector<pid_t> pids_;
};

}  // namespace kavrel::testing
