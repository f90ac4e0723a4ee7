#pragma once
// The NPC voice filter's verdict of one segment, as the recognition
// diagnostics report it.

#include <optional>
#include <variant>

namespace kavrel::pipeline {

struct NpcKeep {
  std::optional<float> score;
};

struct NpcDrop {
  // Set: dropped as noise; clear: dropped as an NPC voice.
  bool noise = false;
  float score = 0.0F;
};

// Kept with parts masked.
struct NpcKeepExcept {
  float score = 0.0F;
};

using NpcVerdict = std::variant<NpcKeep, NpcDrop, NpcKeepExcept>;

}  // namespace kavrel::pipeline
