/*
 * Settles the identity this run goes under, derives the crash reporter's configuration from it and
 * sets the reporter going. load_install_identity comes first, since its folder, record and hashed
 * id feed crash_config, whose result goes to start_crash_reporting. A missing folder or record
 * does not end the start-up: the identity then lives in memory, and without a folder reporting is
 * off. Uploads wait on onboarding_completed, which asks install.json anew at each call.
 */
#include "client/composition/crash_start.h"

#include "client/config/startup.h"
#include "client/telemetry/crash/fatal_signal.h"
#include "client/telemetry/crash/reporter.h"
#include "client/telemetry/crash/uploader.h"
#include "client/updater/channel.h"
#include "client/updater/install_id.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/text/utc_time.h"
#include "core/text/uuid.h"

namespace kavrel::client {

InstallIdentity load_install_identity() {
  InstallIdentity out;
  if (auto dir = install_id::default_data_dir()) {
    out.updater_dir = *dir;
    if (auto record = install_id::load_or_create(*dir)) {
      out.record = std::move(*record);
      // persisted, not updater_dir, tells whether install.json stands behind the identity: when
      // just the record fails, the folder stays set and crash reports can still be queued in it.
      out.persisted = true;
    } else {
      KLOG_WARN("[UPDATER] install record unavailable; using an identity for this run only: {}",
                record.error().text());
    }
  } else {
    KLOG_WARN("[UPDATER] {}; using an identity for this run only", dir.error().text());
  }
  if (!out.persisted) {
    // If no random id can be made, the fixed text keeps install_id from being empty.
    out.record.install_id = text::random_uuid_v4().value_or("00000000-0000-4000-8000-000000000000");
    out.record.created_at = install_id::utc_now_text();
  }
  // Hashed after the fallback, so the network id matches whichever install id was settled on.
  out.network_id = install_id::hashed_id_for_network(out.record.install_id, out.record.channel);
  return out;
}

crash::CrashConfig crash_config(const InstallIdentity& identity, std::string api_base, std::string app_version,
                                http::Distribution distribution, bool crash_reporting_enabled) {
  crash::CrashConfig c;
  // Without a data folder there is nowhere to queue: reporting stays off.
  c.dir = identity.updater_dir.empty() ? std::filesystem::path() : identity.updater_dir / "crashes";
  c.install_id_hash = identity.network_id;
  c.app_version = std::move(app_version);
  c.channel = std::string(updater::channel_text(identity.record.channel));
  c.distribution = std::string(http::distribution_text(distribution));
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  c.endpoint = api_base + "/api/v1/telemetry/crash";
  c.enabled = crash_reporting_enabled && !identity.updater_dir.empty();
  return c;
}

void start_crash_reporting(runtime::Runtime& rt, const crash::CrashConfig& config,
                           const std::filesystem::path& updater_dir) {
  (void)crash::init(config);
  // Needs crash::init before it, because the callback hands the message to crash::record.
  config::startup_preflight::report_previous_failure([](std::string_view message) {
    return crash::record(crash::ReportType::Rust, message);
  });
  if (config.enabled) {
    // The last run's fatal signal becomes its report now; this run's is recorded from here on.
    crash::fatal_signal::report_previous(config);
    // A failed install is logged and no more; the uploader below starts either way.
    if (auto installed = crash::fatal_signal::install(config); !installed)
      KLOG_WARN("[CRASH] fatal signals will not be reported: {}", installed.error());
  }
  auto terms_accepted = [updater_dir] { return onboarding_completed(updater_dir); };
  rt.spawn(crash::uploader::run(config, rt, crash::uploader::app_hooks(std::move(terms_accepted)))).detach();
}

bool onboarding_completed(const std::filesystem::path& updater_dir) {
  if (updater_dir.empty()) return false;
  // read is used, not load_or_create: asking about the terms should not bring a record into being.
  // A record that cannot be read counts as terms not accepted.
  auto record = install_id::read(updater_dir);
  return record && record->onboarding_completed_at.has_value();
}

void drop_crash_breadcrumb(const commands::session::SessionBreadcrumb& crumb) {
  crash::Breadcrumb b{text::rfc3339_utc(crumb.time), crumb.category, crumb.level, crumb.message, {}};
  // If a key occurs twice in the data, the later value stays.
  for (const auto& [key, value] : crumb.data) b.metadata.insert_or_assign(key, value);
  crash::drop_breadcrumb(std::move(b));
}

}  // namespace kavrel::client
