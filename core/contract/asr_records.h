#pragma once
// Argument and reply records of the recognition-mode ("asr.") operations.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/io.h"
#include "core/records/settings.h"

namespace kavrel::ops::records {

struct ModeArgs {
  std::string mode;
};

struct SettingsArgs {
  kavrel::records::EngineSettings settings;
};

struct ChooseSessionTierArgs {
  std::string mode;  // also read from "tier"
  kavrel::records::EngineSettings settings;
  bool gaming = false;
  std::optional<std::string> game_id;
};

struct SetModeArgs {
  std::string mode;
  kavrel::records::EngineSettings settings;
  bool gaming = false;
  std::optional<std::string> game_id;
};

struct ModelPreferenceArgs {
  std::string preference;
};

struct BackendArgs {
  std::string backend;
};

struct CloudResetArgs {
  bool reevaluate = false;
  bool release_backend = false;
};

struct CloudAssistArgs {
  std::optional<bool> enabled;
  std::optional<bool> auto_download;
  std::optional<std::string> start_preference;
  // Absent or null: true.
  std::optional<bool> react;
};

struct CloudAudioChoiceArgs {
  std::optional<std::string> choice;
  std::optional<std::uint32_t> copy_version;
};

struct RefreshBiasingArgs {
  kavrel::records::EngineSettings settings;
  std::optional<std::string> reason;
};

struct AsrModeOption {
  std::string id;
  std::string label;
  std::string description;
  bool experimental = false;
};

struct AsrMode {
  std::string mode;
  std::string configured_mode;
  std::optional<std::string> session_tier;
  std::string backend;
  bool switch_enabled = false;
  std::optional<std::string> switch_disabled_reason;
  std::optional<std::string> reason_code;
  std::optional<double> reason_free_gb;
  std::optional<double> reason_needed_gb;
  std::optional<double> reason_total_gb;
  std::optional<double> reason_self_gb;
  bool limited_mode = false;
  std::vector<AsrModeOption> available_modes;
};

// The two entries the tier decision offers, in order.
std::vector<AsrModeOption> standard_mode_options();

struct ActiveAsrModel {
  std::string model;
  std::string placement;
};

struct LargeModelState {
  bool local_ready = false;
  bool encoder_ready = false;
  bool cloud_available = false;
  std::optional<std::string> reason;
};

struct AsrModelState {
  std::string preference;
  std::optional<ActiveAsrModel> active;
  LargeModelState large;
};

struct SetModelReply {
  bool changed = false;
  AsrModelState model;
};

struct BackendRoutes {
  std::string backend;
  std::map<std::string, std::string> languages;
};

struct SetCloudRouteReply {
  std::string mode;
  bool connect_requested = false;
};

struct CloudAssistChange {
  bool enabled_changed = false;
  bool cloud_session_lost = false;
};

struct CloudAudioStatus {
  bool available = false;
  std::optional<std::string> choice;
  bool active = false;
  bool offer_pending = false;
  bool incapable = false;
  std::optional<std::string> incapable_reason;
  bool forced = false;
};

struct CloudAudioChange {
  bool changed = false;
  bool switching = false;
  CloudAudioStatus cloud_audio;
};

struct CloudAudioOverrideChange {
  std::string mode;
  bool changed = false;
  bool switching = false;
  CloudAudioStatus cloud_audio;
};

// The "asr.cloud_assist" reply.
struct CloudAssistStatus {
  bool enabled = false;
  bool auto_download = false;
  bool gateway_configured = false;
  bool cloud_configured = false;
  bool session_active = false;
  bool notice_shown = false;
  std::string route_override;
  std::optional<std::string> low_capability;
  std::string start_preference;
  bool starts_on_cloud = false;
  CloudAudioStatus cloud_audio;
};

struct RouteDenial {
  std::string reason;
  std::uint64_t age_s = 0;
  std::uint64_t retry_s = 0;
};

struct CloudRouteStatus {
  std::string route;
  std::string route_override;
  bool cpu_only = false;
  bool cloud_allowed = false;
  bool gpu_busy = false;
  bool vram_constrained = false;
  std::optional<std::uint64_t> free_vram_mb;
  std::optional<double> gpu_util_pct;
  std::optional<double> local_p95_ms;
  std::vector<std::uint32_t> probes_ms;
  std::optional<std::string> return_gate;
  bool cloud_connected = false;
  bool cloud_in_backoff = false;
  std::optional<std::string> node;
  std::optional<double> rtt_ms;
  std::uint64_t local_utts = 0;
  std::uint64_t cloud_utts = 0;
  std::uint64_t cloud_failures = 0;
  std::uint64_t switches = 0;
  bool in_outage = false;
  std::optional<RouteDenial> last_denial;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::ModeArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::SettingsArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::ChooseSessionTierArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::SetModeArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::ModelPreferenceArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::BackendArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::CloudResetArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::CloudAssistArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::CloudAudioChoiceArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::RefreshBiasingArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::AsrModeOption);
KAVREL_JSON_DECLARE(kavrel::ops::records::AsrMode);
KAVREL_JSON_DECLARE(kavrel::ops::records::ActiveAsrModel);
KAVREL_JSON_DECLARE(kavrel::ops::records::LargeModelState);
KAVREL_JSON_DECLARE(kavrel::ops::records::AsrModelState);
KAVREL_JSON_DECLARE(kavrel::ops::records::SetModelReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::BackendRoutes);
KAVREL_JSON_DECLARE(kavrel::ops::records::SetCloudRouteReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::CloudAssistChange);
KAVREL_JSON_DECLARE(kavrel::ops::records::CloudAudioStatus);
KAVREL_JSON_DECLARE(kavrel::ops::records::CloudAudioChange);
KAVREL_JSON_DECLARE(kavrel::ops::records::CloudAudioOverrideChange);
KAVREL_JSON_DECLARE(kavrel::ops::records::CloudAssistStatus);
KAVREL_JSON_DECLARE(kavrel::ops::records::RouteDenial);
KAVREL_JSON_DECLARE(kavrel::ops::records::CloudRouteStatus);
