/*
 * Binds the argument and reply records to their JSON keys. Each Describe specialisation gives a
 * record's name and pairs every key with a member, and the KAVREL_JSON_DEFINE after it matches a
 * KAVREL_JSON_DECLARE in the header. A new field has to be added both to the struct and to its
 * list here.
 */
#include "engine/ops/handlers/engine_records.h"

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::ops::ShutdownArgs> {
  using T = kavrel::ops::ShutdownArgs;
  static constexpr std::string_view name = "ShutdownArgs";
  // Matters most for an optional field: were a misspelt "wait_ms" merely ignored, the shutdown
  // would quietly use its default wait.
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("wait_ms", &T::wait_ms)};
};
KAVREL_JSON_DEFINE(kavrel::ops::ShutdownArgs);

template <>
struct kavrel::json::Describe<kavrel::ops::QualityArgs> {
  using T = kavrel::ops::QualityArgs;
  static constexpr std::string_view name = "QualityArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("quality", &T::quality)};
};
KAVREL_JSON_DEFINE(kavrel::ops::QualityArgs);

template <>
struct kavrel::json::Describe<kavrel::ops::PlacementArgs> {
  using T = kavrel::ops::PlacementArgs;
  static constexpr std::string_view name = "PlacementArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("placement", &T::placement)};
};
KAVREL_JSON_DEFINE(kavrel::ops::PlacementArgs);

template <>
struct kavrel::json::Describe<kavrel::ops::TimelineRecordArgs> {
  using T = kavrel::ops::TimelineRecordArgs;
  static constexpr std::string_view name = "TimelineRecordArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("utterance_id", &T::utterance_id),
      field("kind", &T::kind),
      field("value", &T::value),
  };
};
KAVREL_JSON_DEFINE(kavrel::ops::TimelineRecordArgs);

template <>
struct kavrel::json::Describe<kavrel::ops::SystemStats> {
  using T = kavrel::ops::SystemStats;
  static constexpr std::string_view name = "SystemStats";
  // These keys are camelCase, unlike those of the argument records, so they cannot be derived from
  // the member names. Unlike the argument records, this one does not set refuse_unknown.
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
KAVREL_JSON_DEFINE(kavrel::ops::SystemStats);
