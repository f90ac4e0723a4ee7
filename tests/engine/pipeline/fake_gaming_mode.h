#pragma once
// Gaming mode as the pipeline sees it, set by the test: whether it is on, the
// game it holds and whether a game is active.

#include <optional>

#include "engine/pipeline/gaming_view.h"

namespace kavrel::pipeline::fakes {

class FakeGamingMode final : public GamingModeView {
 public:
  bool on = false;
  std::optional<GameSnapshot> game;
  bool active = false;
  bool gaming_mode_on() const override { return on; }
  std::optional<GameSnapshot> current_game() const override { return game; }
  bool has_active_game() const override { return active; }
};

}  // namespace kavrel::pipeline::fakes
