#pragma once
// The game process that desktop capture follows in gaming mode.

#include <cstdint>
#include <optional>
#include <string>

namespace kavrel::pipeline::language {

struct CurrentGame {
  std::string game_id;
  std::string display_name;
  std::string process_name;
  std::uint32_t process_id = 0;
};

// What this decision reads of the gaming-mode state (its own service).
class GamingModeView {
 public:
  virtual ~GamingModeView() = default;
  virtual bool gaming_mode_on() const = 0;
  virtual std::optional<CurrentGame> current_game() const = 0;
};

struct CaptureTarget {
  std::string process_name;
  std::uint32_t process_id = 0;
  friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

// The current game's process while gaming mode is on and a game with a
// process id is held; none otherwise, and without a gaming-mode state.
std::optional<CaptureTarget> game_capture_target(const GamingModeView* gaming);

}  // namespace kavrel::pipeline::language
