#pragma once
// Emission of a result's segments: one "translation-result" per segment whose
// shown state (translated text, final flag) changed since it was last sent.
// A segment turns final once its translation is settled; the first time a
// translated segment does, the translation metrics count it and a microphone
// segment goes to voice out. The shown-segments table remembers what was last
// sent per (stream, segment); it belongs to the result loop, which clears a
// stream's entries when the stream's utterance ends.
//
// Runs on the result loop's task only; the table is not locked.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/pipeline/segments/segment.h"
#include "engine/pipeline/tasks/voice_out_handoff.h"

namespace kavrel::host {
class EventSink;
}
namespace kavrel::timeline {
class Timeline;
}
namespace kavrel::pipeline::tasks {
class TranslationMetrics;
}

namespace kavrel::pipeline::emit {

// What was last sent for one segment.
struct ShownSegment {
  std::string translated;
  bool is_final = false;
  friend bool operator==(const ShownSegment&, const ShownSegment&) = default;
};

// (stream, segment) -> what was last sent for it.
using ShownSegments = std::map<std::pair<std::uint32_t, std::uint32_t>, ShownSegment>;

// Removes every entry of `stream`.
void forget_stream(ShownSegments& shown, std::uint32_t stream);

// What emission reaches besides the host sink. Absent members: no metrics,
// the default result context, the process-wide timeline.
struct EmitPorts {
  std::shared_ptr<ResultContext> results;
  std::shared_ptr<tasks::TranslationMetrics> metrics;
  tasks::VoiceOutPorts voice_out;
  timeline::Timeline* timeline = nullptr;
};

// One result as the loop hands it over.
struct EmitRequest {
  std::uint32_t stream = 0;
  std::string_view utterance_id;
  // Milliseconds since the Unix epoch.
  std::uint64_t timestamp_ms = 0;
  // The detected language or "auto".
  std::string_view source_language;
  std::string_view target_language;
  // Present when measured.
  std::optional<float> confidence;
  // "transcription_only" or "same_language_bypass" when not translated.
  std::optional<std::string_view> skip_reason;
  // The translation domain ("gaming:<game>"), when there is one.
  std::optional<std::string_view> domain;
  // The utterance's segments in order; committed ones are frozen (their
  // text will not change any more).
  std::span<const Segment> segments;
  // Segments whose translation is still awaited; null when none is.
  const std::set<std::uint32_t>* pending = nullptr;
};

// Sends the request's changed segments through `sink` (nothing without one)
// and updates `shown`; never removes entries.
void emit_result(host::EventSink* sink, const EmitPorts& ports, const EmitRequest& request, ShownSegments& shown);

}  // namespace kavrel::pipeline::emit
