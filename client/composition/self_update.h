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
#include <vector>

#include "client/updater/launch_watch.h"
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
  // Set by the install on exit: the install root, the version installed and
  // the one it replaced.
  struct Installed {
    std::filesystem::path root;
    std::string version;
    std::string previous;
  };
  std::optional<Installed> installed;
};

// Set-up stage: does nothing off the standalone distribution.
void start_self_update(SelfUpdate& self, std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                       std::string version);

// The exit work's hand-off; true when an update was installed (exit with 0, then relaunch).
bool install_staged_update(SelfUpdate& self);

// Once the loop has ended, when an update was installed: starts the new
// version and watches its first start, going back to the replaced version
// when it fails to start twice. `start` starts a program and answers its
// process id. False when no update was installed.
bool relaunch_into_update(SelfUpdate& self, std::vector<std::string> args,
                          decltype(updater::launch_watch::Plan::start) start);

}  // namespace kavrel::client
