#pragma once
// The result loop's side of GPU contention: for every recognition result the
// loop hands the decode time to the run's detector, samples the GPU while a
// slow episode lasts, and when the detector says a warning is due and the
// stream's recognizer runs on the GPU while a game is played, warns the user
// once with "gpu-contention-warning".
//
// Created at the loop's set-up and used by the loop's task only; the
// process-wide last warning is the only shared state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/pipeline/gaming_view.h"
#include "engine/pipeline/gpu/gpu_contention.h"

namespace kavrel::host {
class EventSink;
}

namespace kavrel::pipeline::gpu {

// What the monitor reaches besides the detector; each may be absent.
struct ContentionPorts {
  GpuReadings readings;
  // The gaming mode manager's current game while gaming mode is on (each
  // read under the manager's lock); absent without a manager.
  std::function<std::optional<GameSnapshot>()> current_game;
  // Whether the stream's recognizer runs on the GPU (read under the engine's
  // lock); none: no recognizer for the stream. Absent: no recognition engine.
  std::function<std::optional<bool>(std::uint32_t)> stream_on_gpu;
  // The process-wide last warning; the process's slot when null.
  LastWarning* last_warning = nullptr;
};

class ContentionMonitor {
 public:
  // Reads the process-wide last warning.
  explicit ContentionMonitor(ContentionPorts ports);

  // One result of kind 3: its decode time (0 when none) and stream, at `now`
  // on the monotonic clock. Emits the warning through `host` when due.
  void observe(std::uint64_t decode_ms, std::uint32_t stream, Instant now, host::EventSink* host);

  const GpuContention& detector() const noexcept { return detector_; }

 private:
  // The current game while gaming mode is on; a game without a process counts as none.
  std::optional<GameSnapshot> current_game() const;

  ContentionPorts ports_;
  LastWarning* last_warning_;
  GpuContention detector_;
};

}  // namespace kavrel::pipeline::gpu
