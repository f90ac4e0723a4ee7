#include "engine/pipeline/language/synth_voice_out.h"

#include <cstdint>
#include <utility>

#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/voice_out/voice_out_speaker.h"

namespace kavrel::pipeline::voice_out_lang {

namespace {

class SynthVoiceOut final : public VoiceOutService {
 public:
  explicit SynthVoiceOut(std::shared_ptr<tts::EngineSynth> synth) : synth_(std::move(synth)) {}

  std::optional<Status> status() const override {
    const auto voice_out = synth_->session_voice_out();
    if (!voice_out) return std::nullopt;
    return Status{voice_out->output_language, true};
  }

  Identity identity() const override {
    return {static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(synth_.get())),
            synth_->session_settings_version()};
  }

  std::optional<std::string> can_speak(std::string_view language) override {
    if (!synth_->session_voice_out()) return reason(tts::VoiceOutReason::Stale);
    if (!tts::speaks_language(language)) return reason(tts::VoiceOutReason::UnsupportedLanguage);
    if (synth_->residency().residency == tts::Residency::Off) return reason(tts::VoiceOutReason::Unloaded);
    return std::nullopt;
  }

  std::optional<std::string> speak(std::string_view text, std::string_view language, std::string_view utterance_id,
                                   bool is_segment, std::uint32_t segment) override {
    const auto refused =
        synth_->speak_for_session(text, language, utterance_id, is_segment ? std::optional(segment) : std::nullopt);
    if (!refused) return std::nullopt;
    return reason(*refused);
  }

 private:
  static std::string reason(tts::VoiceOutReason why) { return std::string(tts::reason_code(why)); }
  std::shared_ptr<tts::EngineSynth> synth_;
};

}  // namespace

std::shared_ptr<VoiceOutService> synth_voice_out(std::shared_ptr<tts::EngineSynth> synth) {
  if (!synth) return nullptr;
  return std::make_shared<SynthVoiceOut>(std::move(synth));
}

}  // namespace kavrel::pipeline::voice_out_lang
