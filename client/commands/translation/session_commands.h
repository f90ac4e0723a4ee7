#pragma once
// The translation session's commands: "start_translation", "stop_translation",
// "is_pipeline_ready" and "session_state_get". The engine owns the session;
// these bodies do what the application does around its "session.start" and
// "session.stop": the sign-in requirement, the mute state of the two sources,
// the voice-out hooks (tts_commands.h), the crash breadcrumbs, the game's pack sync after a
// claimed start and the uploader's wake-up after a stop.
//
// They reach the engine and the application state through the engine
// commands' context (engine_context.h). The services of other areas that a
// start or stop touches come from SessionServices; each may be left empty and
// then does what its area does when it is not set up (see each member).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/commands/dispatch/command_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "core/contract/session_records.h"
#include "core/json/io.h"

namespace kavrel::commands::session {

// The engine's answers to "session.start" (`claimed`: this call started a
// session) and "session.stop" (`superseded`: a newer start had taken the
// session over and the pipeline was left running).
using ops::records::StartReply;
using ops::records::StopReply;

// One crash-report breadcrumb of a start or stop.
struct SessionBreadcrumb {
  std::chrono::system_clock::time_point time;
  std::string level;     // "info"
  std::string category;  // "pipeline"
  std::string message;   // "start_translation" or "stop_translation"
  std::vector<std::pair<std::string, std::string>> data;
};

struct SessionServices {
  // True while screen translation is busy. Empty: there is no screen
  // translation, so it is never busy.
  std::function<bool()> screen_capture_busy;
  // Forgets the overlay placement remembered before full screen. Empty: none
  // is ever remembered.
  std::function<void()> forget_fullscreen_placement;
  // Appends a breadcrumb to the crash reporter's ring. Empty: crash reporting
  // is not set up and nothing is recorded.
  std::function<void(const SessionBreadcrumb&)> drop_breadcrumb;
  // The engine-side identifier of the game that game detection found now.
  // Empty: no game detection, no game.
  std::function<std::optional<std::string>()> current_game_id;
  // Starts the background pack sync of a game for the languages of the
  // settings snapshot (JSON) and returns at once. Empty: there is no pack-sync
  // service and nothing is synced.
  std::function<void(const std::string& game_id, const json::Value& settings)> sync_packs_for_game;
};

// Installs (or replaces) the services the bodies use.
void register_session_services(SessionServices services);
// Back to the empty services.
void unregister_session_services();

// "Authentication required. Please log in to start translation."
inline constexpr std::string_view kSignInRequiredText = "Authentication required. Please log in to start translation.";

// Whether the sign-in lets a session start now: an access token is held, or the engine's offline
// mode is forced ("mt.force_offline"); the error text of that call when it failed. Start's check,
// and the pickers' note's, so that no note promises a translation that no start can give.
boost::asio::awaitable<std::expected<bool, std::string>> sign_in_lets_start(const engine::EngineCommandContext& ctx);

// Command bodies.
// "start_translation": null (also when the engine did not claim the start) or the error text.
boost::asio::awaitable<Outcome> start_translation(Call& call);
// "stop_translation": null or the error text.
boost::asio::awaitable<Outcome> stop_translation(Call& call);
// "is_pipeline_ready": true or false, or the error text.
boost::asio::awaitable<Outcome> is_pipeline_ready(Call& call);
// "get_session_readiness": the engine's {"ready", "loading", "missing"}: whether a session could
// recognise now, whether a start or the preload is loading models, and the models the settings
// lack ([{"language", "model", "name", "folder"}]); or the error text.
boost::asio::awaitable<Outcome> get_session_readiness(Call& call);
// "session_state_get": {"phase", "activeSources": {"mic", "desktop"}, "reason", "seq"}.
boost::asio::awaitable<Outcome> session_state_get(Call& call);

}  // namespace kavrel::commands::session
