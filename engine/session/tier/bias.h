#pragma once
// The session's Qwen3-ASR biasing text: the user's vocabulary, the dictionary
// terms of the languages the decoder serves and the current game's terms,
// selected within the decoder's prompt budget and joined by ",".

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/hotword/entry.h"
#include "engine/hotword/manager.h"
#include "engine/session/settings_store.h"

namespace kavrel::session::tier {

// Synchronous; never fails. A null manager contributes no dictionary or game terms.
std::string qwen_biasing_text(const hotword::HotwordManager* manager, const std::optional<std::string>& game_id,
                              const std::vector<std::string>& qwen_languages,
                              const std::vector<hotword::HotwordEntry>& vocabulary, bool include_dictionaries);

// Builds the text for the settings while holding the manager slot's lock, so the manager cannot be
// replaced halfway: empty without a manager, and empty when the gaming switch is off and the user
// has no vocabulary. Dictionaries and game terms count only with the gaming switch on.
boost::asio::awaitable<std::string> refresh_session_settings(const Settings& settings,
                                                             hotword::HotwordManagerSlot& slot,
                                                             std::optional<std::string> game_id, bool gaming);

}  // namespace kavrel::session::tier
