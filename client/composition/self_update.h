#pragma once
// The standalone self-updater put to work: at set-up its environment, the
// configuration test of the updater, the updater commands and the periodic
// check; at exit the install of a staged update, and after the loop the
// relaunch into the installed version.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/updater/state.h"

namespace kavrel::client {
class AppHandle;
struct AppState;
namespace updater::standalone {
struct Environment;
}

struct SelfUpdate {
  updater::UpdaterState state;
  std::shared_ptr<updater::standalone::Environment> env;  // none off the standalone distribution
  std::mutex relaunch_lock;
  std::optional<std::filesystem::path> relaunch;  // the installed version's program
};

// Set-up stage: does nothing off the standalone distribution.
void start_self_update(SelfUpdate& self, std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                       std::string version);

// The exit work's hand-off; true when an update was installed (exit with 0, then relaunch).
bool install_staged_update(SelfUpdate& self);

// The program to start once the loop has ended, when an update was installed.
std::optional<std::filesystem::path> relaunch_target(SelfUpdate& self);

}  // namespace kavrel::client
