#pragma once
// The summary of one translation session for session telemetry: queued as a
// file of compact JSON text (keys in the order below) and posted from JSON
// values (keys in byte order).

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/io.h"

namespace kavrel::client {

// The figures of one measured stage; all required.
struct Percentiles {
  std::uint32_t n = 0;       // number of measurements
  std::uint32_t p50_ms = 0;  // median
  std::uint32_t p95_ms = 0;  // 95th percentile
  friend bool operator==(const Percentiles&, const Percentiles&) = default;
};

// One entry per measured stage; a stage without measurements is left out, so
// a block without any is the empty object.
struct LatencySummary {
  std::optional<Percentiles> endpoint;
  std::optional<Percentiles> asr;
  std::optional<Percentiles> mt_wait;
  std::optional<Percentiles> mt_cloud_rtt;
  std::optional<Percentiles> mt_cloud_server;
  std::optional<Percentiles> mt_local;
  std::optional<Percentiles> render;
  std::optional<Percentiles> e2e;
  std::optional<Percentiles> trigger_to_mt;
  std::optional<Percentiles> asr_cloud;
  std::optional<Percentiles> voice_out;
  friend bool operator==(const LatencySummary&, const LatencySummary&) = default;
};

// The summaries this application builds carry this schema version.
inline constexpr std::uint32_t kSessionSummarySchema = 3;

// "game_profile", "engine" and "latency" are left out when absent;
// "cloud_assist_seconds" reads as 0 when a queued file lacks it.
struct SessionSummary {
  std::uint32_t schema_version = kSessionSummarySchema;
  std::string session_id;
  std::string started_at;  // RFC 3339, UTC
  std::uint64_t duration_seconds = 0;
  std::uint64_t speech_seconds_mic = 0;      // whole seconds
  std::uint64_t speech_seconds_desktop = 0;  // whole seconds
  std::uint32_t translations_outbound = 0;   // of the user's own speech
  std::uint32_t translations_inbound = 0;    // of what the user heard
  bool bidirectional = false;
  std::optional<std::string> game_profile;
  std::optional<std::string> engine;
  std::uint64_t cloud_assist_seconds = 0;  // whole seconds
  std::string client_version;
  std::optional<LatencySummary> latency;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::Percentiles);
KAVREL_JSON_DECLARE(kavrel::client::LatencySummary);
KAVREL_JSON_DECLARE(kavrel::client::SessionSummary);
