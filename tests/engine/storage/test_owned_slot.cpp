// The owned pack slot check and the game-identifier rule it starts with.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/storage/game_id.h"
#include "engine/storage/owned_slot.h"

namespace kavrel::storage {
namespace {

using ops::OwnedSlot;
using ops::PackSlotKind;

// Checks which owned slots and game identifiers are accepted, comparing the exact refusal text; no
// text means accepted. The slot check goes through the game id, then whether the kind takes a
// language, then the form of the language, and reports the first failure. So a screen chat slot
// with "e n" is told that it has no `lang`, not that the code is malformed. A language may be up
// to 16 bytes long, hence the rows with 16 and 17. An empty language counts as given and fails on
// its form, unlike a missing one.
TEST(OwnedSlot, Rules) {
  const struct {
    const char* name;
    OwnedSlot slot;
    std::optional<std::string> refusal;
  } cases[] = {
      {"hotword with a regional code", {PackSlotKind::Hotword, "valorant", "zh-Hant"}, std::nullopt},
      {"rnnlm with 16 bytes", {PackSlotKind::Rnnlm, "dota_2", std::string(16, 'a')}, std::nullopt},
      {"npc profile with underscore", {PackSlotKind::NpcProfile, "原神", "pt_BR"}, std::nullopt},
      {"ocr chat without lang", {PackSlotKind::OcrChat, "valorant", std::nullopt}, std::nullopt},
      {"screen chat without lang", {PackSlotKind::ScreenChat, "lol", std::nullopt}, std::nullopt},
      {"hotword without lang", {PackSlotKind::Hotword, "valorant", std::nullopt}, "a hotword slot needs `lang`"},
      {"npc profile without lang", {PackSlotKind::NpcProfile, "valorant", std::nullopt},
       "a npc_profile slot needs `lang`"},
      {"ocr chat with a valid lang", {PackSlotKind::OcrChat, "valorant", "en"}, "a ocr_chat slot has no `lang`"},
      {"screen chat with a bad lang", {PackSlotKind::ScreenChat, "valorant", "e n"},
       "a screen_chat slot has no `lang`"},
      {"space in lang", {PackSlotKind::Hotword, "valorant", "zh Hant"}, "lang `zh Hant` is not a language code"},
      {"non-ASCII lang", {PackSlotKind::Hotword, "valorant", "中文"}, "lang `中文` is not a language code"},
      {"17-byte lang", {PackSlotKind::Rnnlm, "valorant", std::string(17, 'a')},
       "lang `" + std::string(17, 'a') + "` is not a language code"},
      {"empty lang", {PackSlotKind::Hotword, "valorant", ""}, "lang `` is not a language code"},
      // The game id is judged before the kind and the language.
      {"bad game and missing lang", {PackSlotKind::Hotword, "Valorant", std::nullopt},
       "game: ID must start with a lowercase or non-Latin alphabetic character"},
      {"empty game", {PackSlotKind::OcrChat, "", "en"}, "game: ID cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusals of the game id rule come back with "game: " in front, so rewording a message in
    // that rule changes the result here too.
    EXPECT_EQ(parse_owned_slot(c.slot), c.refusal);
  }
}

// The first character must be a letter that is not uppercase, in any script: "éclair" passes and
// "Éclair" does not. Digits and underscores are allowed only after it. A later bad character is
// named in the refusal, and the invalid byte in "a\xFF" appears there as U+FFFD, the three bytes
// EF BF BD.
TEST(GameId, Rule) {
  const struct {
    const char* id;
    std::optional<std::string> refusal;
  } cases[] = {
      {"valorant", std::nullopt},
      {"dota_2", std::nullopt},
      {"原神", std::nullopt},
      {"éclair", std::nullopt},
      {"", "ID cannot be empty"},
      {"2dota", "ID must start with a lowercase or non-Latin alphabetic character"},
      {"Éclair", "ID must start with a lowercase or non-Latin alphabetic character"},
      {"_x", "ID must start with a lowercase or non-Latin alphabetic character"},
      {"dota-2", "ID can only contain lowercase/CJK letters, digits, and underscores, found '-'"},
      {"doTa", "ID can only contain lowercase/CJK letters, digits, and underscores, found 'T'"},
      {"a\xFF", "ID can only contain lowercase/CJK letters, digits, and underscores, found '\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(game::validate_game_id(c.id), c.refusal);
  }
}

}  // namespace
}  // namespace kavrel::storage
