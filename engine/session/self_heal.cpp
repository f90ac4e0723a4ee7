/*
 * Repairs a recognition model that failed to load by downloading it again. The payload's language
 * and model id are mapped to resource ids, a shared claim set lets through those not handed out
 * before, and a spawned task downloads them one after another before it asks the pipeline to
 * rebuild the recognizers. An id stays claimed even when its download fails, so a later event for
 * it starts nothing.
 */
#include "engine/session/self_heal.h"

#include <chrono>
#include <utility>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/models/legacy_models.h"
#include "engine/pipeline/pipeline.h"
#include "engine/resources/resource_manager.h"

namespace kavrel::session::self_heal {

namespace {

constexpr std::chrono::seconds kStallTimeout{120};
constexpr std::chrono::seconds kQueueWaitCap{1800};

}  // namespace

std::vector<std::string> HealedSet::claim(const std::vector<std::string>& ids) {
  std::vector<std::string> fresh;
  std::lock_guard lock(lock_);
  for (const auto& id : ids) {
    // insert tells whether the id was new, so repeats within one call are dropped too: a, a, b on
    // an empty set gives a, b.
    if (ids_.insert(id).second) fresh.push_back(id);
  }
  return fresh;
}

std::vector<std::string> model_ids_for(std::string_view language, std::string_view model_id) {
  // A Whisper match wins whatever the language is; other ids fall through to the language's row.
  for (const models::WhisperModel& whisper : models::kWhisperModels) {
    if (whisper.entry_id == model_id) return {std::string(whisper.resource)};
  }
  const models::LegacyModel* row = models::find_legacy_model(language);
  if (!row) return {};
  return {std::string(row->int8_resource), std::string(row->fp16_resource)};
}

void repair_model_dirs(const HealServices& services, const json::Value& payload) {
  if (!payload.is_object()) return;
  const auto found = payload.find("language");
  if (found == payload.end() || !found->is_string()) return;
  std::string language = found->get<std::string>();
  const auto model = payload.find("model_id");
  const std::string model_id = model != payload.end() && model->is_string() ? model->get<std::string>() : "";
  const auto ids = model_ids_for(language, model_id);
  if (ids.empty() || !services.healed) return;
  auto fresh = services.healed->claim(ids);
  if (fresh.empty() || services.tasks == nullptr) return;
  (void)services.tasks->spawn(reload_failed_model(services, std::move(language), std::move(fresh)));
}

// The parameters are taken by value because the task can run after repair_model_dirs has returned.
boost::asio::awaitable<bool> reload_failed_model(HealServices services, std::string language,
                                                 std::vector<std::string> ids) {
  KLOG_WARN("[ASR-SELFHEAL] {} failed to load; demoting and re-downloading {}", language, ids);
  bool healed = false;
  for (const auto& id : ids) {
    if (!services.resources) break;
    resources::AcquireRequest request;
    request.id = id;
    request.stall_timeout = kStallTimeout;
    request.queue_wait_cap = kQueueWaitCap;
    request.force_fresh = true;
    auto outcome = co_await services.resources->acquire(std::move(request));
    if (outcome) {
      healed = true;
    } else {
      KLOG_WARN("[ASR-SELFHEAL] re-download failed for {}: {}", id, outcome.error().text);
    }
  }
  if (!healed) co_return false;
  if (services.with_pipeline) {
    // Capturing the local by reference works because the step is awaited here, while this
    // coroutine's frame still holds it.
    tier::PipelineStep reload = [&language](pipeline::Pipeline& pipeline) {
      if (pipeline.has_recognition_engine()) pipeline.reload_recognizers(language);
    };
    co_await services.with_pipeline(std::move(reload));
  }
  KLOG_INFO("[ASR-SELFHEAL] {} re-downloaded and recognizer reload requested", language);
  co_return true;
}

}  // namespace kavrel::session::self_heal
