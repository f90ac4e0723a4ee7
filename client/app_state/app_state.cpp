#include "client/app_state/app_state.h"

#include <mutex>

#include "client/audio_settings/settings_service.h"
#include "client/auth/token_manager.h"
#include "client/engine_client/engine_client.h"
#include "client/engine_client/host_seams.h"
#include "client/overlay/config_state.h"
#include "client/overlay/studio_store.h"

namespace kavrel::client {

AppState::AppState()
    : audio_service(std::make_shared<runtime::AsyncMutex<std::unique_ptr<audio::AudioSettingsService>>>()) {}

AppState::~AppState() = default;

config::Config AppState::config_copy() const {
  std::shared_lock lock(config_lock);
  return config;
}

}  // namespace kavrel::client
