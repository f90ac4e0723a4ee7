#pragma once
// What the pipeline needs of gaming mode: whether it is on, the game it
// detected and whether a game is held, plus the session's domain context.
// Gaming mode itself lives elsewhere; its manager implements this view.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/audio/capture/capture.h"

namespace kavrel::pipeline {

// A flag of GameSnapshot: the game's own audio is captured (a lane of its own serves it).
inline constexpr std::uint32_t kGameAudioCaptured = 1U;

// The detected game as gaming mode reports it.
struct GameSnapshot {
  std::string game_id;
  std::string display_name;
  std::string process_name;
  std::uint32_t process_id = 0;
  std::uint32_t flags = 0;
};

class GamingModeView {
 public:
  virtual ~GamingModeView() = default;
  // Each answer is read under the manager's own read lock.
  virtual bool gaming_mode_on() const = 0;
  virtual std::optional<GameSnapshot> current_game() const = 0;
  virtual bool has_active_game() const = 0;
  // The running session's capture (none once it stops), for gaming mode to rewire as games come and
  // go. A view that follows no session ignores both.
  virtual void set_session_record(std::optional<audio::capture::AudioCaptureHandle> /*capture*/) {}
  // Settles the game-audio state gaming mode kept for the session that ends.
  virtual void settle_game_audio() {}
};

// The session's translation domain context.
struct DomainContext {
  std::string mode;
  std::string game;
};

}  // namespace kavrel::pipeline
