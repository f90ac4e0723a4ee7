#pragma once
// What the rest of the application asks of its content packs: telling the
// engine which pack slots the application owns, the languages per-game packs
// are kept for, and the start of a game's pack sync.
//
// This application installs no packs into slots of its own yet: it owns no
// slot (the engine's own installed packs serve their slots), and a game's pack
// sync has nothing to start.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/enums.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"
#include "core/records/settings.h"

namespace kavrel::client::secure_packs {

// A blocking engine call: the operation, its arguments, the reply or the refusal.
using BlockingInvoke = std::function<std::expected<json::Value, ops::OpError>(std::string_view op,
                                                                              const json::Value& args)>;

// The slots the application installs packs into.
std::vector<ops::OwnedSlot> owned_slots();

// "resource.set_owned_slots" with the application's slots; a refusal is logged
// as a warning ("[PACKS] ...") and not returned.
void name_owned_slots_at_create(const BlockingInvoke& invoke);

// The recognition and translation languages of the settings that per-game
// packs are kept for: the microphone's, the desktop's and the native language,
// then the recognition languages; "auto" and what is no language code left
// out, lower-cased, each once.
std::vector<std::string> pack_languages(const records::Settings& settings);

// Starts the background pack sync of a game for those languages when the
// pack-sync service exists; returns at once.
void spawn_sync_for_game(std::string_view game, const std::vector<std::string>& languages);

}  // namespace kavrel::client::secure_packs
