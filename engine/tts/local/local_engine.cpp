/*
 * Wraps a loaded engine in the slot with its sample rate and voice rule, and gives borrowed
 * pointers to whichever engine the variant holds. The pointers stay owned by the slot, and asking
 * for an engine of another kind gives null.
 */
#include "engine/tts/local/local_engine.h"

namespace kavrel::tts {

LocalEngine LocalEngine::cosy(std::unique_ptr<cosy::CosyEngine> engine) {
  LocalEngine slot{.last_stats = std::nullopt,
                   .last_speaker_path = std::nullopt,
                   .engine = std::move(engine),
                   .sample_rate = kCosySampleRate,
                   .any_voice = true,
                   .conditionings = {}};
  return slot;
}

LocalEngine LocalEngine::piper(std::unique_ptr<piper::PiperVoice> voice) {
  // Read before the move below, which leaves `voice` empty.
  const auto rate = static_cast<std::int32_t>(voice->sample_rate());
  LocalEngine slot;
  slot.engine = std::move(voice);
  slot.sample_rate = rate;
  slot.any_voice = false;
  return slot;
}

piper::PiperVoice* LocalEngine::piper_voice() noexcept {
  auto* held = std::get_if<std::unique_ptr<piper::PiperVoice>>(&engine);
  return held ? held->get() : nullptr;
}

cosy::CosyEngine* LocalEngine::cosy_engine() noexcept {
  auto* held = std::get_if<std::unique_ptr<cosy::CosyEngine>>(&engine);
  return held ? held->get() : nullptr;
}

std::expected<void, std::string> LocalEngine::ensure_resident() {
  cosy::CosyEngine* cosy = cosy_engine();
  // Success without any work for Piper as well as the talker.
  if (!cosy) return {};
  if (auto ensured = cosy->ensure_lm(); !ensured) return std::unexpected(ensured.error().text());
  return {};
}

}  // namespace kavrel::tts
