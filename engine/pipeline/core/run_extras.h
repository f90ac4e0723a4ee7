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
#include "engine/pipeline/language/voice_out_sessions.h"
#include "engine/pipeline/loop/result_loop.h"
#include "engine/pipeline/stages/finalize_marker.h"
#include "engine/pipeline/tasks/voice_out_handoff.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::pipeline {

struct LockedAsrEngine;

// Starts each patcher on `rt` as its own task (emit_segments_in_order); the
// task is not joined and outlives the loop. `wall_ms`: the system clock when
// empty; `results`: the run's result context (the default one when null).
stages::PatcherLauncher finalize_patcher(runtime::Runtime* rt, std::function<std::uint64_t()> wall_ms,
                                         std::shared_ptr<ResultContext> results = nullptr);

// Voice out of a run over the voice-out sessions: the result loop's link
// (a session from the loop's start to its end; finals go to bind_final) and
// the binding the hand-off offers finished segments to.
struct VoiceOutWiring {
  std::function<std::shared_ptr<loop::VoiceOutLink>()> start;
  std::shared_ptr<tasks::VoiceOutLanguageBinding> segments;
};
// `sessions`: the process-wide sessions when null.
VoiceOutWiring voice_out_wiring(voice_out_lang::VoiceOutHost host, voice_out_lang::SessionPorts ports,
                                voice_out_lang::VoiceOutSessions* sessions = nullptr);

// The contention monitor's ports: GPU 0's memory and utilisation from the
// management library, `current_game` and the engine's GPU answer per stream
// (under the engine's lock; absent without an engine).
gpu::ContentionPorts contention_ports(std::function<std::optional<GameSnapshot>()> current_game,
                                      std::shared_ptr<LockedAsrEngine> engine);

}  // namespace kavrel::pipeline
