#pragma once
// An update event: what the updater said happened (a Draft), completed with a
// fresh identity, the time and this copy's context, as the update-event queue
// stores it (one compact JSON file, sixteen keys, absent values as null) and
// the uploader sends it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "client/telemetry/update_events/draft.h"
#include "core/json/io.h"

namespace kavrel::client::update_events {

// Built once at set-up; one copy goes to init(), one to the uploader.
struct UpdateEventsConfig {
  std::filesystem::path queue_dir;  // the updater data folder + "update_events"
  std::string install_id_hash;      // the hashed network identity for the channel
  std::string client_version;
  std::string channel;       // "stable" / "beta"
  std::string distribution;  // "standalone", "steam", "steam-sideloaded"
  std::string endpoint;      // API base + "/api/v1/telemetry/update-events"
  bool enabled = false;      // the switch at start
};

struct UpdateEvent {
  std::string event_id;
  UpdateEventType event_type = UpdateEventType::CheckFailed;
  std::string occurred_at;
  std::string from_version;
  std::optional<std::string> to_version;
  std::string channel;
  std::string distribution;
  std::string os;
  std::optional<std::string> os_version;
  std::optional<std::string> arch;
  std::optional<PackageKind> package_kind;
  std::optional<UpdateStage> stage;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::uint32_t> attempt;
  std::optional<std::uint64_t> duration_ms;
};

// The current UTC time as "2025-01-31T08:15:02.123Z" (always three fraction digits).
std::string utc_now_millis();

}  // namespace kavrel::client::update_events

KAVREL_JSON_DECLARE(kavrel::client::update_events::UpdateEventType);
KAVREL_JSON_DECLARE(kavrel::client::update_events::UpdateStage);
KAVREL_JSON_DECLARE(kavrel::client::update_events::PackageKind);
KAVREL_JSON_DECLARE(kavrel::client::update_events::UpdateEvent);
