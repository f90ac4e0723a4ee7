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

AppState::AppState()
    : audio_service(std::make_shared<runtime::AsyncMutex<std::unique_ptr<audio::AudioSettingsService>>>()),
      session_state(process_session_telemetry()) {}

AppState::~AppState() = default;

void AppState::set_settings_kept_aside(std::string path) {
  std::lock_guard g(notice_lock_);
  settings_kept_aside_ = std::move(path);
}

std::optional<std::string> AppState::take_settings_kept_aside() {
  std::lock_guard g(notice_lock_);
  return std::exchange(settings_kept_aside_, std::nullopt);
}

config::Config AppState::config_copy() const {
  std::shared_lock lock(config_lock);
  return config;
}

}  // namespace kavrel::client
