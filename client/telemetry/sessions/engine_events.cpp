/*
 * Sorts each engine payload by its "kind" and passes its numbers and texts to the session
 * collector. Some kinds go through the free functions of the collector, which check the switch
 * themselves; the others use a collector pointer that is null while telemetry is off. Absent or
 * mistyped fields become 0, empty or none, so an incomplete event is still counted.
 */
#include "client/telemetry/sessions/engine_events.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/telemetry/sessions/collector.h"
#include "core/log/log.h"

namespace kavrel::client::sessions {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A non-negative JSON integer, else none.
std::optional<std::uint64_t> uint_field(const json::Value& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  // Tested first because is_number_integer() is also true for unsigned values, and one above the
  // signed 64-bit maximum would turn negative if read as signed.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::uint64_t u64_or_0(const json::Value& p, const char* key) { return uint_field(p, key).value_or(0); }
std::uint32_t saturated(const json::Value& p, const char* key) {
  return static_cast<std::uint32_t>(std::min(u64_or_0(p, key), kU32Max));
}
// Keeps the low 32 bits where saturated() caps: 4294967297 gives 1 here and 4294967295 there.
std::uint32_t low32(const json::Value& p, const char* key) {
  return static_cast<std::uint32_t>(u64_or_0(p, key) & kU32Max);
}

// The view points into the payload's own string, so it is valid only while the payload lives
// unchanged.
std::optional<std::string_view> text_field(const json::Value& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Holds no state, so several readers feed the same process-wide record.
class Reader final : public telemetry::EngineTelemetry {
 public:
  void read(const json::Value& payload) override { apply_sdk_telemetry(payload); }
};

}  // namespace

void apply_sdk_telemetry(const json::Value& payload) {
  const std::optional<std::string_view> kind =
      payload.is_object() ? text_field(payload, "kind") : std::optional<std::string_view>();
  // An absent kind becomes an empty text that matches no branch; `kind` itself is kept to choose
  // between the two log lines at the end.
  const std::string_view k = kind.value_or("");
  SessionTelemetryCollector* c = is_active() ? collector() : nullptr;
  if (k == "mt") {
    // Presence is passed separately from the value, so a server time of 0 is not taken for a
    // missing one.
    const auto server = uint_field(payload, "server_ms");
    record_mt(text_field(payload, "engine") == std::optional<std::string_view>("local"), u64_or_0(payload, "rtt_ms"),
              server.has_value(), static_cast<std::uint32_t>(server.value_or(0) & kU32Max));
  } else if (k == "speech") {
    if (c) c->record_speech(low32(payload, "stream_id") != 0, low32(payload, "speech_duration_ms"));
  } else if (k == "asr_final") {
    record_asr_final(text_field(payload, "utterance_id").value_or(""), u64_or_0(payload, "asr_ms"),
                     low32(payload, "endpoint_ms"));
  } else if (k == "voice_out") {
    if (c) c->record_voice_out(saturated(payload, "synth_ms"));
  } else if (k == "translation") {
    record_translation(low32(payload, "stream_id"), text_field(payload, "processing_mode"),
                       text_field(payload, "domain_used"));
  } else if (k == "cloud_assist") {
    if (c) c->record_cloud_assist(saturated(payload, "speech_ms"), saturated(payload, "decode_ms"));
  } else if (k == "final_emitted") {
    if (c) c->record_final_emitted(text_field(payload, "utterance_id").value_or(""));
  } else if (k == "trigger_to_mt") {
    const auto now = Clock::now();
    const std::uint64_t elapsed = u64_or_0(payload, "elapsed_ms");
    // A trigger further back than the clock can represent is taken as now.
    const std::uint64_t room_ns = static_cast<std::uint64_t>(now.time_since_epoch().count()) + (std::uint64_t{1} << 63);
    // Above this limit, 9,223,372,036,854 ms, the conversion to nanoseconds would overflow 64
    // bits. An elapsed_ms of 10,000,000,000,000 is therefore refused and the trigger is set to
    // now.
    constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
    const bool representable = elapsed <= room_ns / 1'000'000 && elapsed <= kMaxMs;
    const Clock::time_point trigger =
        representable ? now - std::chrono::milliseconds(static_cast<std::int64_t>(elapsed)) : now;
    if (c) c->record_trigger_to_mt(millis_between(trigger, Clock::now()));
  } else if (kind) {
    log::debug("[ENGINE] unknown telemetry kind Some(\"{}\")", *kind);
  } else {
    log::debug("[ENGINE] unknown telemetry kind None");
  }
}

std::shared_ptr<telemetry::EngineTelemetry> engine_telemetry_reader() { return std::make_shared<Reader>(); }

}  // namespace kavrel::client::sessions
