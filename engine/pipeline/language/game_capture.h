#pragma once
// The game process that desktop capture follows in gaming mode.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/pipeline/gaming_view.h"

namespace kavrel::pipeline::language {

using CurrentGame = pipeline::GameSnapshot;
using pipeline::GamingModeView;

struct CaptureTarget {
  std::string process_name;
  std::uint32_t process_id = 0;
  friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

// The current game's process while gaming mode is on and a game with a
// process id is held; none otherwise, and without a gaming-mode state.
std::optional<CaptureTarget> game_capture_target(const GamingModeView* gaming);

}  // namespace kavrel::pipeline::language
