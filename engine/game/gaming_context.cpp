/*
 * Guards the values that gaming tasks share and answers which game is current. Getters hand out
 * copies, so callers keep no lock, and the listener is fetched through its source on each request
 * instead of being stored.
 */
#include "engine/game/gaming_context.h"

#include "engine/game/gaming_mode.h"
#include "engine/game/gaming_services.h"
#include "engine/host/event_sink.h"

namespace kavrel::game {

HostNamedGame GamingContext::host_named_game() const {
  std::shared_lock r(host_game_lock_);
  return host_game_;
}

void GamingContext::set_host_named_game(HostNamedGame game) {
  std::unique_lock w(host_game_lock_);
  host_game_ = std::move(game);
}

void GamingContext::set_listener_source(std::function<std::shared_ptr<host::EventSink>()> source) {
  std::unique_lock w(listener_lock_);
  listener_source_ = std::move(source);
}

std::shared_ptr<host::EventSink> GamingContext::listener() const {
  std::function<std::shared_ptr<host::EventSink>()> source;
  {
    // The source is called after the lock is released, so it may itself call set_listener_source
    // without deadlock.
    std::shared_lock r(listener_lock_);
    source = listener_source_;
  }
  return source ? source() : nullptr;
}

std::shared_ptr<host::EventSink> GamingContext::listener_or_noop() const {
  if (auto sink = listener()) return sink;
  // A fresh inert sink per call lets callers emit without a null test.
  return std::make_shared<host::InertEventSink>();
}

CurrentGame current_game_id(const GamingModeManager& gaming) {
  std::shared_lock r(gaming.state_lock());
  return CurrentGame{gaming.current_game_id(),
                     gaming.current_game().has_value() || gaming.state().gaming_mode_on.load()};
}

CurrentGame current_game_id(const GamingContext& context) {
  if (!context.services || !context.services->gaming) return {};
  return current_game_id(*context.services->gaming);
}

std::optional<std::string> current_game_id_only(const GamingContext& context) { return current_game_id(context).id; }

}  // namespace kavrel::game
