#pragma once
// The NPC voice filter's verdict of one segment, as the recognition
// diagnostics report it.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace kavrel::pipeline {

struct NpcKeep {
  std::optional<float> score;
};

struct NpcDrop {
  // Set: dropped as noise; clear: dropped as an NPC voice.
  bool noise = false;
  float score = 0.0F;
};

// A part of the judged audio: milliseconds from its start.
struct NpcSpan {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  friend bool operator==(const NpcSpan&, const NpcSpan&) = default;
};

// Kept with parts masked: the spans judged to be NPC speech, in the filter's
// order (they may overlap).
struct NpcKeepExcept {
  float score = 0.0F;
  std::vector<NpcSpan> spans = {};
};

using NpcVerdict = std::variant<NpcKeep, NpcDrop, NpcKeepExcept>;

}  // namespace kavrel::pipeline
