#pragma once
// Argument and reply records of the operations the dispatcher answers itself.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/io.h"

namespace kavrel::ops {

// {"wait_ms": unsigned milliseconds or null}.
struct ShutdownArgs {
  std::optional<std::uint64_t> wait_ms;
  friend bool operator==(const ShutdownArgs&, const ShutdownArgs&) = default;
};

// {"quality": text}, required; the operation compares the text itself.
struct QualityArgs {
  std::string quality;
  friend bool operator==(const QualityArgs&, const QualityArgs&) = default;
};

// {"placement": text}, required.
struct PlacementArgs {
  std::string placement;
  friend bool operator==(const PlacementArgs&, const PlacementArgs&) = default;
};

// {"utterance_id": text, "kind": text, "value": i32 or null}.
struct TimelineRecordArgs {
  std::string utterance_id;
  std::string kind;
  std::optional<std::int32_t> value;
  friend bool operator==(const TimelineRecordArgs&, const TimelineRecordArgs&) = default;
};

// A system-load sample; the empty sample has every number 0 and no GPU name.
// A non-finite utilisation is written as null.
struct SystemStats {
  std::uint64_t timestamp = 0;
  float gpu_utilization = 0;
  std::uint64_t vram_used_mb = 0;
  std::uint64_t vram_total_mb = 0;
  float cpu_utilization = 0;
  std::uint64_t memory_used_mb = 0;
  std::uint64_t memory_total_mb = 0;
  std::optional<std::string> gpu_name;
  friend bool operator==(const SystemStats&, const SystemStats&) = default;
};

}  // namespace kavrel::ops

KAVREL_JSON_DECLARE(kavrel::ops::ShutdownArgs);
KAVREL_JSON_DECLARE(kavrel::ops::QualityArgs);
KAVREL_JSON_DECLARE(kavrel::ops::PlacementArgs);
KAVREL_JSON_DECLARE(kavrel::ops::TimelineRecordArgs);
KAVREL_JSON_DECLARE(kavrel::ops::SystemStats);
