/*
 * Keeps the engine's residency and tells a listener about changes. State and listener have
 * separate locks, taken one after the other and never together.
 */
#include "engine/tts/service/tts_residency.h"

#include <utility>

namespace kavrel::tts {

std::string_view state_name(EngineState state) noexcept {
  switch (state) {
    case EngineState::Unloaded: return "unloaded";
    case EngineState::Loading: return "loading";
    case EngineState::Hot: return "hot";
    case EngineState::Warm: return "warm";
    case EngineState::Failed: return "failed";
  }
  // Reached only by a value outside the enum, which a numeric cast can produce.
  return "unloaded";
}

void TtsShared::set_listener(std::shared_ptr<const EngineStateListener> listener) {
  std::lock_guard lock(listener_lock);
  engine_state_listener = std::move(listener);
}

EngineState TtsShared::current_state() {
  std::lock_guard lock(engine_state_lock);
  return engine_state;
}

void set_active_engine(TtsShared& shared, EngineState state) {
  EngineState before;
  {
    std::lock_guard lock(shared.engine_state_lock);
    // Swapping in one locked step gives each caller the true previous state, so setting Hot twice
    // notifies once.
    before = std::exchange(shared.engine_state, state);
  }
  if (before == state) return;
  std::shared_ptr<const EngineStateListener> listener;
  {
    std::lock_guard lock(shared.listener_lock);
    listener = shared.engine_state_listener;
  }
  if (listener && *listener) (*listener)(state_name(state));
}

}  // namespace kavrel::tts
