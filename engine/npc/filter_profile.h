#pragma once
// A game's NPC filter profile: whether the game has in-game voice chat,
// whether its own audio stream is filtered, the fingerprint vote thresholds
// and the two keep rules that recognise player speech from spectral features.
//
// Profiles are JSON files, one per game, under the engine's data folder
// ("filter_profiles/<game>.json"); one profile is built in. Every key is
// optional; both records may also be written as arrays in field order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/io.h"

namespace kavrel::npc {

struct KeepRuleParams {
  float cutoff_hz_max = 6000.0F;  // a vote when the cutoff frequency is below it
  float crest_db_min = 18.0F;     // a vote when the crest factor is above it
  float mod_depth_min = 0.8F;     // a vote when the envelope modulation is above it
  std::uint8_t votes_required = 2;  // votes (0 to 3) that make audio player speech
  bool operator==(const KeepRuleParams&) const = default;
};

// The residual rule's defaults when the key is absent altogether; a residual
// object that leaves out a key takes the field default above instead.
inline constexpr KeepRuleParams kDefaultResidualKeepRule{5000.0F, 20.0F, 1.0F, 2};

struct GameFilterProfile {
  std::uint32_t schema_version = 1;  // carried, not checked
  std::string game_id;               // empty: replaced on loading by the requested id
  bool tuned = false;                // the game's own audio stream is filtered
  bool has_ingame_vc = true;         // false: every game-stream line is a character line
  std::vector<std::string> fingerprint_langs;  // fingerprint databases, preferred first
  std::uint32_t fp_threshold = 10;             // votes from which a line is a known clip
  bool keep_overrides_fingerprint = true;      // player speech wins over the fingerprint
  std::uint32_t fp_hard_threshold = 0;         // votes that drop a line regardless; 0 = off
  KeepRuleParams keep_rule{};
  KeepRuleParams residual_keep_rule = kDefaultResidualKeepRule;
  bool operator==(const GameFilterProfile&) const = default;
};

// The built-in profile's game.
inline constexpr std::string_view kBuiltInProfileGame = "overwatch";

// The built-in profile (for kBuiltInProfileGame).
GameFilterProfile built_in_filter_profile();

// The profile of `game_id`: its file when it reads, else the built-in profile
// for that exact id, else the untuned default with the requested id. Never
// fails; a malformed file is logged and skipped.
GameFilterProfile load_filter_profile(std::string_view game_id);

}  // namespace kavrel::npc

KAVREL_JSON_DECLARE(kavrel::npc::KeepRuleParams);
KAVREL_JSON_DECLARE(kavrel::npc::GameFilterProfile);
