#include "engine/tts/voice_out/voice_out_hooks.h"

#include <mutex>
#include <utility>

#include "engine/inference/gpu/voice_gpu_hooks.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/voiceprint/voice_learning.h"
#include "engine/tts/voiceprint/voiceprint_connect.h"

namespace kavrel::tts::voice_out {

namespace {

std::mutex g_lock;
std::weak_ptr<EngineSynth> g_synth;

std::shared_ptr<EngineSynth> attached() {
  std::lock_guard lock(g_lock);
  return g_synth.lock();
}

std::shared_ptr<TtsService> attached_service() {
  const std::shared_ptr<EngineSynth> synth = attached();
  return synth ? synth->voice_out() : nullptr;
}

bool loaded(TtsSharedState& shared) {
  const EngineState state = shared.current_state();
  return state == EngineState::Hot || state == EngineState::Warm;
}

}  // namespace

void attach_process_hooks(const std::shared_ptr<EngineSynth>& synth) {
  {
    std::lock_guard lock(g_lock);
    g_synth = synth;
  }
  voiceprint_capture::connect_process_capture();  // the capture's gate and sink read the attached engine
  // The loaders' slot takes one set per process; these read whichever engine is attached now.
  static const bool lent = inference::runtime::set_voice_gpu_hooks({
      .voice_loaded = [] { return engine_ready(); },
      .pause = [] { return release_for_recognition(); },
      .resume = [] { prewarm_on_speech(); },
  });
  (void)lent;
}

bool learning_wanted() {
  const std::shared_ptr<TtsService> service = attached_service();
  if (!service) return false;
  return service::learning_wanted(service->state());
}

void enrol_segment(std::vector<float> samples, std::uint32_t sample_rate) {
  const std::shared_ptr<EngineSynth> synth = attached();
  if (synth && synth->handles().enrol_segment) synth->handles().enrol_segment(std::move(samples), sample_rate);
  else if (const auto service = synth ? synth->voice_out() : nullptr) service::on_enrollment_segment(*service, samples, sample_rate);
}

void warm_full_model() {
  const std::shared_ptr<EngineSynth> synth = attached();
  if (synth && synth->handles().warm_full_model) synth->handles().warm_full_model();
}

bool release_for_recognition() {
  const std::shared_ptr<TtsService> service = attached_service();
  if (!service || !loaded(service->state())) return false;
  service->release_for_recognition();
  return true;
}

void prewarm_on_speech() {
  const std::shared_ptr<TtsService> service = attached_service();
  if (!service) return;
  const TtsSharedState& shared = service->state();
  if (shared.enabled.load(std::memory_order_acquire) ||
      shared.residency.load(std::memory_order_acquire) == static_cast<std::uint8_t>(Residency::Session)) {
    service->send(command::Prewarm{});
  }
}

void speech_onset() {
  if (const std::shared_ptr<EngineSynth> synth = attached()) synth->on_speech_onset();
}

bool engine_ready() {
  const std::shared_ptr<TtsService> service = attached_service();
  return service && loaded(service->state());
}

}  // namespace kavrel::tts::voice_out
