#include "engine/pipeline/core/run_extras.h"

#include <utility>

#include "core/runtime/runtime.h"
#include "engine/asr/runtime/gpu_probes.h"
#include "engine/pipeline/core/pipeline_tasks.h"
#include "engine/pipeline/core/translation_pipeline.h"

namespace kavrel::pipeline {

stages::PatcherLauncher finalize_patcher(runtime::Runtime* rt, std::function<std::uint64_t()> wall_ms) {
  if (rt == nullptr) return {};
  return [rt, wall_ms = std::move(wall_ms)](stages::PatcherJob job) {
    OrderedEmission emission;
    emission.stopped = std::move(job.stopped);
    emission.host = std::move(job.host);
    emission.base_id = job.message_id;
    emission.stream = job.stream;
    emission.recorded.utterance_id = std::move(job.message_id);
    emission.recorded.original_language = std::move(job.source_language);
    emission.recorded.target_language = std::move(job.target_language);
    emission.recorded.is_final = true;
    emission.recorded.recognition_final = true;
    emission.wall_ms = wall_ms;
    for (auto& s : job.segments) emission.segments.push_back({std::move(s.text), s.segment, std::move(s.task)});
    // Dropping the handle leaves the task running on its own.
    (void)rt->spawn(emit_segments_in_order(std::move(emission)));
  };
}

gpu::ContentionPorts contention_ports(std::function<std::optional<GameSnapshot>()> current_game,
                                      std::shared_ptr<LockedAsrEngine> engine) {
  gpu::ContentionPorts ports;
  ports.readings.memory = []() -> std::optional<gpu::VideoMemory> {
    auto memory = asr::runtime::vram::nvml_memory_info();
    if (!memory) return std::nullopt;
    return gpu::VideoMemory{memory->total, memory->free};
  };
  ports.readings.utilization = []() -> std::optional<float> {
    const asr::runtime::GpuUtilization u = asr::runtime::monitor::gpu_utilization();
    return u.available ? std::optional<float>(u.percent) : std::nullopt;
  };
  ports.current_game = std::move(current_game);
  if (engine) {
    ports.stream_on_gpu = [engine = std::move(engine)](std::uint32_t stream) -> std::optional<bool> {
      std::lock_guard lock(engine->lock);
      return engine->engine ? engine->engine->stream_on_gpu(stream) : std::nullopt;
    };
  }
  return ports;
}

}  // namespace kavrel::pipeline
