#pragma once
// The self-updater of the standalone distribution: builds the facility for
// the install's channel, checks the feed, decides on its manifest, keeps the
// windows informed through "updater:status-changed", downloads and stages a
// wanted package in the background, and hands the staged package to the
// installer when the application exits.
//
//   standalone::Environment env = ...;          // once, at set-up
//   auto outcome = standalone::run_check_and_emit(env);
//   ...
//   if (standalone::install_staged_on_exit(env)) exit(0);

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/records/install_record.h"
#include "client/telemetry/update_events/draft.h"
#include "client/updater/channel.h"
#include "client/updater/shell_updater.h"
#include "client/updater/state.h"
#include "core/http/upgrade_required.h"

namespace kavrel::client::updater::standalone {

using update_events::UpdateError;

// What the updater needs of the running application.
struct Environment {
  AppHandle* app = nullptr;
  UpdaterState* state = nullptr;
  std::string current_version;
  std::string pubkey;     // the application context's update-signing key
  std::string feed_base;  // feed_base(the API base) in the application
  // The updater's data folder (install_id::default_data_dir by default).
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  // Asks the engine "resource.bundle_still_serving" with {} and gives the reply
  // as JSON text; empty when the application has no engine client.
  std::function<std::expected<std::string, std::string>()> ask_bundle_still_serving;
  // Runs a download task detached (on the application's runtime).
  std::function<void(std::function<void()>)> spawn;
  // The pause before a download retry.
  std::function<void(std::chrono::seconds)> sleep;
  // Hands the staged package to the platform installer.
  std::function<std::expected<void, UpdateError>(const StagedUpdate&)> install;
  // The recorded upgrade-required notice (http::pending_upgrade by default).
  std::function<std::optional<http::UpgradeNotice>()> pending_upgrade;
  shell::ClientHook client_hook;  // network::configure_updater_client by default
  std::chrono::milliseconds stall_limit{30'000};
  // The least rate of a package download over a window, and the largest package taken.
  std::uint64_t low_speed_limit_bps = shell::kLowSpeedLimitBps;
  std::chrono::milliseconds low_speed_window = shell::kLowSpeedWindow;
  std::uint64_t max_package_bytes = shell::kMaxPackageBytes;
};

// The feed's base address: https on the updates host; in a build made for the
// local cloud stand-in, the origin of a loopback `api_base` instead.
std::string feed_base(std::string_view api_base);
// base + "/" + channel + "/{{target}}/{{arch}}/{{current_version}}".
std::string feed_address(std::string_view base, Channel channel);
// The channel's download page: base + "/download/latest" ("-beta" for beta).
std::string download_page(std::string_view base, Channel channel);

// Builds the facility for the record's channel, each failure with its context.
std::expected<shell::Updater, UpdateError> make_updater(const Environment& env, const InstallRecord& record);
// Removes package files that an earlier process left in the download folder
// (killed while downloading, or before its exit install): a staged update
// lives in one process's memory only, so none of them can be used again.
// Called once at start, before any download of this process.
void remove_leftover_packages(const Environment& env);
// make_updater as a configuration test, logging "standalone updater configured".
std::expected<void, UpdateError> build_updater(const Environment& env, const InstallRecord& record);

enum class CheckOutcome { DownloadStarted, AlreadyStaged, NothingToInstall };

// Why no check can work in this build, or nothing when checks can: every
// package and manifest is verified with the update-signing key, and a build
// made without one trusts nothing the feed could offer.
std::optional<std::string> checks_impossible(const Environment& env);

// One whole check: status events, decision, update events, download start.
std::expected<CheckOutcome, UpdateError> run_check_and_emit(const Environment& env);

// The engine's answer, true whenever it cannot be had.
bool bundle_still_serving(const Environment& env);

// The end-of-check status: "idle" without an upgrade notice, else "must_upgrade"
// with the channel's download page and "check" ("failed" / "no_update").
std::string retired_or_idle(const Environment& env, const std::optional<http::UpgradeNotice>& notice, bool failed);

// The download task of one check (runs until it stages, gives up or is superseded).
void auto_download_and_stage(const Environment& env, const shell::Updater& updater, UpdateHandle handle,
                             UpdateManifest manifest, bool force, std::uint64_t generation);

// The exit work's hand-off: true when the staged package was installed and the
// application should end with exit code 0.
bool install_staged_on_exit(const Environment& env);
// The install steps; on failure the error and the stage it failed in.
std::expected<void, std::pair<UpdateError, update_events::UpdateStage>> install_staged_inner(const Environment& env,
                                                                                              const StagedUpdate& staged);

}  // namespace kavrel::client::updater::standalone
