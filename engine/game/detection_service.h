#pragma once
// The engine's game detection service: polls the process table at a fixed
// period, follows the running known game, honours a game pinned by hand, and
// publishes every change on its channel and to the host as
// "game-detection-event". Game starts and stops go to the game-change hook,
// which switches gaming mode's game and loads or unloads its NPC voice profile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/value_fwd.h"
#include "core/runtime/broadcast.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/join_handle.h"
#include "engine/game/process_match.h"
#include "engine/game/registry.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::host {
class EventSink;
}

namespace kavrel::game::detection {

struct GameDetectionConfig {
  std::uint64_t poll_interval_ms = 3000;
  bool auto_load_profiles = true;
  bool auto_unload_profiles = true;
};

namespace events {
struct GameStarted {
  std::string game_id, display_name, process_name;
  std::uint32_t pid = 0;
  bool operator==(const GameStarted&) const = default;
};
struct GameStopped {
  std::string game_id, display_name;
  std::uint64_t duration_secs = 0;
  bool operator==(const GameStopped&) const = default;
};
struct ProfileLoaded {
  std::string game_id;
  std::uint64_t npc_count = 0, load_time_ms = 0;
  bool operator==(const ProfileLoaded&) const = default;
};
struct ProfileUnloaded {
  std::string game_id;
  bool operator==(const ProfileUnloaded&) const = default;
};
struct ManualOverrideSet {
  std::string game_id;
  bool operator==(const ManualOverrideSet&) const = default;
};
struct ManualOverrideCleared {
  bool operator==(const ManualOverrideCleared&) const = default;
};
struct ServiceStarted {
  std::uint64_t poll_interval_ms = 0;
  bool operator==(const ServiceStarted&) const = default;
};
struct ServiceStopped {
  bool operator==(const ServiceStopped&) const = default;
};
struct DetectionError {
  std::string message;
  bool operator==(const DetectionError&) const = default;
};
}  // namespace events

using GameDetectionEvent =
    std::variant<events::GameStarted, events::GameStopped, events::ProfileLoaded, events::ProfileUnloaded,
                 events::ManualOverrideSet, events::ManualOverrideCleared, events::ServiceStarted,
                 events::ServiceStopped, events::DetectionError>;

inline constexpr std::size_t kDetectionEventCapacity = 32;

// {"type": "game_started", "game_id": ..., ...}
json::Value serialize(const GameDetectionEvent& event);

struct DetectionStatus {
  std::optional<DetectedGame> current;
  bool running = false;
  bool manual_override = false;
  std::size_t registry_games = 0;
};

// What follows the detected game: told the game that starts or replaces the current one, and
// none when it stops (loads and unloads the game's NPC voice profile).
struct GameChange {
  std::string game_id;
  std::string display_name;
  std::string process_name;
  std::uint32_t pid = 0;
};
using GameChangeHook = std::function<void(const std::optional<GameChange>&)>;

class GameDetectionService : public std::enable_shared_from_this<GameDetectionService> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GameDetectionService(GameDetectionConfig config, ProcessLister lister = proc_process_lister(),
                                std::function<Clock::time_point()> now = [] { return Clock::now(); });
  ~GameDetectionService();

  void set_event_sink(std::shared_ptr<host::EventSink> sink);
  void set_game_change_hook(GameChangeHook hook);
  runtime::BroadcastReceiver<GameDetectionEvent> subscribe() const { return events_.subscribe(); }

  std::optional<DetectedGame> current_game() const;
  DetectionStatus status() const;
  std::vector<GameDefinition> supported_games() const;
  const GameDetectionConfig& config() const noexcept { return config_; }

  // Pins a game of the registry (its id exactly) or clears the pin; "Game not found: <id>".
  std::expected<void, std::string> set_manual_game(const std::optional<std::string>& game_id);

  // Starts the loop on `rt` unless one runs (true when this call started it); a stop the running
  // loop has not reached yet is taken back.
  bool start(runtime::Runtime& rt);
  // The loop ends at its next tick.
  void request_stop();
  bool running() const noexcept { return running_.load(std::memory_order_acquire); }
  // Waits until the loop's task has ended (after request_stop). Owners call cancel_and_join
  // before they let go of the service: the loop's task holds it.
  void join();
  // Cancels the loop's wait and waits for it to end.
  void cancel_and_join();

  // One step of the loop: false when a stop was requested (the loop ends).
  bool step();
  // The per-tick refresh of a pinned game's process.
  void refresh_manual_process();
  void emit(const GameDetectionEvent& event);

 private:
  boost::asio::awaitable<void> run(runtime::CancellationToken token);
  std::uint64_t seconds_since_start();
  void game_change(const std::optional<GameChange>& game, bool load, const char* message, std::string_view id);

  GameDetectionConfig config_;
  std::function<Clock::time_point()> now_;
  std::mutex run_lock_;  // a loop's end and a start that takes a stop back
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  mutable std::shared_mutex current_lock_;
  std::optional<DetectedGame> current_;
  mutable std::shared_mutex manual_lock_;
  std::optional<std::string> manual_game_;
  std::atomic<std::uint64_t> override_generation_{0};
  mutable std::shared_mutex started_lock_;
  std::optional<Clock::time_point> started_at_;
  mutable std::shared_mutex registry_lock_;
  GameRegistry registry_;
  std::mutex table_lock_;
  ProcessTable table_;
  runtime::BroadcastSender<GameDetectionEvent> events_;
  mutable std::shared_mutex sink_lock_;
  std::shared_ptr<host::EventSink> sink_;
  GameChangeHook hook_;
  std::mutex task_lock_;
  std::optional<runtime::JoinHandle<void>> task_;
};

}  // namespace kavrel::game::detection
