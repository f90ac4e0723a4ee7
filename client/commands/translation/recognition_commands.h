#pragma once
// The recognition and language commands of the translation page: the
// languages the sessions work with and the two display modes, the recognition
// backend, mode and session tier, the engine's resource status, and the
// pipeline's integration mode.
//
// The engine validates and applies every change; what it answers is what the
// settings in memory keep (the "languages" section and the models section's
// backend). No command here writes config.json: the changed fields reach the
// file with the next save of the whole document.
//
// The bodies reach the engine through the translation and engine commands'
// context (engine_context.h); game detection, which tells the language
// commands whether a game runs, is installed separately with
// install_recognition_services.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/commands/dispatch/command_call.h"
#include "core/contract/asr_records.h"
#include "core/contract/session_records.h"
#include "core/json/io.h"
#include "core/json/value_fwd.h"
#include "core/records/settings.h"

namespace kavrel::client {
struct AppState;
}
namespace kavrel::client::engine_client {
class EngineOps;
}

namespace kavrel::commands::recognition {

// The engine's replies these commands read, declared once in the contract
// (and handed to the page with the same keys in the same order).
using ops::records::AsrMode;                 // "asr.mode", "asr.choose_session_tier"
using ops::records::AsrModeOption;
using AsrBackend = ops::records::BackendRoutes;  // "asr.set_backend"
using ops::records::MultiLanguageInfo;       // "session.multi_language", "session.set_recognition_languages"
using ops::records::SetLanguagesReply;       // "session.set_languages"

// One integration mode of the page's list.
struct IntegrationModeOption {
  std::string id;
  std::string name;
  std::string description;
};

// "get_integration_mode": the engine's mode and the fixed list of modes.
struct IntegrationModeInfo {
  std::string current_mode;
  std::vector<IntegrationModeOption> available_modes;
};

}  // namespace kavrel::commands::recognition

KAVREL_JSON_DECLARE(kavrel::commands::recognition::IntegrationModeOption);
KAVREL_JSON_DECLARE(kavrel::commands::recognition::IntegrationModeInfo);

namespace kavrel::commands::recognition {

// What the commands need from other parts of the application.
struct RecognitionServices {
  // Game detection: the engine-side identifier of the game found now, none
  // when no game runs. Null (no game detection in this build): no game is
  // known, and only the engine's NPC filter makes a context "gaming".
  std::function<std::optional<std::string>()> current_game_id;
};

// Installs the services (replacing earlier ones); clear_recognition_services
// returns to the defaults.
void install_recognition_services(RecognitionServices services);
void clear_recognition_services();

// Exactly "stable", "gaming" and "meeting", with their names and descriptions.
const std::vector<IntegrationModeOption>& integration_modes();

// ---- Bodies ----

// Languages and display modes.
// "set_languages" {native, micLang?, desktopLang?}: null.
boost::asio::awaitable<Outcome> set_languages(Call& call);
// "set_enabled_languages" {enabledLanguages}: null; keeps the engine's list.
boost::asio::awaitable<Outcome> set_enabled_languages(Call& call);
// "get_enabled_languages": the engine's list.
boost::asio::awaitable<Outcome> get_enabled_languages(Call& call);
// "set_recognition_languages" {enabled, languages}: MultiLanguageInfo.
boost::asio::awaitable<Outcome> set_recognition_languages(Call& call);
// "get_multi_language": MultiLanguageInfo.
boost::asio::awaitable<Outcome> get_multi_language(Call& call);
// "set_text_display_mode" {mode}: null; "transcription" turns transcription-only on.
boost::asio::awaitable<Outcome> set_text_display_mode(Call& call);
// "set_conversation_mode" {enabled}: null.
boost::asio::awaitable<Outcome> set_conversation_mode(Call& call);

// Recognition backend, mode and tier.
// "gpu_warmup_stage": the stage's name or null.
boost::asio::awaitable<Outcome> gpu_warmup_stage(Call& call);
// "get_asr_backend": the engine's backend report as it came.
boost::asio::awaitable<Outcome> get_asr_backend(Call& call);
// "set_asr_backend" {backend}: {"backend", "languages"}; keeps the reply's backend.
boost::asio::awaitable<Outcome> set_asr_backend(Call& call);
// "get_asr_mode": AsrMode.
boost::asio::awaitable<Outcome> get_asr_mode(Call& call);
// "choose_asr_session_tier" {tier}: AsrMode; only "standard" may be chosen.
boost::asio::awaitable<Outcome> choose_asr_session_tier(Call& call);
// "get_resource_status": the engine's reply as it came.
boost::asio::awaitable<Outcome> get_resource_status(Call& call);

// Integration mode.
// "get_integration_mode": IntegrationModeInfo.
boost::asio::awaitable<Outcome> get_integration_mode(Call& call);
// "set_integration_mode" {mode}: null.
boost::asio::awaitable<Outcome> set_integration_mode(Call& call);

}  // namespace kavrel::commands::recognition
