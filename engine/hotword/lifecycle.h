#pragma once
// The engine's one hotword manager over its lifetime: initialised once into the
// slot, and the hotwords of a language exported for the recognisers through a
// cache keyed by the language and the set's fingerprint, with host events.
// Lock order: the slot before the export cache, never the reverse.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/hotword/manager.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::host {
class EventSink;
}

namespace kavrel::hotword {

struct InitializeOutcome {
  bool initialized_now = false;
};

// Fills an empty slot with a manager on `dir` (created when missing; the copies
// earlier versions deployed removed when `deploy_bundled`), wired to the served
// folder. A slot that holds a manager is left alone.
boost::asio::awaitable<std::expected<InitializeOutcome, std::string>> initialize_manager(
    std::string dir, HotwordManagerSlot& slot, bool deploy_bundled, ManagerEnvironment env = ManagerEnvironment::system());

// The system environment whose unreadable user vocabulary, once kept aside, is told to the
// player through `sink` (while it lives) as the notice "vocabulary-kept-aside".
ManagerEnvironment notifying_environment(std::weak_ptr<host::EventSink> sink);

class HotwordLifecycle {
 public:
  explicit HotwordLifecycle(std::shared_ptr<HotwordManagerSlot> slot);

  std::shared_ptr<HotwordManagerSlot> slot() const { return slot_; }
  std::optional<std::string> current_language() const;

  // The cached export of the language: none when the cache has no entry; an
  // entry may hold no text.
  std::optional<std::shared_ptr<const std::string>> cached_hotwords(std::string_view language) const;
  // The cached export of the language's words a recognizer's prompt takes: its hotwords
  // without the generic dictionaries' (the player's words and the games'); none without any.
  std::shared_ptr<const std::string> cached_prompt_words(std::string_view language) const;

  // Exports the language's hotwords (reusing the cached export while the set is
  // unchanged) with "hotword-loading-started", "hotword-loaded" or "hotword-load-error".
  boost::asio::awaitable<std::expected<void, std::string>> load_for_language(std::string language,
                                                                             runtime::Runtime& rt,
                                                                             host::EventSink& sink);
  // Re-reads the dictionaries, empties the cache and re-exports the current language; then
  // awaits the reload listeners, so the running recognizers hold the new set when it returns.
  boost::asio::awaitable<std::expected<void, std::string>> reload_dictionaries(runtime::Runtime& rt,
                                                                               host::EventSink& sink);

  // What follows every reload while its owner lives (a pipeline hands the new sets to its
  // recognizers), in the order added. It is called without any lock of this lifecycle held
  // and may load languages itself.
  using ReloadListener = std::function<boost::asio::awaitable<void>(host::EventSink&)>;
  void follow_reloads(std::weak_ptr<const void> owner, ReloadListener listener);

 private:
  struct CacheEntry {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::string> prompt;
    std::string stamp;
  };

  std::shared_ptr<HotwordManagerSlot> slot_;
  mutable std::shared_mutex language_mutex_;
  std::optional<std::string> current_language_;
  mutable std::mutex cache_mutex_;
  std::unordered_map<std::string, CacheEntry> cache_;
  mutable std::mutex listener_mutex_;
  std::vector<std::pair<std::weak_ptr<const void>, ReloadListener>> listeners_;
};

// The resource ids of a game's dictionaries for a language: "hotword/games/<game>/<language>",
// and for delta_force also the "deltaforce" spelling. The game id is not checked.
std::vector<std::string> game_hotword_resource_ids(std::string_view game, std::string_view language);

}  // namespace kavrel::hotword
