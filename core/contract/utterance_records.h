#pragma once
// The engine's per-utterance record for data collection ("utterance-record")
// with its sections, the segment list of a translation message as voice out
// reads it, and the JSON arguments of the host call "clip_store.put".
//
// Every reader skips keys it does not know and fails on the first missing
// required key. A key documented "or null" reads null as absent; null given to
// any other key fails the read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/enums.h"
#include "core/json/boxed_value.h"
#include "core/json/io.h"

namespace kavrel::ops::records {

// Times of one utterance ("struct Latency"); each may be absent or null.
struct UtteranceLatency {
  std::optional<std::uint64_t> asr_ms;
  std::optional<std::uint64_t> mt_ms;
  std::optional<std::uint32_t> speech_ms;
  friend bool operator==(const UtteranceLatency&, const UtteranceLatency&) = default;
};

// One event of an utterance's timeline: "t" and "k" required, "v" optional.
struct TraceEvent {
  std::uint32_t t = 0;
  std::string k;
  std::optional<std::uint32_t> v;
  friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

// Recognition diagnostics of one utterance ("struct Diagnostics"); every key
// optional. "confidence_measured" and "trace" refuse null.
struct UtteranceDiagnostics {
  std::optional<float> confidence;
  bool confidence_measured = false;
  std::optional<std::string> confidence_model;
  std::optional<std::string> conf_gated_text;
  std::optional<std::string> endpointing;
  std::optional<std::string> lid_source;
  // The engine's own values, kept as they come; null is none.
  std::optional<json::BoxedValue> asr;
  std::optional<json::BoxedValue> filter;
  std::vector<TraceEvent> trace;
  std::optional<std::uint64_t> trace_t0_ms;
  std::optional<bool> trace_truncated;
};

// One translated segment of an utterance; every key optional.
struct RecordSegment {
  std::uint32_t seg_id = 0;
  std::string text;
  std::optional<std::string> translation;
  std::string target_language;
  friend bool operator==(const RecordSegment&, const RecordSegment&) = default;
};

// One finished utterance. "utterance_id" and "outcome" are required; an
// outcome word the application does not know reads as other.
struct UtteranceRecord {
  std::string utterance_id;
  std::optional<std::string> shown_message_id;
  std::uint32_t stream_id = 0;  // 0 the microphone, any other a desktop stream
  UtteranceOutcome outcome = UtteranceOutcome::Empty;
  std::optional<std::string> text;
  std::optional<std::string> language;
  std::vector<RecordSegment> segments;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  UtteranceLatency latency;  // must be an object when given
  std::optional<UtteranceDiagnostics> diagnostics;
};

// One segment of a translation message (camelCase keys); only
// "boundaryKind" may be absent or null.
struct TranslationSegment {
  std::uint32_t seg_id = 0;
  std::string original_text;
  std::string translated_text;
  bool is_frozen = false;
  std::optional<std::string> boundary_kind;
  friend bool operator==(const TranslationSegment&, const TranslationSegment&) = default;
};

// An audio clip the engine hands over: the JSON arguments of "clip_store.put"
// ("language", "confidence", "client_sample_ref", all required) and the
// call's byte payload, which is not part of the JSON (empty when read).
struct AudioSample {
  std::string client_sample_ref;
  std::string language;
  float confidence = 0.0F;
  std::vector<std::uint8_t> audio;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::UtteranceLatency);
KAVREL_JSON_DECLARE(kavrel::ops::records::TraceEvent);
KAVREL_JSON_DECLARE(kavrel::ops::records::UtteranceDiagnostics);
KAVREL_JSON_DECLARE(kavrel::ops::records::RecordSegment);
KAVREL_JSON_DECLARE(kavrel::ops::records::UtteranceRecord);
KAVREL_JSON_DECLARE(kavrel::ops::records::TranslationSegment);
KAVREL_JSON_DECLARE(kavrel::ops::records::AudioSample);
