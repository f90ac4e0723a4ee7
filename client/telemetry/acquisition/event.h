#pragma once
// An acquisition event: one step of a new player's way from the installer to
// the first sign-in ("app_first_launch", "auth_viewed", "auth_started",
// "auth_succeeded", "auth_failed"), as the acquisition queue stores it (one
// compact JSON file, seven keys) and the uploader sends it. Events carry the
// acquisition install id, a hash of the installation's identity of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/io.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::acquisition {

// Built once at set-up; one copy goes to init(), one to the uploader.
struct AcquisitionConfig {
  std::filesystem::path queue_dir;  // the updater data folder + "acquisition"
  std::string install_id_hash;      // acquisition_install_id of the record's identity
  std::string app_version;
  std::string endpoint;  // API base + "/api/v1/acquisition/events"
  bool enabled = false;  // the crash-reporting preference at start
};

struct Event {
  std::string event_id;         // random UUID, lower case
  std::string event_name;
  std::string event_timestamp;  // "2025-03-01T09:30:05.123Z"
  std::string install_id;       // 64 lower-case hex digits
  std::optional<std::string> download_id;  // "app_first_launch" only
  std::string app_version;
  json::Value properties;  // always an object
};

// The installer's download marker "acquisition_download.json" (written by the
// installer, only ever read here). Times are opaque strings.
struct InstallerMarker {
  std::optional<std::string> download_id;
  std::optional<std::string> installer_version;
  std::optional<std::string> opened_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> failed_at;
};

inline constexpr const char* kMarkerFile = "acquisition_download.json";

// SHA-256 of "<install_id>:acquisition" as 64 lower-case hex digits; the same
// on both update channels.
std::string acquisition_install_id(std::string_view install_id);

// A new event of `name` stamped now with the configuration's identity; a
// `properties` value that is no object becomes {}. None when the system's
// random source fails.
std::optional<Event> make_event(const AcquisitionConfig& config, std::string name,
                                std::optional<std::string> download_id, json::Value properties);

}  // namespace kavrel::client::acquisition

KAVREL_JSON_DECLARE(kavrel::client::acquisition::Event);
KAVREL_JSON_DECLARE(kavrel::client::acquisition::InstallerMarker);
