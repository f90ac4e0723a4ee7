#pragma once
// The check of a content-pack slot that the host manages itself.

#include <optional>
#include <string>

#include "core/contract/enums.h"

namespace kavrel::storage {

// Nothing when `slot` passes, else the refusal text:
//   "game: {reason}"                        the game id fails game::validate_game_id
//   "a {kind} slot has no `lang`"           an ocr_chat or screen_chat slot with a language
//   "a {kind} slot needs `lang`"            a hotword, npc_profile or rnnlm slot without one
//   "lang `{lang}` is not a language code"  not 1 to 16 bytes of ASCII letters, digits, "-", "_"
// The game id is checked first. The slot is not changed.
std::optional<std::string> parse_owned_slot(const ops::OwnedSlot& slot);

}  // namespace kavrel::storage
