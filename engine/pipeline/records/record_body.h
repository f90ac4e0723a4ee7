#pragma once
// The JSON of an utterance record: the part made when the record is built
// from the utterance's final result (identity, text, language, wall-clock
// window, latencies and, at the "diagnostics" level, the recogniser's account
// of itself) and the body completed when it is sent (outcome, segments,
// translation latency and the utterance's timeline).
//
// JSON objects are ordered maps, so every object here comes out with its keys
// in byte order.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/value_fwd.h"
#include "engine/pipeline/records/utterance_records.h"

namespace kavrel::pipeline::records {

// Checks the three record settings: the audio limit must lie in 1000..=60000 ms.
std::expected<Settings, std::string> validate_settings(Level records, std::uint8_t utterance_audio,
                                                       std::uint32_t utterance_audio_max_ms);

// Whether the audio setting covers a stream (mic: stream 0 only; all: every stream).
bool audio_covers(const Settings& settings, std::uint32_t stream) noexcept;

// "translated", "untranslated", "dropped", "filtered"; any other code "empty".
std::string_view outcome_name(std::uint8_t code) noexcept;
// "microphone" for stream 0, "desktop" otherwise.
std::string_view source_name(std::uint32_t stream) noexcept;

// The utterance's (start, end) in ms since the Unix epoch: the end is the
// wall clock less the time since the result was made, the recognition latency
// and the silence that ended the utterance; the start is the end less the
// speech. Every subtraction stops at 0; a result made "in the future" counts
// as made now.
std::pair<std::uint64_t, std::uint64_t> utterance_window(const loop::AsrStreamMessage& message,
                                                         std::uint64_t wall_ms, std::chrono::milliseconds monotonic);

// How a recogniser decoded a stream.
struct DecodeDetails {
  std::string decode_method;
  std::uint64_t max_active_paths = 0;
  bool rnnlm_used = false;
  std::optional<float> lm_scale;
  bool lodr_used = false;
};
struct AsrProvenance {
  std::string model_id;
  std::optional<std::string> mode;
  std::optional<std::string> backend;
  std::optional<std::string> vad_engine;
  std::optional<DecodeDetails> decode;
};

// Asks the recognition engine for a stream's provenance. With `wait` false
// the engine is only asked when its lock is free: the outer none then means
// "busy". With `wait` true it always answers (inner none: no provenance).
using ProvenanceSource =
    std::function<std::optional<std::optional<AsrProvenance>>(std::uint32_t stream, bool wait)>;

// The last "asr" value made per stream.
using AsrCache = std::unordered_map<std::uint32_t, json::Value>;

// The "asr" diagnostics object of a provenance, or null without one.
json::Value asr_object(const std::optional<AsrProvenance>& provenance);

// The record as built from a final result: "utterance_id", "shown_message_id"
// (null), "stream_id", "source", "text" (the result's text, else its gated
// text, else ""), "language", "start_ms", "end_ms", "latency" {"asr_ms",
// "mt_ms": null, "speech_ms"}; at level Diagnostics also "diagnostics" with
// the recogniser's confidence, its model kind, the gated text, the endpointing
// trigger and the language's source.
json::Value pending_record(const loop::AsrStreamMessage& message, std::string_view utterance_id, Level level,
                           std::uint64_t wall_ms, std::chrono::milliseconds monotonic);

// Sets a diagnostics entry; discarded when the record has no diagnostics.
void put_diagnostic(json::Value& record, std::string_view key, json::Value value);

// Adds "asr" (from `given`, else from the engine through `source`: the cached
// value, marked "cached", when the engine is busy and the stream has one) and,
// when given, "filter". Updates the cache with every value made here.
void attach_asr_diagnostics(json::Value& record, AsrCache& cache, const std::optional<AsrProvenance>& given,
                            const ProvenanceSource& source, std::uint32_t stream,
                            std::optional<json::Value> filter);

// An utterance's timeline as the record carries it.
struct TraceEntry {
  std::uint32_t t = 0;
  std::string k;
  std::optional<std::uint32_t> v;
};
struct Trace {
  std::vector<TraceEntry> entries;
  std::uint64_t t0_ms = 0;
  bool truncated = false;
};

// The record body to send: the built record with "outcome", "segments" and
// "latency"."mt_ms"; with diagnostics also "trace", "trace_t0_ms" and
// "trace_truncated" from `trace`. A "dropped" record without diagnostics
// leaves its text out.
json::Value record_body(json::Value record, Outcome outcome, const std::vector<SegmentResult>& segments,
                        std::optional<std::uint64_t> mt_ms, const std::optional<Trace>& trace);

}  // namespace kavrel::pipeline::records
