#pragma once
// The diagnostic events of a developer recording and their event-log line:
// one JSON object without spaces, "t_ms" and "type" first, then the event's
// fields in a fixed order, followed by a line feed.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kavrel::audio::dev_recorder {

struct VadEvent {
  std::string stream;
  bool is_speech = false;
  float probability = 0;
};
struct AsrPartialEvent {
  std::string stream;
  std::string text;
  std::optional<float> confidence;  // null when none
};
struct AsrFinalEvent {
  std::string stream;
  std::string text;
  std::optional<float> confidence;  // null when none
  std::uint64_t latency_ms = 0;
  std::optional<std::string> model;  // left out when none
};
struct NpcCheckEvent {
  std::string stream;
  bool is_npc = false;
  float confidence = 0;
  std::uint64_t latency_ms = 0;
};
struct MtResultEvent {
  std::string stream;
  std::string source;
  std::string translated;
  std::uint64_t latency_ms = 0;
};
struct StalePartialFilteredEvent {
  std::string stream;
  std::string text;
  std::string reason;
};
struct AsrTriggerEvent {
  std::string stream;
  std::string trigger;
  std::uint32_t speech_duration_ms = 0;
  std::uint32_t silence_duration_ms = 0;
};
struct MtSkippedEvent {
  std::string stream;
  std::string reason;
};
struct NpcCachedSkipEvent {
  std::string stream;
  std::string text;
};
struct ShortFinalFilteredEvent {
  std::string stream;
  std::string text;
  float confidence = 0;
};
struct MtLiveTailEvent {
  std::string stream;
  std::string phase;
  std::uint32_t seg_id = 0;
  std::optional<std::uint32_t> chars;       // left out when none
  std::optional<std::uint64_t> gap_ms;      // left out when none
  std::optional<std::uint64_t> latency_ms;  // left out when none
};

using DevEvent = std::variant<VadEvent, AsrPartialEvent, AsrFinalEvent, NpcCheckEvent, MtResultEvent,
                              StalePartialFilteredEvent, AsrTriggerEvent, MtSkippedEvent, NpcCachedSkipEvent,
                              ShortFinalFilteredEvent, MtLiveTailEvent>;

// The event's log line, line feed included; none when a text is not valid UTF-8.
std::optional<std::string> event_line(const DevEvent& event, std::uint64_t t_ms);

}  // namespace kavrel::audio::dev_recorder
