#pragma once
// The engine's catalogue of known games: the built-in list, the embedded
// additions document, lookups of a running executable's name (exact, then by
// its stem without build or anti-cheat suffixes), the process-wide registry the
// id checks read, and the executables the gaming-status scan counts as games.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/storage/game_id.h"

namespace kavrel::game {

struct GameDefinition {
  std::string id;
  std::string display_name;
  std::vector<std::string> process_names;
  std::optional<std::string> profile_id;
  std::optional<std::string> category;

  bool operator==(const GameDefinition&) const = default;
};

class GameRegistry {
 public:
  // Assembles the registry from `games` (indexes built over them as given).
  explicit GameRegistry(std::vector<GameDefinition> games);

  const std::vector<GameDefinition>& games() const noexcept { return games_; }
  std::size_t size() const noexcept { return games_.size(); }
  // The game an executable name belongs to: the exact lower-cased name, else (only when the
  // name carries a build or platform suffix) its stem. Paths never match.
  const GameDefinition* find_by_process(std::string_view name) const;
  const GameDefinition* find_by_id(std::string_view id) const;

 private:
  std::vector<GameDefinition> games_;
  std::unordered_map<std::string, std::size_t> exact_;
  std::unordered_map<std::string, std::size_t> stems_;
};

namespace game_registry {

struct ProcessStem {
  std::string stem;
  bool suffix_removed = false;
};

// The 45 built-in games, newly made on each call.
std::vector<GameDefinition> builtin_games();
// The additions document carried inside the engine.
std::string_view embedded_additions();
// Built-in games plus `additions` (an unreadable document leaves the built-in list alone,
// logged at error level).
GameRegistry assemble(std::string_view additions);
// Lower-cased, trimmed, without one ".exe" and any build/platform suffixes.
ProcessStem process_stem(std::string_view name);
// Whether `name` is one of `process_names` (lower-cased), or shares a stem with one when
// `name` carries a suffix.
bool name_matches(std::span<const std::string> process_names, std::string_view name);
// A copy of `id` when it names a game of the process-wide registry (ASCII ids of at most
// 64 bytes only).
std::optional<std::string> known_game_id(std::string_view id);
// The process-wide registry, built on first use.
const GameRegistry& shared();
// Full Unicode lower-casing of a (possibly malformed) UTF-8 name.
std::string lower(std::string_view name);

}  // namespace game_registry

// A new registry of the built-in games and the embedded additions.
GameRegistry load_game_registry();

// The executables the gaming-status scan takes for games without further evidence.
bool is_known_game_exe(std::string_view name);

}  // namespace kavrel::game
