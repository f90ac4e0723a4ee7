#include "engine/pipeline/language/synth_playback.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/voiceprint/voiceprint_capture.h"

namespace kavrel::pipeline::voice_out_lang {

namespace {

using intake::RouterClock;

// A deadline in milliseconds of the synthesis side's process clock (0: none) on the router's clock;
// none once it has passed.
std::optional<RouterClock::time_point> on_router_clock(const std::atomic<std::uint64_t>& until_ms) {
  const std::uint64_t until = until_ms.load(std::memory_order_acquire);
  const std::uint64_t now = tts::input_suppression::now_ms();
  if (until == 0 || until <= now) return std::nullopt;
  return RouterClock::now() + std::chrono::milliseconds(until - now);
}

class SynthPlayback final : public intake::VoiceOutPlayback {
 public:
  explicit SynthPlayback(std::shared_ptr<tts::EngineSynth> synth) : synth_(std::move(synth)) {}

  std::optional<RouterClock::time_point> mic_hold_until() const override {
    return on_router_clock(synth_->suppression().mic_until_ms);
  }
  std::optional<RouterClock::time_point> desktop_hold_until() const override {
    return on_router_clock(synth_->suppression().desktop_device_until_ms);
  }
  void user_started_speaking() override { synth_->on_speech_onset(); }
  void session_started() override { synth_->on_session_start(); }

  // The capture decides itself whether it is gathering; every microphone final is offered.
  bool voiceprint_capture_active() const override { return true; }
  void add_voiceprint_audio(std::span<const float> samples, std::uint32_t sample_rate) override {
    if (sample_rate == 0) return;
    tts::VoiceprintCapture::instance().push_final(static_cast<float>(samples.size()) /
                                                  static_cast<float>(sample_rate));
  }
  void add_voiceprint_length(float length_s) override { tts::VoiceprintCapture::instance().push_final(length_s); }

 private:
  std::shared_ptr<tts::EngineSynth> synth_;
};

}  // namespace

std::shared_ptr<intake::VoiceOutPlayback> synth_playback(std::shared_ptr<tts::EngineSynth> synth) {
  if (!synth) return nullptr;
  return std::make_shared<SynthPlayback>(std::move(synth));
}

}  // namespace kavrel::pipeline::voice_out_lang
