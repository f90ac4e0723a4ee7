#pragma once
// The first start of a freshly installed version, watched by the process that
// installed it. After the install on exit the ending process starts the new
// version from "current" and stays until that start reaches the set-up step,
// which removes the boot sentinel. A start that ends before that is a failed
// launch: the version is started once more and, when that start fails too,
// the failed launches are counted in the sentinel, "current" is switched back
// to the version the update replaced, the failed version's folder removed,
// the outcome left in watcher_result.json and that version started. Its set-up then reports the
// install that did not take and the rollback as update events.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::client::updater::launch_watch {

// The version last rolled back, in the updater's data folder: the update
// check does not offer it again (it would fail again at every quit); a newer
// release replaces it.
inline constexpr const char* kRolledBackFile = "rolled_back.json";

// The version recorded in rolled_back.json; none without a readable record.
std::optional<std::string> rolled_back_version(const std::filesystem::path& data_dir);

struct Plan {
  std::filesystem::path root;      // the install root (versions/, current)
  std::filesystem::path data_dir;  // the updater's data folder (the boot sentinel)
  std::string version;             // the version just installed
  std::string previous;            // the version it replaced (empty: nothing to go back to)
  std::vector<std::string> args;   // the arguments after the program
  int launches = 2;                // failed launches of the new version before going back
  // How long a start may take to reach the set-up step before it is left
  // running unwatched.
  std::chrono::milliseconds settle = std::chrono::minutes(2);
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  // Starts a program (argv); its process id, which the watch waits for.
  std::function<std::expected<pid_t, std::string>(const std::vector<std::string>&)> start;
};

enum class Outcome {
  Started,     // the new version reached its set-up
  Unwatched,   // still starting when the watch gave up; left running
  RolledBack,  // failed every launch; the previous version is current and was started
  Failed,      // failed every launch and could not go back
};

// The program of the version "current" points at.
std::filesystem::path current_program(const std::filesystem::path& root);

// Starts the new version and watches it as described above. Blocks until the
// outcome is known.
Outcome relaunch(const Plan& plan);

}  // namespace kavrel::client::updater::launch_watch
