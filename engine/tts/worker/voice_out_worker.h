#pragma once
// The synthesis worker: the one thread that owns the local engine, the output
// sinks and the pre-rendered clip. Each round it reads the unload flags first,
// notes device changes, serves a waiting priority request before anything on
// the voice-out queue, keeps the passthrough output open, then waits for one
// command (at most 15 s, 50 ms between voiceprint probes). When nothing comes
// the idle rules release the engine: the talker after 3 minutes, a CosyVoice2
// engine's language model after 5 (the whole engine sooner when video memory is
// short) and the whole CosyVoice2 engine after 20.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/tts/local/local_engine.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/output/voice_out_sink.h"
#include "engine/tts/worker/voice_out_speak.h"

namespace kavrel::tts::service {

// How the worker reaches what lies outside it; every member left empty takes the process's own.
struct WorkerEnv {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  // Free video memory in MiB; none when it cannot be read.
  std::function<std::optional<std::uint64_t>()> free_vram_mib;
  // The voice-out sink on the virtual microphone (voice_out::open_sink on the process's host).
  std::function<std::expected<std::unique_ptr<voice_out::VoiceOutSink>, voice_out::SinkOpenError>(
      const std::optional<std::string>& device)>
      open_sink;
  // The synthesis runtime and the model files of the kind are installed.
  std::function<bool(bool prefer_cosyvoice)> engine_files_ready;
  // The engine choice's view of the machine (resources, GPU memory); its empty members take the
  // installed files, the process's GPU-memory pressure and free_vram_mib. No fetch of missing files.
  EngineChoiceProbe probe;
  // What is missing (bit 0: CosyVoice2 files, bit 1: the synthesis runtime).
  std::function<std::uint8_t()> status_bits;
  // Loads an engine of the kind (service::load_engine); the error is the load's text.
  std::function<std::expected<LocalEngine, std::string>(EngineKind)> load;
  // A CosyVoice2 engine's language model: whether it is loaded, its release and its reload.
  std::function<bool(LocalEngine&)> lm_loaded;
  std::function<void(LocalEngine&)> release_lm;
  std::function<std::expected<void, std::string>(LocalEngine&)> reload_lm;
  // Runs one admitted synthesis request; without one the request ends as unavailable.
  std::function<void(voice_out::SpeakWorker&, std::shared_ptr<SynthJob>)> run_request;
  // Opens the cloud voice's connection of run_request ahead of its first sentence: asked on a
  // command::OpenCloudVoice (`nudge` false), nudged on every prewarm (true: after a failure, only
  // once its rest is over); none: nothing is opened ahead.
  std::function<void(bool nudge)> open_cloud_voice;
  // The speaking steps (voice_out::speak_segment, prerender, prerender_with_voice).
  std::function<void(voice_out::SpeakWorker&, const command::Speak&)> speak;
  std::function<void(voice_out::SpeakWorker&, const command::PreRender&)> prerender;
  std::function<void(voice_out::SpeakWorker&, const command::PreRenderVoice&)> prerender_with_voice;
  // How the speaking steps synthesize (empty members: the engine in the slot).
  voice_out::SpeakSynthesis synthesis;
  // The host whose device changes the worker follows (platform::audio::default_host()).
  std::shared_ptr<platform::audio::Host> host;
  // Given the chosen wait of each round, answers how long to wait for a command (tests shorten it
  // and follow the loop's rounds with it).
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait_for;
};

// The worker's body: runs until the voice-out queue is closed, then releases the engine, the sinks,
// the pre-rendered clip and its device-change subscription.
void run_worker(runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState> shared,
                TtsCreateOptions options, WorkerEnv env = {});
// run_worker over `env`, in the form TtsServiceSetup takes.
VoiceOutWorker synthesis_worker(WorkerEnv env = {});

// The wait of one round: 50 ms while a voiceprint candidate waits and nothing is queued; 15 s with
// the voice-out sink open; 1 s while passthrough wants the sink and no reopen deadline is set; else 15 s.
std::chrono::milliseconds round_wait(bool candidate_waiting, std::uint64_t queued, bool sink_open,
                                     bool passthrough_wants, bool reopen_deadline_set) noexcept;

// Ends a request the worker cannot run: "tts-done" with "reason": "unavailable".
void end_unrun(std::shared_ptr<SynthJob> job);

// "Nothing", "Models", "Runtime" or "Both" for the missing-file bits.
std::string_view missing_label(std::uint8_t status_bits) noexcept;

}  // namespace kavrel::tts::service
