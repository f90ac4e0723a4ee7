#include "core/contract/asr_records.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace AR = kavrel::ops::records;

template <>
struct kavrel::json::Describe<AR::ModeArgs> {
  using T = AR::ModeArgs;
  static constexpr std::string_view name = "ModeArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      kavrel::json::field("mode", &T::mode)};
};
KAVREL_JSON_DEFINE(AR::ModeArgs);

template <>
struct kavrel::json::Describe<AR::SettingsArgs> {
  using T = AR::SettingsArgs;
  static constexpr std::string_view name = "SettingsArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      kavrel::json::field("settings", &T::settings).defaulted()};
};
KAVREL_JSON_DEFINE(AR::SettingsArgs);

template <>
struct kavrel::json::Describe<AR::ChooseSessionTierArgs> {
  using T = AR::ChooseSessionTierArgs;
  static constexpr std::string_view name = "ChooseSessionTierArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      kavrel::json::field("mode", &T::mode).alias("tier"),
      kavrel::json::field("settings", &T::settings).defaulted(),
      kavrel::json::field("gaming", &T::gaming).defaulted(false),
      kavrel::json::field("game_id", &T::game_id)};
};
KAVREL_JSON_DEFINE(AR::ChooseSessionTierArgs);

template <>
struct kavrel::json::Describe<AR::SetModeArgs> {
  using T = AR::SetModeArgs;
  static constexpr std::string_view name = "SetModeArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      kavrel::json::field("mode", &T::mode),
      kavrel::json::field("settings", &T::settings).defaulted(),
      kavrel::json::field("gaming", &T::gaming).defaulted(false),
      kavrel::json::field("game_id", &T::game_id)};
};
KAVREL_JSON_DEFINE(AR::SetModeArgs);

template <>
struct kavrel::json::Describe<AR::ModelPreferenceArgs> {
  using T = AR::ModelPreferenceArgs;
  static constexpr std::string_view name = "ModelPreferenceArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      kavrel::json::field("preference", &T::preference)};
};
KAVREL_JSON_DEFINE(AR::ModelPreferenceArgs);

template <>
struct kavrel::json::Describe<AR::BackendArgs> {
  using T = AR::BackendArgs;
  static constexpr std::string_view name = "BackendArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      kavrel::json::field("backend", &T::backend)};
};
KAVREL_JSON_DEFINE(AR::BackendArgs);

template <>
struct kavrel::json::Describe<AR::CloudResetArgs> {
  using T = AR::CloudResetArgs;
  static constexpr std::string_view name = "CloudResetArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      kavrel::json::field("reevaluate", &T::reevaluate).defaulted(false),
      kavrel::json::field("release_backend", &T::release_backend).defaulted(false)};
};
KAVREL_JSON_DEFINE(AR::CloudResetArgs);

template <>
struct kavrel::json::Describe<AR::CloudAssistArgs> {
  using T = AR::CloudAssistArgs;
  static constexpr std::string_view name = "CloudAssistArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      kavrel::json::field("enabled", &T::enabled),
      kavrel::json::field("auto_download", &T::auto_download),
      kavrel::json::field("start_preference", &T::start_preference),
      kavrel::json::field("react", &T::react)};
};
KAVREL_JSON_DEFINE(AR::CloudAssistArgs);

template <>
struct kavrel::json::Describe<AR::CloudAudioChoiceArgs> {
  using T = AR::CloudAudioChoiceArgs;
  static constexpr std::string_view name = "CloudAudioChoiceArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      kavrel::json::field("choice", &T::choice),
      kavrel::json::field("copy_version", &T::copy_version)};
};
KAVREL_JSON_DEFINE(AR::CloudAudioChoiceArgs);

template <>
struct kavrel::json::Describe<AR::RefreshBiasingArgs> {
  using T = AR::RefreshBiasingArgs;
  static constexpr std::string_view name = "RefreshBiasingArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      kavrel::json::field("settings", &T::settings).defaulted(),
      kavrel::json::field("reason", &T::reason)};
};
KAVREL_JSON_DEFINE(AR::RefreshBiasingArgs);

template <>
struct kavrel::json::Describe<AR::AsrModeOption> {
  using T = AR::AsrModeOption;
  static constexpr std::string_view name = "AsrModeOption";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("id", &T::id),
      kavrel::json::field("label", &T::label),
      kavrel::json::field("description", &T::description),
      kavrel::json::field("experimental", &T::experimental)};
};
KAVREL_JSON_DEFINE(AR::AsrModeOption);

template <>
struct kavrel::json::Describe<AR::AsrMode> {
  using T = AR::AsrMode;
  static constexpr std::string_view name = "AsrMode";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("mode", &T::mode),
      kavrel::json::field("configured_mode", &T::configured_mode),
      kavrel::json::field("session_tier", &T::session_tier),
      kavrel::json::field("backend", &T::backend),
      kavrel::json::field("switch_enabled", &T::switch_enabled),
      kavrel::json::field("switch_disabled_reason", &T::switch_disabled_reason),
      kavrel::json::field("reason_code", &T::reason_code),
      kavrel::json::field("reason_free_gb", &T::reason_free_gb),
      kavrel::json::field("reason_needed_gb", &T::reason_needed_gb),
      kavrel::json::field("reason_total_gb", &T::reason_total_gb),
      kavrel::json::field("reason_self_gb", &T::reason_self_gb),
      kavrel::json::field("limited_mode", &T::limited_mode),
      kavrel::json::field("available_modes", &T::available_modes)};
};
KAVREL_JSON_DEFINE(AR::AsrMode);

template <>
struct kavrel::json::Describe<AR::ActiveAsrModel> {
  using T = AR::ActiveAsrModel;
  static constexpr std::string_view name = "ActiveAsrModel";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("model", &T::model),
      kavrel::json::field("placement", &T::placement)};
};
KAVREL_JSON_DEFINE(AR::ActiveAsrModel);

template <>
struct kavrel::json::Describe<AR::LargeModelState> {
  using T = AR::LargeModelState;
  static constexpr std::string_view name = "LargeModelState";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("local_ready", &T::local_ready),
      kavrel::json::field("encoder_ready", &T::encoder_ready),
      kavrel::json::field("cloud_available", &T::cloud_available),
      kavrel::json::field("reason", &T::reason)};
};
KAVREL_JSON_DEFINE(AR::LargeModelState);

template <>
struct kavrel::json::Describe<AR::AsrModelState> {
  using T = AR::AsrModelState;
  static constexpr std::string_view name = "AsrModelState";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("preference", &T::preference),
      kavrel::json::field("active", &T::active),
      kavrel::json::field("large", &T::large)};
};
KAVREL_JSON_DEFINE(AR::AsrModelState);

template <>
struct kavrel::json::Describe<AR::SetModelReply> {
  using T = AR::SetModelReply;
  static constexpr std::string_view name = "SetModelReply";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("changed", &T::changed),
      kavrel::json::field("model", &T::model)};
};
KAVREL_JSON_DEFINE(AR::SetModelReply);

template <>
struct kavrel::json::Describe<AR::BackendRoutes> {
  using T = AR::BackendRoutes;
  static constexpr std::string_view name = "BackendRoutes";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("backend", &T::backend),
      kavrel::json::field("languages", &T::languages)};
};
KAVREL_JSON_DEFINE(AR::BackendRoutes);

template <>
struct kavrel::json::Describe<AR::SetCloudRouteReply> {
  using T = AR::SetCloudRouteReply;
  static constexpr std::string_view name = "SetCloudRouteReply";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("mode", &T::mode),
      kavrel::json::field("connect_requested", &T::connect_requested)};
};
KAVREL_JSON_DEFINE(AR::SetCloudRouteReply);

template <>
struct kavrel::json::Describe<AR::CloudAssistChange> {
  using T = AR::CloudAssistChange;
  static constexpr std::string_view name = "CloudAssistChange";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("enabled_changed", &T::enabled_changed),
      kavrel::json::field("cloud_session_lost", &T::cloud_session_lost)};
};
KAVREL_JSON_DEFINE(AR::CloudAssistChange);

template <>
struct kavrel::json::Describe<AR::CloudAudioStatus> {
  using T = AR::CloudAudioStatus;
  static constexpr std::string_view name = "CloudAudioStatus";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("available", &T::available),
      kavrel::json::field("choice", &T::choice),
      kavrel::json::field("active", &T::active),
      kavrel::json::field("offer_pending", &T::offer_pending),
      kavrel::json::field("incapable", &T::incapable),
      kavrel::json::field("incapable_reason", &T::incapable_reason),
      kavrel::json::field("forced", &T::forced)};
};
KAVREL_JSON_DEFINE(AR::CloudAudioStatus);

template <>
struct kavrel::json::Describe<AR::CloudAudioChange> {
  using T = AR::CloudAudioChange;
  static constexpr std::string_view name = "CloudAudioChange";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("changed", &T::changed),
      kavrel::json::field("switching", &T::switching),
      kavrel::json::field("cloud_audio", &T::cloud_audio)};
};
KAVREL_JSON_DEFINE(AR::CloudAudioChange);

template <>
struct kavrel::json::Describe<AR::CloudAudioOverrideChange> {
  using T = AR::CloudAudioOverrideChange;
  static constexpr std::string_view name = "CloudAudioOverrideChange";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("mode", &T::mode),
      kavrel::json::field("changed", &T::changed),
      kavrel::json::field("switching", &T::switching),
      kavrel::json::field("cloud_audio", &T::cloud_audio)};
};
KAVREL_JSON_DEFINE(AR::CloudAudioOverrideChange);

template <>
struct kavrel::json::Describe<AR::CloudAssistStatus> {
  using T = AR::CloudAssistStatus;
  static constexpr std::string_view name = "CloudAssistStatus";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("enabled", &T::enabled),
      kavrel::json::field("auto_download", &T::auto_download),
      kavrel::json::field("gateway_configured", &T::gateway_configured),
      kavrel::json::field("cloud_configured", &T::cloud_configured),
      kavrel::json::field("session_active", &T::session_active),
      kavrel::json::field("notice_shown", &T::notice_shown),
      kavrel::json::field("route_override", &T::route_override),
      kavrel::json::field("low_capability", &T::low_capability),
      kavrel::json::field("start_preference", &T::start_preference),
      kavrel::json::field("starts_on_cloud", &T::starts_on_cloud),
      kavrel::json::field("cloud_audio", &T::cloud_audio)};
};
KAVREL_JSON_DEFINE(AR::CloudAssistStatus);

template <>
struct kavrel::json::Describe<AR::RouteDenial> {
  using T = AR::RouteDenial;
  static constexpr std::string_view name = "RouteDenial";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("reason", &T::reason),
      kavrel::json::field("age_s", &T::age_s),
      kavrel::json::field("retry_s", &T::retry_s)};
};
KAVREL_JSON_DEFINE(AR::RouteDenial);

template <>
struct kavrel::json::Describe<AR::CloudRouteStatus> {
  using T = AR::CloudRouteStatus;
  static constexpr std::string_view name = "CloudRouteStatus";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("route", &T::route),
      kavrel::json::field("route_override", &T::route_override),
      kavrel::json::field("cpu_only", &T::cpu_only),
      kavrel::json::field("cloud_allowed", &T::cloud_allowed),
      kavrel::json::field("gpu_busy", &T::gpu_busy),
      kavrel::json::field("vram_constrained", &T::vram_constrained),
      kavrel::json::field("free_vram_mb", &T::free_vram_mb),
      kavrel::json::field("gpu_util_pct", &T::gpu_util_pct),
      kavrel::json::field("local_p95_ms", &T::local_p95_ms),
      kavrel::json::field("probes_ms", &T::probes_ms),
      kavrel::json::field("return_gate", &T::return_gate),
      kavrel::json::field("cloud_connected", &T::cloud_connected),
      kavrel::json::field("cloud_in_backoff", &T::cloud_in_backoff),
      kavrel::json::field("node", &T::node),
      kavrel::json::field("rtt_ms", &T::rtt_ms),
      kavrel::json::field("local_utts", &T::local_utts),
      kavrel::json::field("cloud_utts", &T::cloud_utts),
      kavrel::json::field("cloud_failures", &T::cloud_failures),
      kavrel::json::field("switches", &T::switches),
      kavrel::json::field("in_outage", &T::in_outage),
      kavrel::json::field("last_denial", &T::last_denial)};
};
KAVREL_JSON_DEFINE(AR::CloudRouteStatus);

namespace kavrel::ops::records {

std::vector<AsrModeOption> standard_mode_options() {
  return {{"standard", "Standard", "Highest accuracy, with a slightly longer delay.", false},
          {"legacy", "Legacy", "Faster response, and lighter on limited devices.", false}};
}

}  // namespace kavrel::ops::records
