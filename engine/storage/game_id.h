#pragma once
// The game-identifier rule shared by everything that names a game: content-pack
// slots, gaming state, per-game packs.

#include <optional>
#include <string>
#include <string_view>

namespace kavrel::game {

// Non-empty, starts with a lower-case or non-Latin letter, then only lower-case
// or non-Latin letters, digits and "_". Nothing when it passes, else the reason.
std::optional<std::string> validate_game_id(std::string_view id);

}  // namespace kavrel::game
