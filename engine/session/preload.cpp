// "session.preload": loads the machine-learning runtime and, unless both
// audio sources are off, initialises the pipeline with its speech models
// before the first start, reporting "pipeline-init-status" rows as it goes.
// It never fails: whatever it could not do is reported, and the start task
// does it later.

#include "engine/session/preload.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "engine/host/event_sink.h"
#include "core/runtime/blocking.h"
#include "engine/pipeline/pipeline.h"
#include "engine/session/controller.h"
#include "engine/session/start_task.h"

namespace kavrel::session {

namespace {

using Clock = std::chrono::steady_clock;

void report(host::EventSink& sink, std::string_view component, std::string_view status, std::string_view message) {
  host::emit(sink, events::kPipelineInitStatus,
             json::Value{{"component", component}, {"status", status}, {"message", message}});
}

std::string seconds_since(Clock::time_point start) {
  return fmt::format("{:.2f}", std::chrono::duration<double>(Clock::now() - start).count());
}

// How the set-up lines name the recognition model while none is on disk.
constexpr std::string_view kNoneInstalled = "none installed yet";

}  // namespace

boost::asio::awaitable<bool> SessionController::preload(Settings settings, PreloadEnvironment environment) {
  auto shared = shared_;
  shared->settings->replace(settings);
  std::shared_ptr<host::EventSink> sink = environment.progress;
  if (!sink) sink = std::make_shared<host::InertEventSink>();

  report(*sink, "pipeline", "loading", "Initializing runtime...");
  report(*sink, "runtime", "loading", "Loading ONNX Runtime...");
  const auto runtime_start = Clock::now();
  std::expected<void, std::string> runtime_loaded = std::unexpected(std::string("no runtime loader is installed"));
  if (environment.load_runtime) {
    auto load = [load_runtime = environment.load_runtime] { return load_runtime(); };
    auto loaded = co_await runtime::run_blocking(shared->runtime, std::move(load));
    runtime_loaded = loaded ? std::move(*loaded) : std::unexpected(loaded.error().message);
  }
  if (runtime_loaded) {
    const auto took = seconds_since(runtime_start);
    log::info("ONNX Runtime initialized in {}s", took);
    report(*sink, "runtime", "ready", fmt::format("Runtime ready ({}s)", took));
  } else {
    log::warn("ONNX Runtime initialization skipped: {}", runtime_loaded.error());
    report(*sink, "runtime", "warning", "ONNX Runtime not available, ML features disabled");
  }

  report(*sink, "asr", "loading", "Loading ASR...");
  const auto asr_start = Clock::now();
  log::info("Starting eager ASR model loading task...");
  if (environment.move_bundled_models) {
    auto move = [move_bundled = environment.move_bundled_models] {
      move_bundled();
      return true;
    };
    auto moved = co_await runtime::run_blocking(shared->runtime, std::move(move));
    if (!moved) log::warn("Moving the bundled models failed: {}", moved.error().message);
  }

  // Held until the initialisation's outcome is known: a start whose task needs the slot waits for
  // it. Let go before that outcome is reported, so that whoever asks on hearing it ("session.readiness")
  // finds the pipeline free, not still loading.
  std::optional slot{co_await shared->slot.lock()};
  auto pipe = **slot;
  if (!pipe) co_return false;
  log::info("Pipeline found, setting up eager initialization...");
  // The network monitor and the access-token source are the pipeline's from its creation.
  if (environment.progress) pipe->set_event_sink(environment.progress);

  pipeline::PipelineConfig config;
  config.asr_model_id = settings.models.asr_model_id;
  config.mt_model_id = settings.models.mt_model_id;
  const auto& langs = settings.languages;
  pipe->update_languages(langs.native, langs.mic_language, langs.desktop_language);
  bool cloud_available = false;
  if (shared->services.cloud_mt_health) cloud_available = co_await shared->services.cloud_mt_health();
  pipe->set_cloud_mt_available(cloud_available);

  const auto muted = environment.muted ? environment.muted() : std::nullopt;
  if (muted && muted->mic && muted->desktop) {
    log::info("Both audio sources are off: speech models load when a session starts");
    shared->models_deferred.store(true, std::memory_order_release);
    slot.reset();
    report(*sink, "asr", "ready", "Speech models load when a session starts");
    co_return false;
  }

  // Named as it will load: the catalogue's model for the languages heard (the first of the
  // desktop's, the microphone's and the player's own that the catalogue knows), which is the
  // installed Whisper model where the language's own is not there, or none while nothing is on
  // disk. The configured model is named only where there is no catalogue to ask. The translator
  // is not named here: which one serves is the router's choice, which the initialisation names.
  std::string asr_named = config.asr_model_id;
  if (const auto& lookup = shared->services.catalogue_entry) {
    for (const std::string& language : {langs.desktop_language, langs.mic_language, langs.native}) {
      const auto entry = lookup(language);
      if (!entry) continue;
      asr_named = entry->files_present ? entry->id : std::string(kNoneInstalled);
      break;
    }
  }
  log::info("Eagerly initializing pipeline at app startup with ASR={}, cloud_available={}", asr_named,
            cloud_available);
  auto init = [pipe, config] { return pipe->init(config); };
  auto inited = co_await runtime::run_blocking(shared->runtime, std::move(init));
  std::optional<std::string> failure;
  if (!inited)
    failure = inited.error().message;
  else if (!*inited)
    failure = inited->error().text();
  if (failure) {
    log::warn("Pipeline initialization failed at startup: {}", *failure);
    slot.reset();
    report(*sink, "asr", "warning", "ASR model not available");
    co_return false;
  }
  const auto took = seconds_since(asr_start);
  // An initialisation that could load no recognizer (no model on disk) is no ready recognition.
  const bool usable = pipe->has_usable_recognizer(true, true);
  slot.reset();
  if (!usable) {
    // Nothing installed yet is no failure: the first start fetches the model.
    if (asr_named == kNoneInstalled)
      log::info("Pipeline initialized at startup ({}s) without a speech recognizer: no speech model is installed yet",
                took);
    else
      log::warn("Pipeline initialized at startup ({}s) without a usable speech recognizer: no model could be loaded",
                took);
    report(*sink, "asr", "warning", "ASR model not available");
    co_return true;
  }
  log::info("Pipeline initialized successfully at startup ({}s) - ASR models loaded eagerly", took);
  report(*sink, "asr", "ready", fmt::format("ASR ready ({}s)", took));
  co_return true;
}

}  // namespace kavrel::session
