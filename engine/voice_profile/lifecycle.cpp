/*
 * Decides which language's NPC profile a game gets, brings it from disk or by download into the
 * matcher, and takes it out again. ensure_profile_loaded picks the language and calls
 * download_and_load, which uses a folder on disk or acquires the resource first; both ways end in
 * load_profile_from_disk. Settings, the loading key and the download's cancellation token each sit
 * behind their own lock, held for short blocks that contain no co_await. Turning a game's audio
 * off can happen during a load, so the load looks at that state again after it has waited.
 * Progress and failures are reported through the event sink when there is one.
 */
#include "engine/voice_profile/lifecycle.h"

#include <chrono>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_manager_core.h"

namespace kavrel::voice_profile {
namespace {

using json::Value;

// Starts from the check-stage report and then overwrites its stage, so failures of all stages are
// built the same way. Without a sink nothing is sent, and the caller still has its error result.
void send_error(const std::shared_ptr<host::EventSink>& sink, const std::string& game, const std::string& language,
                const std::string& error, ProfileLoadError::Stage stage) {
  if (!sink) return;
  ProfileLoadError report = ProfileLoadError::at_check(game, language, error);
  report.stage = stage;
  report.emit(*sink);
}

void send_started(const std::shared_ptr<host::EventSink>& sink, const std::string& game, const std::string& language,
                  host::ProfileSource source) {
  if (sink) host::emit_profile_loading_started(*sink, game, language, source);
}

// Payloads are built outside the coroutines: g++ 12 destroys the temporaries of
// a braced initializer list inside a coroutine twice.
void send_loaded(const std::shared_ptr<host::EventSink>& sink, const std::string& game, const std::string& language,
                 std::size_t npcs, std::int64_t ms) {
  if (!sink) return;
  host::emit(*sink, events::kProfileLoaded,
             Value{{"game_id", game}, {"language", language}, {"npc_count", npcs}, {"load_time_ms", ms}});
}

// None, or Some("text"), as the language settings are logged.
std::string debug_form(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

}  // namespace

ProfileLoadError ProfileLoadError::at_check(std::string game_id, std::string language, std::string error) {
  return ProfileLoadError{std::move(game_id), std::move(language), std::move(error), Stage::Check};
}

void ProfileLoadError::emit(host::EventSink& sink) const {
  host::emit_profile_load_error(sink, game_id, language, error, stage);
}

// The manifest lookup and the acquisition both use this id, so its form has to match the
// manifest's entries. Game "g1" in "de" gives "npc_profile/g1/de".
std::string profile_resource_id(std::string_view game_id, std::string_view language) {
  return "npc_profile/" + std::string(game_id) + "/" + std::string(language);
}

// An override wins without regard to availability. Otherwise the desktop language is taken only if
// it differs from the native one, the native profile is unavailable and the desktop one is
// available. With native "fr" and desktop "de", a game that has only "de" gets "de"; a game that
// has neither stays with "fr".
std::string choose_profile_language(const std::optional<std::string>& override_language, std::string_view native,
                                    const std::optional<std::string>& desktop, bool native_available,
                                    bool desktop_available) {
  if (override_language) return *override_language;
  if (desktop && *desktop != native && !native_available && desktop_available) return *desktop;
  return std::string(native);
}

// Builds a compact matrix with one row per NPC, in the order of the metadata, so row k belongs to
// entries[k]. NPCs with mean indices 5 and 2 at dimension 256 give 512 floats: stored row 5 first,
// then stored row 2. The entry keeps the original index.
std::expected<npc::NpcProfile, std::string> profile_from_bundle(const ProfileBundle& bundle, std::string language) {
  const auto& npcs = bundle.metadata.npcs;
  if (npcs.empty()) return std::unexpected("Profile bundle is empty");
  const std::size_t dim = bundle.metadata.embedding_dim;
  const auto& rows = bundle.embeddings.embeddings;
  std::vector<float> matrix;
  matrix.reserve(npcs.size() * dim);
  std::vector<npc::NpcEntry> entries;
  entries.reserve(npcs.size());
  for (const NPCEntry& n : npcs) {
    const std::uint32_t i = n.mean_embedding_index;
    // Checked here again before the row is accessed, because this function accepts a bundle from
    // any caller, not only one that validate has passed.
    if (i >= rows.size()) {
      return std::unexpected("Embedding not found for NPC " + n.id + " at index " + std::to_string(i));
    }
    if (rows[i].size() != dim) {
      return std::unexpected("Embedding dimension mismatch for NPC " + n.id + ": expected " + std::to_string(dim) +
                             ", got " + std::to_string(rows[i].size()));
    }
    matrix.insert(matrix.end(), rows[i].begin(), rows[i].end());
    entries.push_back(npc::NpcEntry{n.id, n.names, i});
  }
  auto profile = npc::NpcProfile::create(bundle.metadata.game_id, std::move(language), std::move(entries),
                                         std::move(matrix), npcs.size(), dim);
  if (!profile) return std::unexpected("Failed to create NpcProfile: " + profile.error());
  profile->set_version(bundle.metadata.version);
  return profile;
}

VoiceProfileLifecycle::VoiceProfileLifecycle(std::shared_ptr<ResourceSlot> resources,
                                             std::shared_ptr<npc::NpcMatcher> matcher, VoiceProfileStore store,
                                             runtime::Runtime& rt)
    : resources_(std::move(resources)), matcher_(std::move(matcher)), store_(std::move(store)), rt_(rt) {}

// audio_off_ holds at most one game, so the answer is true for that game alone and false for all
// when it is empty.
bool VoiceProfileLifecycle::audio_off_for(std::string_view game_id) const {
  std::shared_lock lock(audio_off_lock_);
  return audio_off_ && *audio_off_ == game_id;
}

// Returns the number of NPCs loaded, or 0 without an error when the game's audio is off. The
// settings are copied out under their locks, so a change made during the load affects a later call
// and not the language already chosen.
boost::asio::awaitable<LoadResult> VoiceProfileLifecycle::ensure_profile_loaded(std::string game,
                                                                                std::shared_ptr<host::EventSink> sink) {
  if (audio_off_for(game)) {
    KLOG_INFO("[PROFILE] {}'s audio is turned off: its NPC profile is not loaded", game);
    co_return 0;
  }
  std::optional<std::string> chosen_override;
  {
    std::shared_lock lock(override_lock_);
    chosen_override = override_;
  }
  const std::string native = native_language();
  std::optional<std::string> desktop;
  {
    std::shared_lock lock(desktop_lock_);
    desktop = desktop_;
  }
  std::string language;
  if (chosen_override) {
    language = *chosen_override;
  } else {
    // These starting values lead to the native language. Availability is looked up only when a
    // different desktop language exists, and the desktop profile only when the native one is
    // missing, which spares waits on the resource lock.
    bool native_available = true;
    bool desktop_available = false;
    if (desktop && *desktop != native) {
      native_available = co_await profile_available(game, native);
      if (!native_available) desktop_available = co_await profile_available(game, *desktop);
    }
    language = choose_profile_language(std::nullopt, native, desktop, native_available, desktop_available);
    if (language != native) {
      KLOG_INFO("[PROFILE] {} ships no NPC profile in '{}'; using the desktop source language '{}' instead", game,
                native, language);
    }
  }
  KLOG_INFO("[PROFILE] ensure_profile_loaded: game={}, language={}", game, language);
  {
    // The callback hears the chosen language before the loading check, so it is also called for a
    // request that is then refused. It runs under callback_lock_, so another thread replacing the
    // callback waits until the call has returned.
    std::lock_guard lock(callback_lock_);
    if (callback_ && *callback_) (*callback_)(language);
  }
  const std::string key = game + "/" + language;
  {
    std::lock_guard lock(loading_lock_);
    // An empty loading_key_ equals no key, so only a load of the same game and language is
    // refused. The refusal is returned to the caller without an event.
    if (loading_key_ == key) {
      co_return std::unexpected("Profile for " + game + " (" + language + ") is already being loaded");
    }
    loading_key_ = key;
  }
  // Taken before the load so that the value afterwards shows whether audio was turned off in
  // between, even if it is on again by then.
  const std::uint64_t generation = audio_off_generation_.load(std::memory_order_acquire);
  LoadResult r = co_await download_and_load(game, language, sink);
  {
    // Cleared before the result is looked at: the repeated load below uses the same key and would
    // otherwise be refused as already running.
    std::lock_guard lock(loading_lock_);
    loading_key_.reset();
  }
  // Audio may have gone off while the load was waiting. A profile that reached the matcher anyway
  // is taken out, and the result is 0, as if the load had never begun.
  if (audio_off_for(game)) {
    unload_if_game_loaded(game, sink);
    co_return 0;
  }
  // Turning audio off cancels the download, so the result may be a failure although audio is on
  // again. If the counter was 4 before the load and is 5 now, the load is repeated from the choice
  // of language.
  if (audio_off_generation_.load(std::memory_order_acquire) != generation) {
    KLOG_INFO("[PROFILE] {} was turned off and on again while its profile loaded: loading it again", game);
    auto again = co_await ensure_profile_loaded(game, sink);
    co_return again;
  }
  // An error from any stage leads here, not just a missing profile. English itself has no further
  // fallback, and its result is returned as it is.
  if (!r && language != "en") {
    KLOG_INFO("[PROFILE] Profile for {}/{} not found, falling back to English", game, language);
    {
      std::lock_guard lock(loading_lock_);
      loading_key_ = game + "/en";
    }
    LoadResult english = co_await download_and_load(game, "en", sink);
    {
      std::lock_guard lock(loading_lock_);
      loading_key_.reset();
    }
    if (audio_off_for(game)) {
      unload_if_game_loaded(game, sink);
      co_return 0;
    }
    co_return english;
  }
  co_return r;
}

// The order is: a profile already in the matcher, then a folder on disk, then the manifest and a
// download. A failure on the disk path is returned and does not lead on to a download.
boost::asio::awaitable<LoadResult> VoiceProfileLifecycle::download_and_load(std::string game, std::string language,
                                                                            std::shared_ptr<host::EventSink> sink) {
  const auto loaded_game = matcher_->loaded_game_id();
  const auto loaded_language = matcher_->loaded_language();
  if (loaded_game && loaded_language) {
    // Nothing is reloaded and no event is sent when the same game and language are already in
    // place.
    if (*loaded_game == game && *loaded_language == language) co_return matcher_->loaded_npc_count();
    KLOG_INFO("Switching profile from {}/{} to {}/{}", *loaded_game, *loaded_language, game, language);
  }
  // When switching, a download still under way for an earlier request is cancelled before this one
  // starts. The old profile is not unloaded at this point.
  cancel_ongoing_download();

  if (store_.find_profile_dir(game, language)) {
    send_started(sink, game, language, host::ProfileSource::Disk);
    KLOG_INFO("Profile for {}/{} found on disk, loading...", game, language);
    LoadResult r = co_await load_profile_from_disk(game, language, sink);
    if (!r) send_error(sink, game, language, r.error(), ProfileLoadError::Stage::Load);
    co_return r;
  }

  send_started(sink, game, language, host::ProfileSource::Download);
  KLOG_INFO("Profile for {}/{} not found on disk", game, language);
  const std::string id = profile_resource_id(game, language);
  {
    // The refusal is only noted while the resource guard is held; the event and the return come
    // after the block has released it.
    std::optional<std::string> refusal;
    {
      auto guard = co_await resources_->lock();
      if (!guard->has_value()) {
        refusal = "ResourceManager not initialized";
      } else if (auto info = (*guard)->core->resource_info(id); !info) {
        refusal = "Profile for " + game + "/" + language + " not found in manifest: " + info.error().text();
      }
    }
    if (refusal) {
      send_error(sink, game, language, *refusal, ProfileLoadError::Stage::Check);
      co_return std::unexpected(std::move(*refusal));
    }
  }
  KLOG_INFO("Profile for {}/{} exists in manifest, waiting for download...", game, language);

  runtime::CancellationToken token;
  {
    // The copy in download_ lets cancel_ongoing_download reach this acquisition, while the local
    // token can still be asked afterwards, when download_ has been emptied.
    std::lock_guard lock(download_lock_);
    download_ = token;
  }
  KLOG_INFO("Ensuring profile {} is downloaded (resource_id={})...", game, id);
  resources::AcquireRequest request;
  request.id = id;
  request.stall_timeout = std::chrono::seconds(120);
  request.queue_wait_cap = std::chrono::seconds(120);
  // The acquisition looks at the token and ends when it is cancelled.
  request.withdrawn = token;
  resources::AcquiringResourceManager manager(resources_);
  auto acquired = co_await manager.acquire(std::move(request));
  {
    std::lock_guard lock(download_lock_);
    download_.reset();
  }
  // Only a starting value; each of the three branches below replaces it.
  LoadResult r = std::unexpected(std::string());
  // Asked before the acquisition's own result, so a cancelled download is reported as cancelled
  // and not as failed, and one that finished despite the cancellation is not loaded.
  if (token.is_cancelled()) {
    r = std::unexpected("Profile download cancelled for " + game + "/" + language);
  } else if (!acquired) {
    r = std::unexpected("Profile download failed for " + game + "/" + language + ": " + acquired.error().fmt());
  } else {
    KLOG_INFO("Profile download complete for {}/{}", game, language);
    r = co_await load_profile_from_disk(game, language, sink);
  }
  // The stage names the path taken: a bundle that was downloaded but could not be loaded is also
  // reported as Download, whereas the disk path reports Load.
  if (!r) send_error(sink, game, language, r.error(), ProfileLoadError::Stage::Download);
  co_return r;
}

// Sends the loaded event on success but leaves errors to download_and_load, which knows the stage
// to report.
boost::asio::awaitable<LoadResult> VoiceProfileLifecycle::load_profile_from_disk(
    std::string game, std::string language, std::shared_ptr<host::EventSink> sink) {
  const auto start = std::chrono::steady_clock::now();
  auto dir = store_.resolve_profile_dir(game, language);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // A named closure: g++ 12 destroys a closure temporary of a co_await expression twice.
  auto work = [folder = std::move(*dir)] { return load_bundle(folder); };
  // Reading the bundle blocks, so it is handed to run_blocking instead of running in the
  // coroutine. The result has two layers: the outer error means the task itself failed, the inner
  // one that load_bundle refused the files.
  auto loaded = co_await runtime::run_blocking(rt_, std::move(work));
  if (!loaded) co_return std::unexpected("Task join error: " + loaded.error().message);
  if (!*loaded) co_return std::unexpected("Failed to load profile bundle: " + loaded->error().text());
  auto profile = profile_from_bundle(**loaded, language);
  if (!profile) co_return std::unexpected("Failed to convert bundle: " + profile.error());
  // Counted before the profile is moved into the matcher, because it must not be relied on after
  // the move.
  const std::size_t n = profile->npc_count();
  if (auto in = matcher_->load_profile(std::move(*profile)); !in) {
    co_return std::unexpected("Failed to load profile into matcher: " + in.error().message());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  KLOG_INFO("Profile for {}/{} loaded with {} NPCs ({}ms)", game, language, n, ms.count());
  send_loaded(sink, game, language, n, ms.count());
  co_return n;
}

// The disk is asked first, so an installed profile needs no resource lock. Without a resource
// manager, a profile that is not on disk counts as unavailable.
boost::asio::awaitable<bool> VoiceProfileLifecycle::profile_available(std::string game, std::string language) {
  if (store_.find_profile_dir(game, language)) co_return true;
  auto guard = co_await resources_->lock();
  if (!guard->has_value()) co_return false;
  co_return (*guard)->core->resource_info(profile_resource_id(game, language)).has_value();
}

// The ids are read before unloading because the event needs them afterwards. If no game was
// loaded, no event is sent.
void VoiceProfileLifecycle::unload_profile(const std::shared_ptr<host::EventSink>& sink) {
  const auto game = matcher_->loaded_game_id();
  const auto language = matcher_->loaded_language();
  matcher_->unload_profile();
  if (!game) return;
  KLOG_INFO("Profile for {}/{} unloaded", *game, language.value_or(""));
  if (sink) {
    host::emit(*sink, events::kProfileUnloaded, Value{{"game_id", *game}, {"language", language.value_or("")}});
  }
}

void VoiceProfileLifecycle::unload_if_game_loaded(std::string_view game_id,
                                                  const std::shared_ptr<host::EventSink>& sink) {
  // An empty loaded id equals no game, so with nothing loaded, or with another game's profile in
  // the matcher, nothing is unloaded.
  if (matcher_->loaded_game_id() == game_id) unload_profile(sink);
  KLOG_INFO("[PROFILE] {}'s audio was turned off while its profile loaded: not kept", game_id);
}

// Emptying download_ after the cancel makes a second call do nothing. The waiting load learns of
// the cancellation through its own copy of the token.
void VoiceProfileLifecycle::cancel_ongoing_download() {
  std::lock_guard lock(download_lock_);
  if (download_) {
    download_->cancel();
    KLOG_INFO("Cancelled ongoing profile download");
    download_.reset();
  }
}

std::string VoiceProfileLifecycle::native_language() const {
  std::shared_lock lock(native_lock_);
  return native_;
}

// Only stores the value: a loaded profile stays as it is until ensure_profile_loaded is called
// again. The desktop and override setters work the same way.
void VoiceProfileLifecycle::set_native_language(std::string language) {
  {
    std::unique_lock lock(native_lock_);
    native_ = language;
  }
  KLOG_INFO("[Profile] Native language updated to: {}", language);
}

void VoiceProfileLifecycle::set_desktop_language(std::optional<std::string> language) {
  // Automatic detection: no desktop language.
  if (language && (language->empty() || *language == "auto")) language.reset();
  KLOG_INFO("[Profile] Desktop language updated to: {}", debug_form(language));
  std::unique_lock lock(desktop_lock_);
  desktop_ = std::move(language);
}

void VoiceProfileLifecycle::set_game_language_override(std::optional<std::string> language) {
  KLOG_INFO("[Profile] Game language override: {}", debug_form(language));
  std::unique_lock lock(override_lock_);
  override_ = std::move(language);
}

// A game id turns that game's audio off, replacing any earlier one; an empty value turns audio on
// again and leaves the counter and downloads alone.
void VoiceProfileLifecycle::set_game_audio_off(std::optional<std::string> game_id) {
  const bool off = game_id.has_value();
  {
    std::unique_lock lock(audio_off_lock_);
    // Stored before the cancellation, so that a load woken by it already finds the audio off and
    // neither repeats itself nor falls back to English.
    audio_off_ = std::move(game_id);
  }
  if (off) {
    audio_off_generation_.fetch_add(1, std::memory_order_acq_rel);
    cancel_ongoing_download();
  }
}

// An empty pointer or an empty function is accepted and means that no one is told;
// ensure_profile_loaded tests for both before calling.
void VoiceProfileLifecycle::set_language_callback(std::shared_ptr<std::function<void(std::string_view)>> callback) {
  std::lock_guard lock(callback_lock_);
  callback_ = std::move(callback);
}

}  // namespace kavrel::voice_profile
