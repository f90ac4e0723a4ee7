#pragma once
// The "resource." operations that mostly drive other engine services: the
// content-pack slots the host owns, their reload, a game's resources and the
// start-up prefetch. The resource handler forwards these names here.
//
// What they reach of gaming mode, the hotword dictionaries, the NPC voice
// profiles and the language-model lifecycle comes in through `PackServices`;
// a service the engine does not hold yet is left empty and its step is skipped.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/contract/enums.h"
#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}
namespace kavrel::runtime {
class Runtime;
template <class T>
class AsyncMutex;
}  // namespace kavrel::runtime
namespace kavrel::session {
class SettingsStore;
}
namespace kavrel::resources {
class ResourceManager;
struct GameResourceServices;
struct ManagerParts;
// As resource_acquire.h declares it.
using ResourceManagerSlot = runtime::AsyncMutex<std::optional<ManagerParts>>;
}  // namespace kavrel::resources

namespace kavrel::ops::resource_packs {

template <class T>
using Async = boost::asio::awaitable<T>;

struct PackServices {
  std::shared_ptr<resources::ResourceManagerSlot> slot;
  // The session layer's view of the manager (the half-precision add-ons are queued through it).
  std::shared_ptr<resources::ResourceManager> resources;
  std::shared_ptr<kavrel::session::SettingsStore> settings;
  // Whether the local decoder serves a language, local recognition allowed or not.
  std::function<bool(bool allowed, std::string_view language)> local_decoder_serves;
  // The language models and dictionaries of a game (ensure_game).
  std::shared_ptr<const resources::GameResourceServices> game_resources;
  // True when the session holds a language-model lifecycle.
  bool rnnlm_lifecycle = false;

  // Gaming mode: the detected game's id; publishing its state after a profile reload.
  std::function<std::optional<std::string>()> current_game;
  std::function<void()> publish_gaming_state;
  // Hotword dictionaries: reload (an error text keeps the old ones), then the biasing refresh.
  std::function<Async<std::expected<void, std::string>>()> reload_dictionaries;
  std::function<Async<void>(std::string reason)> refresh_biasing;
  // Language models: initialise every language and apply what was chosen to the running game.
  std::function<Async<void>()> reinit_rnnlm;
  // NPC voice profiles: the loaded profile's game and language; reload and first load (NPC counts).
  std::function<std::optional<std::pair<std::string, std::string>>()> loaded_profile;
  std::function<Async<std::expected<std::size_t, std::string>>(std::string game, std::string language)> reload_profile;
  std::function<Async<std::expected<std::size_t, std::string>>(std::string game)> ensure_profile_loaded;
  // Gaming mode's slot observers, in registration order.
  std::vector<std::function<void(const std::vector<ops::OwnedSlot>&)>> slot_observers;
};

// The languages whose language models start-up queues: the priority languages
// that are among the start-up languages, in their order and without repeats,
// then the other start-up languages in their fixed order.
std::vector<std::string> rnnlm_startup_languages(const std::vector<std::string>& priority);

Async<OpResult> set_owned_slots(const json::Value& args);
Async<OpResult> reload_slots(const json::Value& args, const PackServices& services);
OpResult ensure_game(const json::Value& args, runtime::Runtime& rt, const PackServices& services);
Async<OpResult> prefetch_startup(const json::Value& args, const PackServices& services);

// What the engine holds today of the services above.
PackServices services_of(const engine::Engine& engine);

// "resource.set_owned_slots", "resource.reload_slots", "resource.ensure_game"
// and "resource.prefetch_startup".
bool serves(std::string_view name) noexcept;

Async<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine, std::string_view name);

}  // namespace kavrel::ops::resource_packs
