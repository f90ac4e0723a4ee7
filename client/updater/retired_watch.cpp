#include "client/updater/retired_watch.h"

#include "client/app_handle/app_handle.h"
#include "client/updater/retired.h"
#include "client/updater/state.h"
#include "core/log/log.h"

namespace kavrel::client::updater::retired {

namespace {

using Env = std::shared_ptr<const WatchEnv>;

std::optional<http::UpgradeNotice> signal(const WatchEnv& env) {
  return env.pending_upgrade ? env.pending_upgrade() : http::pending_upgrade();
}

void reannounce(Env env, http::UpgradeNotice last) {
  env->app->spawn_after(kReannounce, [env, last = std::move(last)]() mutable {
    if (auto now = signal(*env)) last = std::move(*now);
    emit_status(*env->app, status_payload(last, true, std::nullopt, std::nullopt));
    reannounce(env, std::move(last));
  });
}

void check(Env env, std::optional<std::chrono::seconds> previous) {
  env->app->spawn_blocking([env, previous] {
    auto outcome = env->run_check ? env->run_check()
                                  : std::expected<standalone::CheckOutcome, update_events::UpdateError>(
                                        standalone::CheckOutcome::NothingToInstall);
    if (outcome && (*outcome == standalone::CheckOutcome::DownloadStarted ||
                    *outcome == standalone::CheckOutcome::AlreadyStaged))
      return;  // the update is on its way: the watch ends
    const auto delay = next_check_delay(previous);
    KLOG_INFO("[UPDATER] retired version: no update started; checking again in {} s", delay.count());
    env->app->spawn_after(delay, [env, delay] { check(env, delay); });
  });
}

void announce(Env env, http::UpgradeNotice notice) {
  KLOG_WARN("426 detected: this version is retired; raising the update dialog (managed_by_steam={}) min_version={}",
            env->managed_by_steam, notice.minimum_version);
  if (env->app->has_window("main")) {
    (void)env->app->show_window("main");
    (void)env->app->unminimize_window("main");
    (void)env->app->focus_window("main");
  }
  const std::optional<std::string_view> url =
      env->managed_by_steam ? std::nullopt : std::optional<std::string_view>(env->download_url);
  emit_status(*env->app, status_payload(notice, env->managed_by_steam, url, std::nullopt));
  if (env->managed_by_steam) {
    reannounce(std::move(env), std::move(notice));
  } else {
    check(std::move(env), std::nullopt);
  }
}

void poll(Env env) {
  env->app->spawn_after(kPoll, [env] {
    if (auto notice = signal(*env)) {
      announce(env, std::move(*notice));
    } else {
      poll(env);
    }
  });
}

}  // namespace

std::chrono::seconds next_check_delay(std::optional<std::chrono::seconds> previous) noexcept {
  using std::chrono::seconds;
  if (!previous || *previous < seconds(30)) return seconds(60);
  return std::min(*previous * 2, seconds(600));
}

void watch(std::shared_ptr<const WatchEnv> env) { poll(std::move(env)); }

}  // namespace kavrel::client::updater::retired
