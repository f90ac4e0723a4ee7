#pragma once
// The speech synthesis service's slot of the one local speech engine it keeps
// loaded: the Qwen3-TTS talker, a CosyVoice2 engine or the Piper voice that runs
// on the processor, with what the last synthesis left for the request run.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/tts/cosy/conditioning_cache.h"
#include "engine/tts/cosy/cosy_engine.h"
#include "engine/tts/piper/piper_voice.h"
#include "engine/tts/qwen/qwen_talker.h"

namespace kavrel::tts {

struct LocalEngine {
  static constexpr std::int32_t kCosySampleRate = 24000;

  // Written by the last synthesis, taken out by the request run.
  std::optional<cosy::SynthStats> last_stats;
  std::optional<std::string> last_speaker_path;
  std::variant<std::unique_ptr<cosy::QwenTalker>, std::unique_ptr<cosy::CosyEngine>, std::unique_ptr<piper::PiperVoice>>
      engine;
  std::int32_t sample_rate = 0;
  // Any voice recording can condition the engine (CosyVoice2); the talker takes preset speakers only.
  bool any_voice = false;
  ConditioningCache conditionings;  // CosyVoice2: the voices enrolled since the load

  // A CosyVoice2 engine in its slot: 24 kHz, any voice.
  static LocalEngine cosy(std::unique_ptr<cosy::CosyEngine> engine);

  // The Piper voice in its slot: the model's rate, its one voice.
  static LocalEngine piper(std::unique_ptr<piper::PiperVoice> voice);

  [[nodiscard]] cosy::CosyEngine* cosy_engine() noexcept;
  [[nodiscard]] piper::PiperVoice* piper_voice() noexcept;

  // Brings a warm engine back: a CosyVoice2 engine loads its language model again (the error is
  // the CosyError's display text); the talker is always resident.
  std::expected<void, std::string> ensure_resident();
};

}  // namespace kavrel::tts
