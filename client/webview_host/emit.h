#pragma once
// The funnel through which application and engine events reach the windows.
// emit() rewrites the engine's "npc-state" into the two gaming-mode events the
// pages follow; emit_to_webview() lets the application react to a few events
// (session state, game tracking, overlay z-order), delivers the event to every
// window and hands a copy to the OBS bridge's broker. Nothing here fails
// towards the caller: problems become warning lines.

#include <atomic>
#include <functional>
#include <string_view>

namespace kavrel::client {

class AppHandle;
class SessionStateManager;
struct SessionStateSnapshot;

// Services that react to events on their way; each is optional.
struct EmitReactions {
  // Copy of every delivered event for the OBS browser sources.
  std::function<void(std::string_view name, std::string_view payload_json)> broker;
  // "game-detection-event" payloads, for the session telemetry's game tracker.
  std::function<void(std::string_view payload_json)> game_tracker;
  // "gaming-overlay-active": true starts the overlay's z-order enforcement,
  // false stops it.
  std::function<void(bool active)> overlay_enforcement;
  // Clears voice out's session-active flag when a session goes idle (only set
  // once voice out is set up).
  std::function<void()> voice_out_session_ended;
};

class WebviewEmitter {
 public:
  WebviewEmitter(AppHandle& app, EmitReactions reactions);

  // Makes the application state's session manager known (events before this
  // are delivered without the session-state update).
  void attach_session_state(SessionStateManager* state) noexcept;

  void emit(std::string_view name, std::string_view payload_json);
  void emit_to_webview(std::string_view name, std::string_view payload_json);
  // A changed session state: its INFO line, "session-state-changed" to every
  // window and the same event to the broker (the mute command uses it too).
  void publish_session_state(const SessionStateSnapshot& changed);

 private:
  void deliver(std::string_view name, std::string_view payload_json);
  void update_session_state(std::string_view payload_json);

  AppHandle& app_;
  EmitReactions reactions_;
  std::atomic<SessionStateManager*> session_{nullptr};
};

}  // namespace kavrel::client
