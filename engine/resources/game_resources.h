#pragma once
// A game's own resources. When a game becomes the current game the engine
// learns the entries that exist only for that game (the game's manifest,
// fetched from the service and merged into the manifest in force) and queues
// the game's language models and hotword dictionaries for background download.
//
// A game's manifest is signed like the service's manifest, and it may only add
// game content: an entry that brings native code, or that would replace a
// runtime entry of the manifest in force, refuses the whole game manifest and
// nothing of it is merged. The manager slot is never held while the service is
// asked: the fetch and its retries run on shared references taken out of it.
//
// Nothing here reports to a caller: the outcome shows in the manifest in force,
// the stored manifest, the resource states and the log.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_error.h"

namespace kavrel::resources {

// What the per-game work uses of the hotword dictionaries and the language
// models. Both are services of their own; what is missing stays empty here.
struct GameResourceServices {
  // The languages the language-model lifecycle has models for, in its order.
  std::vector<std::string> rnnlm_languages;
  // Re-reads every hotword dictionary; empty while no hotword manager exists.
  // An error is the reason the previous dictionaries stay in use.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> reload_dictionaries;
};

// The game manifest's address: the manifest address, "/game/" and the game id
// (percent-encoded as one path segment).
std::string game_manifest_url(std::string_view api_base, std::string_view game);

// Fetches the game's manifest (retrying what may pass), checks every entry,
// merges the entries into the manifest in force (an empty manifest first when
// none is) and saves the result when an entry was new or changed its version.
// Answers those ids in the order of the merge. Offline: an empty list, nothing asked.
boost::asio::awaitable<std::expected<std::vector<std::string>, ResourceError>> fetch_game_manifest(
    ManagerParts parts, std::string game);

// The game's manifest, then its language models and hotword dictionaries for
// every language of the language-model lifecycle.
boost::asio::awaitable<void> sync_game_manifest(std::shared_ptr<ResourceManagerSlot> slot,
                                                std::shared_ptr<const GameResourceServices> services,
                                                std::string game);

// The generic gaming dictionaries, then the game's dictionaries for the five
// languages that have them; the dictionaries are reloaded when one of them
// was queued or is installed.
boost::asio::awaitable<void> queue_game_hotwords(std::shared_ptr<ResourceManagerSlot> slot,
                                                 std::shared_ptr<const GameResourceServices> services,
                                                 std::string game);

// The game's dictionaries alone (the generic ones not asked), reloaded as above.
boost::asio::awaitable<void> queue_game_dictionaries(std::shared_ptr<ResourceManagerSlot> slot,
                                                     std::shared_ptr<const GameResourceServices> services,
                                                     std::string game);

// Both, in that order: what the engine runs when it is told a game.
boost::asio::awaitable<void> ensure_game_task(std::shared_ptr<ResourceManagerSlot> slot,
                                              std::shared_ptr<const GameResourceServices> services,
                                              std::string game);

// ---- the queueing the dictionaries and the language models do for themselves ----

// "hotword/games/<game>/<lang>", and for "delta_force" also "hotword/games/deltaforce/<lang>".
std::vector<std::string> game_dictionary_ids(std::string_view game, std::string_view language);
// 1 to 64 of lower-case ASCII letters, digits, "_" and "-".
bool is_dictionary_game_id(std::string_view game) noexcept;
// "rnnlm/<prefix>/<lang>", the same + "/lodr", the same + "/v2", one after the other.
boost::asio::awaitable<void> queue_rnnlm_download(std::shared_ptr<ResourceManagerSlot> slot, std::string prefix,
                                                  std::string label, std::string language);
// "hotword/base_gaming", "hotword/gaming_advanced", "hotword/internet_slang";
// reloads the dictionaries once when one was queued or is installed.
boost::asio::awaitable<void> queue_base_gaming_update(std::shared_ptr<ResourceManagerSlot> slot,
                                                      std::shared_ptr<const GameResourceServices> services);

}  // namespace kavrel::resources
