/*
 * Decides whether a slot's game id, kind and language fit together. parse_owned_slot stops at the
 * first rule broken, so a slot with several mistakes reports one, and slot_takes_lang chooses
 * whether a language is required or forbidden.
 */
#include "engine/storage/owned_slot.h"

#include <string_view>

#include "engine/storage/game_id.h"

namespace kavrel::storage {

namespace {

bool is_slot_lang_code(std::string_view lang) {
  if (lang.empty() || lang.size() > 16) return false;
  for (char c : lang) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A value outside the listed kinds reaches the last return and counts as taking no language, so it
// is refused only if it carries one.
bool slot_takes_lang(ops::PackSlotKind kind) {
  switch (kind) {
    case ops::PackSlotKind::Hotword:
    case ops::PackSlotKind::NpcProfile:
    case ops::PackSlotKind::Rnnlm:
      return true;
    case ops::PackSlotKind::OcrChat:
    case ops::PackSlotKind::ScreenChat:
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> parse_owned_slot(const ops::OwnedSlot& slot) {
  if (auto refusal = game::validate_game_id(slot.game)) return "game: " + *refusal;
  const std::string kind(ops::to_word(slot.kind));
  if (!slot_takes_lang(slot.kind)) {
    if (slot.lang) return "a " + kind + " slot has no `lang`";
    return std::nullopt;
  }
  if (!slot.lang) return "a " + kind + " slot needs `lang`";
  if (!is_slot_lang_code(*slot.lang)) return "lang `" + *slot.lang + "` is not a language code";
  return std::nullopt;
}

}  // namespace kavrel::storage
