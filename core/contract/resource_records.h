#pragma once
// Records of the resource manager's ("resource.") operations: the state of
// one resource and the record the front end shows, and the summary of a
// manifest sync. Replies are read strictly: every key of ResourceInfo is
// required.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "core/json/io.h"
#include "core/json/timestamp.h"

namespace kavrel::ops::records {

// The install state of one resource, tagged by its key "state"; the same
// object is kept in the engine's state file and sent in its events.
struct StateUnknown {};
struct StateAvailable {};
struct StatePending {
  json::Timestamp queued_at;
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
  json::Timestamp verified_at;
};
struct StateOutdated {
  std::string local_version;
  std::string server_version;
};
struct StateError {
  std::string message;
  bool recoverable = false;
};
// The variants in their fixed order: unknown, available, pending (shown as
// "Queued"), downloading, verifying, ready, outdated ("Update available"),
// error. Date-times are read with any offset and written in UTC; a progress
// that is not a finite number is written as null.
using ResourceState = std::variant<StateUnknown, StateAvailable, StatePending, StateDownloading, StateVerifying,
                                   StateReady, StateOutdated, StateError>;

// "Unknown", "Available", "Queued", "Downloading 42%", "Verifying 100%",
// "Ready", "Update available", "Error: <message>". The percentage is the
// progress times 100 in single precision, without fractional digits.
std::string to_string(const ResourceState& state);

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

// The reply of "resource.sync_manifest" read whole: every key required,
// written in this order.
struct ManifestSyncSummary {
  bool has_changes = false;
  std::uint64_t added_count = 0;
  std::uint64_t updated_count = 0;
  std::uint64_t removed_count = 0;
};

// The reply of "resource.storage_usage": every key required, written in this
// order. "by_category" holds only the categories the engine measured, keyed by
// their words ("asr", "lid", "mt", "hotword", "voice_profile", "npc_profile",
// "rnnlm", "runtime", "segmenter", "other"); the reader takes any key, so a
// reader of this record checks the words itself (ops::ResourceCategory).
struct StorageStats {
  std::uint64_t total_bytes = 0;
  std::map<std::string, std::uint64_t> by_category;
  std::uint64_t resource_count = 0;
  std::uint64_t partial_bytes = 0;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::ResourceState);
KAVREL_JSON_DECLARE(kavrel::ops::records::ResourceInfo);
KAVREL_JSON_DECLARE(kavrel::ops::records::ManifestChanges);
KAVREL_JSON_DECLARE(kavrel::ops::records::ManifestSyncSummary);
KAVREL_JSON_DECLARE(kavrel::ops::records::StorageStats);
