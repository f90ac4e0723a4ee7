/*
 * Passes exit and restart requests to a callback, and replaces the process image in a separate
 * step that the owner runs once restart_requested() is true.
 */
#include "platform/shell/process/process_control.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kavrel::platform::shell {

AppProcess::AppProcess(std::function<void(int)> request_exit, std::filesystem::path executable,
                       std::vector<std::string> argv)
    : request_exit_(std::move(request_exit)), executable_(std::move(executable)), argv_(std::move(argv)) {}

void AppProcess::exit(int code) {
  if (request_exit_) request_exit_(code);
}

void AppProcess::restart() {
  // Set before the exit request, so code that the request sets off already sees the restart.
  restart_.store(true);
  if (request_exit_) request_exit_(0);
}

std::string AppProcess::exec_restart() const {
  if (executable_.empty()) return "the program's path is unknown";
  std::vector<char*> args;
  // The pointers borrow from argv_ and executable_, which outlive the call; execv needs the
  // closing null and returns only on failure.
  for (const auto& a : argv_) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(executable_.c_str()));
  args.push_back(nullptr);
  ::execv(executable_.c_str(), args.data());
  return "cannot start " + executable_.string() + " again: " + std::strerror(errno);
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace kavrel::platform::shell
