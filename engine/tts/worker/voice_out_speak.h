#pragma once
// Speaking one voice-out segment on the synthesis worker's thread: admission
// against the voice-out epoch, the engine choice and load, synthesis streamed
// into the voice-out and monitor sinks, runaway detection with two retries,
// whole-clip playback of replays and retries, the preview of a requested
// segment, and the events that tell the host what is being said. Also the
// pre-rendering of one clip, so that a later segment of the same text plays at
// once.
//
// The worker loop owns one SpeakWorker per thread and calls speak_segment,
// prerender and prerender_with_voice for its Speak, PreRender and
// PreRenderVoice commands.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tts/local/engine_load.h"
#include "engine/tts/local/local_engine.h"
#include "engine/tts/local/local_speech.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/output/voice_out_sink.h"
#include "engine/tts/synthesis/voice_sampling.h"
#include "platform/audio/audio_host.h"

namespace kavrel::tts::synth {
// How long a text takes to speak, in units: 1 per CJK, kana, hangul or full-width character, 0 per
// white space, 0.3 per any other character.
float spoken_weight(std::string_view text) noexcept;
}  // namespace kavrel::tts::synth

namespace kavrel::tts::voice_out {

inline constexpr std::uint32_t kMinClipFrames = 150;
inline constexpr std::uint32_t kMaxClipFrames = 900;

// Frames of 80 ms a clip of `weight` may generate: round(4 w + 80) within [150, 900].
std::uint32_t frame_budget(float weight) noexcept;
// Samples of one 80 ms frame at `rate` (at least 1).
std::size_t frame_samples(std::int32_t rate) noexcept;
// Whether `samples` at `rate` reach `budget` frames.
bool reaches_budget(std::size_t samples, std::int32_t rate, std::uint32_t budget) noexcept;

// The clip rendered ahead of time: its key and its samples at the engine's rate, already stretched.
struct PreRendered {
  std::string key;
  std::vector<float> samples;
};

// What the worker's stop notification is armed with after a clip played.
struct StopArm {
  std::uint64_t clip_ms = 0;
  std::uint64_t delay_ms = 0;
};

// One synthesis the worker asks of the engine.
struct SynthAsk {
  std::string_view text;
  std::string_view language;
  std::optional<std::filesystem::path> voice;
  cosy::VoiceSampling sampling;
  std::uint32_t budget = 0;
};

struct SpeakWorker;

// How the worker synthesizes; both default to the engine in the worker's slot. `stream` hands the
// samples to `deliver` as they are made and returns their count; `whole` returns the clip.
struct SpeakSynthesis {
  std::function<std::expected<std::size_t, std::string>(SpeakWorker&, const SynthAsk&, const cosy::AudioDelivery&)>
      stream;
  std::function<std::expected<std::vector<float>, std::string>(SpeakWorker&, const SynthAsk&)> whole;
};

// The worker-local state of the speaking steps; the worker loop owns one and changes its fields
// between commands (the sinks are dropped on device changes, disable and unload, the monitor device
// follows SetMonitor).
struct SpeakWorker {
  std::shared_ptr<TtsSharedState> shared;
  platform::audio::Host* host = nullptr;  // the process's audio host
  std::optional<LocalEngine> engine;      // the engine slot
  EngineLoadConfig config;                // the sampling settings; codec_gpu is the large-GPU flag
  service::EngineLoading loading;         // the engine choice's probe and the load
  VoiceSource voices;                     // the voice conditioning of the engine in the slot
  std::optional<std::string> monitor;     // none: no monitor; "": the user's output
  std::unique_ptr<VoiceOutSink> sink;     // the voice-out sink (the virtual microphone)
  std::unique_ptr<VoiceOutSink> monitor_sink;
  std::unique_ptr<VoiceOutSink> preview_sink;
  std::optional<PreRendered> prerendered;
  bool degraded_notified = false;
  std::optional<StopArm> stop_arm;  // set after a clip played; the loop takes it
  std::optional<std::chrono::steady_clock::time_point> last_use;  // the last spoken clip (not previews)
  SpeakSynthesis synthesis;         // empty members: the slot's engine
};

// Speaks one segment (see the file's comment); every exit without sound after the announcement
// emits "voice-out-stopped".
void speak_segment(SpeakWorker& worker, const command::Speak& segment);
// Renders `text` ahead of time in the current voice (voice out on, the epoch current and no segment
// queued; only with a loaded engine of the kind the language asks for).
void prerender(SpeakWorker& worker, const command::PreRender& ask);
// The same in the command's voice and speed (the epoch current and no segment queued).
void prerender_with_voice(SpeakWorker& worker, const command::PreRenderVoice& ask);

}  // namespace kavrel::tts::voice_out
