#include "engine/game/gaming_mode.h"

#include <mutex>

#include "core/log/log.h"

namespace kavrel::game {

void GamingModeManager::set_source_isolation(bool on) {
  const bool was = state_.source_isolation_active.exchange(on);
  if (was == on) return;
  KLOG_INFO("[GAMING] Game-audio source isolation {}", on ? "ACTIVE (NPC checks bypassed)" : "inactive");
}

void GamingModeManager::set_matcher(std::shared_ptr<npc::NpcMatcher> matcher) {
  std::unique_lock w(matcher_lock_);
  matcher_ = std::move(matcher);
}

std::optional<std::string> GamingModeManager::current_game_id() const {
  std::shared_lock r(game_lock_);
  return current_game_;
}

void GamingModeManager::set_current_game(std::optional<std::string> game) {
  std::unique_lock w(game_lock_);
  current_game_ = std::move(game);
}

LineCheck GamingModeManager::check_game_stream_line(std::span<const float> samples, std::uint32_t duration_ms,
                                                    bool flag) {
  if (!checks_ || !state_.gaming_mode_on.load()) return {};
  return checks_->check_game_stream_line(state_, samples, duration_ms, flag);
}

LineCheck GamingModeManager::check_voice_line(std::span<const float> samples, std::uint32_t duration_ms, bool flag) {
  if (!checks_ || !state_.gaming_mode_on.load() || state_.source_isolation_active.load()) return {};
  return checks_->check_voice_line(state_, samples, duration_ms, flag);
}

}  // namespace kavrel::game
