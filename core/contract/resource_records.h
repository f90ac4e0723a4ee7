#pragma once
// Records of the resource manager's ("resource.") operations: the state of
// one resource and the record the front end shows, and the summary of a
// manifest sync. Replies are read strictly: every key of ResourceInfo is
// required.

#include <cstdint>
#include <string>
#include <variant>

#include "core/json/io.h"

namespace kavrel::ops::records {

// The install state of one resource, tagged by its key "state".
struct StateUnknown {};
struct StatePending {
  std::string queued_at;
};
struct StateDownloading {
  float progress = 0;
  std::uint64_t speed_bps = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
};
struct StateVerifying {
  float progress = 0;
};
struct StateReady {
  std::string verified_at;
};
struct StateAvailable {};
struct StateOutdated {
  std::string local_version;
  std::string server_version;
};
struct StateError {
  std::string message;
  bool recoverable = false;
};
using ResourceState = std::variant<StateUnknown, StatePending, StateDownloading, StateVerifying, StateReady,
                                   StateAvailable, StateOutdated, StateError>;

// One resource as the front end sees it: exactly these eight keys, all required.
struct ResourceInfo {
  std::string id;
  std::string display_name;
  std::string category;
  std::string size;  // as the engine writes it, as text
  std::string version;
  ResourceState state;
  bool required = false;
  bool update_available = false;
};

// The reply of "resource.sync_manifest"; only the change flag is read.
struct ManifestChanges {
  bool has_changes = false;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::ResourceState);
KAVREL_JSON_DECLARE(kavrel::ops::records::ResourceInfo);
KAVREL_JSON_DECLARE(kavrel::ops::records::ManifestChanges);
