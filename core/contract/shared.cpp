#include "core/contract/shared.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/status_replies.h"
#include "core/json/record.h"

namespace kj = kavrel::json;
namespace ko = kavrel::ops;

template <>
struct kj::Describe<ko::LanguageArgs> {
  using T = ko::LanguageArgs;
  static constexpr std::string_view name = "LanguageArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("language", &T::language)};
};
KAVREL_JSON_DEFINE(ko::LanguageArgs);

template <>
struct kj::Describe<ko::EnabledArgs> {
  using T = ko::EnabledArgs;
  static constexpr std::string_view name = "EnabledArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled)};
};
KAVREL_JSON_DEFINE(ko::EnabledArgs);

template <>
struct kj::Describe<ko::IdArgs> {
  using T = ko::IdArgs;
  static constexpr std::string_view name = "IdArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};
KAVREL_JSON_DEFINE(ko::IdArgs);

template <>
struct kj::Describe<ko::QualityArgs> {
  using T = ko::QualityArgs;
  static constexpr std::string_view name = "QualityArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("quality", &T::quality)};
};
KAVREL_JSON_DEFINE(ko::QualityArgs);

template <>
struct kj::Describe<ko::PlacementArgs> {
  using T = ko::PlacementArgs;
  static constexpr std::string_view name = "PlacementArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("placement", &T::placement)};
};
KAVREL_JSON_DEFINE(ko::PlacementArgs);

template <>
struct kj::Describe<ko::ShutdownArgs> {
  using T = ko::ShutdownArgs;
  static constexpr std::string_view name = "ShutdownArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("wait_ms", &T::wait_ms)};
};
KAVREL_JSON_DEFINE(ko::ShutdownArgs);

template <>
struct kj::Describe<ko::CredentialArgs> {
  using T = ko::CredentialArgs;
  static constexpr std::string_view name = "CredentialArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("kind", &T::kind),
      field("value", &T::value).secret(),
      field("app_id", &T::app_id),
  };
};
KAVREL_JSON_DEFINE(ko::CredentialArgs);

template <>
struct kj::Describe<ko::TimelineRecordArgs> {
  using T = ko::TimelineRecordArgs;
  static constexpr std::string_view name = "TimelineRecordArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("utterance_id", &T::utterance_id),
      field("kind", &T::kind),
      field("value", &T::value),
  };
};
KAVREL_JSON_DEFINE(ko::TimelineRecordArgs);

template <>
struct kj::Describe<ko::ModelsArgs> {
  using T = ko::ModelsArgs;
  static constexpr std::string_view name = "ModelsArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("languages", &T::languages).defaulted(),
      field("capabilities", &T::capabilities).defaulted(),
      field("wait", &T::wait).defaulted(),
  };
};
KAVREL_JSON_DEFINE(ko::ModelsArgs);

template <>
struct kj::Describe<ko::PathReply> {
  using T = ko::PathReply;
  static constexpr std::string_view name = "PathReply";
  static constexpr auto fields = std::tuple{field("path", &T::path)};
};
KAVREL_JSON_DEFINE(ko::PathReply);

template <>
struct kj::Describe<ko::InitializeReply> {
  using T = ko::InitializeReply;
  static constexpr std::string_view name = "InitializeReply";
  static constexpr auto fields = std::tuple{field("initialized_now", &T::initialized_now)};
};
KAVREL_JSON_DEFINE(ko::InitializeReply);

template <>
struct kj::Describe<ko::VersionReply> {
  using T = ko::VersionReply;
  static constexpr std::string_view name = "VersionReply";
  static constexpr auto fields = std::tuple{field("version", &T::version)};
};
KAVREL_JSON_DEFINE(ko::VersionReply);

template <>
struct kj::Describe<ko::ShutdownReply> {
  using T = ko::ShutdownReply;
  static constexpr std::string_view name = "ShutdownReply";
  static constexpr auto fields = std::tuple{field("screen_translation", &T::screen_translation)};
};
KAVREL_JSON_DEFINE(ko::ShutdownReply);

template <>
struct kj::Describe<ko::SystemStats> {
  using T = ko::SystemStats;
  static constexpr std::string_view name = "SystemStats";
  static constexpr auto fields = std::tuple{
      field("timestamp", &T::timestamp),
      field("gpuUtilization", &T::gpu_utilization),
      field("vramUsedMb", &T::vram_used_mb),
      field("vramTotalMb", &T::vram_total_mb),
      field("cpuUtilization", &T::cpu_utilization),
      field("memoryUsedMb", &T::memory_used_mb),
      field("memoryTotalMb", &T::memory_total_mb),
      field("gpuName", &T::gpu_name),
  };
};
KAVREL_JSON_DEFINE(ko::SystemStats);

template <>
struct kj::Describe<ko::SpeechCounters> {
  using T = ko::SpeechCounters;
  static constexpr std::string_view name = "SpeechCounters";
  static constexpr auto fields = std::tuple{
      field("clips", &T::clips),
      field("skipped_busy", &T::skipped_busy),
      field("language_unavailable", &T::language_unavailable),
  };
};
KAVREL_JSON_DEFINE(ko::SpeechCounters);

template <>
struct kj::Describe<ko::SpeechStatusReply> {
  using T = ko::SpeechStatusReply;
  static constexpr std::string_view name = "SpeechStatusReply";
  static constexpr auto fields = std::tuple{
      field("state", &T::state),
      field("components_missing", &T::components_missing),
      field("gpu_constrained", &T::gpu_constrained),
      field("learning", &T::learning),
      field("counters", &T::counters),
  };
};
KAVREL_JSON_DEFINE(ko::SpeechStatusReply);

template <>
struct kj::Describe<ko::TimelineEvent> {
  using T = ko::TimelineEvent;
  static constexpr std::string_view name = "TimelineEvent";
  static constexpr auto fields = std::tuple{
      field("t", &T::t),
      field("k", &T::k),
      field("v", &T::v).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(ko::TimelineEvent);

template <>
struct kj::Describe<ko::TimelineEntry> {
  using T = ko::TimelineEntry;
  static constexpr std::string_view name = "TimelineEntry";
  static constexpr auto fields = std::tuple{
      field("utterance_id", &T::utterance_id),
      field("stream_id", &T::stream_id),
      field("t0_ms", &T::t0_ms),
      field("events", &T::events),
      field("truncated", &T::truncated).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(ko::TimelineEntry);

template <>
struct kj::Describe<ko::CapabilityStatus> {
  using T = ko::CapabilityStatus;
  static constexpr std::string_view name = "CapabilityStatus";
  static constexpr auto fields = std::tuple{
      field("ready", &T::ready),
      field("packs", &T::packs),
      field("installed", &T::installed),
      field("downloading", &T::downloading),
      field("failed", &T::failed),
      field("unavailable", &T::unavailable),
      field("bytes_done", &T::bytes_done),
      field("bytes_total", &T::bytes_total),
      field("local_model", &T::local_model).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(ko::CapabilityStatus);

template <>
struct kj::Describe<ko::ModelsStatus> {
  using T = ko::ModelsStatus;
  static constexpr std::string_view name = "ModelsStatus";
  static constexpr auto fields = std::tuple{
      field("initialized", &T::initialized),
      field("capabilities", &T::capabilities),
      field("cancelled", &T::cancelled).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(ko::ModelsStatus);

namespace kavrel::ops {

json::Value copy_member(const json::Value& source, std::string_view key) {
  if (!source.is_object()) return nullptr;
  const auto it = source.find(key);
  if (it == source.end()) return nullptr;
  return *it;
}

std::optional<IntegrationMode> integration_mode_from_name(std::string_view name) noexcept {
  static constexpr std::array<std::pair<std::string_view, IntegrationMode>, 5> kNames = {{
      {"stable", IntegrationMode::Stable},
      {"gaming", IntegrationMode::Gaming},
      {"balanced", IntegrationMode::Balanced},
      {"meeting", IntegrationMode::Balanced},
      {"legacy", IntegrationMode::Legacy},
  }};
  for (const auto& [word, mode] : kNames) {
    if (word == name) return mode;
  }
  return std::nullopt;
}

}  // namespace kavrel::ops
