/*
 * Builds the application state from the bottom up: settings, account, sample buffers and queues,
 * the host seams, and last the engine that uses them. The order carries dependencies: the buffers
 * and the queue take their owner from the token manager, the seams take the clip store and the
 * training outlet, and the engine takes the settings and the seams. A failed token manager or
 * engine ends the start-up with an error text, while a sample store that cannot be opened stays
 * null and its collection is left out. Consent starts switched off, and the stores share the live
 * flag instead of a copy of its value.
 */
#include "client/composition/create_state.h"

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/screen_capture/ocr_sample_buffer.h"
#include "client/audio/app_choices.h"
#include "client/audio/audio_buffer.h"
#include "client/audio/clip_store.h"
#include "client/audio_settings/settings_service.h"
#include "client/collection/queue_seal.h"
#include "client/auth/credential_store.h"
#include "client/auth/token_manager.h"
#include "client/config/asr_mode.h"
#include "client/config/files.h"
#include "client/engine_client/engine_client.h"
#include "client/secure_packs/hooks.h"
#include "client/voice_out/mod.h"
#include "client/engine_client/host_seams.h"
#include "client/overlay/config_state.h"
#include "client/overlay/studio_store.h"
#include "client/telemetry/sessions/engine_events.h"
#include "core/http/client_identity.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "core/records/settings.h"
#include "core/runtime/runtime.h"

namespace kavrel::client {

namespace {
// Start-up waits this long at most for the engine to take the source policy.
constexpr std::chrono::seconds kSourcePolicyBound{10};
}  // namespace

std::expected<std::shared_ptr<AppState>, std::string> create_app_state(std::shared_ptr<runtime::Runtime> runtime,
                                                                       std::string api_base) {
  auto state = std::make_shared<AppState>();
  state->runtime = runtime;
  state->settings = std::make_shared<config::SettingsManager>();

  // Settings: the saved document, else the defaults; then the recognition mode.
  if (auto loaded = state->settings->load()) {
    state->config = std::move(*loaded);
  } else {
    // A failed load does not stop the start-up; the engine is then created from the defaults.
    state->config = config::Config::defaults();
  }
  // Laid over the document before engine_settings reads it further down, so the engine is created
  // with the restored mode. Without a saved mode the document's own values stand.
  if (auto mode = config::asr_mode_persist::read_migrated()) {
    state->config.models.asr_mode = mode->mode;
    state->config.models.asr_backend = mode->backend;
    KLOG_INFO("[ASR-MODE] Restored from disk: mode={}, backend={}", mode->mode, mode->backend);
  }

  // (An unreadable file is kept aside and told through config::on_kept_aside.)
  state->overlay_config = overlay::OverlayConfigState::open_default();
  state->studio = overlay::StudioSync::create_default();

  // The account: one keychain store, one token manager.
  try {
    // api_base is passed on here without being moved, because the engine options still need it
    // below. Creation reports failure by throwing, which the catch turns into this function's
    // error.
    state->token_manager =
        auth::TokenManager::create(api_base, std::make_shared<auth::CredentialStore>(), runtime);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  // Consented speech clips: signals with consent off, the clip channel and the
  // encrypted buffer of the signed-in account.
  state->clip_signals = std::make_shared<audio::UploaderSignals>(false);
  auto channel = audio::make_clip_channel();
  state->clip_receiver = channel.receiver;
  if (auto dir = audio::default_buffer_dir()) {
    // The aliasing shared_ptr points at the consent flag but shares ownership of the whole
    // clip_signals object. The buffer thus sees later changes of the flag, and the flag cannot be
    // destroyed while the buffer holds the pointer.
    auto consent = std::shared_ptr<const std::atomic<bool>>(state->clip_signals, &state->clip_signals->consent);
    if (auto buffer = audio::AudioBuffer::create(*dir, consent)) {
      state->clip_buffer = std::move(*buffer);
      state->clip_buffer->set_account_provider(state->token_manager->account_id_provider());
    }
  }
  if (!state->clip_buffer) KLOG_WARN("[AUDIO-UP] audio buffer unavailable; mic-audio collection disabled");
  // clip_buffer may be null here; the clip store is created all the same, because the seams take
  // one in either case.
  auto clips = std::make_shared<audio::AppClipStore>(state->clip_signals, std::move(channel.sender), state->clip_buffer);

  // Training samples of the signed-in account, queued on disk until submitted.
  state->collection_consent = std::shared_ptr<std::atomic<bool>>(state->clip_signals, &state->clip_signals->consent);
  // Stays null when there is no training queue, and is handed to the seams in that state.
  std::shared_ptr<const training_sample::Outlet> outlet;
  auto queue_seal = collection::queue_seal_from_keyring();
  if (!queue_seal) KLOG_WARN("[TRAIN-SUB] training-sample queue unavailable: {}", queue_seal.error().message());
  // Both the data folder and the seal are needed, and the seal is checked here because the next
  // call moves it out.
  if (auto data = config::data_dir(); data && queue_seal) {
    auto queue = training_sample::TrainingSampleQueue::create(*data / training_sample::kQueueDirName,
                                                              state->collection_consent, std::move(*queue_seal));
    if (queue) {
      state->training_queue = std::move(*queue);
      // The provider is fetched once, but the account is asked for at each call. The sample itself
      // is ignored: its owner is whichever account the provider names at that moment.
      state->training_queue->set_owner_fn(
          [account = state->token_manager->account_id_provider()](const training_sample::PendingSample&) {
            return account();
          });
    } else {
      KLOG_WARN("[TRAIN-SUB] training-sample queue unavailable: {}", queue.error().message());
    }
  }
  // The sink and its receiver are made only over an existing queue, so without one the training
  // members stay unset together.
  if (state->training_queue) {
    auto samples = training_sample::make_sink_channel(state->collection_consent);
    state->training_sink = std::move(samples.sink);
    state->training_receiver = std::move(samples.receiver);
    outlet = state->training_sink->outlet();
  }
  // Screen-OCR image samples of the signed-in account, sealed until uploaded.
  if (auto dir = screen_capture::OcrSampleBuffer::default_buffer_dir()) {
    // Screen samples follow a consent flag of their own, separate from the one shared by clips and
    // training samples.
    if (auto buffer = screen_capture::OcrSampleBuffer::open(*dir, state->screen_samples_consent)) {
      state->ocr_sample_buffer = std::move(*buffer);
      state->ocr_sample_buffer->set_owner_provider(state->token_manager->account_id_provider());
    } else {
      KLOG_WARN("[OCR-SAMPLES] sample buffer unavailable; screen samples disabled: {}", buffer.error().message());
    }
  }
  engine_client::SeamServices services;
  services.voice_out = voice_out::VoiceOut::instance();  // speech intake and the speech events' routing
  services.telemetry = sessions::engine_telemetry_reader();  // "sdk-telemetry" into the session statistics
  // clips and outlet have to be complete by now, since the seams receive them at creation and the
  // engine receives the seams.
  state->seams = engine_client::HostSeams::create(state->token_manager, clips, std::move(outlet), runtime,
                                                  std::move(services));

  engine_binding::EngineOptions options;
  options.api_base = std::move(api_base);
  http::ClientIdentity identity = http::client_identity();
  options.client_version = identity.version;
  options.install_id = identity.install_id;
  options.distribution = std::string(http::distribution_text(identity.distribution));
  // A snapshot: later changes to state->config do not reach this JSON value.
  options.settings = std::make_shared<const json::Value>(json::to_value(config::engine_settings(state->config)));
  options.persist_audio_mute = true;
  engine_client::HostSettings host{.frame_source = true, .voice_output = true};
  auto engine = engine_client::EngineClient::create(std::move(options), host, state->seams);
  if (!engine) return std::unexpected("the engine library refused to create an engine: " + engine.error());
  state->engine = std::move(*engine);
  // Follows engine creation because it takes both the engine and the voice settings the engine
  // reports. The same instance already went to the seams above, before it was initialized.
  voice_out::VoiceOut::instance()->init(state->engine->host_settings().voice_output, state->engine, runtime);
  audio::app_choices::send_policy_at_engine_create(
      [engine = state->engine](std::string_view op, const json::Value& args) {
        // The bound holds for one call, not for the whole step: two calls that each run into it
        // cost up to 20 seconds.
        return engine->invoke_blocking_within(op, args, kSourcePolicyBound);
      });
  // Uses the same ten-second bound per call as the source policy. The callback holds the engine by
  // shared pointer, so it stays usable for as long as the callback is kept.
  secure_packs::name_owned_slots_at_create([engine = state->engine](std::string_view op, const json::Value& args) {
    return engine->invoke_blocking_within(op, args, kSourcePolicyBound);
  });
  return state;
}

}  // namespace kavrel::client
