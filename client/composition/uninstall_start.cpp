#include "client/composition/uninstall_start.h"

#include "client/context/app_config.h"
#include "client/updater/uninstall_ping.h"
#include "core/log/log.h"

namespace kavrel::client {

void start_uninstall_scripts(const InstallIdentity& identity, std::string api_base, std::string app_version,
                             http::Distribution distribution, bool session_telemetry_enabled) {
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  uninstall_ping::RunValues run{app_version, api_base + "/api/v1/telemetry/uninstall",
                                context::uninstall_survey_base()};
  uninstall_ping::configure(run);
  // Without a home folder there is nowhere to keep them.
  if (identity.updater_dir.empty()) return;
  if (!session_telemetry_enabled || !uninstall_ping::kScriptsKept) {
    uninstall_ping::remove(identity.updater_dir);
    return;
  }
  uninstall_ping::PingValues values;
  values.install_id_hash = identity.network_id;
  values.app_version = std::move(app_version);
  values.channel = identity.record.channel == UpdateChannel::Beta ? "beta" : "stable";
  values.distribution = std::string(http::distribution_text(distribution));
  values.notice_url = std::move(run.notice_url);
  values.survey_base = std::move(run.survey_base);
  values.ui_language = identity.record.ui_language;
  if (auto written = uninstall_ping::write(identity.updater_dir, values); !written)
    KLOG_WARN("Failed to write uninstall ping script: {}", written.error());
}

}  // namespace kavrel::client
