#include "client/composition/update_events_start.h"

#include "client/composition/crash_start.h"
#include "client/telemetry/update_events/recording.h"
#include "client/telemetry/update_events/uploader.h"
#include "client/updater/channel.h"
#include "core/runtime/runtime.h"

namespace kavrel::client {

update_events::UpdateEventsConfig update_events_config(const InstallIdentity& identity, std::string api_base,
                                                       std::string client_version, http::Distribution distribution,
                                                       bool crash_reporting_enabled) {
  update_events::UpdateEventsConfig c;
  // Without a home folder there is no queue: the feature stays off.
  c.queue_dir = identity.updater_dir.empty() ? std::filesystem::path() : identity.updater_dir / "update_events";
  c.install_id_hash = identity.network_id;
  c.client_version = std::move(client_version);
  c.channel = std::string(updater::channel_text(identity.record.channel));
  c.distribution = std::string(http::distribution_text(distribution));
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  c.endpoint = api_base + "/api/v1/telemetry/update-events";
  c.enabled = crash_reporting_enabled && !identity.updater_dir.empty();
  return c;
}

void start_update_events(runtime::Runtime& rt, const update_events::UpdateEventsConfig& config) {
  update_events::init(config);
  // Nothing is sent before the player has completed onboarding (and with it accepted the terms).
  const std::filesystem::path updater_dir = config.queue_dir.parent_path();
  rt.spawn(update_events::uploader::run(config, rt, {}, {}, [updater_dir] { return onboarding_completed(updater_dir); }))
      .detach();
}

}  // namespace kavrel::client
