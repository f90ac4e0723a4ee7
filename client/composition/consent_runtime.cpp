#include "client/composition/consent_runtime.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/audio/clip_consent.h"
#include "client/collection/collector.h"
#include "client/engine_client/engine_client.h"
#include "client/engine_client/host_seams.h"
#include "client/game/detection_service.h"
#include "client/screen_capture/ocr_sample_buffer.h"
#include "client/training_sample/queue.h"
#include "core/log/log.h"

namespace kavrel::client {

boost::asio::awaitable<void> apply_consent_flags(std::weak_ptr<AppState> weak, commands::consent::ConsentFlags flags) {
  auto state = weak.lock();
  if (!state) co_return;
  if (state->clip_signals)
    consent::apply_data_collection_runtime(*state->clip_signals, state->clip_buffer.get(), flags.data_collection);
  else if (state->collection_consent)
    state->collection_consent->store(flags.data_collection);
  // A record that asks for the consent to be confirmed again holds the sample uploads until it is;
  // without collection nothing is held (nothing is left to send).
  state->training_paused->store(flags.data_collection && flags.reaffirmation_required);
  // Screen samples: exactly one caller sees them switched on, and lets their uploads go at once.
  const bool screen = flags.data_collection && flags.screen_samples;
  const bool screen_before = state->screen_samples_consent->exchange(screen);
  if (!screen && state->ocr_sample_buffer)
    if (auto purged = state->ocr_sample_buffer->purge_all(); !purged)
      KLOG_WARN("[OCR-SAMPLES] failed to purge OCR samples on consent withdrawal: {}", purged.error().message());
  if (screen && !screen_before) {
    state->ocr_auth_paused_until->store(0);
    state->ocr_upload_wake->notify_one();
  }
  if (!flags.data_collection) {
    if (state->training_queue)
      if (auto purged = state->training_queue->purge_all(); !purged)
        KLOG_WARN("[TRAIN-SUB] failed to purge training queue on consent withdrawal: {}", purged.error().message());
    // Verdicts on messages shown before the withdrawal find no sample to report on.
    collection::feedback_registry::reset();
    if (state->seams && state->seams->collector) state->seams->collector->purge();  // noted pieces, parked clips, the collection session
  }
  auto engine = state->engine;
  if (!engine) co_return;
  if (!flags.data_collection) {
    auto clearing = engine->call("audio.clip_clear", json::Value::object());
    if (auto cleared = co_await std::move(clearing); !cleared)
      KLOG_WARN("[CONSENT] parked clips not dropped on withdrawal: {}", cleared.error().message());
    auto resetting = engine->call("collection.reset_session", json::Value::object());
    if (auto reset = co_await std::move(resetting); !reset)
      KLOG_WARN("[CONSENT] collection session not reset on withdrawal: {}", reset.error().message());
  }
  engine->sync_host();
}

void install_collection_facts(const std::shared_ptr<AppState>& state) {
  if (!state->seams || !state->seams->collector) return;
  state->seams->collector->set_facts([weak = std::weak_ptr<AppState>(state)]() -> json::Value {
    auto s = weak.lock();
    if (!s) return json::Value::object();
    config::LanguageConfig languages;
    {
      std::shared_lock lock(s->config_lock);
      languages = s->config.languages;
    }
    const bool multi = languages.multi_language_enabled;
    json::Value listed = json::Value::array();
    if (multi)
      for (const auto& code : languages.recognition_languages) listed.push_back(code);
    std::string primary = multi && !languages.recognition_languages.empty() ? languages.recognition_languages.front()
                                                                             : languages.mic_language;
    json::Value facts{{"native", languages.native},
                      {"desktop_language", languages.desktop_language},
                      {"recognition_languages", std::move(listed)},
                      {"conversation_mode", languages.conversation_mode},
                      {"primary_language", std::move(primary)}};
    // The game part: what game detection last named to the engine while gaming mode is on.
    const auto game = game::GameDetectionService::shared().collection_facts();
    if (game.app_id) facts["app_id"] = *game.app_id;
    if (game.app_process) facts["app_process"] = *game.app_process;
    facts["facts_available"] = game.gaming;
    return facts;
  });
}

}  // namespace kavrel::client
