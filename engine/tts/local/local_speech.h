#pragma once
// The loaded local engine speaking one text: the CosyVoice2 run over the
// engine's stages, or the Qwen3-TTS talker's generation. The plain form returns
// all samples; the streaming form hands them to a delivery as they are ready
// (the request run's form). The service's voices (the conditioning of a
// recording and the installed presets) come from a VoiceSource.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/inference/llama/llama_error.h"
#include "engine/tts/cosy/cosy_run.h"
#include "engine/tts/local/local_engine.h"
#include "engine/tts/requests/speech_request.h"

namespace kavrel::tts {

// What the service knows of voices.
struct VoiceSource {
  // The conditioning of a recording for the CosyVoice2 engine.
  std::function<std::expected<cosy::SpeakerConditioning, cosy::CosyError>(cosy::CosyEngine&, const std::filesystem::path&)>
      conditioning;
  // The installed recording of a preset (the file need not exist).
  std::function<std::filesystem::path(std::string_view name)> preset_recording;
  // The speaker reference of the talker: the voice when it is an installed preset, else the preset
  // "serena" when installed, else none.
  std::function<std::optional<std::filesystem::path>(const std::optional<std::filesystem::path>&)> resolve_preset;
};

// The conditionings of recordings, kept per recording path and modification time: a recording
// that changed is conditioned again.
class VoiceCache {
 public:
  using Enroll = std::function<std::expected<cosy::SpeakerConditioning, cosy::CosyError>(const std::filesystem::path&)>;
  explicit VoiceCache(Enroll enroll) : enroll_(std::move(enroll)) {}
  std::expected<cosy::SpeakerConditioning, cosy::CosyError> load(const std::filesystem::path& recording);

 private:
  struct Entry {
    std::filesystem::file_time_type modified;
    cosy::SpeakerConditioning conditioning;
  };
  Enroll enroll_;
  std::map<std::filesystem::path, Entry> entries_;
};

// The CosyVoice2 run's view of a loaded engine.
class CosyEngineParts final : public cosy::CosyRunParts {
 public:
  CosyEngineParts(cosy::CosyEngine& engine, const VoiceSource& voices) : engine_(engine), voices_(voices) {}
  std::expected<cosy::SpeakerConditioning, cosy::CosyError> load_voice(const std::filesystem::path& recording) override;
  std::filesystem::path preset_recording(std::string_view name) override;
  std::expected<cosy::VoiceLm*, cosy::CosyError> ensure_lm() override;
  cosy::AcousticSessions& acoustic_sessions() override { return engine_.acoustic(); }
  cosy::ChaChaRng& rng() override { return engine_.rng(); }

 private:
  cosy::CosyEngine& engine_;
  const VoiceSource& voices_;
};

// One text with the slot's engine (`max_frames` is the talker's). The slot's last statistics and
// last speaker path are written. A CosyVoice2 failure is the binding's "call failed" error with
// the engine error's text.
std::expected<std::vector<float>, inference::llama::LlamaError> synthesize(
    LocalEngine& slot, const VoiceSource& voices, std::string_view text, std::string_view language,
    const cosy::VoiceSampling& sampling, std::uint32_t max_frames, const std::optional<std::filesystem::path>& voice);
// The streaming form: the samples go to `deliver` as they are ready; their count is returned.
std::expected<std::size_t, inference::llama::LlamaError> speak_streaming(
    LocalEngine& slot, const VoiceSource& voices, std::string_view text, std::string_view language,
    const cosy::VoiceSampling& sampling, std::uint32_t max_frames, const std::optional<std::filesystem::path>& voice,
    const cosy::AudioDelivery& deliver);

// The request run's view of the slot's engine.
class SlotVoice final : public cosy::request::LocalVoice {
 public:
  SlotVoice(LocalEngine& slot, const VoiceSource& voices) : slot_(slot), voices_(voices) {}
  std::uint32_t sample_rate() const override;
  bool any_voice() const override { return slot_.any_voice; }
  std::expected<std::size_t, std::string> speak(const cosy::request::EngineSpeech& speech,
                                                const cosy::AudioDelivery& deliver) override;
  std::expected<std::vector<float>, std::string> synthesize(const cosy::request::EngineSpeech& speech) override;
  std::optional<cosy::SynthStats> take_stats() override { return std::exchange(slot_.last_stats, std::nullopt); }
  bool resident() const override;

 private:
  LocalEngine& slot_;
  const VoiceSource& voices_;
};

}  // namespace kavrel::tts
