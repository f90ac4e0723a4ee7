#pragma once
// The application's game detector: each poll reads the process table once and
// reports which known game started, stopped or changed; a game named by hand
// replaces automatic detection until it is given back. It emits nothing itself
// and has no lock: the detection service calls it from one place at a time, on
// a blocking worker (a poll reads every process of the machine).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/game/detection_service.h"
#include "engine/game/process_match.h"
#include "engine/game/registry.h"

namespace kavrel::client::game {

using kavrel::game::GameDefinition;
using kavrel::game::GameRegistry;
using kavrel::game::detection::DetectedGame;
using kavrel::game::detection::ProcessLister;
using kavrel::game::detection::ProcessTable;
using GameEvent = kavrel::game::detection::GameDetectionEvent;
// The quick gaming-status scan (known executables, or one busy game-like process).
using kavrel::game::detection::GamingDetector;
using kavrel::game::detection::GamingStatus;
namespace events = kavrel::game::detection::events;

// The document that names the current game to the engine: {"id": null, "gaming", "manual"}
// without a game, else "id", "pid", "exe" (unless it is the "manual" placeholder of pid 0),
// "display_name", "gaming" and "manual".
nlohmann::json set_game_doc(const std::optional<DetectedGame>& game, bool gaming, bool manual);

// The known games (built once, on first use; read-only afterwards).
const GameRegistry& known_games();

class GameDetector {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kPollIntervalMs = 3000;

  explicit GameDetector(ProcessLister lister = kavrel::game::detection::proc_process_lister(),
                        std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // One refresh of the process table; the changes since the previous call.
  std::vector<GameEvent> poll();
  // Names a game of the registry by its id (exactly), or gives detection back with none.
  std::expected<std::vector<GameEvent>, std::string> set_manual_game(const std::optional<std::string>& game_id);

  std::optional<DetectedGame> current_game() const { return current_; }
  const std::optional<std::string>& manual_game() const noexcept { return manual_game_; }
  const GameRegistry& registry() const noexcept { return registry_; }
  std::uint64_t poll_interval_ms() const noexcept { return poll_interval_ms_; }
  std::uint32_t hold_count() const noexcept { return hold_count_; }

 private:
  std::vector<GameEvent> manual_step();
  GameEvent follow_manual_process(const DetectedGame& cur, std::string name, std::uint32_t pid);
  std::vector<GameEvent> clear_manual_override();
  std::uint64_t seconds_played() const;
  bool runs_as(std::uint32_t pid, const std::vector<std::string>& names) const;

  std::function<Clock::time_point()> now_;
  ProcessTable table_;
  GameRegistry registry_;
  std::optional<DetectedGame> current_;
  std::optional<std::string> manual_game_;
  std::optional<std::string> picked_for_;
  std::optional<Clock::time_point> started_at_;
  std::uint64_t poll_interval_ms_ = kPollIntervalMs;
  std::uint32_t hold_count_ = 0;
};

}  // namespace kavrel::client::game
