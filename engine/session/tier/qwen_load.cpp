/*
 * Carries one Qwen3-ASR load from the request to the reported outcome. load_qwen_task tries the
 * cloud-audio route first if asked, waits for the encoder if that left nothing loaded, and then
 * runs qwen_load_task on a blocking thread, which loads and tells the selector and the host. The
 * generation in the request ties these steps together: once the runtime's generation has moved on,
 * this load no longer retries. A failed download is only logged, and the load is still tried.
 */
#include "engine/session/tier/qwen_load.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/mode_selector.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/host/event_sink.h"
#include "engine/resources/resource_manager.h"
#include "engine/session/tier/decision.h"

namespace kavrel::session::tier {

namespace loader = asr::qwen::loader;
namespace model_select = asr::qwen::model_select;
using resources::AcquireError;

namespace {

constexpr auto kEncoderStallTimeout = std::chrono::seconds(3600);
constexpr auto kProjectorStallTimeout = std::chrono::seconds(1800);
constexpr auto kQueueWaitCap = std::chrono::seconds(1800);
constexpr std::string_view kComponent = "qwen-local";

// Lowers the tier-work counter when the load ends, also by a fault.
struct TierWorkRelease {
  // A load whose decision added nothing to the counter must not subtract from it, or the count
  // would fall below the work really in progress.
  bool raised;
  ~TierWorkRelease() {
    if (raised) asr::tier_hook::add_tier_work(-1);
  }
};

bool small_files_present() {
  const auto paths = loader::small_model_paths();
  return paths && model_select::small_model_files_present(paths->folder);
}

void emit_status(host::EventSink& sink, std::string_view status) {
  json::Value payload = json::Value::object();
  payload["component"] = kComponent;
  payload["status"] = status;
  host::emit(sink, events::kPipelineInitStatus, payload);
}

}  // namespace

bool small_encoder_ready() { return loader::small_model_paths().has_value() && model_select::small_encoder_installed(); }

bool projector_present() {
  const auto file = loader::small_mmproj_file();
  // With the error_code overload a file system error counts as a missing projector instead of
  // throwing.
  std::error_code ec;
  return file && std::filesystem::exists(*file, ec);
}

void emit_init_status(host::EventSink& sink, std::string_view component, std::string_view status,
                      std::string_view message) {
  json::Value payload = json::Value::object();
  payload["component"] = component;
  payload["status"] = status;
  payload["message"] = message;
  host::emit(sink, events::kPipelineInitStatus, payload);
}

boost::asio::awaitable<void> fetch_projector(std::shared_ptr<resources::ResourceManager> manager) {
  if (!loader::llama_library_file(loader::llama_runtime_dir(), loader::kMtmdLibraryStem)) co_return;
  if (projector_present()) co_return;
  resources::AcquireRequest request;
  request.id = std::string(kSmallProjectorResource);
  request.stall_timeout = kProjectorStallTimeout;
  request.queue_wait_cap = kQueueWaitCap;
  // Ignores the path it is given and repeats the check made above, so both judge the projector by
  // the file the loader looks up.
  request.ready = [](const std::filesystem::path&) { return projector_present(); };
  auto outcome = co_await manager->acquire(std::move(request));
  if (outcome) {
    KLOG_INFO("[ASR] Qwen3-ASR projector ready at {}", outcome->string());
  } else if (outcome.error().kind == AcquireError::Kind::AlreadyBeingAcquired) {
    KLOG_INFO("[ASR] Qwen3-ASR projector is still downloading; this load uses the ONNX encoder");
  } else if (outcome.error().kind == AcquireError::Kind::NotFoundInManifest) {
    KLOG_INFO(
        "[ASR] Qwen3-ASR projector not in the manifest (asr/qwen3-asr-0_6b-mmproj); the encoder stays on "
        "ONNX/DirectML");
  } else {
    KLOG_WARN("[ASR] Qwen3-ASR projector download did not complete ({}); the encoder stays on ONNX/DirectML",
              outcome.error().text);
  }
}

boost::asio::awaitable<void> wait_small_encoder(runtime::Runtime& rt, std::shared_ptr<resources::ResourceManager> manager) {
  if (small_files_present()) {
    // Detached, so the load does not wait for the projector. The coroutine holds its own reference
    // to the manager and may outlive this one.
    rt.spawn([manager] { return fetch_projector(manager); }).detach();
    co_return;
  }
  if (model_select::small_encoder_installed()) co_return;
  resources::AcquireRequest request;
  request.id = std::string(kSmallEncoderResource);
  request.stall_timeout = kEncoderStallTimeout;
  request.queue_wait_cap = kQueueWaitCap;
  request.ready = [](const std::filesystem::path&) { return small_encoder_ready(); };
  auto outcome = co_await manager->acquire(std::move(request));
  if (outcome) {
    KLOG_INFO("[ASR] Qwen3-ASR model ready at {}", outcome->string());
  } else if (outcome.error().kind == AcquireError::Kind::NotFoundInManifest) {
    KLOG_WARN("[ASR] Qwen3-ASR is not in the manifest ({}); the tier stays unavailable", outcome.error().text);
  } else {
    KLOG_WARN("[ASR] Qwen3-ASR download did not complete ({}); trying anyway", outcome.error().text);
  }
}

void qwen_load_task(const LoadRequest& request, const WaitStep& wait_step) {
  auto& runtime = *request.runtime;
  static_cast<void>(loader::load_for_tier(runtime, request.biasing_text, request.generation));
  // If the generation has already changed, a newer load has taken over, and waiting or retrying
  // for this one would be pointless.
  if (runtime.generation() == request.generation) {
    while (runtime.swap_in_progress.load(std::memory_order_acquire)) {
      if (wait_step)
        wait_step(kLoadWaitStep);
      else
        std::this_thread::sleep_for(kLoadWaitStep);
    }
    // The generation is tested again because it may change during the wait. For a request of
    // generation 5, an empty runtime still at 5 gets one more load; at 6 it is left alone.
    if (!runtime.has_backend() && runtime.generation() == request.generation) {
      KLOG_INFO("[ASR] the previous Qwen3-ASR load was discarded; retrying for this one");
      static_cast<void>(loader::load_for_tier(runtime, request.biasing_text, request.generation));
    }
  }
  // Success is judged by what is resident now, not by the results of the calls above, so a backend
  // published by another load counts as well.
  const bool loaded = runtime.has_backend();
  request.selector->set_qwen_loaded(loaded);
  if (!request.sink) return;
  if (loaded) {
    emit_status(*request.sink, "ready");
  } else if (!(request.cloud_audio_route && request.low_capability && !cloud_audio_wanted())) {
    // Sent unless the load was for the cloud-audio route on low-capability hardware and cloud
    // audio is no longer wanted; in that case the host gets neither status. If cloud audio is
    // still wanted, the same load reports the failure.
    emit_status(*request.sink, "failed");
  }
}

boost::asio::awaitable<void> load_qwen_task(runtime::Runtime& rt, LoadRequest request) {
  // Built before the try block, so the counter is lowered on each way out, including after a
  // caught exception.
  TierWorkRelease release{request.counter_raised};
  auto runtime = request.runtime;
  try {
    bool need_encoder = true;
    if (request.cloud_audio_route) {
      auto cloud_load = rt.spawn_blocking([runtime, text = request.biasing_text, generation = request.generation] {
        static_cast<void>(loader::load_for_tier(*runtime, text, generation));
      });
      // The join must finish before has_backend is read, since the encoder wait is skipped when
      // this load has published a backend.
      static_cast<void>(co_await cloud_load.async_join());
      need_encoder = !runtime->has_backend() && runtime->generation() == request.generation;
    }
    if (need_encoder) co_await wait_small_encoder(rt, request.resources);
    // Runs after a successful cloud load too, because the selector and the host learn the outcome
    // only there. The lambda copies the request, so the blocking thread holds its own references.
    auto load = rt.spawn_blocking([request] { qwen_load_task(request); });
    static_cast<void>(co_await load.async_join());
  } catch (const std::exception& e) {
    KLOG_WARN("[ASR] the Qwen3-ASR load task failed: {}", e.what());
  }
}

// Taking the pointer by value keeps the runtime alive until the hand-back returns, whatever the
// starter of the thread does with its own reference.
void consent_withdrawn_thread(std::shared_ptr<asr::qwen::QwenRuntimeState> runtime) {
  loader::cloud_audio_hand_back(*runtime, "consent_withdrawn");
  runtime.reset();
}

}  // namespace kavrel::session::tier
