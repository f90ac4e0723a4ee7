#include "engine/startup.h"

#include <atomic>
#include <stdexcept>

#include "core/log/log.h"
#include "engine/asr/mode_selector.h"
#include "engine/audio/mute_state.h"
#include "engine/engine_registry.h"
#include "engine/host/event_sink.h"
#include "engine/host/network_monitor.h"
#include "engine/host/runtime_handle.h"
#include "engine/pipeline/core/headless_start.h"
#include "engine/pipeline/headless.h"
#include "engine/pipeline/pipeline.h"
#include "engine/session/controller.h"
#include "engine/session/settings_store.h"

namespace kavrel::startup {

namespace {

// Once-per-process steps: the first engine of the process runs them, later engines reuse them.
std::atomic<bool> g_process_hooks_installed{false};

// The settings an engine starts with: the host's, or the defaults.
records::EngineSettings initial_settings(const std::optional<records::EngineSettings>& given) {
  return given ? *given : records::EngineSettings{};
}

void seed_selector(asr::AsrModeSelector& selector, const records::ModelSettings& models) {
  if (models.asr_mode == "legacy" || asr::g_session_tier_legacy.load()) return;
  selector.set_prefer_qwen(true);
  log::info("[ASR-MODE] selector seeded with prefer_qwen=true (host settings)");
}

std::shared_ptr<host::NetworkMonitor> make_network_monitor(runtime::Runtime& runtime) {
  host::NetworkMonitorConfig config;
  config.runtime = &runtime;
  auto monitor = host::NetworkMonitor::create(std::move(config));
  if (!monitor) {
    log::warn("[ENGINE] no network monitor: {}", monitor.error());
    return nullptr;
  }
  return std::move(*monitor);
}

// The services a session fed by the host gets from its engine. The recognition
// engine's configuration, the translation router and the result loop's inputs
// are not part of the engine yet: without them the new pipeline's init refuses
// as not available, so such a start fails instead of running without recognition.
pipeline::HeadlessServices host_fed_services(const std::shared_ptr<engine::Engine>& engine) {
  pipeline::HeadlessServices s;
  // Shares the engine's ownership: the runtime lives as long as the engine.
  s.pipeline.runtime = std::shared_ptr<runtime::Runtime>(engine, &engine->runtime());
  s.pipeline.network = engine->network_monitor();
  s.host = engine->events();
  return s;
}

}  // namespace

std::shared_ptr<engine::Engine> init_session_services(EngineBuilder builder) {
  if (!builder.runtime || !builder.hooks) throw std::invalid_argument("engine start-up needs a runtime and host hooks");
  runtime::Runtime& rt = *builder.runtime;
  engine::EngineParts parts;
  // Ownership token, busy flag, helper state; the engine's number; its registry entry.
  parts.token = std::make_shared<int>(0);
  parts.busy = std::make_shared<std::atomic<bool>>(false);
  parts.helper_state = std::make_shared<engine::HelperStateCell>();
  parts.number = engine::registry::next_engine_number();
  parts.token_source = std::move(builder.token_source);
  engine::registry::add({parts.token, parts.busy, parts.number, parts.helper_state, parts.token_source});
  try {
    // Process-wide hooks. The event emitters of the GPU warm-up, the cloud recognition route
    // and the translation allowance join here as those services are built.
    if (!g_process_hooks_installed.exchange(true)) {
      headless::set_build_starter(pipeline::headless_starter(&host_fed_services));
      log::debug("[ENGINE] process-wide hooks installed by engine {}", parts.number);
    }

    // Write-once slots: endpoints, request identity, the runtime for engine-less work.
    if (builder.endpoints) host::set_endpoint_source([set = *builder.endpoints] { return set; });
    if (builder.identity) http::set_client_identity(*builder.identity);
    runtime::install_engine_handle(rt);

    // The recognition-mode selector, seeded from the settings.
    records::EngineSettings settings = initial_settings(builder.settings);
    parts.selector = std::make_shared<asr::AsrModeSelector>();
    seed_selector(*parts.selector, settings.models);
    parts.settings = std::move(settings);

    // Offline detection. The shared game state and the hotword integration join here.
    parts.network_monitor = make_network_monitor(rt);

    // The session settings, then the session controller over them and the engine's pipeline.
    // Speech synthesis, cloud translation, OCR, gaming and the NPC filter join before this step
    // as they are built.
    parts.events = std::make_shared<host::HostEventSink>(builder.hooks);
    parts.session_settings = std::make_shared<session::SettingsStore>(parts.settings);
    session::ControllerOptions session_options;
    session_options.dev_recording = builder.options.dev_recording;
    parts.session = std::make_shared<session::SessionController>(rt, parts.events,
                                                                 parts.session_settings, pipeline::create(),
                                                                 session_options);

    // The mute state: from the file when the host asks for persistence.
    parts.mute = audio::mute_state::create(
        builder.options.persist_audio_mute,
        builder.options.persist_audio_mute ? audio::mute_state::default_file() : std::nullopt);

    // The engine record.
    parts.hooks = std::move(builder.hooks);
    parts.options = std::move(builder.options);
    return std::make_shared<engine::Engine>(std::move(parts), rt);
  } catch (...) {
    engine::registry::release_owned(parts.number);
    throw;
  }
}

}  // namespace kavrel::startup

namespace kavrel::flavour {

std::vector<std::string> extensions() { return {"ext-npc-filter", "ext-app-sources", "ext-dev-recording"}; }

}  // namespace kavrel::flavour
