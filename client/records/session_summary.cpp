/*
 * Lists the JSON keys of the session summary and its nested latency block. The descriptions build
 * on each other: percentiles form a stage, stages form the latency block, and that block is one
 * optional key of the summary. The order of the fields is the order of the keys in the queued
 * text, so moving one changes what is written.
 */
#include "client/records/session_summary.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace C = kavrel::client;

template <>
struct kavrel::json::Describe<C::Percentiles> {
  using T = C::Percentiles;
  static constexpr std::string_view name = "Percentiles";
  static constexpr auto fields =
      std::tuple{field("n", &T::n), field("p50_ms", &T::p50_ms), field("p95_ms", &T::p95_ms)};
};
KAVREL_JSON_DEFINE(C::Percentiles);

template <>
struct kavrel::json::Describe<C::LatencySummary> {
  using T = C::LatencySummary;
  static constexpr std::string_view name = "LatencySummary";
  // A stage added to the struct also needs a line here, with omit_if_none(), or an unmeasured
  // stage would no longer be left out.
  static constexpr auto fields = std::tuple{
      field("endpoint", &T::endpoint).omit_if_none(),
      field("asr", &T::asr).omit_if_none(),
      field("mt_wait", &T::mt_wait).omit_if_none(),
      field("mt_cloud_rtt", &T::mt_cloud_rtt).omit_if_none(),
      field("mt_cloud_server", &T::mt_cloud_server).omit_if_none(),
      field("mt_local", &T::mt_local).omit_if_none(),
      field("render", &T::render).omit_if_none(),
      field("e2e", &T::e2e).omit_if_none(),
      field("trigger_to_mt", &T::trigger_to_mt).omit_if_none(),
      field("asr_cloud", &T::asr_cloud).omit_if_none(),
      field("voice_out", &T::voice_out).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(C::LatencySummary);

template <>
struct kavrel::json::Describe<C::SessionSummary> {
  using T = C::SessionSummary;
  static constexpr std::string_view name = "SessionSummary";
  // An absent "latency" drops the key, while a present block without any stage is written as {}.
  // "schema_version" has no default, so a queued file lacking it is not taken for the current
  // schema.
  static constexpr auto fields = std::tuple{
      field("schema_version", &T::schema_version),
      field("session_id", &T::session_id),
      field("started_at", &T::started_at),
      field("duration_seconds", &T::duration_seconds),
      field("speech_seconds_mic", &T::speech_seconds_mic),
      field("speech_seconds_desktop", &T::speech_seconds_desktop),
      field("translations_outbound", &T::translations_outbound),
      field("translations_inbound", &T::translations_inbound),
      field("bidirectional", &T::bidirectional),
      field("game_profile", &T::game_profile).omit_if_none(),
      field("engine", &T::engine).omit_if_none(),
      field("cloud_assist_seconds", &T::cloud_assist_seconds).defaulted(std::uint64_t{0}),
      field("client_version", &T::client_version),
      field("latency", &T::latency).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(C::SessionSummary);
