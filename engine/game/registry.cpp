/*
 * Builds the catalogue of known games and answers lookups by executable name and by id.
 * load_game_registry hands the embedded document to assemble, which merges it into the built-in
 * list before GameRegistry indexes the result by lower-cased name and by stem. Lookups normalise
 * their input with the same lower and process_stem that built the indexes, so a change to either
 * function affects both sides at once. shared() keeps one finished registry for the process, and
 * known_game_id reads it. is_known_game_exe takes another path: it consults a fixed set of its own
 * and never touches the registry.
 */
#include "engine/game/registry.h"

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/log/log.h"

namespace kavrel::game {

namespace {

// Takes its arguments in the order that reads best in the table below, which is not the field
// order of GameDefinition. The profile id is left empty for each game made here.
GameDefinition row(std::string id, std::string name, std::string category, std::vector<std::string> processes) {
  // Aggregate initialisation follows the declaration order in the header, so the process names
  // come before the empty profile id and the category last. Reordering the struct's fields means
  // changing this line too.
  return GameDefinition{std::move(id), std::move(name), std::move(processes), std::nullopt, std::move(category)};
}

// Lower-cased `name` without Unicode white space at either end.
std::string trimmed_lower(std::string_view name) {
  // ICU replaces malformed UTF-8 with U+FFFD instead of failing, so a garbled process name still
  // gives a usable string. The length is passed explicitly because a string_view need not end in a
  // NUL.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  std::int32_t begin = 0;
  // Both positions count UTF-16 units, and end is exclusive. They move by whole code points, so a
  // surrogate pair is never split.
  std::int32_t end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    // Steps back to the start of the code point just before end. A name made only of white space
    // shrinks until end meets begin and yields an empty string.
    const std::int32_t last = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(last))) break;
    end = last;
  }
  std::string out;
  u.tempSubStringBetween(begin, end).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Compared with names already lower-cased and stripped of ".exe", so entries must be lower case
// and carry no extension. The array size must equal the number of entries: a spare slot would be
// an empty view, which ends every string, and process_stem would then loop forever on it.
constexpr std::array<std::string_view, 11> kSuffixes = {"-win64-shipping", "-wingdk-shipping", "-win64-test", "_dx11",
                                                       "_dx12", "_vulkan", "_be", "_eac", "-eac", "_x64", "-x64"};

// Kept apart from the catalogue, so adding a game there does not add it here. For example,
// ff14.exe is listed here but is not among the built-in process names.
const std::unordered_set<std::string>& known_game_exes() {
  // Built once, on first use, with the language's thread-safe initialisation. Entries must be
  // lower case because the lookup lowers only the name it is given.
  static const std::unordered_set<std::string> kSet = {
      "csgo.exe", "valorant.exe", "valorant-win64-shipping.exe", "overwatch.exe", "league of legends.exe",
      "dota2.exe", "fortnite.exe", "fortniteclient-win64-shipping.exe", "apex_legends.exe", "r5apex.exe",
      "destiny2.exe", "warzone.exe", "gta5.exe", "minecraft.exe", "javaw.exe", "wow.exe", "ffxiv_dx11.exe",
      "ff14.exe", "starcraft ii.exe", "sc2.exe", "elden ring.exe", "eldenring.exe", "cyberpunk2077.exe",
      "rdr2.exe"};
  return kSet;
}

}  // namespace

// The indexes hold positions in games_ rather than pointers, so they stay right when the registry
// is copied or moved. They rely on games_ keeping its order after construction.
GameRegistry::GameRegistry(std::vector<GameDefinition> games) : games_(std::move(games)) {
  for (std::size_t i = 0; i < games_.size(); ++i) {
    for (const auto& name : games_[i].process_names) {
      // Assignment lets the last game listing a name own it.
      exact_[game_registry::lower(name)] = i;
      // try_emplace keeps the first owner of a stem instead. bg3.exe and bg3_dx11.exe both reduce
      // to "bg3", so the second adds nothing new.
      stems_.try_emplace(game_registry::process_stem(name).stem, i);
    }
  }
}

// Returns a pointer into games_, valid only while this registry lives, or null when nothing
// matches. Cyberpunk2077_DX12.exe misses the exact index, reduces to "cyberpunk2077" with a suffix
// removed, and is found by stem.
const GameDefinition* GameRegistry::find_by_process(std::string_view name) const {
  if (auto it = exact_.find(game_registry::lower(name)); it != exact_.end()) return &games_[it->second];
  auto stem = game_registry::process_stem(name);
  // Without this test a bare program name such as "rust" or "deadlock" would count as the game,
  // since its stem equals that of an indexed executable. Removing ".exe" alone does not set the
  // flag.
  if (!stem.suffix_removed) return nullptr;
  if (auto it = stems_.find(stem.stem); it != stems_.end()) return &games_[it->second];
  return nullptr;
}

// Scans in list order and compares bytes, so the id must already be in its stored case.
const GameDefinition* GameRegistry::find_by_id(std::string_view id) const {
  for (const auto& g : games_)
    if (g.id == id) return &g;
  return nullptr;
}

namespace game_registry {

// Unlike process_stem, this does not trim, so a name with surrounding spaces stays different from
// the indexed one.
std::string lower(std::string_view name) {
  std::string out;
  bool ascii = true;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // Plain ASCII names skip the conversion to UTF-16 and back. The explicit A to Z range also
  // avoids the C locale that std::tolower would consult.
  if (ascii) {
    out.reserve(name.size());
    for (char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // Malformed bytes come out as U+FFFD, so the result is a key for comparing names, not a faithful
  // copy of them.
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Process names here must be written in lower case, because assemble compares additions with them
// as they stand when it looks for duplicates. The ids are the keys that extraProcessNames uses to
// reach these games.
std::vector<GameDefinition> builtin_games() {
  return {
      row("valorant", "VALORANT", "FPS", {"valorant.exe", "valorant-win64-shipping.exe"}),
      row("csgo", "Counter-Strike 2", "FPS", {"cs2.exe", "csgo.exe"}),
      row("delta_force", "Delta Force", "FPS", {"deltaforceclient-win64-shipping.exe", "df_launcher.exe", "df_launcher_global.exe"}),
      row("overwatch", "Overwatch 2", "FPS", {"overwatch.exe"}),
      row("apex_legends", "Apex Legends", "FPS", {"apex_legends.exe", "r5apex.exe"}),
      row("destiny2", "Destiny 2", "FPS", {"destiny2.exe"}),
      row("warzone", "Call of Duty: Warzone", "FPS", {"warzone.exe", "cod.exe"}),
      row("fortnite", "Fortnite", "FPS", {"fortnite.exe", "fortniteclient-win64-shipping.exe"}),
      row("pubg", "PUBG: BATTLEGROUNDS", "FPS", {"tslgame.exe", "pubg.exe"}),
      row("marvel_rivals", "Marvel Rivals", "FPS", {"marvel-win64-shipping.exe", "marvelrivals_launcher.exe"}),
      row("rainbow_six", "Rainbow Six Siege", "FPS", {"rainbowsix.exe", "rainbowsix_vulkan.exe"}),
      row("escape_from_tarkov", "Escape from Tarkov", "FPS", {"escapefromtarkov.exe"}),
      row("league_of_legends", "League of Legends", "MOBA", {"league of legends.exe"}),
      row("dota2", "Dota 2", "MOBA", {"dota2.exe"}),
      row("deadlock", "Deadlock", "MOBA", {"deadlock.exe", "project8.exe"}),
      row("genshin_impact", "Genshin Impact", "RPG", {"genshinimpact.exe", "yuanshen.exe"}),
      row("elden_ring", "Elden Ring", "RPG", {"elden ring.exe", "eldenring.exe"}),
      row("cyberpunk2077", "Cyberpunk 2077", "RPG", {"cyberpunk2077.exe"}),
      row("baldurs_gate_3", "Baldur's Gate 3", "RPG", {"bg3.exe", "bg3_dx11.exe"}),
      row("diablo4", "Diablo IV", "RPG", {"diablo iv.exe"}),
      row("path_of_exile", "Path of Exile", "RPG", {"pathofexile.exe", "pathofexile_x64.exe"}),
      row("ffxiv", "Final Fantasy XIV", "MMO", {"ffxiv_dx11.exe", "ffxiv.exe"}),
      row("wow", "World of Warcraft", "MMO", {"wow.exe", "wowclassic.exe"}),
      row("lost_ark", "Lost Ark", "MMO", {"lostark.exe"}),
      row("new_world", "New World", "MMO", {"newworld.exe"}),
      row("guild_wars_2", "Guild Wars 2", "MMO", {"gw2-64.exe", "gw2.exe"}),
      row("eso", "The Elder Scrolls Online", "MMO", {"eso64.exe", "eso.exe"}),
      row("gta5", "Grand Theft Auto V", "OpenWorld", {"gta5.exe"}),
      row("rdr2", "Red Dead Redemption 2", "OpenWorld", {"rdr2.exe"}),
      row("minecraft", "Minecraft", "Sandbox", {"minecraft.exe", "javaw.exe"}),
      row("starcraft2", "StarCraft II", "RTS", {"starcraft ii.exe", "sc2.exe"}),
      row("aoe4", "Age of Empires IV", "RTS", {"reliccard.exe"}),
      row("vrchat", "VRChat", "Social", {"vrchat.exe"}),
      row("forza_horizon_5", "Forza Horizon 5", "Racing", {"forzahorizon5.exe"}),
      row("fifa", "EA Sports FC", "Sports", {"fc24.exe", "fifa24.exe"}),
      row("rocket_league", "Rocket League", "Sports", {"rocketleague.exe"}),
      row("rust", "Rust", "Survival", {"rustclient.exe"}),
      row("ark", "ARK: Survival Evolved", "Survival", {"shootergame.exe"}),
      row("valheim", "Valheim", "Survival", {"valheim.exe"}),
      row("sf6", "Street Fighter 6", "Fighting", {"streetfighter6.exe"}),
      row("tekken8", "Tekken 8", "Fighting", {"tekken8.exe"}),
      row("phasmophobia", "Phasmophobia", "Horror", {"phasmophobia.exe"}),
      row("hearthstone", "Hearthstone", "Card", {"hearthstone.exe"}),
      row("msfs", "Microsoft Flight Simulator", "Simulation", {"flightsimulator.exe"}),
      row("osu", "osu!", "Rhythm", {"osu!.exe"}),
  };
}

// Trims and lowers first, then drops the extension, then peels suffixes until none is left. Both
// registry lookups and name_matches depend on suffix_removed to decide whether the stem may be
// used at all.
ProcessStem process_stem(std::string_view name) {
  ProcessStem out;
  out.stem = trimmed_lower(name);
  std::string& s = out.stem;
  // Must come before the suffix loop, since the suffixes sit in front of the extension. It runs
  // once, so "a.exe.exe" keeps "a.exe".
  if (s.ends_with(".exe")) s.resize(s.size() - 4);
  // Suffixes can be stacked in an order the list does not follow. "game-win64-shipping_be" loses
  // "_be" in the first pass and "-win64-shipping" in the second, and the third finds nothing and
  // stops.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto suffix : kSuffixes) {
      // The strict comparison keeps at least one character, so "_be.exe" stays "_be" and is not
      // reported as having lost a suffix.
      if (s.size() > suffix.size() && s.ends_with(suffix)) {
        s.resize(s.size() - suffix.size());
        out.suffix_removed = true;
        changed = true;
      }
    }
  }
  return out;
}

// Applies the same two steps as find_by_process to a caller's own list, without an index. With
// r5apex.exe in the list, "r5apex_dx12.exe" matches by stem while plain "r5apex" does not. An
// empty list matches nothing.
bool name_matches(std::span<const std::string> process_names, std::string_view name) {
  const std::string lowered = lower(name);
  for (const auto& p : process_names)
    if (lower(p) == lowered) return true;
  auto stem = process_stem(name);
  // Stems are compared only after a suffix came off the name, even if a listed name has one
  // itself.
  if (!stem.suffix_removed) return false;
  for (const auto& p : process_names)
    if (process_stem(p).stem == stem.stem) return true;
  return false;
}

GameRegistry assemble(std::string_view additions) {
  auto games = builtin_games();
  // The document is read completely into these two lists before games is changed, so a failure
  // halfway cannot leave a partly merged catalogue.
  std::vector<GameDefinition> extra_games;
  std::vector<std::pair<std::string, std::vector<std::string>>> extra_names;
  try {
    auto doc = nlohmann::json::parse(additions);
    if (auto it = doc.find("extraProcessNames"); it != doc.end()) {
      // A value that is not an array of strings throws here and ends the reading of the whole
      // document.
      for (const auto& [id, names] : it->items()) extra_names.emplace_back(id, names.get<std::vector<std::string>>());
    }
    if (auto it = doc.find("extraGames"); it != doc.end()) {
      for (const auto& entry : *it) {
        GameDefinition g;
        // at() throws when a required key is missing, so one incomplete entry discards all
        // additions, not just itself.
        g.id = entry.at("id").get<std::string>();
        g.display_name = entry.at("displayName").get<std::string>();
        g.process_names = entry.at("processNames").get<std::vector<std::string>>();
        // A missing key and an explicit null both leave the field empty, but a value of another
        // type throws.
        if (auto p = entry.find("profileId"); p != entry.end() && !p->is_null()) g.profile_id = p->get<std::string>();
        if (auto c = entry.find("category"); c != entry.end() && !c->is_null()) g.category = c->get<std::string>();
        extra_games.push_back(std::move(g));
      }
    }
  } catch (const std::exception& e) {
    log::error("[GAME-REGISTRY] embedded additions unreadable: {}", e.what());
    // games still holds just the built-in list at this point.
    return GameRegistry(std::move(games));
  }
  // Extra names reach built-in games only. A key naming a game from extraGames finds no match
  // below and is passed over silently.
  const std::size_t builtin_count = games.size();
  for (auto& [id, names] : extra_names) {
    for (std::size_t i = 0; i < builtin_count; ++i) {
      if (games[i].id != id) continue;
      for (const auto& n : names) {
        std::string l = lower(n);
        // The addition is lowered before the comparison, so a name already listed in lower case is
        // not added twice.
        if (std::find(games[i].process_names.begin(), games[i].process_names.end(), l) == games[i].process_names.end())
          games[i].process_names.push_back(std::move(l));
      }
      break;
    }
  }
  for (auto& g : extra_games) {
    // A game for which validate_game_id returns a true value is left out without a log entry, and
    // the rest are still added.
    if (validate_game_id(g.id)) continue;
    bool taken = false;
    // games grows as this loop runs, so the check covers built-in ids and extras accepted earlier:
    // a built-in game wins over an extra, and the first of two equal extras wins.
    for (const auto& have : games) taken = taken || have.id == g.id;
    if (!taken) games.push_back(std::move(g));
  }
  return GameRegistry(std::move(games));
}

// Initialisation is thread-safe and happens once. The registry is const and lives until program
// exit, so pointers found through it can be kept.
const GameRegistry& shared() {
  static const GameRegistry kRegistry = load_game_registry();
  return kRegistry;
}

std::optional<std::string> known_game_id(std::string_view id) {
  // The length and character tests come first, so an unsuitable id is turned away without building
  // or searching the registry.
  if (id.size() > 64) return std::nullopt;
  // Capitals are refused rather than lowered: "csgo" is accepted, "CSGO" is not.
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  if (shared().find_by_id(id)) return std::string(id);
  return std::nullopt;
}

}  // namespace game_registry

// Each call parses the document and builds the indexes again; shared() does this once and keeps
// the result.
GameRegistry load_game_registry() { return game_registry::assemble(game_registry::embedded_additions()); }

// Matches the whole name only, with no stem step: cyberpunk2077.exe is in the set, while
// cyberpunk2077_dx12.exe is not, although find_by_process resolves it.
bool is_known_game_exe(std::string_view name) {
  return known_game_exes().contains(game_registry::lower(name));
}

}  // namespace kavrel::game
