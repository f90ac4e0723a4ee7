#include "engine/pipeline/language/synth_speak_queue.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/log/log.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/voice_out/voice_out_queue.h"

namespace kavrel::pipeline::voice_out_lang {

namespace {

class SynthSpeakQueue final : public VoiceOutQueue {
 public:
  explicit SynthSpeakQueue(std::shared_ptr<tts::EngineSynth> synth) : synth_(std::move(synth)) {}

  std::uint64_t epoch() const override { return tts::voice_out::voice_out_epoch().load(std::memory_order_acquire); }

  void enqueue_text(std::string_view text, std::string_view language) override {
    auto service = synth_->start_voice_out();
    if (!service) {
      KLOG_WARN("[TTS] voice out could not start; text not spoken: {}", service.error());
      return;
    }
    tts::voice_out::enqueue_text(**service, text, language);
  }

 private:
  std::shared_ptr<tts::EngineSynth> synth_;
};

}  // namespace

std::shared_ptr<VoiceOutQueue> synth_speak_queue(std::shared_ptr<tts::EngineSynth> synth) {
  if (!synth) return nullptr;
  return std::make_shared<SynthSpeakQueue>(std::move(synth));
}

}  // namespace kavrel::pipeline::voice_out_lang
