#include "engine/game/utterance_filter.h"

#include <mutex>
#include <shared_mutex>

#include "engine/game/gaming_mode.h"
#include "engine/npc/npc_matcher.h"

namespace kavrel::game {

namespace {

// The host turned the game's audio off and it really is out of the capture:
// either turning it off suffices, or the game's audio is isolated.
bool game_audio_kept_out(const GamingModeState& s) {
  return s.game_audio_off.load() && (!s.exclusion_needs_isolation.load() || s.source_isolation_active.load());
}

UtteranceVerdict verdict_of(LineCheck check) {
  switch (check.kind) {
    case LineCheck::Kind::NotChecked: return Kept{};
    case LineCheck::Kind::Skipped:
      return Kept{check.reason == kCheckedAndKept ? std::optional<float>(check.score) : std::nullopt};
    case LineCheck::Kind::Filtered: return Filtered{check.score, false};
    case LineCheck::Kind::BelowFloor: return Filtered{check.score, true};
    case LineCheck::Kind::KeptSpans: return KeptPartly{std::move(check.spans), check.value};
  }
  return Kept{};
}

}  // namespace

std::uint32_t utterance_duration_ms(std::size_t samples) noexcept {
  // In 64 bits: a 32-bit product wraps after 268 s of audio and would report a long line as a short one.
  const std::uint64_t ms = static_cast<std::uint64_t>(samples) * 1000u / 16000u;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(ms);
}

bool GamingUtteranceFilter::applies_to(const StreamRef& stream) const {
  std::shared_lock held(manager_->state_lock());
  const GamingModeState& s = manager_->state();
  switch (stream.kind) {
    case StreamKind::Microphone: return true;
    case StreamKind::Desktop:
      return s.gaming_mode_on.load() && !s.source_isolation_active.load() && !game_audio_kept_out(s);
    case StreamKind::GameStream: break;
  }
  return s.gaming_mode_on.load();
}

UtteranceVerdict GamingUtteranceFilter::evaluate(const UtteranceCheck& check) const {
  const std::uint32_t duration = utterance_duration_ms(check.samples.size());
  std::shared_lock held(manager_->state_lock());
  if (check.stream.kind == StreamKind::GameStream) {
    if (game_audio_kept_out(manager_->state())) return Filtered{1.0F, true};
    return verdict_of(manager_->check_game_stream_line(check.samples, duration, check.flag));
  }
  return verdict_of(manager_->check_voice_line(check.samples, duration, check.flag));
}

void GamingUtteranceFilter::reset(std::uint32_t /*stream*/) const {
  std::shared_lock held(manager_->state_lock());
  std::shared_lock matcher_held(manager_->matcher_lock());
  if (const auto& matcher = manager_->matcher()) matcher->reset_smoothed();
}

}  // namespace kavrel::game
