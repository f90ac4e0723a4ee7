#pragma once
// The game being played, as the game-detection events tell it: a translation
// that carries no domain of its own is counted under this game's profile in
// the session record. One process-wide tracker, empty at start.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"

namespace kavrel::client::sessions {

// The current game after one "game-detection-event" payload:
//   "game_started" / "manual_override_set": the trimmed "game_id"; none when it
//     is missing, not a text, empty or "generic_game";
//   "game_stopped" / "manual_override_cleared": none;
//   anything else (or not an object): unchanged.
std::optional<std::string> game_after(std::optional<std::string> current, const json::Value& payload);

class GameTracker {
 public:
  void apply(const json::Value& payload);
  // The payload as JSON text; text that does not parse leaves the game as it is.
  void apply_text(std::string_view payload_json);
  std::optional<std::string> current() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> game_;
};

GameTracker& game_tracker() noexcept;

}  // namespace kavrel::client::sessions
