#pragma once
// Which game's NPC voice profile the matcher holds, and getting it there: the
// profile language is chosen for the game, the bundle is found on disk or
// downloaded as the resource "npc_profile/<game>/<language>", built into the
// matcher's profile and loaded; the host hears "profile-loading-started",
// "profile-loaded", "profile-load-error" and "profile-unloaded".
//
// One lifecycle per engine, shared by reference count. Its locks guard one
// read or one replacement each and are never held across a wait.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/async_mutex.h"
#include "engine/host/gaming_events.h"
#include "core/runtime/cancellation.h"
#include "engine/npc/npc_matcher.h"
#include "engine/voice_profile/bundle.h"
#include "engine/voice_profile/store.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::resources {
struct ManagerParts;
}

namespace kavrel::voice_profile {

// Why a game's profile could not be provided, as the host hears it in
// "profile-load-error" ({"game_id", "language", "error", "stage"}).
struct ProfileLoadError {
  using Stage = host::ProfileLoadStage;
  std::string game_id;
  std::string language;
  std::string error;
  Stage stage = Stage::Check;

  // Stage "check".
  static ProfileLoadError at_check(std::string game_id, std::string language, std::string error);
  void emit(host::EventSink& sink) const;
};

// "npc_profile/<game>/<language>"
std::string profile_resource_id(std::string_view game_id, std::string_view language);

// The override when set; else the desktop language when it is set, differs
// from the native one, the native profile is missing and the desktop one is
// there; else the native language.
std::string choose_profile_language(const std::optional<std::string>& override_language, std::string_view native,
                                    const std::optional<std::string>& desktop, bool native_available,
                                    bool desktop_available);

// The matcher's profile from a bundle: each NPC's mean embedding, in list order.
std::expected<npc::NpcProfile, std::string> profile_from_bundle(const ProfileBundle& bundle, std::string language);

// The number of NPCs now in the matcher (0 when nothing was loaded because the
// game's audio is off), or why not.
using LoadResult = std::expected<std::size_t, std::string>;

using ResourceSlot = runtime::AsyncMutex<std::optional<resources::ManagerParts>>;

class VoiceProfileLifecycle {
 public:
  // `resources`: the engine's resource-manager slot (empty until "resource.initialize").
  VoiceProfileLifecycle(std::shared_ptr<ResourceSlot> resources, std::shared_ptr<npc::NpcMatcher> matcher,
                        VoiceProfileStore store, runtime::Runtime& rt);

  // Makes the game's profile in the chosen language the matcher's; falls back to English.
  boost::asio::awaitable<LoadResult> ensure_profile_loaded(std::string game_id, std::shared_ptr<host::EventSink> sink);
  // One attempt for (game, language): from disk, else by download.
  boost::asio::awaitable<LoadResult> download_and_load(std::string game_id, std::string language,
                                                       std::shared_ptr<host::EventSink> sink);
  // Loads the bundle in the profile folder into the matcher.
  boost::asio::awaitable<LoadResult> load_profile_from_disk(std::string game_id, std::string language,
                                                            std::shared_ptr<host::EventSink> sink);
  // A complete bundle on disk, or the manifest lists the profile.
  boost::asio::awaitable<bool> profile_available(std::string game_id, std::string language);

  void unload_profile(const std::shared_ptr<host::EventSink>& sink);
  void unload_if_game_loaded(std::string_view game_id, const std::shared_ptr<host::EventSink>& sink);
  void cancel_ongoing_download();

  std::string native_language() const;
  void set_native_language(std::string language);
  void set_desktop_language(std::optional<std::string> language);
  void set_game_language_override(std::optional<std::string> language);
  // The host turned a game's audio off (a game) or back on (none).
  void set_game_audio_off(std::optional<std::string> game_id);
  // Told the chosen profile language of each ensure_profile_loaded.
  void set_language_callback(std::shared_ptr<std::function<void(std::string_view)>> callback);

  const std::shared_ptr<npc::NpcMatcher>& matcher() const noexcept { return matcher_; }
  const VoiceProfileStore& store() const noexcept { return store_; }

 private:
  bool audio_off_for(std::string_view game_id) const;

  std::shared_ptr<ResourceSlot> resources_;
  std::shared_ptr<npc::NpcMatcher> matcher_;
  VoiceProfileStore store_;
  runtime::Runtime& rt_;

  mutable std::shared_mutex native_lock_;
  std::string native_ = "en";
  mutable std::shared_mutex override_lock_;
  std::optional<std::string> override_;
  mutable std::shared_mutex desktop_lock_;
  std::optional<std::string> desktop_;
  std::mutex download_lock_;
  std::optional<runtime::CancellationToken> download_;
  std::mutex loading_lock_;
  std::optional<std::string> loading_key_;
  std::mutex callback_lock_;
  std::shared_ptr<std::function<void(std::string_view)>> callback_;
  mutable std::shared_mutex audio_off_lock_;
  std::optional<std::string> audio_off_;
  std::atomic<std::uint64_t> audio_off_generation_{0};
};

}  // namespace kavrel::voice_profile
