#pragma once
// One segment of a stream's recognised text, and what one call of the segment
// tracker hands back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::pipeline {

struct Segment {
  // The source text, trimmed of white space at both ends.
  std::string text;
  // Empty until a translation is carried onto the segment.
  std::string translation;
  // How the segment ended: "sentence", "neural", "soft_cap", "hard_cap" or
  // "final"; absent for the live tail.
  std::optional<std::string> boundary_kind;
  // Position in the tracker's list when the segment was made (the live tail
  // carries the next free position).
  std::uint32_t index = 0;
  // True for segments held by the tracker, false for the live tail.
  bool committed = false;

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct IngestOutcome {
  // The tracker's segments, followed by the live tail or the final segment.
  std::vector<Segment> segments;
  // True when segments the text no longer holds were taken back in this call;
  // they were those from `retract_from` on.
  bool retracted = false;
  std::uint32_t retract_from = 0;
};

}  // namespace kavrel::pipeline
