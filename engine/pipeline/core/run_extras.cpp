/*
 * Builds the adapters through which a run reaches voice output, ordered segment emission and GPU
 * readings. The results are objects and callables used later, not work done here: starting a
 * voice-out link opens a session, launching a patcher job spawns a task, and the contention ports
 * take a reading when called. The sessions object and the runtime are held by reference or raw
 * pointer, so they must outlive whatever was built from them.
 */
#include "engine/pipeline/core/run_extras.h"

#include <utility>

#include "core/runtime/runtime.h"
#include "engine/inference/gpu/gpu_probes.h"
#include "engine/pipeline/core/pipeline_tasks.h"
#include "engine/pipeline/core/translation_pipeline.h"

namespace kavrel::pipeline {

namespace {

// One voice-out session for the lifetime of the result loop.
class SessionVoiceOut final : public loop::VoiceOutLink {
 public:
  // Members are initialised in declaration order, and start_session reads host_ after the
  // parameter has been moved from, so host_ must stay declared before id_.
  SessionVoiceOut(voice_out_lang::VoiceOutSessions& sessions, voice_out_lang::VoiceOutHost host,
                  voice_out_lang::SessionPorts ports)
      : sessions_(sessions), host_(std::move(host)), id_(sessions_.start_session(host_, std::move(ports))) {}
  ~SessionVoiceOut() override { stop(); }
  SessionVoiceOut(const SessionVoiceOut&) = delete;
  SessionVoiceOut& operator=(const SessionVoiceOut&) = delete;

  void submit_final(const std::string& message_id, const std::string& text, const std::optional<std::string>& detected,
                    const std::optional<std::string>& target) override {
    sessions_.bind_final(host_, message_id, text, detected, target);
  }
  // The exchange lets only the first call end the session. An explicit stop followed by the
  // destructor, or two threads stopping at once, still ends it a single time.
  void stop() override {
    if (!stopped_.exchange(true)) sessions_.end_session(id_);
  }

 private:
  voice_out_lang::VoiceOutSessions& sessions_;
  const voice_out_lang::VoiceOutHost host_;
  const std::uint64_t id_;
  std::atomic<bool> stopped_{false};
};

// Finished segments: checked against the service's output language, then
// claimed and queued (or sent on the session channel) by the sessions.
class SessionSegments final : public tasks::VoiceOutLanguageBinding {
 public:
  SessionSegments(voice_out_lang::VoiceOutSessions& sessions, voice_out_lang::VoiceOutHost host)
      : sessions_(sessions), host_(std::move(host)) {}
  std::optional<std::string> voice_out_language() const override { return sessions_.segment_language(host_); }
  // Each segment is claimed once when it is queued.
  bool speaks_segment(std::string_view, std::uint32_t) const override { return true; }
  std::uint64_t state_value() const override { return 0; }
  void send(tasks::SpeakRequest request) override {
    sessions_.offer_segment(host_, request.utterance_id, request.segment, request.text, request.language, request.at);
  }

 private:
  voice_out_lang::VoiceOutSessions& sessions_;
  const voice_out_lang::VoiceOutHost host_;
};

}  // namespace

VoiceOutWiring voice_out_wiring(voice_out_lang::VoiceOutHost host, voice_out_lang::SessionPorts ports,
                                voice_out_lang::VoiceOutSessions* sessions) {
  voice_out_lang::VoiceOutSessions& s = sessions != nullptr ? *sessions : voice_out_lang::VoiceOutSessions::global();
  VoiceOutWiring wiring;
  // The host is copied here because the lambda below moves it away.
  wiring.segments = std::make_shared<SessionSegments>(s, host);
  // Capturing s by reference binds to the sessions object itself, not to the local name, so the
  // callable stays valid after this function returns for as long as that object lives. Each call
  // copies host and ports, so it can be called again and opens a new session each time.
  wiring.start = [&s, host = std::move(host), ports = std::move(ports)]() -> std::shared_ptr<loop::VoiceOutLink> {
    return std::make_shared<SessionVoiceOut>(s, host, ports);
  };
  return wiring;
}

stages::PatcherLauncher finalize_patcher(runtime::Runtime* rt, std::function<std::uint64_t()> wall_ms,
                                         std::shared_ptr<ResultContext> results) {
  // With no runtime there is nothing to spawn on, so the launcher comes back empty.
  if (rt == nullptr) return {};
  return [rt, wall_ms = std::move(wall_ms), results = std::move(results)](stages::PatcherJob job) {
    OrderedEmission emission;
    // Copied, not moved, like wall_ms below: the launcher keeps both for its next job.
    emission.results = results;
    emission.stopped = std::move(job.stopped);
    emission.host = std::move(job.host);
    // This copy must come before the same string is moved into utterance_id below, or the segment
    // ids would be built from a moved-from base.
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
    auto memory = inference::runtime::vram::nvml_memory_info();
    if (!memory) return std::nullopt;
    return gpu::VideoMemory{memory->total, memory->free};
  };
  ports.readings.utilization = []() -> std::optional<float> {
    const inference::runtime::GpuUtilization u = inference::runtime::monitor::gpu_utilization();
    // A failed reading becomes none instead of 0 percent, which would look like an idle GPU.
    return u.available ? std::optional<float>(u.percent) : std::nullopt;
  };
  ports.current_game = std::move(current_game);
  // Without an engine the port is left unset. With one, the callable shares ownership, so the
  // locked holder lives as long as the ports do.
  if (engine) {
    ports.stream_on_gpu = [engine = std::move(engine)](std::uint32_t stream) -> std::optional<bool> {
      // The lock covers both the null test and the call, so code that swaps the engine under the
      // same lock cannot get in between. A holder with no engine loaded answers none, meaning
      // unknown rather than "not on the GPU".
      std::lock_guard lock(engine->lock);
      return engine->engine ? engine->engine->stream_on_gpu(stream) : std::nullopt;
    };
  }
  return ports;
}

}  // namespace kavrel::pipeline
