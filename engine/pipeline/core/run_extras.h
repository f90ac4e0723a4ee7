#pragma once
// Ports of a run's result loop and stages onto the engine's own services: the
// patcher that delivers the translations a finalize marker left running, and
// the GPU probes of the contention monitor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/pipeline/gaming_view.h"
#include "engine/pipeline/gpu/contention_monitor.h"
#include "engine/pipeline/stages/finalize_marker.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::pipeline {

struct LockedAsrEngine;

// Starts each patcher on `rt` as its own task (emit_segments_in_order); the
// task is not joined and outlives the loop. `wall_ms`: the system clock when empty.
stages::PatcherLauncher finalize_patcher(runtime::Runtime* rt, std::function<std::uint64_t()> wall_ms);

// The contention monitor's ports: GPU 0's memory and utilisation from the
// management library, `current_game` and the engine's GPU answer per stream
// (under the engine's lock; absent without an engine).
gpu::ContentionPorts contention_ports(std::function<std::optional<GameSnapshot>()> current_game,
                                      std::shared_ptr<LockedAsrEngine> engine);

}  // namespace kavrel::pipeline
