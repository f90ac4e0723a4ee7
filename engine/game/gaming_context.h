#pragma once
// The engine's one gaming context: what the gaming operations, the session's
// game naming, the game-event reactions and the per-game background work share.
// It holds the gaming services, the player's gaming-mode settings, the game
// pinned by hand, the engine's game detection service, the game the host
// named, the games seen since start, the host event listener, the gaming-mode
// observers and the hooks through which background work reaches the engine's
// other services. Tasks hold it weakly (`weak_from_this`), so they never keep
// the engine alive.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/contract/seen_games.h"
#include "core/runtime/join_handle.h"
#include "core/runtime/work_count.h"
#include "engine/game/game_domain.h"

namespace kavrel::host {
class EventSink;
}

namespace kavrel::game {

class GameWiring;
class GamingModeManager;
struct GamingServices;
struct BackgroundHooks;
namespace detection {
class GameDetectionService;
}

// The game the host names with "session.set_game".
struct HostNamedGame {
  std::optional<std::string> id = {};
  std::optional<std::string> display_name = {};
  std::optional<std::string> exe = {};
  bool manual = false;
  friend bool operator==(const HostNamedGame&, const HostNamedGame&) = default;
};

// The current game's id and whether the engine is "in game": a game is held or
// gaming mode is on (gaming mode may be on without a game).
struct CurrentGame {
  std::optional<std::string> id;
  bool in_game = false;
};

struct GamingContext : std::enable_shared_from_this<GamingContext> {
  // The game-event wiring task over gaming mode's game channel.
  std::mutex wiring_lock;
  runtime::JoinHandle<void> wiring_task;
  std::weak_ptr<GameWiring> state;

  // The engine's game detection service (made by the first "game.start_detection", kept for the
  // engine's life) and the task that reacts to its events.
  std::mutex detection_lock;
  std::shared_ptr<detection::GameDetectionService> detection;
  runtime::JoinHandle<void> reaction_task;

  // The player's gaming-mode settings and the game pinned by hand.
  std::mutex settings_lock;
  std::optional<std::string> manual_game;
  bool auto_activation = true;  // activation mode "auto"
  bool auto_download = true;
  bool manual_enabled = false;

  // The engine's gaming services (gaming mode, voice profiles, game audio); set once at start-up.
  std::shared_ptr<GamingServices> services;
  // What background work reaches of the rest of the engine; set once at start-up, none in
  // engines built without it.
  std::shared_ptr<const BackgroundHooks> background;
  // The background tasks started for this context (spawn_background), counted so that the
  // engine's end waits for them.
  runtime::WorkCount background_work;

  // The games seen since the engine started.
  ops::records::SeenGameList seen_games;

  // ---- the host-named game ----
  HostNamedGame host_named_game() const;
  void set_host_named_game(HostNamedGame game);

  // ---- the host event listener ----
  // Where the listener comes from (the engine's host sink while it has one); set at start-up.
  void set_listener_source(std::function<std::shared_ptr<host::EventSink>()> source);
  // The installed listener, or none.
  std::shared_ptr<host::EventSink> listener() const;
  // The installed listener, or one that drops every event.
  std::shared_ptr<host::EventSink> listener_or_noop() const;

  // Told the new gaming-mode flag each time gaming mode is switched.
  GamingModeObservers observers;

 private:
  mutable std::shared_mutex host_game_lock_;
  HostNamedGame host_game_;
  mutable std::shared_mutex listener_lock_;
  std::function<std::shared_ptr<host::EventSink>()> listener_source_;
};

// The current game and the in-game flag of gaming mode, read under its state lock.
CurrentGame current_game_id(const GamingModeManager& gaming);
// The context's: no game and not in game without gaming services.
CurrentGame current_game_id(const GamingContext& context);
std::optional<std::string> current_game_id_only(const GamingContext& context);

}  // namespace kavrel::game
