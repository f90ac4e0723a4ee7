/*
 * Turns the installation's identity into acquisition telemetry: a configuration, a first-launch
 * event, an upload task and the sign-up page's parameters. acquisition_config runs first and its
 * result goes to start_acquisition, which initializes the reporter before it queues any work. The
 * first-launch job and the sign-up parameters meet in install.json: stamp_first_launch writes the
 * download id there and acquisition_signup_params reads it back.
 */
#include "client/composition/acquisition_start.h"

#include <mutex>

#include "client/auth/account_tokens.h"
#include "client/telemetry/acquisition/acquisition.h"
#include "client/telemetry/acquisition/uploader.h"
#include "client/telemetry/update_events/event.h"
#include "client/updater/install_id.h"
#include "core/runtime/runtime.h"

namespace kavrel::client {

acquisition::AcquisitionConfig acquisition_config(const InstallIdentity& identity, std::string api_base,
                                                  std::string app_version, bool crash_reporting_enabled) {
  acquisition::AcquisitionConfig c;
  // Without a home folder there is no queue: the feature stays off.
  c.queue_dir = identity.updater_dir.empty() ? std::filesystem::path() : identity.updater_dir / "acquisition";
  c.install_id_hash = acquisition::acquisition_install_id(identity.record.install_id);
  c.app_version = std::move(app_version);
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  // Trailing slashes are gone by now, so a base of "base//" gives "base/api/v1/acquisition/events"
  // with a single slash at the joint.
  c.endpoint = api_base + "/api/v1/acquisition/events";
  c.enabled = crash_reporting_enabled && !identity.updater_dir.empty();
  return c;
}

std::expected<void, std::string> stamp_first_launch(const std::filesystem::path& updater_dir,
                                                    const std::optional<std::string>& download_id) {
  // The lock spans the read, the change and the write, so another holder of it cannot save the
  // record in between and lose its change to this one.
  std::lock_guard lock(install_id::record_lock());
  auto record = install_id::load_or_create_locked(updater_dir);
  if (!record) return std::unexpected(record.error().text());
  // A time already stamped is kept, so a repeated call does not move the first launch.
  if (!record->acquisition_first_launch_at || record->acquisition_first_launch_at->empty())
    record->acquisition_first_launch_at = update_events::utc_now_millis();
  // The id is judged apart from the time: a record stamped earlier without an id still takes one
  // now, and a call without an id leaves the field as it was.
  if ((!record->acquisition_download_id || record->acquisition_download_id->empty()) && download_id)
    record->acquisition_download_id = download_id;
  if (auto written = install_id::write(updater_dir / install_id::kFileName, *record); !written)
    return std::unexpected(written.error().text());
  return {};
}

void start_acquisition(runtime::Runtime& rt, const acquisition::AcquisitionConfig& config,
                       const InstallIdentity& identity, http::Distribution distribution,
                       std::shared_ptr<auth::AccountTokens> tokens) {
  acquisition::init(config);
  // An identity of this process only has no install.json to stamp: the
  // first launch would be recorded again at every start.
  if (identity.persisted) {
    // The job may run after this function has returned, so it owns copies of the folder and the
    // record; the stamping callback borrows the job's own copy of the folder.
    rt.spawn_blocking([dir = identity.updater_dir, record = identity.record,
                       dist = std::string(http::distribution_text(distribution))] {
        acquisition::record_first_launch(dir, record, dist, [&dir](const std::optional<std::string>& id) {
          return stamp_first_launch(dir, id);
        });
      }).detach();
  }
  acquisition::uploader::Hooks hooks;
  // A null token source counts as signed out.
  hooks.signed_in = [tokens] { return tokens && tokens->get_session().has_value(); };
  hooks.token = [tokens]() { return tokens->get_valid_token(); };
  // The record is read again at each call, so terms accepted during this run open the uploads
  // without a restart.
  hooks.may_upload = [dir = identity.updater_dir] { return onboarding_completed(dir); };
  rt.spawn(acquisition::uploader::run(config, rt, std::move(hooks))).detach();
}

std::expected<commands::sync::SignupParams, std::string> acquisition_signup_params(
    const std::filesystem::path& updater_dir) {
  auto record = install_id::load_or_create(updater_dir);
  if (!record) return std::unexpected(record.error().message);
  commands::sync::SignupParams params;
  params.install_id = acquisition::acquisition_install_id(record->install_id);
  // The stamped id wins. The marker is looked at when the stamp is absent or empty, and having
  // neither is no error: the parameters then carry the install id alone.
  if (record->acquisition_download_id && !record->acquisition_download_id->empty()) {
    params.download_id = record->acquisition_download_id;
  } else if (auto marker = acquisition::read_marker(updater_dir)) {
    params.download_id = marker->download_id;
  }
  return params;
}

}  // namespace kavrel::client
