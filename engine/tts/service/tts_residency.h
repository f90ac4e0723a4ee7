#pragma once
// The residency of the speech synthesis service's local engine, as the service
// reports it to its listener ("tts.status" labels).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace kavrel::tts {

enum class EngineState : std::uint8_t { Unloaded = 0, Loading = 1, Hot = 2, Warm = 3, Failed = 4 };

// "unloaded", "loading", "hot", "warm", "failed".
std::string_view state_name(EngineState state) noexcept;

using EngineStateListener = std::function<void(std::string_view)>;

// The residency part of the service state shared by the service's threads: the state byte under
// its own lock, and the registered listener under another.
struct TtsShared {
  std::mutex engine_state_lock;
  EngineState engine_state = EngineState::Unloaded;
  std::mutex listener_lock;
  std::shared_ptr<const EngineStateListener> engine_state_listener;

  void set_listener(std::shared_ptr<const EngineStateListener> listener);
  EngineState current_state();
};

// Records `state`; when it differs from the one before, calls the listener (outside both locks,
// through its own counted reference) with the state's name. TtsService::set_active_engine
// (tts_service.h) is the service's name for it.
void set_active_engine(TtsShared& shared, EngineState state);

}  // namespace kavrel::tts
