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

cosy::CosyEngine* LocalEngine::cosy_engine() noexcept {
  auto* held = std::get_if<std::unique_ptr<cosy::CosyEngine>>(&engine);
  return held ? held->get() : nullptr;
}

std::expected<void, std::string> LocalEngine::ensure_resident() {
  cosy::CosyEngine* cosy = cosy_engine();
  if (!cosy) return {};
  if (auto ensured = cosy->ensure_lm(); !ensured) return std::unexpected(ensured.error().text());
  return {};
}

}  // namespace kavrel::tts
