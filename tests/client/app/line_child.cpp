/*
 * Runs a helper program with pipes on its stdin and stdout and trades text lines with it. Answers
 * gather in a buffer until a whole line is there and are matched by a key they hold, not by the
 * command sent. Lines passed over in the search are dropped, so answers must be asked for in the
 * order they arrive.
 */
#include "tests/client/app/line_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern "C" char** environ;

namespace kavrel::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

LineChild::LineChild(std::vector<std::string> argv) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the child; the copies made at 0 and 1 lack the
  // flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

LineChild::~LineChild() {
  if (to_ >= 0) {
    send("quit");
    ::close(to_);
  }
  if (pid_ > 0) {
    for (int i = 0; i < 400 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(10ms);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (from_ >= 0) ::close(from_);
}

void LineChild::send(const std::string& line) {
  const std::string l = line + "\n";
  [[maybe_unused]] auto n = ::write(to_, l.data(), l.size());
}

json LineChild::next(const std::string& key, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Buffered lines come before the deadline check, so even a bound of 0 finds an answer read
    // earlier.
    for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      // With exceptions off, a line that is not JSON fails is_object() and is skipped.
      json j = json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (j.is_object() && j.contains(key)) return j;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return json();
    pollfd p{from_, POLLIN, 0};
    // A timeout or interrupted poll goes round again; the time left decides when to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) return json();
    // A chunk may end mid-line; the tail stays here for the next read or call.
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

json LineChild::ask(const std::string& command, const std::string& key, std::chrono::milliseconds bound) {
  send(command);
  return next(key, bound);
}

}  // namespace kavrel::testing
