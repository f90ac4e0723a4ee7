#pragma once
// The game-event wiring task: one long-running task per gaming context reads
// gaming mode's game-event channel and switches the per-game wiring on when a
// game starts or a game is chosen by hand, and off when it stops or the
// choice is cleared. Starting it again replaces (and cancels) the previous
// task.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/broadcast.h"
#include "core/runtime/join_handle.h"
#include "engine/game/gaming_context.h"
#include "engine/game/gaming_services.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::host {
class EventSink;
}

namespace kavrel::game {

// The per-game wiring the task switches: the shared gaming state it works on.
class GameWiring {
 public:
  virtual ~GameWiring() = default;
  virtual boost::asio::awaitable<void> apply_game_wiring(std::string game_id, std::string reason) = 0;
  virtual boost::asio::awaitable<void> clear_game_wiring(std::optional<std::string> game_id, std::string reason) = 0;
};

// The engine's wiring over its gaming services: the RNNLM selections follow the game (when
// the engine has RNNLM hooks) and the languages whose selection changed are applied to the
// running pipeline (once the engine has set how), and clearing unloads the NPC profile.
class ServicesWiring final : public GameWiring {
 public:
  using Languages = std::vector<std::string>;
  struct RnnlmHooks {
    // Each answers the languages whose selection changed.
    std::function<Languages(std::string_view game_id)> on_game_detected;
    std::function<Languages(std::string_view game_id)> on_game_closed;
  };
  using ApplyRnnlms = std::function<boost::asio::awaitable<void>(Languages languages)>;
  ServicesWiring(GamingServices services, std::function<std::shared_ptr<host::EventSink>()> sinks,
                 RnnlmHooks rnnlm = {});
  // How changed languages reach the running pipeline; until set they are not applied.
  void set_apply_rnnlms(ApplyRnnlms apply);
  boost::asio::awaitable<void> apply_game_wiring(std::string game_id, std::string reason) override;
  boost::asio::awaitable<void> clear_game_wiring(std::optional<std::string> game_id, std::string reason) override;

 private:
  boost::asio::awaitable<void> apply(Languages languages);

  GamingServices services_;
  std::function<std::shared_ptr<host::EventSink>()> sinks_;
  RnnlmHooks rnnlm_;
  std::mutex apply_lock_;
  ApplyRnnlms apply_;
};

// Starts the task over `events` on `rt` and puts it into the context's slot, cancelling the
// task that was there (without waiting for it).
void spawn_game_wiring(runtime::Runtime& rt, GamingContext& context, runtime::BroadcastReceiver<GameEvent> events);

// The task's body: runs until the channel closes, the task is cancelled or the state is gone.
boost::asio::awaitable<void> game_wiring_task(runtime::BroadcastReceiver<GameEvent> events,
                                              std::weak_ptr<GameWiring> state, runtime::CancellationToken token);

}  // namespace kavrel::game
