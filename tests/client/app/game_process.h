#pragma once
// A program that names itself like a game, for the tests that have the
// application detect one: /bin/sleep copied under the game's file name and
// started from there; killed and reaped at the end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kavrel::testing {

// What a window hears of game detection and gaming mode, recorded in window.__gaming by the page
// itself from the moment it runs this script.
inline constexpr const char* kRecordGaming = R"(
    window.__gaming = [];
    for (const name of ['game-detection-event', 'gaming-overlay-active', 'gaming-mode-event', 'gaming-mode-state-changed'])
      window.__KAVREL_IPC__.listen(name, e => window.__gaming.push({event: name, payload: e.payload}));
    return true)";
// A script answering the payloads of the events of `name` recorded so far.
inline std::string gaming_events_of(const std::string& name) {
  return "return window.__gaming.filter(e => e.event === " + nlohmann::json(name).dump() + ").map(e => e.payload)";
}

class GameProcess {
 public:
  GameProcess(const std::filesystem::path& folder, const std::string& exe) {
    const std::filesystem::path path = folder / exe;
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    std::string arg0 = exe;
    std::string arg1 = "600";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~GameProcess() { end(); }
  GameProcess(const GameProcess&) = delete;
  GameProcess& operator=(const GameProcess&) = delete;
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace kavrel::testing
