/*
 * Runs the update cycle of a standalone copy, from periodic checks through installing a staged
 * package to relaunching into it, and on other distributions just watches for the retired state.
 * start_self_update fills one shared Environment with the callbacks that the checks, the updater
 * commands and the exit path use. SelfUpdate carries the result between the steps: the install
 * callback records what it installed under relaunch_lock, and relaunch_into_update reads it from
 * there. So install_staged_update has to run before relaunch_into_update for an update staged in
 * this run to be started.
 */
#include "client/composition/self_update.h"

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/app_state/app_state.h"
#include "client/commands/resources/updater_commands.h"
#include "client/config/api_endpoint.h"
#include "client/context/app_config.h"
#include "client/engine_client/engine_client.h"
#include "client/updater/distribution.h"
#include "client/updater/install_id.h"
#include "client/updater/reconcile.h"
#include "client/updater/retired.h"
#include "client/updater/retired_watch.h"
#include "client/updater/sentinel.h"
#include "client/updater/standalone.h"
#include "client/updater/tree_installer.h"
#include "core/log/log.h"

namespace kavrel::client {

namespace {

namespace sa = updater::standalone;

constexpr std::chrono::seconds kFirstCheck{30};
// 14,400 seconds are four hours between checks that succeed.
constexpr std::chrono::seconds kAfterSuccess{14'400};
constexpr std::chrono::seconds kFirstBackOff{60};
// Failures in a row wait 60, 120, 240, 480, 960 and 1,920 seconds; the next doubling, 3,840, is
// cut to 3,600 and stays there. One success brings the wait after a failure back to 60.
constexpr std::chrono::seconds kMaxBackOff{3'600};

// The update-signing key of the application context's updater settings.
std::string context_pubkey() {
  // The settings are a view into the configuration: it must outlive them.
  const auto config = context::build_app_config();
  const auto settings = config.plugin("updater");
  if (!settings) return {};
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object, so the function returns an empty key and does not throw.
  const auto j = nlohmann::json::parse(*settings, nullptr, false);
  return j.is_object() && j.contains("pubkey") && j["pubkey"].is_string() ? j["pubkey"].get<std::string>() : "";
}

// One periodic check on the blocking pool, then the next one scheduled.
void schedule_check(std::shared_ptr<AppHandle> app, std::shared_ptr<const sa::Environment> env,
                    std::chrono::seconds delay, std::chrono::seconds back_off) {
  const std::chrono::milliseconds wait = delay;
  // The timer callback only passes the check on to the blocking pool. The next check is scheduled
  // once this one has returned, so checks of this chain do not overlap.
  app->spawn_after(wait, [app, env, back_off] {
    app->spawn_blocking([app, env, back_off] {
      log::info("[UPDATER] Running periodic check");
      if (sa::run_check_and_emit(*env)) {
        schedule_check(app, env, kAfterSuccess, kFirstBackOff);
      } else {
        schedule_check(app, env, back_off, std::min(back_off * 2, kMaxBackOff));
      }
    });
  });
}

}  // namespace

void start_self_update(SelfUpdate& self, std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                       std::string version) {
  // What the last hand-over to the installer left behind, on every distribution.
  if (auto dir = install_id::default_data_dir()) {
    updater::reconcile::run_on_launch(*dir, version);
    updater::sentinel::evaluate_at_startup(*dir);
  }
  const bool managed = updater::distribution() != updater::Distribution::Standalone;
  auto watch = std::make_shared<updater::retired::WatchEnv>();
  watch->app = app;
  watch->managed_by_steam = managed;
  // Leaves before an Environment exists, so self.env stays null and install_staged_update answers
  // false on a managed copy.
  if (managed) {
    // The retired state is announced on every distribution; only a standalone copy checks.
    updater::retired::watch(std::move(watch));
    return;
  }
  auto env = std::make_shared<sa::Environment>();
  // A plain pointer; the shared copy captured by env->spawn below is what keeps the app alive for
  // the environment.
  env->app = app.get();
  // The environment points into self, and the install callback refers to it too. self must
  // therefore outlive the environment, which the periodic checks and the updater commands share.
  env->state = &self.state;
  env->current_version = std::move(version);
  env->pubkey = context_pubkey();
  env->feed_base = sa::feed_base(config::endpoints::get_or_init().base_url);
  std::weak_ptr<AppState> weak_state = state;
  // Held weakly so that the environment does not keep the application state alive. Once the state
  // or its engine is gone, the answer is the "no engine" error.
  env->ask_bundle_still_serving = [weak_state]() -> std::expected<std::string, std::string> {
    auto s = weak_state.lock();
    if (!s || !s->engine) return std::unexpected(std::string("no engine"));
    auto reply = s->engine->invoke_blocking_within("resource.bundle_still_serving", json::Value::object(),
                                                   std::chrono::seconds(10));
    if (!reply) return std::unexpected(reply.error().message());
    return reply->dump();
  };
  // A package is bounded by the size of the tree it replaces.
  if (const auto root = updater::tree::running_install_root()) {
    if (const auto running = updater::tree::current_version(*root)) {
      // The preset limit goes in as an argument and is replaced by the result. If the root or the
      // running version cannot be found, the preset stays.
      env->max_package_bytes = updater::tree::package_bound(*root / "versions" / *running, env->max_package_bytes);
      log::info("[UPDATER] packages are taken up to {} bytes", env->max_package_bytes);
    }
  }
  env->spawn = [app](std::function<void()> task) { app->spawn_blocking(std::move(task)); };
  env->install = [&self, env_version = env->current_version](const updater::StagedUpdate& staged) -> std::expected<void, update_events::UpdateError> {
    const auto root = updater::tree::running_install_root();
    if (!root) {
      return std::unexpected(update_events::UpdateError::message(
          "this copy was not installed from an update package (no versions/ folder above it)"));
    }
    // The folder the running version sits in is where a rollback goes back to.
    const std::string previous = updater::tree::current_version(*root).value_or(env_version);
    // The tree is installed before the lock is taken, so a reader of self.installed does not wait
    // for it. A failure returns here and leaves self.installed as it was.
    auto done = updater::tree::install(staged.package, staged.manifest.version, *root);
    if (!done) return std::unexpected(std::move(done.error()));
    std::lock_guard held(self.relaunch_lock);
    // Written on success alone, so a value here means there is a version to relaunch into.
    self.installed = SelfUpdate::Installed{*root, staged.manifest.version, previous};
    return {};
  };
  self.env = env;
  sa::remove_leftover_packages(*env);
  commands::updater::install_updater_commands(env);
  // A build without an update-signing key says so once and checks nothing,
  // neither now nor periodically.
  const auto impossible = sa::checks_impossible(*env);
  if (impossible) log::info("[UPDATER] update checks are off: {}", *impossible);
  if (auto dir = install_id::default_data_dir(); dir && !impossible) {
    if (auto record = install_id::load_or_create(*dir)) {
      // The built updater is thrown away: this is a trial that brings a configuration error into
      // the log at start-up. The periodic checks are scheduled even if it fails.
      if (auto built = sa::build_updater(*env, *record); !built) {
        log::warn("Failed to configure updater: {}", built.error().text());
      }
    }
  }
  std::optional<std::filesystem::path> data_dir;
  if (auto dir = install_id::default_data_dir()) data_dir = *dir;
  watch->download_url = updater::retired::download_page(env->feed_base, updater::retired::current_channel(data_dir));
  // Set, like the download page, before the watch is handed over, since the pointer is moved away
  // in the next call.
  watch->run_check = [env] { return sa::run_check_and_emit(*env); };
  updater::retired::watch(std::move(watch));
  // The first check comes 30 seconds after start-up; if it fails, the second follows 60 seconds
  // later.
  if (!impossible) schedule_check(std::move(app), env, kFirstCheck, kFirstBackOff);
}

bool install_staged_update(SelfUpdate& self) {
  if (!self.env) return false;
  return sa::install_staged_on_exit(*self.env);
}

bool relaunch_into_update(SelfUpdate& self, std::vector<std::string> args,
                          decltype(updater::launch_watch::Plan::start) start) {
  std::optional<SelfUpdate::Installed> installed;
  {
    // Copied under the lock and used outside it, so the lock is not held while the new program is
    // started.
    std::lock_guard held(self.relaunch_lock);
    installed = self.installed;
  }
  // False tells the caller that nothing was installed during this run and no relaunch was tried.
  if (!installed) return false;
  updater::launch_watch::Plan plan;
  plan.root = installed->root;
  if (auto dir = install_id::default_data_dir()) plan.data_dir = *dir;
  plan.version = installed->version;
  // The version to go back to if the new one does not hold, as the install callback noted it
  // before changing the tree.
  plan.previous = installed->previous;
  plan.args = std::move(args);
  plan.start = std::move(start);
  log::info("[UPDATER] relaunching into {}", updater::launch_watch::current_program(plan.root).string());
  (void)updater::launch_watch::relaunch(plan);
  // True means a relaunch was attempted; its outcome is not passed on.
  return true;
}

}  // namespace kavrel::client
