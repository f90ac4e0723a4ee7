/*
 * Turns the gaming-mode state into the process to capture, treating a process id of 0 as no game
 * at all.
 */
#include "engine/pipeline/language/game_capture.h"

namespace kavrel::pipeline::language {

std::optional<CaptureTarget> game_capture_target(const GamingModeView* gaming) {
  if (!gaming || !gaming->gaming_mode_on()) return std::nullopt;
  auto game = gaming->current_game();
  if (!game || game->process_id == 0) return std::nullopt;
  return CaptureTarget{game->process_name, game->process_id};
}

}  // namespace kavrel::pipeline::language
