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

void AppState::add_kept_aside(KeptAsideNotice notice) {
  std::lock_guard g(notice_lock_);
  kept_aside_.push_back(std::move(notice));
}

void AppState::set_settings_kept_aside(std::string path) {
  add_kept_aside({"settings-kept-aside",
                  "Your settings file could not be read, so Kavrel started with its default settings.",
                  std::move(path)});
}

std::vector<AppState::KeptAsideNotice> AppState::take_kept_aside() {
  std::lock_guard g(notice_lock_);
  return std::exchange(kept_aside_, {});
}

config::Config AppState::config_copy() const {
  std::shared_lock lock(config_lock);
  return config;
}

}  // namespace kavrel::client
