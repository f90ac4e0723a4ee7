#pragma once
// Argument and reply records that several operation handlers share, and the
// replies of the operations the dispatcher answers itself.
//
// Argument records are read with ops::read_args and refuse unknown keys
// ("unknown field `{key}`, expected ..."); replies are written with
// ops::reply (keys in byte order) or json::to_text (declared order).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/io.h"

namespace kavrel::ops {

// {"language": text or null}; absent or null: none.
struct LanguageArgs {
  std::optional<std::string> language;
  friend bool operator==(const LanguageArgs&, const LanguageArgs&) = default;
};

// {"enabled": bool}, required.
struct EnabledArgs {
  bool enabled = false;
  friend bool operator==(const EnabledArgs&, const EnabledArgs&) = default;
};

// {"id": text}, required.
struct IdArgs {
  std::string id;
  friend bool operator==(const IdArgs&, const IdArgs&) = default;
};

// {"quality": text}, required; the operation compares the text itself.
struct QualityArgs {
  std::string quality;
  friend bool operator==(const QualityArgs&, const QualityArgs&) = default;
};

// {"placement": text}, required.
struct PlacementArgs {
  std::string placement;
  friend bool operator==(const PlacementArgs&, const PlacementArgs&) = default;
};

// {"wait_ms": unsigned milliseconds or null}.
struct ShutdownArgs {
  std::optional<std::uint64_t> wait_ms;
  friend bool operator==(const ShutdownArgs&, const ShutdownArgs&) = default;
};

// {"kind": text, "value": text or null, "app_id": text or null}. The value is
// a secret: the debug form hides it.
struct CredentialArgs {
  std::string kind;
  std::optional<std::string> value;
  std::optional<std::string> app_id;
  friend bool operator==(const CredentialArgs&, const CredentialArgs&) = default;
};

// {"utterance_id": text, "kind": text, "value": i32 or null}.
struct TimelineRecordArgs {
  std::string utterance_id;
  std::string kind;
  std::optional<std::int32_t> value;
  friend bool operator==(const TimelineRecordArgs&, const TimelineRecordArgs&) = default;
};

// {"languages": [text], "capabilities": [text], "wait": bool}, each may be
// left out (empty, empty, false) but not be null.
struct ModelsArgs {
  std::vector<std::string> languages;
  std::vector<std::string> capabilities;
  bool wait = false;
  friend bool operator==(const ModelsArgs&, const ModelsArgs&) = default;
};

struct PathReply {
  std::string path;
};

struct InitializeReply {
  bool initialized_now = false;
};

// The engine's version text.
inline constexpr std::string_view kEngineVersion = "0.1.11";
struct VersionReply {
  std::string version{kEngineVersion};
};

// A system-load sample; the empty sample has every number 0 and no GPU name.
// A non-finite utilisation is written as null.
struct SystemStats {
  std::uint64_t timestamp = 0;
  float gpu_utilization = 0;
  std::uint64_t vram_used_mb = 0;
  std::uint64_t vram_total_mb = 0;
  float cpu_utilization = 0;
  std::uint64_t memory_used_mb = 0;
  std::uint64_t memory_total_mb = 0;
  std::optional<std::string> gpu_name;
  friend bool operator==(const SystemStats&, const SystemStats&) = default;
};

struct TimelineEvent {
  std::uint32_t t = 0;
  std::string k;
  std::optional<std::int32_t> v;  // left out when none
  friend bool operator==(const TimelineEvent&, const TimelineEvent&) = default;
};

struct TimelineEntry {
  std::string utterance_id;
  std::uint32_t stream_id = 0;
  std::uint64_t t0_ms = 0;
  std::vector<TimelineEvent> events;
  // Set, to true, only when the entry was cut short; left out otherwise.
  std::optional<bool> truncated;
  friend bool operator==(const TimelineEntry&, const TimelineEntry&) = default;
};

struct CapabilityStatus {
  bool ready = false;
  std::uint64_t packs = 0;
  std::uint64_t installed = 0;
  std::uint64_t downloading = 0;
  std::uint64_t failed = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  // Only for the capability "speech": the local recognition model's state.
  std::optional<std::string> local_model;
  friend bool operator==(const CapabilityStatus&, const CapabilityStatus&) = default;
};

struct ModelsStatus {
  bool initialized = false;
  std::map<std::string, CapabilityStatus> capabilities;
  // Only in the reply of "models.cancel".
  std::optional<std::uint64_t> cancelled;
  friend bool operator==(const ModelsStatus&, const ModelsStatus&) = default;
};

// The session's integration mode (the pipeline's mode number in order).
enum class IntegrationMode : std::uint8_t { Stable = 0, Gaming = 1, Balanced = 2, Legacy = 3 };

// "stable", "gaming", "balanced", "meeting" (balanced) and "legacy", exactly;
// none for any other name.
std::optional<IntegrationMode> integration_mode_from_name(std::string_view name) noexcept;

}  // namespace kavrel::ops

KAVREL_JSON_DECLARE(kavrel::ops::LanguageArgs);
KAVREL_JSON_DECLARE(kavrel::ops::EnabledArgs);
KAVREL_JSON_DECLARE(kavrel::ops::IdArgs);
KAVREL_JSON_DECLARE(kavrel::ops::QualityArgs);
KAVREL_JSON_DECLARE(kavrel::ops::PlacementArgs);
KAVREL_JSON_DECLARE(kavrel::ops::ShutdownArgs);
KAVREL_JSON_DECLARE(kavrel::ops::CredentialArgs);
KAVREL_JSON_DECLARE(kavrel::ops::TimelineRecordArgs);
KAVREL_JSON_DECLARE(kavrel::ops::ModelsArgs);
KAVREL_JSON_DECLARE(kavrel::ops::PathReply);
KAVREL_JSON_DECLARE(kavrel::ops::InitializeReply);
KAVREL_JSON_DECLARE(kavrel::ops::VersionReply);
KAVREL_JSON_DECLARE(kavrel::ops::SystemStats);
KAVREL_JSON_DECLARE(kavrel::ops::TimelineEvent);
KAVREL_JSON_DECLARE(kavrel::ops::TimelineEntry);
KAVREL_JSON_DECLARE(kavrel::ops::CapabilityStatus);
KAVREL_JSON_DECLARE(kavrel::ops::ModelsStatus);
