/*
 * Builds the application's shared state in one pass: the settings first, then the account tokens
 * and host seams, and last the engine, which is created from them. A refused engine ends the
 * creation with an error text, and the partly built state is released.
 */
#include "client/app/app_state.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "client/audio/app_choices.h"
#include "client/audio/clip_store.h"
#include "client/auth/account_tokens.h"
#include "client/config/asr_mode.h"
#include "client/engine_client/engine_client.h"
#include "client/engine_client/host_seams.h"
#include "core/http/client_identity.h"
#include "core/json/io.h"
#include "core/records/settings.h"
#include "core/log/log.h"

namespace kavrel::client {

namespace {
// Start-up waits this long at most for the engine to take the source policy.
constexpr std::chrono::seconds kSourcePolicyBound{10};
}  // namespace

// Gives a copy taken under the shared lock, so the caller can read it at leisure without holding
// the lock; later changes do not show in it.
config::Config AppState::config_copy() const {
  std::shared_lock lock(config_lock);
  return config;
}

std::expected<std::shared_ptr<AppState>, std::string> AppState::create(std::shared_ptr<runtime::Runtime> runtime,
                                                                      std::string api_base) {
  auto state = std::make_shared<AppState>();
  state->runtime = runtime;
  state->settings = std::make_shared<config::SettingsManager>();

  // Settings: the saved document, else the defaults; then the recognition mode.
  if (auto loaded = state->settings->load()) {
    state->config = std::move(*loaded);
  } else {
    state->config = config::Config::defaults();
  }
  // Overrides the mode in the document just loaded. This has to come before the engine options are
  // filled, since they are made from this config.
  if (auto mode = config::asr_mode_persist::read_migrated()) {
    state->config.models.asr_mode = mode->mode;
    state->config.models.asr_backend = mode->backend;
    KLOG_INFO("[ASR-MODE] Restored from disk: mode={}, backend={}", mode->mode, mode->backend);
  }

  // Set before the seams are created, because they are handed this token manager.
  state->token_manager = auth::unavailable_account_tokens();
  auto signals = std::make_shared<audio::UploaderSignals>();
  auto clips = std::make_shared<audio::AppClipStore>(signals);
  state->seams = engine_client::HostSeams::create(state->token_manager, clips, nullptr, runtime);

  engine_binding::EngineOptions options;
  options.api_base = std::move(api_base);
  http::ClientIdentity identity = http::client_identity();
  options.client_version = identity.version;
  options.install_id = identity.install_id;
  options.distribution = std::string(http::distribution_text(identity.distribution));
  // The engine gets a JSON value made from the config at this moment; a later change to
  // state->config does not alter it.
  options.settings = std::make_shared<const json::Value>(json::to_value(config::engine_settings(state->config)));
  options.persist_audio_mute = true;
  engine_client::HostSettings host{.frame_source = true, .voice_output = true};
  auto engine = engine_client::EngineClient::create(std::move(options), host, state->seams);
  if (!engine) return std::unexpected("the engine library refused to create an engine: " + engine.error());
  state->engine = std::move(*engine);
  // The callback holds its own reference to the engine, and each call through it is given at most
  // 10 seconds, so a slow answer to one call cannot hold up the start without end.
  audio::app_choices::send_policy_at_engine_create(
      [engine = state->engine](std::string_view op, const json::Value& args) {
        return engine->invoke_blocking_within(op, args, kSourcePolicyBound);
      });
  return state;
}

}  // namespace kavrel::client
