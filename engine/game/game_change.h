#pragma once
// The NPC voice filter following the detected game: gaming mode learns of the
// new game, the old game's voice profile is unloaded and the new one's loaded
// in the background, unless the host has turned the new game's audio off.
// The engine's host link holds one hook object and calls on_game_changed with
// each change of the detected game.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime/join_handle.h"
#include "engine/game/gaming_services.h"

namespace kavrel::host {
class EventSink;
}
namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::npc_filter {

// The game the host link reports.
struct ChangedGame {
  std::string game_id;
  std::optional<std::string> app_name;
  std::optional<std::string> display_name;
  std::optional<std::uint32_t> pid;
};

// The engine's installed host sink; none when the engine is gone or has none.
using SinkSource = std::function<std::shared_ptr<host::EventSink>()>;

class GameChangeHook {
 public:
  GameChangeHook(SinkSource sinks, game::GamingServices services, runtime::Runtime& rt);

  void on_game_changed(const std::optional<ChangedGame>& game);

  // The sink of `sinks`, or one that sends nothing.
  static std::shared_ptr<host::EventSink> current_event_sink(const SinkSource& sinks);

  // Waits until the latest background load has ended (for teardown and tests; the hook itself
  // never waits). True when none is running.
  bool wait_for_load(std::chrono::steady_clock::duration timeout) const;

  const game::GamingServices& services() const noexcept { return services_; }

 private:
  void unload_profile();
  void spawn_profile_load(const std::string& game_id);

  SinkSource sinks_;
  game::GamingServices services_;
  runtime::Runtime& rt_;
  std::mutex lock_;
  mutable std::mutex load_lock_;
  runtime::JoinHandle<void> load_;
};

// The background load of one game's voice profile, logging its outcome.
boost::asio::awaitable<void> profile_load_task(std::string game_id,
                                               std::shared_ptr<voice_profile::VoiceProfileLifecycle> profiles,
                                               std::shared_ptr<host::EventSink> sink);

}  // namespace kavrel::npc_filter
