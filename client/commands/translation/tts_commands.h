#pragma once
// The voice-out commands and the voice hooks of translation sessions.
//
// Voice out runs in one of two modes, fixed once per process when the
// controller is initialised: host voice output (the application plays the
// engine's synthesized speech itself; the commands work on the controller)
// and engine voice output (the engine plays it; the commands forward to the
// engine's "voice." operations). Each call tests the controller's host flag;
// before the controller is initialised every call takes the engine path.
// "voice_out_readiness", "voice_out_driver_status" and
// "voice_out_install_driver" always ask the engine.
//
// The bodies reach the engine through the engine commands' context
// (engine_context.h) and the controller through the installed one (the
// process's VoiceOut::instance() unless a test installs its own).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::voice_out {
class VoiceOut;
}

namespace kavrel::commands::tts {

// The controller the bodies use (null: VoiceOut::instance()).
void install_voice_out(std::shared_ptr<client::voice_out::VoiceOut> voice_out);
std::shared_ptr<client::voice_out::VoiceOut> voice_out();

// The engine operation, its reply dropped: success, or the engine call's error text.
boost::asio::awaitable<std::expected<void, std::string>> call_voice_op(const engine::EngineCommandContext& ctx,
                                                                        std::string op, json::Value args);
// The same without a result: a failure is logged as a warning "[TTS] {op} failed: {error}".
boost::asio::awaitable<void> voice_op(const engine::EngineCommandContext& ctx, std::string op, json::Value args);

// Session hooks. Host voice output: the controller's flags (a session start
// also brings the switch in line with the saved preference and starts the
// set-up when files are missing); engine voice output: the matching "voice." operation.
boost::asio::awaitable<void> set_voice_session_active(const engine::EngineCommandContext& ctx, bool active);
boost::asio::awaitable<void> set_desktop_capture_active(const engine::EngineCommandContext& ctx, bool active);
// A translation stop's first step: host voice output cancels the speech (awaited); engine: "voice.flush".
boost::asio::awaitable<void> flush_for_stop(const engine::EngineCommandContext& ctx);
// The pipeline's desktop device changes: the user's own output (none: the system's default).
boost::asio::awaitable<void> set_user_output(const engine::EngineCommandContext& ctx,
                                             const std::optional<std::string>& device);
// True in host voice output (the controller plays the speech).
bool host_output();

// Command bodies: each replies null, a status document or the engine's reply, or the error text.
boost::asio::awaitable<Outcome> voice_out_status(Call& call);
boost::asio::awaitable<Outcome> voice_out_readiness(Call& call);
boost::asio::awaitable<Outcome> voice_out_set_enabled(Call& call);             // {enabled}
boost::asio::awaitable<Outcome> voice_out_output_devices(Call& call);
boost::asio::awaitable<Outcome> voice_out_set_device(Call& call);              // {device?}
boost::asio::awaitable<Outcome> voice_out_speak_test(Call& call);              // {text, lang}
boost::asio::awaitable<Outcome> voice_out_flush(Call& call);
boost::asio::awaitable<Outcome> voice_out_set_monitor(Call& call);             // {enabled, device?}
boost::asio::awaitable<Outcome> voice_out_set_passthrough(Call& call);         // {enabled}
boost::asio::awaitable<Outcome> voice_out_set_output_language(Call& call);     // {language?}
boost::asio::awaitable<Outcome> voice_out_set_voice(Call& call);               // {voice}
boost::asio::awaitable<Outcome> voice_out_set_use_my_voice(Call& call);        // {enabled}
boost::asio::awaitable<Outcome> voice_out_clear_my_voice(Call& call);
boost::asio::awaitable<Outcome> voice_out_driver_status(Call& call);
boost::asio::awaitable<Outcome> voice_out_install_driver(Call& call);
boost::asio::awaitable<Outcome> voice_out_setup_status(Call& call);
boost::asio::awaitable<Outcome> voice_out_retry_setup(Call& call);

}  // namespace kavrel::commands::tts
