#pragma once
// The application's shared state: created once by main before the webview
// host, handed to the host as its managed state and from there to commands,
// the set-up step and the event funnel. Creating it creates the engine.
//
// Settings: the document starts from config.json (the defaults when the file is
// missing; an unreadable file is kept aside by the settings manager), with the
// persisted recognition mode on top. So what the user chose before (languages,
// devices) is what the engine is created with and what the set-up step applies.

#include <atomic>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>

#include "client/audio/clip_store.h"
#include "client/config/settings.h"
#include "client/config/settings_manager.h"
#include "client/overlay/enforcement.h"
#include "client/session_state/session_state.h"
#include "core/runtime/async_mutex.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::client::auth {
class TokenManager;
}
namespace kavrel::client::audio {
class AudioBuffer;
class AudioSettingsService;
}  // namespace kavrel::client::audio
namespace kavrel::client::overlay {
class OverlayConfigState;
class StudioSync;
}  // namespace kavrel::client::overlay
namespace kavrel::client::engine_client {
class EngineClient;
class HostSeams;
}  // namespace kavrel::client::engine_client

namespace kavrel::client {

struct AppState {
  // The settings in memory, behind their lock, and their file.
  mutable std::shared_mutex config_lock;
  config::Config config;
  std::shared_ptr<config::SettingsManager> settings;

  // The signed-in account (its token pair is kept in the desktop keychain).
  std::shared_ptr<auth::TokenManager> token_manager;
  // Consented speech clips: the uploader's shared signals, the encrypted buffer
  // (none when it could not be opened) and the clip channel's receiving end,
  // which the uploader task takes.
  std::shared_ptr<audio::UploaderSignals> clip_signals;
  std::shared_ptr<audio::AudioBuffer> clip_buffer;
  std::shared_ptr<runtime::AsyncMutex<std::optional<audio::ClipReceiver>>> clip_receiver;
  // The settings page's audio service: empty until first used.
  std::shared_ptr<runtime::AsyncMutex<std::unique_ptr<audio::AudioSettingsService>>> audio_service;
  std::shared_ptr<engine_client::HostSeams> seams;
  std::shared_ptr<engine_client::EngineClient> engine;
  std::shared_ptr<runtime::Runtime> runtime;

  // The overlay configuration ("overlay_config.json", unlocked at every launch)
  // and the studio presets store with its sync sidecar.
  std::shared_ptr<overlay::OverlayConfigState> overlay_config;
  std::shared_ptr<overlay::StudioSync> studio;

  std::atomic<bool> overlay_visible{false};
  // The overlay's z-order enforcement task while gaming overlay mode is on.
  overlay::EnforcementSlot overlay_enforcement;
  std::atomic<bool> transcription_only{false};
  SessionStateManager session_state;

  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  config::Config config_copy() const;

  // Reads the settings, creates the services and the engine. The error is the
  // text that ends the start-up ("the engine library refused to create an
  // engine: ...").
  static std::expected<std::shared_ptr<AppState>, std::string> create(std::shared_ptr<runtime::Runtime> runtime,
                                                                      std::string api_base);
};

}  // namespace kavrel::client
