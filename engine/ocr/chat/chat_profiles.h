#pragma once
// The chat profiles of games: each game's "chat.json", from an installed
// content pack of kind ocr_chat or the downloadable resource "ocr_chat/<game>",
// compiled into a chat grammar and kept per game.
//
// The automatic OCR loop calls refresh() for the game it reads, again and
// again; a refresh with nothing to do returns after its map lookups. Loads run
// as background tasks; the chat processing of each frame takes the grammar
// with grammar_for(), which never waits: until a profile is loaded, and for
// every game without one, it gives the generic grammar.
//
// A failed load is tried again at the first refresh 30 minutes later, or at
// once when the game's packs were installed anew; a grammar once loaded stays
// in use when a later load fails.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/ocr/chat/chat_grammar.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::resources {
class ResourceManager;
}

namespace kavrel::ocr {

class ChatProfiles : public std::enable_shared_from_this<ChatProfiles> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A load that failed is tried again this long after the failure.
  static constexpr std::chrono::seconds kRetryAfter{1800};
  // Both wait limits of the profile resource's acquisition.
  static constexpr std::chrono::seconds kAcquireWait{120};

  struct Loading {};
  struct Loaded {
    SharedChatGrammar grammar;
  };
  struct Failed {
    std::chrono::steady_clock::time_point at;
  };
  using Entry = std::variant<Loading, Loaded, Failed>;

  // `packs_dir`: the packs data folder, none when the engine has none. `clock`: the monotonic
  // clock (steady_clock when empty).
  static std::shared_ptr<ChatProfiles> create(std::optional<std::filesystem::path> packs_dir, Clock clock = {});

  // The game's loaded grammar, else the generic one. Never waits for a load.
  SharedChatGrammar grammar_for(const std::optional<std::string>& game) const;

  // Starts a load of the game's profile on `rt` when one is due (none in flight, and: never
  // loaded, the install generation changed, or a failure at least 30 minutes old). Without a
  // runtime the game's entry becomes Failed now. An id that names no profile resource does nothing.
  void refresh(runtime::Runtime* rt, std::shared_ptr<resources::ResourceManager> resources, std::string_view game);

  // The game's entry, none when it was never refreshed.
  std::optional<Entry> entry(std::string_view game) const;

 private:
  ChatProfiles(std::optional<std::filesystem::path> packs_dir, Clock clock);

  static boost::asio::awaitable<void> load(std::shared_ptr<ChatProfiles> self, runtime::Runtime* rt,
                                           std::shared_ptr<resources::ResourceManager> resources,
                                           std::string resource_id, std::string game);
  void settle(const std::string& game, Entry outcome);

  std::optional<std::filesystem::path> packs_dir_;
  Clock clock_;
  SharedChatGrammar generic_;
  mutable std::mutex cache_m_;
  std::map<std::string, Entry, std::less<>> cache_;
  std::mutex generation_m_;
  std::map<std::string, std::uint64_t, std::less<>> generations_;
};

namespace chat_profiles {

// "ocr_chat/<game>" for a game id of 1 to 64 characters of a to z, 0 to 9 and '_'.
std::optional<std::string> resource_id(std::string_view game);

// The "chat.json" of the installed content pack that serves the resource, or none.
std::optional<std::filesystem::path> installed_pack_file(const std::filesystem::path& packs_dir,
                                                         std::string_view resource_id);

// True when the folder holds a regular file "chat.json": the check that an installed folder of
// the profile resource is complete.
bool has_profile_file(const std::filesystem::path& folder);

// Reads and compiles a profile file of at most 2 MiB; the error text otherwise.
std::expected<SharedChatGrammar, std::string> read_profile_file(const std::filesystem::path& path);

}  // namespace chat_profiles
}  // namespace kavrel::ocr
