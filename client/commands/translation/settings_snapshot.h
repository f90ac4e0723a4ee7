#pragma once
// The pushes of the user's settings into the running engine: after a sign-in,
// sign-out or session restore, a change of languages or of the multi-language
// switch, a change of the user's vocabulary or of the hotword dictionaries and
// the first start of the resource manager. Every push carries the whole
// snapshot of the language and model settings ({"settings": ...}), taken under
// the settings' read lock, which is released before the engine is called.
//
// A push never fails towards its caller and never blocks a thread while the
// engine works: the engine call is awaited on the caller's task. A push that
// fails (the engine refuses it, the reply is lost, or there is no engine at
// the moment, as while it is being re-created) is logged with its tag and
// kept: the next push of any kind, or the next gaming context a command
// builds, sends it again first, with the settings as they are then. A push
// that succeeds clears its kind. What is kept belongs to one application
// state: the first push for another state starts with nothing kept.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/value_fwd.h"

namespace kavrel::commands::engine {
struct EngineCommandContext;
}

namespace kavrel::commands::settings_snapshot {

using Context = std::shared_ptr<const engine::EngineCommandContext>;

// {"game_id", "gaming", "settings"}: the snapshot, whether the user is gaming
// now (a game is known, or the engine's NPC filter answers "enabled": true to
// "npc.status") and the game's engine id or null. A failed status is logged
// ("[GAMING] game.ui_status failed: ...") and counts as the filter being off.
// Sends the kept failed pushes first. Without an engine: the context of the
// game id alone.
boost::asio::awaitable<json::Value> gaming_context(Context context, std::optional<std::string> game_id);

// "session.reevaluate_tier" with the gaming context plus "reason" and "notify".
boost::asio::awaitable<void> reevaluate_tier_with(Context context, std::string reason, bool notify,
                                                  std::optional<std::string> game_id = std::nullopt);

// "asr.refresh_biasing" with {"reason", "settings"}.
boost::asio::awaitable<void> refresh_qwen_biasing(Context context, std::string reason);

// "session.apply_recognition_languages" with {"settings"}.
boost::asio::awaitable<void> apply_recognition_languages(Context context);

// The kinds of push kept after a failure, for the log and for tests:
// "session.reevaluate_tier", "asr.refresh_biasing",
// "session.apply_recognition_languages", in that order.
std::vector<std::string> failed_pushes();
// Forgets every kept failure (tests; a new application state).
void forget_failed_pushes();

}  // namespace kavrel::commands::settings_snapshot
