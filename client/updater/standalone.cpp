#include "client/updater/standalone.h"

#include <array>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/context/app_config.h"
#include "client/telemetry/update_events/classify.h"
#include "client/updater/install_id.h"
#include "client/updater/launch_watch.h"
#include "client/updater/reconcile.h"
#include "client/updater/retired.h"
#include "client/updater/sentinel.h"
#include "core/endpoints/endpoints.h"
#include "core/log/log.h"
#include "core/url/url.h"
#include "network/updater_client.h"

namespace kavrel::client::updater::standalone {

namespace {

using update_events::Draft;
using update_events::UpdateEventType;
using update_events::UpdateStage;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::chrono::seconds, 3> kRetryPauses = {std::chrono::seconds(30), std::chrono::seconds(60),
                                                              std::chrono::seconds(120)};
constexpr std::uint32_t kAttempts = 4;
// The download folder below the updater's data folder.
constexpr std::string_view kDownloadFolder = "staged";

update_events::PackageKind kind_of(const UpdateManifest& m) {
  return m.slim ? update_events::PackageKind::Slim : update_events::PackageKind::Fat;
}

std::expected<std::filesystem::path, UpdateError> data_dir_of(const Environment& env) {
  if (env.data_dir) {
    auto dir = env.data_dir();
    if (!dir) return std::unexpected(UpdateError::message(dir.error()));
    return *dir;
  }
  auto dir = install_id::default_data_dir();
  if (!dir) return std::unexpected(UpdateError::message(dir.error().text()));
  return *dir;
}

void emit(const Environment& env, const std::string& payload) {
  if (env.app) emit_status(*env.app, payload);
}

void pause(const Environment& env, std::chrono::seconds how_long) {
  if (env.sleep) {
    env.sleep(how_long);
  } else {
    std::this_thread::sleep_for(how_long);
  }
}

// The check's steps from the data folder to the decision.
struct Checked {
  std::expected<Decision, RejectReason> decision;
  std::optional<UpdateManifest> manifest;
  std::optional<shell::Updater> updater;
  std::optional<UpdateHandle> handle;
};

std::expected<Checked, UpdateError> check(const Environment& env) {
  auto dir = data_dir_of(env);
  if (!dir) return std::unexpected(std::move(dir.error()).context("resolving updater data dir"));
  auto record = install_id::load_or_create(*dir);
  if (!record) {
    return std::unexpected(UpdateError::message(record.error().text()).context("loading install record"));
  }
  auto updater = make_updater(env, *record);
  if (!updater) return std::unexpected(std::move(updater.error()));
  auto offered = updater->check(env.current_version);
  if (!offered) return std::unexpected(std::move(offered.error()).context("running updater check"));
  if (!offered->has_value()) return Checked{Decision{Decision::Kind::NoUpdate, false}, {}, {}, {}};
  auto manifest = parse_manifest((*offered)->raw_json);
  if (!manifest) {
    return std::unexpected(UpdateError::json(manifest.error()).context("parsing verified manifest JSON"));
  }
  const bool still_serving = bundle_still_serving(env);
  auto decision = manifest->decide(env.current_version, *record, platform_key(), still_serving);
  if (!decision && std::holds_alternative<SlimBeforeMigration>(decision.error().value)) {
    log::warn(
        "[UPDATER] slim manifest v{} refused: bundled models have not migrated to the data dir yet.              "
        "The Worker's slim_min_version KV floor is set below the first migration-capable version — fix the KV, "
        "this client is protecting itself.",
        manifest->version);
  }
  return Checked{std::move(decision), std::move(*manifest), std::move(*updater), (*offered)->handle};
}

void remove_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!file.empty()) std::filesystem::remove(file, ec);
}

}  // namespace

std::string feed_base(std::string_view api_base) {
  if (endpoint::takes_stand_in_downloads()) {
    if (auto u = url::parse(api_base); u && endpoint::is_loopback(*u)) {
      return std::string(u->scheme()) + "://" + std::string(u->host()) +
             (u->port() ? ":" + std::to_string(*u->port()) : std::string());
    }
  }
  const std::string stable = context::updater_endpoint("stable");
  return stable.substr(0, stable.find("/stable/"));
}

std::string feed_address(std::string_view base, Channel channel) {
  return std::string(base) + "/" + std::string(channel_text(channel)) + "/{{target}}/{{arch}}/{{current_version}}";
}

std::string download_page(std::string_view base, Channel channel) { return retired::download_page(base, channel); }

std::expected<shell::Updater, UpdateError> make_updater(const Environment& env, const InstallRecord& record) {
  const std::string address = feed_address(env.feed_base, record.channel);
  if (auto parsed = url::parse(address); !parsed) {
    return std::unexpected(UpdateError::updater(update_events::UpdaterFailure::UrlParse,
                                                std::string(url::message(parsed.error())))
                               .context("parsing updater endpoint URL"));
  }
  const std::string install_id = install_id::hashed_id_for_network(record.install_id, record.channel);
  shell::UpdaterBuilder builder(env.pubkey);
  builder.timeout(std::chrono::seconds(30));
  builder.client_hook(env.client_hook ? env.client_hook : shell::ClientHook(network::configure_updater_client));
  if (auto ok = builder.endpoint(address); !ok) {
    return std::unexpected(UpdateError::message(ok.error()).context("registering updater endpoint"));
  }
  if (auto ok = builder.header("X-Install-Id", install_id); !ok) {
    return std::unexpected(UpdateError::message(ok.error()).context("setting X-Install-Id header"));
  }
  if (auto ok = builder.header("X-Release-Channel", std::string(channel_text(record.channel))); !ok) {
    return std::unexpected(UpdateError::message(ok.error()).context("setting X-Release-Channel header"));
  }
  builder.installer_args({"/S"});
  builder.stall_limit(env.stall_limit);
  builder.low_speed(env.low_speed_limit_bps, env.low_speed_window);
  builder.max_package_bytes(env.max_package_bytes);
  auto dir = data_dir_of(env);
  if (!dir) return std::unexpected(std::move(dir.error()).context("building updater"));
  builder.download_dir(*dir / kDownloadFolder);
  auto built = builder.build();
  if (!built) return std::unexpected(UpdateError::message(built.error()).context("building updater"));
  return std::move(*built);
}

void remove_leftover_packages(const Environment& env) {
  auto dir = data_dir_of(env);
  if (!dir) return;
  std::error_code ec;
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(*dir / kDownloadFolder, ec))
    if (e.path().filename().string().starts_with(shell::kPackageFilePrefix) && e.is_regular_file(ec))
      left.push_back(e.path());
  for (const auto& file : left) {
    log::info("[UPDATER] removing the package an earlier run left: {}", file.string());
    remove_file(file);
  }
}

std::expected<void, UpdateError> build_updater(const Environment& env, const InstallRecord& record) {
  auto built = make_updater(env, record);
  if (!built) return std::unexpected(std::move(built.error()));
  log::info("[UPDATER] standalone updater configured channel={} endpoint={}", channel_text(record.channel),
            built->endpoint());
  return {};
}

bool bundle_still_serving(const Environment& env) {
  if (!env.ask_bundle_still_serving) return true;
  auto reply = env.ask_bundle_still_serving();
  if (!reply) {
    log::warn("[UPDATER] resource.bundle_still_serving failed: {}", reply.error());
    return true;
  }
  const auto value = nlohmann::json::parse(*reply, nullptr, false);
  if (value.is_boolean()) return value.get<bool>();
  log::warn("[UPDATER] resource.bundle_still_serving: unexpected reply {}", *reply);
  return true;
}

std::string retired_or_idle(const Environment& env, const std::optional<http::UpgradeNotice>& notice, bool failed) {
  if (!notice) return status::idle();
  std::optional<std::filesystem::path> dir;
  if (auto d = data_dir_of(env)) dir = *d;
  return retired::status_payload(*notice, false, download_page(env.feed_base, retired::current_channel(dir)),
                                 failed ? retired::CheckOutcome::Failed : retired::CheckOutcome::NoUpdate);
}

std::optional<std::string> checks_impossible(const Environment& env) {
  if (env.pubkey.empty()) return "this build trusts no update-signing key, so it cannot check for updates";
  return std::nullopt;
}

std::expected<CheckOutcome, UpdateError> run_check_and_emit(const Environment& env) {
  const auto notice = env.pending_upgrade ? env.pending_upgrade() : http::pending_upgrade();
  // Not a failure of this check: no check can work here, so nothing is asked,
  // warned about or reported; a retired version is still announced.
  if (auto reason = checks_impossible(env)) {
    if (notice) emit(env, retired_or_idle(env, notice, true));
    return std::unexpected(UpdateError::message(std::move(*reason)));
  }
  emit(env, status::checking());
  auto checked = check(env);
  if (!checked) {
    const UpdateError& error = checked.error();
    log::warn("[UPDATER] check failed: {}", error.text());
    update_events::record(
        Draft{.event_type = UpdateEventType::CheckFailed, .stage = UpdateStage::Check}.with_error(error));
    emit(env, retired_or_idle(env, notice, true));
    return std::unexpected(std::move(checked.error()));
  }
  if (!checked->decision) {
    const RejectReason& reason = checked->decision.error();
    log::warn("[UPDATER] manifest rejected reason={}", reason.text());
    update_events::record(Draft{.event_type = UpdateEventType::Rejected,
                                .stage = UpdateStage::Check,
                                .package_kind = kind_of(*checked->manifest),
                                .to_version = checked->manifest->version,
                                .error_code = std::string(reason.error_code()),
                                .error_message = reason.text()});
  }
  if (!checked->decision || checked->decision->kind == Decision::Kind::NoUpdate) {
    clear_staged(*env.state);
    emit(env, retired_or_idle(env, notice, false));
    return CheckOutcome::NothingToInstall;
  }
  if (const auto dir = data_dir_of(env)) {
    if (launch_watch::rolled_back_version(*dir) == checked->manifest->version) {
      log::info("[UPDATER] {} was rolled back after failing to start; waiting for a newer release",
                checked->manifest->version);
      emit(env, retired_or_idle(env, notice, false));
      return CheckOutcome::NothingToInstall;
    }
  }
  const bool below_minimum = checked->decision->kind == Decision::Kind::BelowMinimum;
  const bool force = below_minimum || checked->decision->force_update || notice.has_value();
  const UpdateManifest& manifest = *checked->manifest;
  if (is_staged(*env.state, manifest.version)) {
    emit(env, status::ready(manifest, force));
    return CheckOutcome::AlreadyStaged;
  }
  const std::uint64_t generation = env.state->generation.fetch_add(1) + 1;
  if (below_minimum) emit(env, status::must_upgrade(manifest.version));
  auto task = [env, updater = std::move(*checked->updater), handle = std::move(*checked->handle), manifest, force,
               generation]() mutable {
    auto_download_and_stage(env, updater, std::move(handle), std::move(manifest), force, generation);
  };
  if (env.spawn) {
    env.spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
  return CheckOutcome::DownloadStarted;
}

void auto_download_and_stage(const Environment& env, const shell::Updater& updater, UpdateHandle handle,
                             UpdateManifest manifest, bool force, std::uint64_t generation) {
  const std::string& version = manifest.version;
  emit(env, status::downloading(version, 0, force));
  const auto started = Clock::now();
  std::optional<shell::DownloadedPackage> package;
  std::optional<UpdateError> last_error;
  std::uint32_t attempts = 0;
  for (std::uint32_t attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      if (env.state->generation.load() != generation) {
        log::info("[UPDATER] aborting retry for {} — generation changed", version);
        return;
      }
      const auto delay = kRetryPauses[attempt - 2];
      log::info("[UPDATER] retrying download for {} attempt={} delay_secs={}", version, attempt - 1, delay.count());
      pause(env, delay);
      emit(env, status::downloading(version, 0, force));
    }
    ++attempts;
    std::uint64_t received = 0;
    std::uint64_t last_sent = std::numeric_limits<std::uint64_t>::max();
    auto got = updater.download(handle, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
      received += length;
      std::uint64_t percent = 0;
      if (total && *total != 0) percent = std::min<std::uint64_t>(received * 100 / *total, 100);
      if (percent != last_sent) {
        last_sent = percent;
        emit(env, status::downloading(version, percent, force));
      }
    });
    if (got) {
      package = std::move(*got);
      break;
    }
    log::warn("[UPDATER] download attempt failed: {} attempt={}", got.error().text(), attempt);
    last_error = std::move(got.error());
  }
  if (!package) {
    const std::string text = last_error ? last_error->text() : std::string();
    log::error("[UPDATER] all download attempts failed: {}", text);
    Draft draft{.event_type = UpdateEventType::DownloadFailed,
                .stage = UpdateStage::Download,
                .package_kind = kind_of(manifest),
                .to_version = version,
                .attempt = attempts,
                .duration_ms = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count())};
    if (last_error) {
      draft.with_error(*last_error);
    } else {
      draft.with_error_code("unknown");
    }
    update_events::record(std::move(draft));
    emit(env, status::error(text, force));
    return;
  }
  std::filesystem::path replaced;
  const std::uint64_t staged_bytes = package->bytes;
  {
    std::lock_guard lock(env.state->staged_lock);
    if (env.state->generation.load() != generation) {
      log::info("[UPDATER] discarding download for {} — generation changed mid-flight", version);
      replaced = package->file;
    } else {
      if (env.state->staged) replaced = env.state->staged->package;
      env.state->staged = StagedUpdate{handle, manifest, package->file, package->bytes, force};
      package.reset();
    }
  }
  remove_file(replaced);
  if (package) return;  // superseded
  log::info("[UPDATER] update downloaded and staged for install on exit version={} force={} staged_bytes={}",
            version, force, staged_bytes);
  emit(env, status::ready(manifest, force));
}

std::expected<void, std::pair<UpdateError, UpdateStage>> install_staged_inner(const Environment& env,
                                                                              const StagedUpdate& staged) {
  auto dir = data_dir_of(env);
  if (!dir) return std::unexpected(std::pair{std::move(dir.error()).context("resolving updater data dir"), UpdateStage::Stage});
  if (auto armed = sentinel::arm(*dir, staged.manifest.version); !armed) {
    return std::unexpected(
        std::pair{UpdateError::message(armed.error()).context("arming sentinel before install"), UpdateStage::Stage});
  }
  {
    std::lock_guard lock(install_id::record_lock());
    auto record = install_id::load_or_create_locked(*dir);
    if (!record) {
      return std::unexpected(std::pair{UpdateError::message(record.error().text())
                                           .context("persisting install record (pre-install)"),
                                       UpdateStage::Stage});
    }
    record->previous_version = env.current_version;
    record->last_seen_seq = std::max(record->last_seen_seq, staged.manifest.release_seq);
    if (auto ok = install_id::write(*dir / install_id::kFileName, *record); !ok) {
      return std::unexpected(std::pair{UpdateError::message(ok.error().text())
                                           .context("persisting install record (pre-install)"),
                                       UpdateStage::Stage});
    }
  }
  if (auto written = reconcile::write_pending(
          *dir, reconcile::PendingInstall{staged.manifest.version, env.current_version, reconcile::utc_now_millis(),
                                          std::string(staged.manifest.package_kind()), staged.force});
      !written) {
    log::warn("[UPDATER] could not persist pending install: {}", written.error());
  }
  emit(env, status::installing(staged.manifest.version));
  log::info("[UPDATER] handing off to installer (this process will be terminated) version={}",
            staged.manifest.version);
  update_events::record(Draft{.event_type = UpdateEventType::InstallStarted,
                              .stage = UpdateStage::Spawn,
                              .package_kind = kind_of(staged.manifest),
                              .to_version = staged.manifest.version});
  if (!env.install) {
    return std::unexpected(
        std::pair{UpdateError::message("no platform installer").context("running platform installer"),
                  UpdateStage::Install});
  }
  if (auto ok = env.install(staged); !ok) {
    return std::unexpected(std::pair{std::move(ok.error()).context("running platform installer"), UpdateStage::Install});
  }
  return {};
}

bool install_staged_on_exit(const Environment& env) {
  std::unique_lock lock(env.state->staged_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    log::warn("[UPDATER] exit reached but staged lock is held — skipping install-on-exit (download likely in progress)");
    update_events::record(Draft{.event_type = UpdateEventType::InstallFailed,
                                .stage = UpdateStage::Stage,
                                .error_code = "lock_held",
                                .error_message = "staged update lock held at exit; install skipped"});
    return false;
  }
  std::optional<StagedUpdate> staged;
  staged.swap(env.state->staged);
  lock.unlock();
  if (!staged) return false;
  log::info("[UPDATER] installing staged update on exit version={}", staged->manifest.version);
  auto done = install_staged_inner(env, *staged);
  remove_file(staged->package);
  if (done) return true;
  auto& [error, stage] = done.error();
  if (auto dir = data_dir_of(env)) reconcile::clear_pending(*dir);
  update_events::record(Draft{.event_type = UpdateEventType::InstallFailed,
                              .stage = stage,
                              .package_kind = kind_of(staged->manifest),
                              .to_version = staged->manifest.version}
                            .with_error(error));
  log::error("[UPDATER] install on exit failed: {}", error.text());
  emit(env, status::error(error.text(), false));
  return false;
}

}  // namespace kavrel::client::updater::standalone
