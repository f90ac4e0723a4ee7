/*
 * Builds the shared state, copies out its configuration and brings notices about unreadable
 * settings files to the main page. notice_of words a notice, add_kept_aside queues it or gives it
 * to the listener, and take_kept_aside empties the queue while installing that listener. Queue and
 * listener share one lock, so a notice cannot fall between them.
 */
#include "client/app_state/app_state.h"

#include <mutex>
#include <utility>

#include "client/audio_settings/settings_service.h"
#include "client/auth/token_manager.h"
#include "client/engine_client/engine_client.h"
#include "client/engine_client/host_seams.h"
#include "client/overlay/config_state.h"
#include "client/overlay/studio_store.h"
#include "client/session_state/session_telemetry.h"

namespace kavrel::client {

// The audio slot holds a null pointer at first. It is made here because its unique_ptr needs the
// complete service type, which the header only declares.
AppState::AppState()
    : audio_service(std::make_shared<runtime::AsyncMutex<std::unique_ptr<audio::AudioSettingsService>>>()),
      session_state(process_session_telemetry()) {}

AppState::~AppState() = default;

void AppState::add_kept_aside(KeptAsideNotice notice) {
  std::function<void(const KeptAsideNotice&)> tell;
  {
    std::lock_guard g(notice_lock_);
    if (!tell_kept_aside_) {
      kept_aside_.push_back(std::move(notice));
      return;
    }
    // The listener is copied under the lock and called after its release, so it may call back into
    // these methods without deadlocking on the mutex.
    tell = tell_kept_aside_;
  }
  tell(notice);
}

namespace {

struct KeptAsideWords {
  std::string_view file;  // the file's name
  std::string_view id;
  std::string_view message;
};

// The player's settings files and what the player is told when one could not be read.
constexpr KeptAsideWords kKeptAsideWords[] = {
    {"config.json", "settings-kept-aside",
     "Your settings file could not be read, so Kavrel started with its default settings."},
    {"overlay_config.json", "overlay-config-kept-aside",
     "Your overlay settings could not be read, so the overlay starts with its default look."},
    {"voice_output.json", "voice-out-kept-aside",
     "Your voice output settings could not be read, so voice output starts switched off."},
    {"voice_out_prefs.json", "voice-out-copy-kept-aside",
     "The copy of your voice output settings that the speech engine reads could not be read, so Kavrel wrote it "
     "again from the settings it holds."},
    {"install.json", "install-kept-aside",
     "Kavrel's record of this installation could not be read, so it made a new one."},
    {"asr_mode.json", "asr-mode-kept-aside",
     "Your speech recognition mode could not be read, so Kavrel uses its default mode."},
    {"overlay_studio_presets.json", "overlay-presets-kept-aside",
     "Your saved overlay looks could not be read, so the list of looks starts empty."},
    {"overlay_studio_sync.json", "overlay-presets-sync-kept-aside",
     "The record of which overlay looks were synced could not be read, so Kavrel starts it again."},
    {"desktop_apps.json", "app-choices-kept-aside",
     "Your choices of which applications are heard could not be read, so every application starts at its default."},
    // What follows depends on what the old file still said: the OBS bridge's loader gives the words.
    {"streaming.json", "streaming-kept-aside", ""},
};

}  // namespace

std::optional<AppState::KeptAsideNotice> AppState::notice_of(const config::KeptAside& kept) {
  const std::string name = kept.file.filename().string();
  for (const auto& words : kKeptAsideWords) {
    if (words.file != name) continue;
    // Words given by the file's reader win over the table's.
    std::string message = kept.told.empty() ? std::string(words.message) : kept.told;
    // The table has no words for streaming.json, so without words from its reader there is no
    // notice.
    if (message.empty()) return std::nullopt;
    return KeptAsideNotice{kept.id.empty() ? std::string(words.id) : kept.id, std::move(message), kept.aside.string()};
  }
  return std::nullopt;
}

std::vector<AppState::KeptAsideNotice> AppState::take_kept_aside(std::function<void(const KeptAsideNotice&)> tell) {
  std::lock_guard g(notice_lock_);
  // Installing the listener and emptying the queue under one lock puts each notice either in the
  // returned list or with the listener, not in both.
  tell_kept_aside_ = std::move(tell);
  return std::exchange(kept_aside_, {});
}

config::Config AppState::config_copy() const {
  // The copy is complete before the lock is released, so a writer cannot change it halfway.
  std::shared_lock lock(config_lock);
  return config;
}

}  // namespace kavrel::client
