#include "engine/session/tier/fetches.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/recognizers/model_config.h"
#include "engine/models/model_locations.h"
#include "engine/resources/resource_manager.h"
#include "engine/session/tier/tier_context.h"
#include "platform/paths/paths.h"

namespace kavrel::session::tier {

namespace model_select = asr::qwen::model_select;

namespace {

constexpr auto kLargeStallTimeout = std::chrono::seconds(3600);
constexpr auto kLargeQueueWaitCap = std::chrono::seconds(1800);

// The Qwen3-ASR encoder's folder holds every file its family lists.
bool large_encoder_folder_ready(const std::filesystem::path& folder) {
  return std::ranges::all_of(models::family("qwen3_asr").files, [&](std::string_view file) {
    std::error_code ec;
    return std::filesystem::exists(folder / file, ec);
  });
}

}  // namespace

std::optional<std::string_view> legacy_model_for(std::string_view code) {
  const models::LegacyModel* row = models::find_legacy_model(code);
  if (!row) return std::nullopt;
  return row->int8_resource;
}

std::optional<RecognizerDownload> recognizer_download_for(std::string_view code,
                                                          const resources::ResourceManager* manager,
                                                          const models::Computer& computer) {
  const auto own = legacy_model_for(code);
  const auto own_download = [&]() -> std::optional<RecognizerDownload> {
    if (!own) return std::nullopt;
    return RecognizerDownload{std::string(*own), nullptr};
  };
  if (manager == nullptr || (own && manager->listed(*own))) return own_download();
  // Once the catalogue is known, only what it lists is offered (a resource the store has a record
  // of counts as listed before that). An installed copy counts whether or not the catalogue has a
  // newer one (it serves until that is in place); one the known catalogue no longer lists has no
  // place the store checks for removed files (that place is the catalogue entry's), so it counts
  // only where the lanes find its files.
  const bool known = manager->catalogue_known();
  const models::ModelPlaces places = models::model_places(platform::PathEnv::from_process());
  const auto ready = [manager, known, &places](const models::WhisperModel& m) {
    const auto record = manager->get_resource(m.resource);
    using Kind = resources::ResourceState::Kind;
    if (!record || (record->state.kind != Kind::Ready && record->state.kind != Kind::Outdated)) return false;
    if (!known || manager->listing(m.resource)) return true;
    const auto entry = asr::sherpa_config::entry_for_exact_id(places, m.entry_id);
    return entry && asr::model_files_present(*entry);
  };
  const auto listed = [manager, known](const models::WhisperModel& m) {
    return known ? manager->listing(m.resource).has_value() : manager->listed(m.resource);
  };
  if (const models::WhisperModel* whisper = models::whisper_model_for(code, computer, ready, listed)) {
    return RecognizerDownload{std::string(whisper->resource), whisper};
  }
  return own_download();
}

std::optional<std::string> recognizer_resource_for(std::string_view code, const resources::ResourceManager* manager,
                                                   const models::Computer& computer) {
  auto download = recognizer_download_for(code, manager, computer);
  if (!download) return std::nullopt;
  return std::move(download->resource);
}

boost::asio::awaitable<void> fetch_large_model(std::shared_ptr<resources::ResourceManager> manager,
                                               bool large_missing, bool unverified) {
  bool ready = false;
  struct Download {
    bool wanted;
    std::string_view id;
    std::function<bool(const std::filesystem::path&)> ready;
  };
  const Download downloads[] = {
      {large_missing, asr::qwen::QWEN3_ASR_1_7B.encoder_slot, large_encoder_folder_ready},
      {unverified, asr::qwen::QWEN3_ASR_1_7B.decoder_slot,
       [](const std::filesystem::path&) { return model_select::large_decoder_installed(); }},
  };
  try {
    for (const Download& download : downloads) {
      if (!download.wanted) continue;
      resources::AcquireRequest request;
      request.id = std::string(download.id);
      request.stall_timeout = kLargeStallTimeout;
      request.queue_wait_cap = kLargeQueueWaitCap;
      request.ready = download.ready;
      auto outcome = co_await manager->acquire(std::move(request));
      if (!outcome) break;  // an encoder failure means the decoder is not tried
      KLOG_INFO("[ASR-MODE] {} ready at {}", download.id, outcome->string());
      ready = true;
    }
  } catch (...) {
    // A failing store ends the list like a failed download.
  }
  large_download_started().store(false, std::memory_order_release);
  if (ready && !asr::tier_hook::query_state()) asr::tier_hook::notify();
}

void decoder_fetch_thread(std::shared_ptr<asr::qwen::QwenRuntimeState> runtime, std::atomic<bool>& in_flight) {
  std::optional<std::string> error;
  try {
    // The download itself, not gated on the load generation: the decision that starts this
    // thread may release Qwen3-ASR right after (a new generation), and a fetch skipped for that
    // would come back as done and start a decision on a decoder that is not there.
    error = runtime->fetch_decoder(runtime->generation());
  } catch (const std::exception& e) {
    error = e.what();
  }
  in_flight.store(false, std::memory_order_release);
  if (!error) {
    KLOG_INFO("[ASR-MODE] local decoder ready; deciding the tier again");
    asr::tier_hook::notify();
  } else {
    KLOG_INFO("[ASR-MODE] local decoder not downloaded: {}", *error);
  }
  runtime.reset();
}

bool spawn_decoder_fetch(std::shared_ptr<asr::qwen::QwenRuntimeState> runtime) {
  std::atomic<bool>& in_flight = decoder_fetch_in_flight();
  if (in_flight.exchange(true, std::memory_order_acq_rel)) return false;
  try {
    std::thread([runtime = std::move(runtime), &in_flight]() mutable {
      runtime::set_current_thread_name(kDecoderFetchThreadName);
      decoder_fetch_thread(std::move(runtime), in_flight);
    }).detach();
  } catch (const std::system_error& e) {
    KLOG_WARN("[ASR-MODE] the decoder fetch thread did not start: {}", e.what());
    in_flight.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

boost::asio::awaitable<void> queue_legacy_downloads(std::shared_ptr<resources::ResourceManager> manager,
                                                    std::vector<std::string> languages) {
  for (const std::string& language : languages) {
    const auto resource = recognizer_resource_for(language, manager.get());
    if (!resource) continue;
    auto queued = co_await manager->acquire_in_background(*resource);
    if (queued && *queued) KLOG_INFO("[ASR-MODE] Legacy serves {} this session; queued its model download", language);
  }
}

}  // namespace kavrel::session::tier
