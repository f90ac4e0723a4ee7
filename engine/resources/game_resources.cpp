#include "engine/resources/game_resources.h"

#include <array>
#include <optional>
#include <utility>

#include "core/log/log.h"
#include "core/url/url.h"
#include "engine/resources/manifest_fetch.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"

namespace kavrel::resources {

namespace {

// The languages that have game dictionaries, in the order they are queued.
constexpr std::array<std::string_view, 5> kDictionaryLanguages = {"ja", "ko", "vi", "zh", "en"};
constexpr std::array<std::string_view, 3> kGenericGamingDictionaries = {"hotword/base_gaming",
                                                                          "hotword/gaming_advanced",
                                                                          "hotword/internet_slang"};

// A copy of the manager's parts; none while the slot is empty. The slot is
// released before anything waits.
boost::asio::awaitable<std::optional<ManagerParts>> parts_of(const std::shared_ptr<ResourceManagerSlot>& slot) {
  auto held = co_await slot->lock();
  std::optional<ManagerParts> parts = *held;
  co_return parts;
}

// True when the background request for `id` found it installed (Ready).
boost::asio::awaitable<bool> installed(const std::shared_ptr<ResourceManagerSlot>& slot, const std::string& id) {
  std::optional<ops::records::ResourceState> state = co_await current_state(slot, id);
  co_return state && std::holds_alternative<ops::records::StateReady>(*state);
}

// Outcome of one check-and-merge of a game manifest.
struct Merge {
  std::vector<std::string> changed;
  std::vector<std::string> replaced;  // entries that differ in any field, new ones included
  std::optional<ResourceError> refused;
};

Merge merge_into(std::optional<ResourceManifest>& in_force, const ResourceManifest& game) {
  Merge out;
  // Every entry is checked against the manifest in force before any is merged.
  for (const auto& [id, entry] : game.resources) {
    if (auto checked = check_game_manifest_entry(in_force, id, entry); !checked) {
      out.refused = std::move(checked.error());
      return out;
    }
  }
  if (!in_force) in_force = ResourceManifest::empty();
  for (const auto& [id, entry] : game.resources) {
    auto old = in_force->resources.find(id);
    if (old == in_force->resources.end() || old->second.version != entry.version) out.changed.push_back(id);
    if (old == in_force->resources.end() || !(old->second == entry)) out.replaced.push_back(id);
    in_force->resources.insert_or_assign(id, entry);
  }
  return out;
}

}  // namespace

std::string game_manifest_url(std::string_view api_base, std::string_view game) {
  return std::string(api_base) + std::string(kManifestPath) + "/game/" + url::percent_encode(game);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, ResourceError>> fetch_game_manifest(ManagerParts parts,
                                                                                                 std::string game) {
  using Result = std::expected<std::vector<std::string>, ResourceError>;
  if (!parts.core || !parts.sync) co_return std::unexpected(ResourceError::manifest_not_available());
  if (parts.sync->offline()) {
    KLOG_INFO("Offline - skipping game manifest sync for '{}'", game);
    co_return Result{};
  }
  ManifestFetcher& fetcher = parts.sync->fetcher();
  std::string url = game_manifest_url(fetcher.config().api_base, game);
  KLOG_INFO("Fetching game manifest for '{}' from {}", game, url);
  auto fetched = co_await fetcher.fetch_manifest_retrying("game manifest", url);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  const std::size_t count = fetched->resources.size();
  KLOG_INFO("Fetched game manifest for '{}': {} resources", game, count);

  Merge merged;
  parts.core->update_manifest([&](std::optional<ResourceManifest>& in_force) { merged = merge_into(in_force, *fetched); });
  if (merged.refused) {
    KLOG_ERROR("Refusing the game manifest for '{}': {}", game, merged.refused->text());
    co_return std::unexpected(std::move(*merged.refused));
  }
  // An address cached under the old entry may point where the resource no longer is.
  if (parts.urls)
    for (const auto& id : merged.replaced) parts.urls->forget(id);
  if (!merged.changed.empty()) {
    if (std::optional<ResourceManifest> copy = parts.core->manifest()) {
      // A failed save leaves the merge in force; the next change saves again.
      (void)co_await parts.core->store().save_manifest(std::move(*copy));
    }
  }
  KLOG_INFO("Game manifest for '{}': {} resources merged ({} new/updated)", game, count, merged.changed.size());
  co_return std::move(merged.changed);
}

boost::asio::awaitable<void> sync_game_manifest(std::shared_ptr<ResourceManagerSlot> slot,
                                                std::shared_ptr<const GameResourceServices> services,
                                                std::string game) {
  if (std::optional<ManagerParts> parts = co_await parts_of(slot)) {
    auto changed = co_await fetch_game_manifest(std::move(*parts), game);
    if (!changed)
      KLOG_WARN("[RNNLM-DL] Failed to sync game manifest for '{}': {}", game, changed.error().text());
    else if (!changed->empty())
      KLOG_INFO("[RNNLM-DL] Game manifest for '{}': {} new/updated resources", game, changed->size());
  }
  const std::string prefix = "games/" + game;
  if (!services) co_return;
  for (const std::string& language : services->rnnlm_languages) {
    co_await queue_rnnlm_download(slot, prefix, "Per-game", language);
    auto queued = co_await acquire_in_background(slot, "hotword/games/" + game + "/" + language);
    if (queued && *queued) KLOG_INFO("[HOTWORD-DL] Queued per-game hotword for {} ({})", language, game);
  }
}

boost::asio::awaitable<void> queue_game_hotwords(std::shared_ptr<ResourceManagerSlot> slot,
                                                 std::shared_ptr<const GameResourceServices> services,
                                                 std::string game) {
  co_await queue_base_gaming_update(slot, services);
  co_await queue_game_dictionaries(std::move(slot), std::move(services), std::move(game));
}

boost::asio::awaitable<void> queue_game_dictionaries(std::shared_ptr<ResourceManagerSlot> slot,
                                                     std::shared_ptr<const GameResourceServices> services,
                                                     std::string game) {
  if (!is_dictionary_game_id(game)) {
    KLOG_WARN("[HOTWORD-DL] Refusing game hotwords for an invalid game id");
    co_return;
  }
  bool reload = false;
  for (std::string_view language : kDictionaryLanguages) {
    for (const std::string& id : game_dictionary_ids(game, language)) {
      auto queued = co_await acquire_in_background(slot, id);
      if (!queued) continue;
      if (*queued) {
        KLOG_INFO("[HOTWORD-DL] Queued game hotword download for {} ({})", id.substr(id.rfind('/') + 1), game);
        reload = true;
      } else if (co_await installed(slot, id)) {
        reload = true;
      }
    }
  }
  if (!reload || !services || !services->reload_dictionaries) co_return;
  auto reloaded = co_await services->reload_dictionaries();
  if (!reloaded)
    KLOG_WARN("[HOTWORD-DL] Failed to reload dictionaries after game hotword download: {}", reloaded.error());
}

boost::asio::awaitable<void> ensure_game_task(std::shared_ptr<ResourceManagerSlot> slot,
                                              std::shared_ptr<const GameResourceServices> services,
                                              std::string game) {
  co_await sync_game_manifest(slot, services, game);
  co_await queue_game_hotwords(slot, services, game);
}

std::vector<std::string> game_dictionary_ids(std::string_view game, std::string_view language) {
  std::vector<std::string> ids{"hotword/games/" + std::string(game) + "/" + std::string(language)};
  if (game == "delta_force") ids.push_back("hotword/games/deltaforce/" + std::string(language));
  return ids;
}

bool is_dictionary_game_id(std::string_view game) noexcept {
  if (game.empty() || game.size() > 64) return false;
  for (char c : game) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

boost::asio::awaitable<void> queue_rnnlm_download(std::shared_ptr<ResourceManagerSlot> slot, std::string prefix,
                                                  std::string label, std::string language) {
  const std::string base = "rnnlm/" + prefix + "/" + language;
  const std::array<std::string, 3> ids = {base, base + "/lodr", base + "/v2"};
  for (const std::string& id : ids) {
    auto queued = co_await acquire_in_background(slot, id);
    if (queued && *queued) KLOG_INFO("[RNNLM-DL] Queued {} RNNLM download for {} ({})", label, language, id);
  }
}

boost::asio::awaitable<void> queue_base_gaming_update(std::shared_ptr<ResourceManagerSlot> slot,
                                                      std::shared_ptr<const GameResourceServices> services) {
  bool reload = false;
  for (std::string_view name : kGenericGamingDictionaries) {
    const std::string id(name);
    auto queued = co_await acquire_in_background(slot, id);
    if (!queued) continue;
    if (*queued) {
      KLOG_INFO("[HOTWORD-DL] Queued generic dictionary update: {}", id);
      reload = true;
    } else if (co_await installed(slot, id)) {
      reload = true;
    }
  }
  if (!reload || !services || !services->reload_dictionaries) co_return;
  auto reloaded = co_await services->reload_dictionaries();
  if (!reloaded) KLOG_WARN("[HOTWORD-DL] Failed to reload after a generic dictionary update: {}", reloaded.error());
}

}  // namespace kavrel::resources
