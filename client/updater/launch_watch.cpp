#include "client/updater/launch_watch.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/updater/install_id.h"
#include "client/updater/reconcile.h"
#include "client/updater/sentinel.h"
#include "client/updater/tree_installer.h"
#include "core/fs/atomic_write.h"
#include "core/log/log.h"

namespace kavrel::client::updater::launch_watch {

namespace {

namespace fs = std::filesystem;

// How one start ended, as far as the watch is concerned.
struct Watched {
  enum Kind { ReachedSetUp, Ended, StillStarting } kind;
  std::string detail;  // how it ended
};

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

bool sentinel_present(const fs::path& data_dir) {
  std::error_code ec;
  return fs::exists(data_dir / sentinel::kFileName, ec) || ec;
}

Watched watch_one(pid_t pid, const Plan& plan) {
  const auto deadline = std::chrono::steady_clock::now() + plan.settle;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    const bool ended = r == pid || (r < 0 && errno == ECHILD);
    // The set-up step removes the sentinel: a start that got that far counts
    // as healthy even when it has ended since (a player who quit at once).
    if (!sentinel_present(plan.data_dir)) return {Watched::ReachedSetUp, {}};
    if (ended) return {Watched::Ended, r == pid ? exit_text(status) : "ended"};
    if (std::chrono::steady_clock::now() >= deadline) return {Watched::StillStarting, {}};
    std::this_thread::sleep_for(plan.poll);
  }
}

std::vector<std::string> argv_of(const Plan& plan) {
  std::vector<std::string> argv{current_program(plan.root).string()};
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  return argv;
}

// What the watch saw, for the launch-time reconciliation of the version that
// runs next.
void leave_result(const Plan& plan, const std::string& message) {
  const nlohmann::json result = {{"outcome", "error"},
                                 {"schema_version", 1},
                                 {"target_version", plan.version},
                                 {"from_version", plan.previous},
                                 {"message", message},
                                 {"written_at", install_id::utc_now_text()}};
  if (auto written = kavrel::fs::write_json_atomic(plan.data_dir / reconcile::kWatcherFile, result.dump()); !written)
    log::warn("[UPDATER] could not record the launch watch's result: {}", written.error().message());
}

}  // namespace

std::optional<std::string> rolled_back_version(const fs::path& data_dir) {
  std::ifstream in(data_dir / kRolledBackFile);
  if (!in) return std::nullopt;
  const auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string()) return std::nullopt;
  return j["version"].get<std::string>();
}

fs::path current_program(const fs::path& root) { return root / "current" / "bin" / "kavrel-client"; }

Outcome relaunch(const Plan& plan) {
  const int launches = std::max(plan.launches, 1);
  if (plan.data_dir.empty()) {
    // Without the updater's data folder there is no sentinel to tell a start that came up.
    log::warn("[UPDATER] no data folder: {} is started unwatched", plan.version);
    if (auto pid = plan.start(argv_of(plan)); !pid) {
      log::error("[UPDATER] starting {} failed: {}", plan.version, pid.error());
      return Outcome::Failed;
    }
    return Outcome::Unwatched;
  }
  std::string why;
  for (int attempt = 1;; ++attempt) {
    log::info("[UPDATER] starting {} (launch {} of {})", plan.version, attempt, launches);
    auto pid = plan.start(argv_of(plan));
    if (!pid) {
      why = pid.error();
    } else {
      const Watched seen = watch_one(*pid, plan);
      if (seen.kind == Watched::ReachedSetUp) {
        log::info("[UPDATER] {} started", plan.version);
        return Outcome::Started;
      }
      if (seen.kind == Watched::StillStarting) {
        log::warn("[UPDATER] {} is still starting after {} s; no longer watched", plan.version,
                  std::chrono::duration_cast<std::chrono::seconds>(plan.settle).count());
        return Outcome::Unwatched;
      }
      why = seen.detail + " before its set-up";
    }
    log::warn("[UPDATER] launch {} of {} of {} failed: {}", attempt, launches, plan.version, why);
    if (attempt >= launches) break;
  }
  // The failed launches count as hand-overs of the version: the sentinel,
  // armed once by the install, then says how many there were, and the set-up
  // of the version gone back to reports the rollback. (Counted only now, so a
  // start that comes up at its second launch is not reported as a rollback.)
  for (int more = 1; more < launches; ++more) {
    if (auto armed = sentinel::arm(plan.data_dir, plan.version); !armed)
      log::warn("[UPDATER] could not count the failed launch in the boot sentinel: {}", armed.error());
  }

  if (plan.previous.empty()) {
    log::error("[UPDATER] {} does not start and no earlier version is known to go back to", plan.version);
    return Outcome::Failed;
  }
  if (auto back = tree::switch_current(plan.root, plan.previous); !back) {
    log::error("[UPDATER] {} does not start and going back to {} failed: {}", plan.version, plan.previous,
               back.error().text());
    return Outcome::Failed;
  }
  const std::string message = std::to_string(launches) + " launches of " + plan.version + " failed (last: " + why +
                              "); rolled back to " + plan.previous;
  log::error("[UPDATER] {}", message);
  // Both starts of the release have ended; its tree is of no further use.
  tree::remove_version(plan.root, plan.version);
  leave_result(plan, message);
  const nlohmann::json rolled_back = {{"version", plan.version}, {"rolled_back_at", install_id::utc_now_text()}};
  if (auto written = kavrel::fs::write_json_atomic(plan.data_dir / kRolledBackFile, rolled_back.dump()); !written)
    log::warn("[UPDATER] could not record the rolled-back version: {}", written.error().message());
  if (auto started = plan.start(argv_of(plan)); !started) {
    log::error("[UPDATER] starting {} after the rollback failed: {}", plan.previous, started.error());
  }
  return Outcome::RolledBack;
}

}  // namespace kavrel::client::updater::launch_watch
