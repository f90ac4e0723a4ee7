/*
 * Carries a JSON text that assemble merges into the built-in catalogue when a registry is loaded.
 * Its two sections take different paths: names under extraProcessNames are appended to the
 * built-in game with that id, while entries of extraGames become new games placed after the
 * built-in ones in document order. The text is parsed at run time, so a syntax error or a missing
 * field still compiles. It then shows up as one logged error and a registry with the built-in
 * games alone, because both sections are read before either is applied.
 */
#include "engine/game/registry.h"

// The additions document: games and executable names beyond the built-in list.
namespace kavrel::game::game_registry {

// Hands out the same text on each call without copying or checking it; parsing and merging are
// left to assemble. An id added here becomes acceptable to known_game_id through the shared
// registry, provided it uses only a to z, digits and underscores and has at most 64 characters.
std::string_view embedded_additions() {
  // An extraGames entry needs id, displayName and processNames; category and profileId may be left
  // out, and no entry here sets a profileId. Other keys, such as the leading note, are ignored. An
  // extra name for a game defined in extraGames belongs in that entry's own processNames, since
  // extraProcessNames reaches built-in games only. Names are indexed by stem too: dayz_x64.exe
  // gives "dayz", so dayz_be.exe is also found, but warframe.x64.exe keeps ".x64", which is not a
  // known suffix. The raw string ends at the first closing parenthesis followed by json and a
  // quote, so the text must not contain that sequence.
  static constexpr std::string_view kDocument = R"json({
  "$comment": "Games and executable names beyond the built-in list. Names are lowercase. An executable name that several unrelated programs share (an anti-cheat starter, an engine's default executable name) is not listed.",
  "extraProcessNames": {
    "warzone": [
      "modernwarfare.exe"
    ],
    "minecraft": [
      "minecraft.windows.exe"
    ],
    "gta5": [
      "gta5_enhanced.exe"
    ],
    "fifa": [
      "fc25.exe",
      "fc26.exe"
    ]
  },
  "extraGames": [
    {
      "id": "cod_mw3",
      "displayName": "Call of Duty: Modern Warfare III",
      "category": "FPS",
      "processNames": [
        "modernwarfare3.exe"
      ]
    },
    {
      "id": "battlefield_2042",
      "displayName": "Battlefield 2042",
      "category": "FPS",
      "processNames": [
        "bf2042.exe"
      ]
    },
    {
      "id": "halo_infinite",
      "displayName": "Halo Infinite",
      "category": "FPS",
      "processNames": [
        "haloinfinite.exe"
      ]
    },
    {
      "id": "the_finals",
      "displayName": "The Finals",
      "category": "FPS",
      "processNames": [
        "discovery.exe",
        "thefinals.exe"
      ]
    },
    {
      "id": "helldivers_2",
      "displayName": "Helldivers 2",
      "category": "FPS",
      "processNames": [
        "helldivers2.exe"
      ]
    },
    {
      "id": "ready_or_not",
      "displayName": "Ready or Not",
      "category": "FPS",
      "processNames": [
        "readyornot-win64-shipping.exe"
      ]
    },
    {
      "id": "honkai_star_rail",
      "displayName": "Honkai: Star Rail",
      "category": "RPG",
      "processNames": [
        "starrail.exe"
      ]
    },
    {
      "id": "wuthering_waves",
      "displayName": "Wuthering Waves",
      "category": "RPG",
      "processNames": [
        "wuthering waves game.exe"
      ]
    },
    {
      "id": "zenless_zone_zero",
      "displayName": "Zenless Zone Zero",
      "category": "RPG",
      "processNames": [
        "zenlesszonezero.exe"
      ]
    },
    {
      "id": "witcher3",
      "displayName": "The Witcher 3",
      "category": "RPG",
      "processNames": [
        "witcher3.exe"
      ]
    },
    {
      "id": "hogwarts_legacy",
      "displayName": "Hogwarts Legacy",
      "category": "RPG",
      "processNames": [
        "hogwartslegacy.exe"
      ]
    },
    {
      "id": "lies_of_p",
      "displayName": "Lies of P",
      "category": "RPG",
      "processNames": [
        "liesofp-win64-shipping.exe"
      ]
    },
    {
      "id": "black_myth_wukong",
      "displayName": "Black Myth: Wukong",
      "category": "RPG",
      "processNames": [
        "b1-win64-shipping.exe"
      ]
    },
    {
      "id": "dark_souls_3",
      "displayName": "Dark Souls III",
      "category": "RPG",
      "processNames": [
        "darksoulsiii.exe"
      ]
    },
    {
      "id": "sekiro",
      "displayName": "Sekiro: Shadows Die Twice",
      "category": "RPG",
      "processNames": [
        "sekiro.exe"
      ]
    },
    {
      "id": "persona_5_royal",
      "displayName": "Persona 5 Royal",
      "category": "RPG",
      "processNames": [
        "p5r.exe"
      ]
    },
    {
      "id": "persona_3_reload",
      "displayName": "Persona 3 Reload",
      "category": "RPG",
      "processNames": [
        "p3r.exe"
      ]
    },
    {
      "id": "nier_automata",
      "displayName": "NieR: Automata",
      "category": "RPG",
      "processNames": [
        "nierautomata.exe"
      ]
    },
    {
      "id": "warframe",
      "displayName": "Warframe",
      "category": "MMO",
      "processNames": [
        "warframe.x64.exe"
      ]
    },
    {
      "id": "ghost_of_tsushima",
      "displayName": "Ghost of Tsushima",
      "category": "OpenWorld",
      "processNames": [
        "ghostoftsushima.exe"
      ]
    },
    {
      "id": "horizon_zero_dawn",
      "displayName": "Horizon Zero Dawn",
      "category": "OpenWorld",
      "processNames": [
        "horizonzerodawn.exe"
      ]
    },
    {
      "id": "no_mans_sky",
      "displayName": "No Man's Sky",
      "category": "OpenWorld",
      "processNames": [
        "nms.exe"
      ]
    },
    {
      "id": "dying_light_2",
      "displayName": "Dying Light 2",
      "category": "OpenWorld",
      "processNames": [
        "dyinglight2.exe",
        "dyinglightgame_x64_rwdi.exe"
      ]
    },
    {
      "id": "terraria",
      "displayName": "Terraria",
      "category": "Sandbox",
      "processNames": [
        "terraria.exe"
      ]
    },
    {
      "id": "stardew_valley",
      "displayName": "Stardew Valley",
      "category": "Sandbox",
      "processNames": [
        "stardew valley.exe"
      ]
    },
    {
      "id": "aoe2",
      "displayName": "Age of Empires II: Definitive Edition",
      "category": "RTS",
      "processNames": [
        "aoe2de_s.exe",
        "aoe2de.exe"
      ]
    },
    {
      "id": "total_war_warhammer_3",
      "displayName": "Total War: Warhammer III",
      "category": "RTS",
      "processNames": [
        "warhammer3.exe"
      ]
    },
    {
      "id": "euro_truck_simulator_2",
      "displayName": "Euro Truck Simulator 2",
      "category": "Racing",
      "processNames": [
        "eurotrucks2.exe"
      ]
    },
    {
      "id": "american_truck_simulator",
      "displayName": "American Truck Simulator",
      "category": "Racing",
      "processNames": [
        "amtrucks.exe"
      ]
    },
    {
      "id": "palworld",
      "displayName": "Palworld",
      "category": "Survival",
      "processNames": [
        "palworld-win64-shipping.exe"
      ]
    },
    {
      "id": "sons_of_the_forest",
      "displayName": "Sons of the Forest",
      "category": "Survival",
      "processNames": [
        "sonsoftheforest.exe"
      ]
    },
    {
      "id": "the_forest",
      "displayName": "The Forest",
      "category": "Survival",
      "processNames": [
        "theforest.exe"
      ]
    },
    {
      "id": "grounded",
      "displayName": "Grounded",
      "category": "Survival",
      "processNames": [
        "maine-win64-shipping.exe"
      ]
    },
    {
      "id": "dayz",
      "displayName": "DayZ",
      "category": "Survival",
      "processNames": [
        "dayz_x64.exe"
      ]
    },
    {
      "id": "subnautica",
      "displayName": "Subnautica",
      "category": "Survival",
      "processNames": [
        "subnautica.exe"
      ]
    },
    {
      "id": "satisfactory",
      "displayName": "Satisfactory",
      "category": "Survival",
      "processNames": [
        "factorygame-win64-shipping.exe"
      ]
    },
    {
      "id": "naraka_bladepoint",
      "displayName": "Naraka: Bladepoint",
      "category": "Fighting",
      "processNames": [
        "naraka-win64-shipping.exe"
      ]
    },
    {
      "id": "lethal_company",
      "displayName": "Lethal Company",
      "category": "Horror",
      "processNames": [
        "lethal company.exe"
      ]
    },
    {
      "id": "resident_evil_4",
      "displayName": "Resident Evil 4",
      "category": "Horror",
      "processNames": [
        "re4.exe"
      ]
    },
    {
      "id": "alan_wake_2",
      "displayName": "Alan Wake 2",
      "category": "Horror",
      "processNames": [
        "alanwake2.exe"
      ]
    },
    {
      "id": "dead_by_daylight",
      "displayName": "Dead by Daylight",
      "category": "Horror",
      "processNames": [
        "deadbydaylight-win64-shipping.exe"
      ]
    },
    {
      "id": "stalker_2",
      "displayName": "S.T.A.L.K.E.R. 2",
      "category": "Horror",
      "processNames": [
        "stalker2-win64-shipping.exe"
      ]
    },
    {
      "id": "cities_skylines_2",
      "displayName": "Cities: Skylines 2",
      "category": "Simulation",
      "processNames": [
        "cities2.exe"
      ]
    },
    {
      "id": "factorio",
      "displayName": "Factorio",
      "category": "Simulation",
      "processNames": [
        "factorio.exe"
      ]
    },
    {
      "id": "rimworld",
      "displayName": "RimWorld",
      "category": "Simulation",
      "processNames": [
        "rimworldwin64.exe"
      ]
    },
    {
      "id": "civilization_6",
      "displayName": "Civilization VI",
      "category": "Strategy",
      "processNames": [
        "civilizationvi.exe",
        "civilizationvi_dx12.exe"
      ]
    },
    {
      "id": "europa_universalis_4",
      "displayName": "Europa Universalis IV",
      "category": "Strategy",
      "processNames": [
        "eu4.exe"
      ]
    },
    {
      "id": "crusader_kings_3",
      "displayName": "Crusader Kings III",
      "category": "Strategy",
      "processNames": [
        "ck3.exe"
      ]
    },
    {
      "id": "hearts_of_iron_4",
      "displayName": "Hearts of Iron IV",
      "category": "Strategy",
      "processNames": [
        "hoi4.exe"
      ]
    },
    {
      "id": "monster_hunter_world",
      "displayName": "Monster Hunter: World",
      "category": "Action",
      "processNames": [
        "monsterhunterworld.exe"
      ]
    },
    {
      "id": "monster_hunter_rise",
      "displayName": "Monster Hunter Rise",
      "category": "Action",
      "processNames": [
        "monsterhunterrise.exe"
      ]
    },
    {
      "id": "god_of_war",
      "displayName": "God of War",
      "category": "Action",
      "processNames": [
        "gowr.exe"
      ]
    },
    {
      "id": "space_marine_2",
      "displayName": "Warhammer 40K: Space Marine 2",
      "category": "Action",
      "processNames": [
        "spacemarine2.exe"
      ]
    },
    {
      "id": "armored_core_6",
      "displayName": "Armored Core VI",
      "category": "Action",
      "processNames": [
        "armoredcore6.exe"
      ]
    },
    {
      "id": "the_division_2",
      "displayName": "Tom Clancy's The Division 2",
      "category": "Action",
      "processNames": [
        "thedivision2.exe"
      ]
    },
    {
      "id": "metro_exodus",
      "displayName": "Metro Exodus",
      "category": "Action",
      "processNames": [
        "metroexodus.exe"
      ]
    },
    {
      "id": "it_takes_two",
      "displayName": "It Takes Two",
      "category": "Coop",
      "processNames": [
        "ittakestwo.exe"
      ]
    },
    {
      "id": "a_way_out",
      "displayName": "A Way Out",
      "category": "Coop",
      "processNames": [
        "awayout.exe"
      ]
    },
    {
      "id": "deep_rock_galactic",
      "displayName": "Deep Rock Galactic",
      "category": "Coop",
      "processNames": [
        "fsd-win64-shipping.exe",
        "deeprockgalactic.exe"
      ]
    },
    {
      "id": "left_4_dead_2",
      "displayName": "Left 4 Dead 2",
      "category": "Coop",
      "processNames": [
        "left4dead2.exe"
      ]
    },
    {
      "id": "warhammer_darktide",
      "displayName": "Warhammer 40K: Darktide",
      "category": "Coop",
      "processNames": [
        "darktide.exe"
      ]
    },
    {
      "id": "vermintide_2",
      "displayName": "Warhammer: Vermintide 2",
      "category": "Coop",
      "processNames": [
        "vermintide2_dx12.exe",
        "vermintide2.exe"
      ]
    },
    {
      "id": "hunt_showdown",
      "displayName": "Hunt: Showdown",
      "category": "Coop",
      "processNames": [
        "huntgame.exe"
      ]
    },
    {
      "id": "sea_of_thieves",
      "displayName": "Sea of Thieves",
      "category": "Coop",
      "processNames": [
        "sot.exe"
      ]
    },
    {
      "id": "among_us",
      "displayName": "Among Us",
      "category": "Party",
      "processNames": [
        "among us.exe"
      ]
    },
    {
      "id": "fall_guys",
      "displayName": "Fall Guys",
      "category": "Party",
      "processNames": [
        "fallguys_client_game.exe"
      ]
    },
    {
      "id": "stumble_guys",
      "displayName": "Stumble Guys",
      "category": "Party",
      "processNames": [
        "stumbleguys.exe"
      ]
    },
    {
      "id": "team_fortress_2",
      "displayName": "Team Fortress 2",
      "category": "FPS",
      "processNames": [
        "tf_win64.exe",
        "tf.exe"
      ]
    },
    {
      "id": "portal_2",
      "displayName": "Portal 2",
      "category": "Puzzle",
      "processNames": [
        "portal2.exe"
      ]
    },
    {
      "id": "half_life_alyx",
      "displayName": "Half-Life: Alyx",
      "category": "FPS",
      "processNames": [
        "hlvr.exe"
      ]
    },
    {
      "id": "arma_reforger",
      "displayName": "Arma Reforger",
      "category": "FPS",
      "processNames": [
        "armareforger_be.exe",
        "armareforger.exe"
      ]
    },
    {
      "id": "outer_wilds",
      "displayName": "Outer Wilds",
      "category": "Adventure",
      "processNames": [
        "outerwilds.exe"
      ]
    },
    {
      "id": "squad",
      "displayName": "Squad",
      "category": "FPS",
      "processNames": [
        "squadgame.exe"
      ]
    }
  ]
}
)json";
  // The literal has static storage, so the returned view stays valid for the life of the program.
  // Its length is fixed at compile time and includes the newline after the last brace, which JSON
  // allows as white space.
  return kDocument;
}

}  // namespace kavrel::game::game_registry
