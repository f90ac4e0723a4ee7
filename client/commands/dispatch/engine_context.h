#pragma once
// What the translation and engine commands reach: the application's shared
// state (its engine client, settings, account and session state), the windows
// for events, the OBS bridge's copy of an event and the desktop's opener.
// main installs it once the state exists; before that (and after
// uninstall_engine_commands) every such command answers that the translation
// engine service is not available.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"
#include "core/json/value_fwd.h"

namespace kavrel::client {
struct AppState;
class AppHandle;
}  // namespace kavrel::client
namespace kavrel::client::engine_client {
class EngineOps;
}
namespace kavrel::platform::shell {
class Opener;
}

namespace kavrel::commands::engine {

// The desktop settings pages a command may open.
enum class SystemPage {
  MicrophonePrivacy,  // who may use the microphone
  Languages,          // the system's languages and regions
};

struct EngineCommandContext {
  std::shared_ptr<client::AppState> state;
  // The engine's operations; null: the state's engine client.
  std::shared_ptr<client::engine_client::EngineOps> engine;
  // Events to every window (null: none is emitted).
  std::shared_ptr<client::AppHandle> app;
  // The OBS bridge's copy of an event (null: none).
  std::function<void(std::string_view name, std::string_view payload_json)> broker;
  // System settings pages and folders (null: such commands answer that they cannot open it).
  std::shared_ptr<platform::shell::Opener> opener;
  // Opens a desktop settings page (a program started with an argument list,
  // never a shell line); the error is the text the command answers. Null: the
  // command answers that this desktop has no such page.
  std::function<std::expected<void, std::string>(SystemPage)> open_system_page;
};

// The service name in this group's rejections.
inline constexpr std::string_view kServiceName = "translation and engine commands";

// Installs the context (replacing an earlier one); the engine slot is filled
// from the state's engine client when left empty.
void install_engine_commands(EngineCommandContext context);
void uninstall_engine_commands();

// The installed context, or null.
std::shared_ptr<const EngineCommandContext> engine_context();

// The installed context with a state and an engine, or the command's
// "not available" text.
std::expected<std::shared_ptr<const EngineCommandContext>, std::string> require_engine(const Call& call);

// {"settings": the settings snapshot under the settings' lock}.
json::Value settings_args(const client::AppState& state);

// Emits `name` with `payload_json` to every window and to the bridge's copy;
// a context without them emits nothing. A refused event is logged.
void emit(const EngineCommandContext& context, std::string_view name, std::string_view payload_json);

}  // namespace kavrel::commands::engine
