#include "engine/startup.h"

#include "engine/pipeline/collect/clip_store.h"
#include "engine/pipeline/collect/engine_sample_sink.h"
#include "engine/pipeline/collect/sample_collector.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>  // the host call answers read by the quota reader

#include "core/log/log.h"
#include "core/runtime/cores.h"
#include "engine/game/background.h"
#include "engine/game/game_change.h"
#include "engine/game/game_wiring.h"
#include "engine/game/gaming_mode.h"
#include "engine/game/gaming_services.h"
#include "engine/session/dev_recording.h"
#include "engine/pipeline/npc/gaming_filter.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_notices.h"
#include "engine/asr/qwen/cloud/audio_probe.h"
#include "engine/asr/qwen/cloud/audio_route.h"
#include "engine/asr/qwen/cloud/availability.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/engine/stream_pipeline.h"
#include "engine/asr/mode_selector.h"
#include "engine/asr/qwen/bias_terms.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/sherpa_backend.h"
#include "engine/asr/qwen/standby.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/rnnlm/lifecycle.h"
#include "engine/asr/vad/model_paths.h"
#include "engine/audio/devices/session_capture.h"
#include "engine/audio/mute_state.h"
#include "engine/audio/playback/idle_forward.h"
#include "engine/engine_registry.h"
#include "engine/hotword/lifecycle.h"
#include "engine/hotword/sealed.h"
#include "engine/host/blocking_calls.h"
#include "engine/host/clip_sink.h"
#include "engine/host/event_sink.h"
#include "engine/host/host_state.h"
#include "engine/host/host_hooks.h"
#include "engine/host/network_monitor.h"
#include "engine/host/runtime_handle.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/inference/gpu/warmup_notices.h"
#include "engine/inference/ort/onnx_runtime.h"
#include "engine/inference/process_monitor.h"
#include "engine/inference/sherpa/sherpa_loader.h"
#include "engine/models/asr_folder_migration.h"
#include "engine/models/model_files.h"
#include "engine/models/model_locations.h"
#include "engine/models/pace_store.h"
#include "engine/models/roles.h"
#include "engine/resources/resource_manager.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/local/local_mt.h"
#include "engine/pipeline/language/synth_playback.h"
#include "engine/pipeline/language/synth_speak_queue.h"
#include "engine/pipeline/language/synth_voice_out.h"
#include "engine/tts/piper/piper_voice.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/output/voice_out_passthrough.h"
#include "engine/tts/voiceprint/voiceprint_capture.h"
#include "engine/mt/quota_hold.h"
#include "engine/ocr/service/service.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/ops/handlers/mt_connected.h"
#include "engine/pipeline/core/host_fed_start.h"
#include "engine/pipeline/core/hotword_ports.h"
#include "engine/pipeline/core/process_metrics.h"
#include "engine/pipeline/core/rnnlm_port.h"
#include "engine/pipeline/core/service_ports.h"
#include "engine/pipeline/core/translation_pipeline.h"
#include "engine/pipeline/host_fed.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/records/engine_records.h"
#include "engine/pipeline/translation/mt_router_adapter.h"
#include "engine/resources/game_resources.h"
#include "engine/resources/pack_sync.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager.h"
#include "engine/session/controller.h"
#include "engine/session/host_context.h"
#include "engine/session/tier/bias.h"
#include "engine/session/record_settings.h"
#include "engine/session/settings_store.h"
#include "platform/audio/audio_host.h"
#include "platform/paths/paths.h"

namespace kavrel::startup {

namespace {

// Whether the cloud-assist notice was shown, kept in the route's notice file.
asr::notices::NoticeState& cloud_notice_file() {
  struct File final : asr::notices::NoticeState {
    bool shown() override { return asr::cloud::notice::load_notice_state().shown; }
    void mark_shown() override { asr::cloud::notice::mark_shown(); }
  };
  static File file;
  return file;
}

// Once-per-process steps: the first engine of the process runs them, later engines reuse them.
std::atomic<bool> g_process_hooks_installed{false};

// The settings an engine starts with: the host's, or the defaults.
records::EngineSettings initial_settings(const std::optional<records::EngineSettings>& given) {
  return given ? *given : records::EngineSettings{};
}

void seed_selector(asr::AsrModeSelector& selector, const records::ModelSettings& models) {
  if (models.asr_mode == "legacy" || asr::g_session_tier_legacy.load()) return;
  selector.set_prefer_qwen(true);
  // Qwen3-ASR is named only where it can run: a Whisper session's log names the models it loads.
  if (asr::qwen::model_select::any_encoder_installed()) {
    log::info("[ASR-MODE] selector seeded with prefer_qwen=true (host settings)");
  } else {
    log::info("[ASR-MODE] selector seeded from the host settings");
  }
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

// The process's sherpa-onnx: the install's runtime folder's copy, else the
// one the loader finds by its name. Loaded once; none when it cannot be
// loaded, and then every recognizer build fails (naming its model).
const inference::SherpaRuntime& sherpa_runtime() {
  static const inference::SherpaRuntime runtime = [] {
    std::string path{inference::kSherpaLibraryName};
    if (auto paths = platform::resolve_paths(platform::PathEnv::from_process()); paths && !paths->runtime_dir.empty()) {
      std::error_code ec;
      if (auto in_app = paths->runtime_dir / inference::kSherpaLibraryName; std::filesystem::is_regular_file(in_app, ec)) {
        path = in_app.string();
      }
    }
    auto loaded = inference::load_sherpa(path);
    if (!loaded) {
      log::warn("[ASR] sherpa-onnx not loaded ({}): {}", path, loaded.error().message);
      return inference::SherpaRuntime{};
    }
    return std::move(*loaded);
  }();
  return runtime;
}

// The recognition engine's configuration: the catalogue's models under the
// process's model places, the catalogue's model selector, the process's
// sherpa-onnx and the voice-activity detectors of the profiles.
// `resources`, once it knows the service's catalogue, says which downloads it lists: a lane whose
// own model is neither there nor listed runs Whisper in its place.
// What a lane whose voice-activity model cannot be opened asks for: the model fetched again as a
// start fetches it (installed copies whose files went are forgotten, which queues each of them
// again), and queued itself where no installed copy was there to forget (a download that failed). One look at a time: the lanes ask at every try, a download on its way is left to run.
std::function<void()> vad_fetch(std::weak_ptr<resources::ResourceManager> resources, runtime::Runtime* rt) {
  auto looking = std::make_shared<std::atomic<bool>>(false);
  return [resources = std::move(resources), rt, looking] {
    auto manager = resources.lock();
    if (!manager || rt == nullptr || looking->exchange(true)) return;
    (void)rt->spawn([manager = std::move(manager), looking]() -> boost::asio::awaitable<void> {
      co_await manager->forget_gone_copies();
      auto queued = co_await manager->acquire_in_background(std::string(asr::kVadResource));
      if (!queued) {
        log::warn("[VAD] the voice-activity model could not be fetched again: {}", queued.error().text);
      } else if (*queued) {
        log::info("[VAD] the voice-activity model is fetched again");
      }
      looking->store(false);
    });
  };
}

asr::engine::PipelineAsrEngine::Config recognition_config(
    asr::stream::QwenLanguageSupport qwen = {}, std::weak_ptr<const resources::ResourceManager> resources = {},
    std::function<void()> vad_lost = {}) {
  const platform::PathEnv env = platform::PathEnv::from_process();
  // Models that older builds kept in "<data>/asr" move to where the resource manager installs them.
  storage::asr_folders::migrate_once(storage::storage_dirs(env));
  const models::ModelPlaces places = models::model_places(env);
  // What this processor measured of the Whisper models, read before any choice of one.
  models::pace_store::use_file(models::pace_store::file_in(places.data_dir));
  asr::engine::PipelineAsrEngine::Config c;
  c.runtime = sherpa_runtime();
  c.models.resolve = [places](std::string_view id) { return asr::resolve_model_config(places, id); };
  c.models.available = [places] { return asr::sherpa_config::available_entries(places); };
  c.models.stand_in = [places, resources](std::string_view id) {
    const auto manager = resources.lock();
    if (!manager || !manager->catalogue_known()) return asr::sherpa_config::lane_stand_in(places, id);
    return asr::sherpa_config::lane_stand_in(places, id,
                                             [&manager](std::string_view resource) { return manager->listed(resource); });
  };
  c.models.coming = [places, resources = std::move(resources)](std::string_view id) -> std::optional<std::string> {
    const auto manager = resources.lock();
    if (!manager) return std::nullopt;
    return asr::sherpa_config::lane_coming(places, id, [&manager](std::string_view resource) {
      const auto record = manager->get_resource(resource);
      return record && resources::in_download(record->state.kind);
    });
  };
  c.selector = asr::make_model_selector(std::move(qwen), places);
  if (auto paths = platform::resolve_paths(env)) c.vad = asr::engine::profile_vad_factory(*paths);
  c.vad_lost = std::move(vad_lost);
  return c;
}

#if defined(__linux__)
// The translators into English: the storage role, the service's record id and the name its log
// lines give the model, the better first.
struct IntoEnglishModel {
  std::string_view role, id, name;
};
constexpr std::array<IntoEnglishModel, 2> kIntoEnglish{{
    {"mt/t5-into-english-large", "t5-into-english-large", "FLAN-T5 large (into English)"},
    {"mt/t5-into-english", "t5-into-english", "FLAN-T5 base (into English)"},
}};
#endif

// An engine's on-device translation service: the translation model in its
// storage folder (where the data folder lies as the engine starts) and the
// models into English in their own, each loaded by the first translation that
// needs it; the service asks each folder which pairs it translates. No mock
// answers: a missing or broken model is an error the router reports. None
// where the engine does not translate on the machine (macOS uses the system's
// translation framework).
std::shared_ptr<mt::LocalMt> local_translation() {
#if defined(__linux__)
  mt::LocalMtConfig config;
  const storage::StorageDirs dirs = storage::storage_dirs(platform::PathEnv::from_process());
  const unsigned threads = std::clamp(runtime::available_cores() / 2, 1U, 4U);
  // The translator out of English decodes short lines with beams; the ones into English greedily.
  const auto translator_of = [threads](const std::filesystem::path& folder, std::size_t beams = 1) {
    mt::EncoderDecoderTranslator translator;
    translator.model_dir = folder;
    translator.num_threads = threads;
    translator.num_beams = beams;
    translator.beams_up_to_input_tokens = mt::encdec::kShortLineTokens;
    return std::make_shared<mt::TranslatorSlot>(std::move(translator));
  };
  if (const auto folder = storage::roles::resolve(dirs, "mt/madlad400-int4-awq")) {
    // The storage role keeps its name whatever model the catalogue puts there (T5 small in make
    // run's): the log names the model the folder holds.
    config.models.push_back(
        {std::string(mt::LocalMt::kMadladId), mt::encdec::folder_model_name(*folder), *folder, "auto", "auto", 0});
    config.translator = translator_of(*folder, mt::encdec::kShortLineBeams);
  }
  // The translators into English, each in a storage folder of its own, the better first: the service
  // translates with the better one installed, one installed during a session from its next line.
  for (const auto& [role, id, name] : kIntoEnglish) {
    if (const auto folder = storage::roles::resolve(dirs, role)) {
      config.models.push_back({std::string(id), std::string(name), *folder, "auto", "en", 0, translator_of(*folder)});
    }
  }
  // A session the host feeds never loads the runtime itself: the first model load does.
  config.prepare_runtime = [] {
    return inference::runtime::init_onnx_runtime(inference::runtime::runtime_locations(platform::PathEnv::from_process()));
  };
  return std::make_shared<mt::LocalMt>(std::move(config));
#else
  return nullptr;
#endif
}

// What the engine lends its translation side: the token and network monitor,
// the load sampler, sampled when a reading is due, and the on-device
// translation service (which tells at each translation whether a model is in place).
ops::mt::MtEngineLinks mt_links(std::shared_ptr<auth::HostTokenSource> token_source,
                                std::shared_ptr<host::NetworkMonitor> network,
                                std::shared_ptr<inference::runtime::ProcessMonitor> monitor,
                                std::shared_ptr<mt::LocalMt> local = nullptr) {
  ops::mt::MtEngineLinks links;
  links.token_source = std::move(token_source);
  links.network_monitor = std::move(network);
  if (local) {
    // Offered whether or not a model is installed yet: the router asks it at each translation
    // (LocalMt::ready), so a translator downloaded while a session runs serves its next line. A
    // damaged folder counts too: its translation fails naming the files it lacks.
    links.local = [local]() -> std::shared_ptr<mt::LocalTranslator> { return local; };
  }
  if (monitor) {
    links.resources = [monitor]() -> std::optional<mt::ResourceSample> {
      monitor->sample_if_due();
      const auto s = monitor->newest_sample();
      return mt::ResourceSample{s.load_a, s.load_b, s.total_mb, s.used_mb};
    };
  }
  return links;
}

// Builds a session's translation router over the cloud client of the current endpoints. `warm`:
// wake the translation service as the router is built (nobody waits for it).
std::function<std::shared_ptr<pipeline::translation::MtRouter>(const pipeline::MtRouterConfig&,
                                                               std::shared_ptr<host::NetworkMonitor>)>
router_builder(ops::mt::MtEngineLinks links, bool warm) {
  return [links = std::move(links), warm](const pipeline::MtRouterConfig&,
                                          std::shared_ptr<host::NetworkMonitor> network) {
    auto with = links;
    if (network) with.network_monitor = std::move(network);
    auto router = ops::mt::make_engine_router(with);
    // There is no on-device translation framework here: the router stays on the cloud.
    router->use_apple_translation();
    if (warm) {
      if (auto client = std::dynamic_pointer_cast<mt::cloud::CloudMt>(router->cloud())) client->start_warm();
    }
    return pipeline::translation::adapt_mt_router(std::move(router));
  };
}

// The engine's hotword lifecycle as the pipeline reads it: the recognizers' hotwords, the user's
// term pairs and the display-form correction. Nothing is attached in an engine built without it.
void attach_hotwords(pipeline::PipelineServices& s, const std::shared_ptr<hotword::HotwordLifecycle>& lifecycle,
                     runtime::Runtime& rt, const std::shared_ptr<host::EventSink>& events) {
  if (!lifecycle) return;
  auto hotwords = pipeline::engine_hotword_ports(lifecycle, rt, events);
  s.hotword_lifecycle = hotwords;
  s.hotwords = std::move(hotwords);
}

// The services a session fed by the host gets from its engine: its own
// translation router over the cloud client of the current endpoints.
pipeline::HostFedServices host_fed_services(const std::shared_ptr<engine::Engine>& engine) {
  pipeline::HostFedServices s;
  // Shares the engine's ownership: the runtime lives as long as the engine.
  s.pipeline.runtime = std::shared_ptr<runtime::Runtime>(engine, &engine->runtime());
  s.pipeline.asr_engine_config = [resources = std::weak_ptr<const resources::ResourceManager>(engine->resources()),
                                   fetch = vad_fetch(engine->resources(), &engine->runtime())] {
    return recognition_config({}, resources, fetch);
  };
  s.pipeline.network = engine->network_monitor();
  s.pipeline.rnnlm = pipeline::rnnlm_port(engine->rnnlm());
  // The session starts with the router: wake the translation service before its first text.
  s.pipeline.make_router =
      router_builder(mt_links(engine->token_source(), engine->network_monitor(), engine->process_monitor(), engine->local_mt()),
                     true);
  s.host = engine->events();
  attach_hotwords(s.pipeline, engine->hotword_lifecycle(), engine->runtime(), engine->events());
  s.pipeline.quota_held = [] { return mt::QuotaHold::global()->held(); };
  s.pipeline.speech_metrics = pipeline::process_metrics();
  s.pipeline.asr_metrics = pipeline::process_metrics();
  s.pipeline.translation_metrics = pipeline::process_metrics();
  // Records and clips as the engine's session control sets them ("session.set_records").
  s.records = [weak = std::weak_ptr<engine::Engine>(engine)](std::shared_ptr<host::EventSink> gated,
                                                             std::shared_ptr<host::HostHooks> gate)
      -> std::shared_ptr<pipeline::records::Service> {
    auto core = weak.lock();
    if (!core) return nullptr;
    auto service = pipeline::records::host_fed_record_service(core->runtime(), std::move(gated), core->hooks(),
                                                              std::move(gate));
    session::follow_records_settings(*service, core->session());
    return service;
  };
  // The microphone finals the engine's collector keeps go to the host's clip store.
  if (engine->sample_collector())
    s.mic_audio = std::make_shared<pipeline::MicAudioCollection>(engine->sample_collector());
  return s;
}

// Marks a session as running for the idle microphone forwarding while it captures; the mark
// goes once the capture has ended.
class SessionMark {
 public:
  SessionMark(std::shared_ptr<void> capture, std::shared_ptr<audio::idle_forward::SessionActive> flag,
              std::shared_ptr<std::atomic<bool>> synthesis_flag)
      : capture_(std::move(capture)), flag_(std::move(flag)), synthesis_flag_(std::move(synthesis_flag)) {
    set(true);
  }
  SessionMark(const SessionMark&) = delete;
  SessionMark& operator=(const SessionMark&) = delete;
  ~SessionMark() {
    capture_.reset();
    set(false);
  }

 private:
  void set(bool active) {
    // Speech synthesis reads the same mark: a "session" residency prewarms while it is set.
    if (synthesis_flag_) synthesis_flag_->store(active, std::memory_order_release);
    std::unique_lock lock(flag_->m);
    flag_->active = active;
  }
  std::shared_ptr<void> capture_;
  std::shared_ptr<audio::idle_forward::SessionActive> flag_;
  std::shared_ptr<std::atomic<bool>> synthesis_flag_;
};

// The session microphone's tap (on the device's thread): voice out's passthrough.
void voice_out_mic_tap(const float* samples, std::size_t count, std::uint16_t channels, std::uint32_t rate) {
  tts::voice_out::on_capture_mic(std::span<const float>(samples, count), channels, rate);
}

// The gaming side: gaming mode, the NPC matcher with the voice-profile lifecycle over the resource
// manager's slot, the host's game audio; the hook that follows the detected game; and the task that
// switches the per-game wiring (the RNNLM selections, the NPC profile) at gaming mode's game
// events. Events reach the engine's host sink while the engine holds it.
void install_gaming(runtime::Runtime& rt, engine::EngineParts& parts) {
  parts.gaming = std::make_shared<game::GamingServices>(game::build_services(parts.resource_slot, rt));
  parts.gaming->rnnlm = parts.rnnlm;
  auto sinks = [weak = std::weak_ptr<host::EventSink>(parts.events)] { return weak.lock(); };
  parts.game_change = std::make_shared<npc_filter::GameChangeHook>(sinks, *parts.gaming, rt);
  // The RNNLM selections follow the game the wiring switches on and off.
  game::ServicesWiring::RnnlmHooks rnnlm;
  if (parts.rnnlm) {
    rnnlm.on_game_detected = [lifecycle = parts.rnnlm](std::string_view game) {
      return lifecycle->on_game_detected(std::string(game));
    };
    rnnlm.on_game_closed = [lifecycle = parts.rnnlm](std::string_view) { return lifecycle->on_game_closed(); };
  }
  parts.game_wiring = std::make_shared<game::ServicesWiring>(*parts.gaming, sinks, std::move(rnnlm));
  parts.gaming_context = std::make_shared<game::GamingContext>();
  parts.gaming_context->state = parts.game_wiring;
  parts.gaming_context->services = parts.gaming;
  parts.gaming_context->set_listener_source(sinks);
  game::spawn_game_wiring(rt, *parts.gaming_context, parts.gaming->gaming->subscribe_game_events());
}

// The pack service's account: the host's access token (the token source knows no user id).
class TokenPackAccount final : public resources::packs::PackAccount {
 public:
  explicit TokenPackAccount(std::weak_ptr<auth::HostTokenSource> tokens) : tokens_(std::move(tokens)) {}
  std::optional<std::string> user_id() const override {
    auto tokens = tokens_.lock();
    return tokens ? tokens->user_id() : std::nullopt;
  }
  boost::asio::awaitable<std::optional<std::string>> access_token() const override {
    auto tokens = tokens_.lock();
    if (!tokens) co_return std::nullopt;
    co_return co_await tokens->access_token();
  }

 private:
  std::weak_ptr<auth::HostTokenSource> tokens_;
};

// What the gaming context's background work reaches: the session's Qwen3-ASR biasing and tier
// decision, the game's manifest and dictionaries, the content packs and the resource manager.
// Every service is held weakly or through the engine's shared slots.
void install_gaming_background(runtime::Runtime& rt, engine::EngineParts& parts) {
  auto hooks = std::make_shared<game::BackgroundHooks>();
  hooks->runtime = &rt;
  hooks->qwen_installed = [qwen = std::weak_ptr(parts.qwen_runtime)] {
    auto state = qwen.lock();
    return state && state->backend() != nullptr;
  };
  hooks->set_qwen_biasing = [qwen = std::weak_ptr(parts.qwen_runtime),
                             session = std::weak_ptr(parts.session)](std::string text) {
    auto state = qwen.lock();
    auto backend = state ? state->backend() : nullptr;
    if (!backend) return false;
    if (auto controller = session.lock()) controller->set_biasing_text(text);
    state->set_biasing_text(text);
    return backend->set_biasing(text);
  };
  hooks->biasing_terms = [hotwords = parts.hotwords, settings = parts.session_settings](
                             std::optional<std::string> game, bool in_game) -> boost::asio::awaitable<std::string> {
    if (!hotwords || !settings) co_return std::string{};
    const auto current = settings->current();
    co_return co_await session::tier::refresh_session_settings(*current, *hotwords, std::move(game), in_game);
  };
  // The decision is awaited: the re-check's background task, which the engine's end waits for,
  // ends only with it.
  hooks->redecide_tier = [session = std::weak_ptr(parts.session)](std::string biasing) -> boost::asio::awaitable<void> {
    session::tier::TierContext context;
    {
      auto controller = session.lock();
      if (!controller) co_return;
      controller->set_biasing_text(std::move(biasing));
      controller->settings()->replace(*controller->settings()->current());
      context = controller->tier_context();
    }
    if (!context.runtime || !context.selector || !context.settings) co_return;
    co_await session::tier::await_decision(std::move(context));
  };
  hooks->sync_game_manifest = [slot = parts.resource_slot, services = parts.game_resources](std::string game) {
    return resources::sync_game_manifest(slot, services, std::move(game));
  };
  hooks->queue_base_gaming_update = [slot = parts.resource_slot, services = parts.game_resources] {
    return resources::queue_base_gaming_update(slot, services);
  };
  hooks->queue_game_hotwords = [slot = parts.resource_slot, services = parts.game_resources](std::string game) {
    return resources::queue_game_dictionaries(slot, services, std::move(game));
  };
  hooks->pack_client = [slot = parts.resource_slot, tokens = std::weak_ptr(parts.token_source)]()
      -> boost::asio::awaitable<std::shared_ptr<const resources::packs::PackClient>> {
    std::optional<std::filesystem::path> data_root;
    {
      auto held = co_await slot->lock();
      if (*held && held->value().core) data_root = held->value().core->data_root();
    }
    if (tokens.expired()) co_return nullptr;
    co_return resources::packs::pack_client_for_endpoints(std::make_shared<TokenPackAccount>(tokens), data_root);
  };
  hooks->pack_languages = [settings = parts.session_settings] {
    std::vector<std::string> out;
    if (!settings) return out;
    const auto current = settings->current();
    const auto& l = current->languages;
    std::vector<std::string> candidates{l.mic_language, l.desktop_language, l.native};
    candidates.insert(candidates.end(), l.recognition_languages.begin(), l.recognition_languages.end());
    for (const auto& language : candidates) {
      if (resources::is_pack_language(language) && std::ranges::find(out, language) == out.end()) out.push_back(language);
    }
    return out;
  };
  hooks->after_pack_install = [rnnlm = std::weak_ptr(parts.rnnlm)] {
    if (auto lifecycle = rnnlm.lock()) (void)lifecycle->init_all_languages();
  };
  hooks->resources = [resources = std::weak_ptr(parts.resources)] { return resources.lock(); };
  parts.gaming_context->background = std::move(hooks);
}

// With a clip store from the host: the engine's sample collector over the collection gate's
// collector-active flag, known to the gate (which clears it when collection stops), and the thread
// that hands its clips to the host. A thread that cannot start leaves the engine without clips.
void install_clip_store(engine::EngineParts& parts, std::shared_ptr<host::ClipSink> sink) {
  if (!sink) return;
  auto collector = std::make_shared<pipeline::collect::SampleCollector>(sink->collector_active());
  auto store = pipeline::collect::ClipStore::start(collector, std::move(sink));
  if (!store) {
    log::warn("[AUDIO-CAP] clip store thread not started, no clip is kept: {}", store.error());
    return;
  }
  host::collection_gate::register_collector(collector);
  parts.sample_collector = std::move(collector);
  parts.clip_store = std::move(*store);
}

// The pipeline of the engine's own sessions ("session.start"): the recognition engine over the
// engine's Qwen3-ASR runtime state, the same translation router as host-fed sessions, and audio
// from the machine's own devices through the capture thread.
std::shared_ptr<pipeline::Pipeline> session_pipeline(runtime::Runtime& rt, const engine::EngineParts& parts,
                                                    std::shared_ptr<pipeline::records::Service> records) {
  pipeline::PipelineServices s;
  s.records = std::move(records);
  // The runtime outlives every engine of the process.
  s.runtime = std::shared_ptr<runtime::Runtime>(std::shared_ptr<runtime::Runtime>{}, &rt);
  s.asr_engine_config = [qwen = parts.qwen_runtime, modes = parts.selector,
                         resources = std::weak_ptr<const resources::ResourceManager>(parts.resources),
                         fetch = vad_fetch(parts.resources, &rt)] {
    auto config = recognition_config(session::tier::stream_qwen_support(modes, qwen), resources, fetch);
    // The support above already holds the mode's preference; while the mode prefers the local
    // decoder it serves the whole language set (the base set as well as the extended one).
    config.selector->set_prefer_qwen(true);
    config.selector->set_qwen_base_set(true);
    config.qwen_runtime = qwen;
    return config;
  };
  s.network = parts.network_monitor;
  s.rnnlm = pipeline::rnnlm_port(parts.rnnlm);
  // Gaming mode's view and its NPC voice filter: results are judged while gaming mode is on.
  if (parts.gaming) {
    s.gaming = std::make_shared<pipeline::npc::GamingView>(parts.gaming->gaming);
    s.npc_filter = std::make_shared<pipeline::npc::GamingNpcFilter>(parts.gaming->gaming, parts.gaming->voice_lines);
    s.router_npc_filter = std::make_shared<pipeline::npc::RouterNpcFilter>(parts.gaming->gaming);
  }
  attach_hotwords(s, parts.hotword_lifecycle, rt, parts.events);
  s.quota_held = [] { return mt::QuotaHold::global()->held(); };
  s.speech_metrics = pipeline::process_metrics();
  s.asr_metrics = pipeline::process_metrics();
  s.translation_metrics = pipeline::process_metrics();
  // "session.start" wakes the translation service itself.
  s.make_router = router_builder(
      mt_links(parts.token_source, parts.network_monitor, parts.process_monitor, parts.local_mt), false);
  // While the session captures, the idle forwarding of the microphone to the virtual cable pauses.
  std::shared_ptr<audio::idle_forward::SessionActive> session_active =
      parts.idle_forward ? parts.idle_forward->session : nullptr;
  std::shared_ptr<std::atomic<bool>> synthesis_active = parts.synth ? parts.synth->handles().session_active : nullptr;
  // Finals of the user's speech are spoken through the speak session of the synthesis side.
  s.voice_out_service = [service = pipeline::voice_out_lang::synth_voice_out(parts.synth)] { return service; };
  // Texts the session channel hands over go onto the synthesis side's voice-out queue.
  s.voice_out_queue = pipeline::voice_out_lang::synth_speak_queue(parts.synth);
  // The router's side of voice out: input holds, the speech-onset nudge, finals for voice learning.
  s.voice_out_playback = pipeline::voice_out_lang::synth_playback(parts.synth);
  // A muted microphone is not forwarded into the virtual microphone either.
  s.mic_mute_changed = [](bool muted) { tts::voice_out::set_mic_muted(muted); };
  s.start_capture = [session_active, synthesis_active](const pipeline::AudioStartRequest& request,
                                                       std::shared_ptr<host::EventSink> events)
      -> std::expected<pipeline::AudioRun, pipeline::PipelineError> {
    // The microphone's blocks also reach voice out (passthrough into the virtual microphone and
    // the voiceprint capture).
    const audio::devices::SessionCaptureRequest wanted{request.mic, request.desktop, request.mic_device_id,
                                                       request.desktop_device_id, &voice_out_mic_tap};
    auto started = audio::devices::start_session_capture(wanted, std::move(events), platform::audio::default_host());
    if (!started) return std::unexpected(pipeline::PipelineError::other("Audio error: " + started.error()));
    pipeline::AudioRun run;
    run.started = {started->mic_running, started->desktop_running};
    run.capture_stop = started->stop;
    run.mic = started->handle.mic_ring;
    run.sources = started->handle.sources;
    run.capture = std::move(started->handle);
    run.capture_owner = std::move(started->owner);
    if (session_active) {
      run.capture_owner = std::make_shared<SessionMark>(std::move(run.capture_owner), session_active, synthesis_active);
    }
    return run;
  };
  auto pipe = std::make_shared<pipeline::TranslationPipeline>(std::move(s));
  // Finals become training samples for the host while its state allows them.
  pipe->set_training_sample_submission(std::make_shared<pipeline::collect::EngineSampleSink>());
  // The microphone finals the collector keeps go to the host's clip store.
  if (parts.sample_collector)
    pipe->set_mic_audio_collection(std::make_shared<pipeline::MicAudioCollection>(parts.sample_collector));
  return pipe;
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
  if (builder.options.frame_source_host) parts.frame_source = std::move(builder.frame_source);
  auto context = std::make_shared<engine::ContextCell>(std::make_shared<const engine::EngineContext>(
      engine::EngineContext{parts.number, parts.helper_state, parts.token_source}));
  engine::registry::add({parts.token, parts.busy, parts.number, parts.helper_state, parts.token_source, context});
  try {
    // Process-wide hooks.
    if (!g_process_hooks_installed.exchange(true)) {
      host_fed::set_build_starter(pipeline::host_fed_starter(&host_fed_services));
      // GPU warm-up events go to the newest engine's host.
      auto& lane = inference::runtime::process_gpu_lane();
      lane.set_speech_hook([](std::string_view stage) {
        if (auto hooks = host::hooks_registry::current()) {
          host::HostEventSink sink(std::move(hooks));
          // An empty stage: the warm-up released the lane.
          inference::notices::emit_gpu_warmup(sink, stage.empty() ? std::nullopt : std::optional(stage));
        }
      });
      lane.set_notice_hook([](std::string_view reason) {
        if (auto hooks = host::hooks_registry::current()) {
          host::HostEventSink sink(std::move(hooks));
          inference::notices::emit_gpu_warmup_notice(sink, reason);
        }
      });
      // The cloud recognition route's notices to the user: a "system-notification" on the newest
      // engine's host.
      asr::cloud::notice::install_host_sink(std::make_shared<const asr::cloud::notice::NoticeSink>(
          [](asr::cloud::CloudNoticeKind kind) {
            auto hooks = host::hooks_registry::current();
            if (!hooks) return;
            host::HostEventSink sink(std::move(hooks));
            using N = asr::notices::CloudAsrNotification;
            const N shown = kind == asr::cloud::CloudNoticeKind::Reconnecting    ? N::reconnecting
                            : kind == asr::cloud::CloudNoticeKind::LocalFallback ? N::local_fallback
                                                                                 : N::restored;
            asr::notices::emit_cloud_asr_notification(sink, shown);
          }));
      // The cloud recognizer: the cloud-first check starts on the tier decision's request, and a
      // loaded local decoder is published in the routed wrapper whose route changes reach the newest
      // engine's host ("asr-cloud-route", "asr-cloud-unavailable", "asr-cloud-restored").
      asr::qwen::cloud::router::install_route_hook(std::make_shared<const asr::qwen::cloud::router::RouteHook>(
          [](const asr::qwen::cloud::router::RouteEvent& event) {
            auto hooks = host::hooks_registry::current();
            if (!hooks) return;
            host::HostEventSink sink(std::move(hooks));
            asr::notices::emit_cloud_route_events(sink, asr::qwen::cloud::router::route_change_of(event),
                                                  cloud_notice_file());
          }));
      asr::qwen::cloud::install_cloud_checks();
      // The probe that reopens a failed cloud-audio route.
      asr::cloud::set_cloud_audio_probe_starter([] { return asr::qwen::cloud::spawn_probe(); });
      // The cloud-audio route itself: its start, hand-back and the switch thread's move.
      asr::qwen::cloud::cloud_audio::install_audio_route();
      // The offer of the cloud-audio route to the player: "asr-cloud-audio-offer" on the newest
      // engine's host.
      asr::cloud::audio::install_offer_hook(std::make_shared<const asr::cloud::audio::OfferHook>(
          [](std::string_view reason, bool before_start) {
            auto hooks = host::hooks_registry::current();
            if (!hooks) return;
            host::HostEventSink sink(std::move(hooks));
            asr::notices::emit_cloud_route_events(
                sink, asr::notices::route::AudioOffer{std::string(reason), before_start}, cloud_notice_file());
          }));
      // The translation allowance, read through the newest engine's host while the quota hold is in force.
      mt::QuotaHold::global()->set_reader([]() -> boost::asio::awaitable<std::optional<mt::UsageReading>> {
        auto hooks = host::hooks_registry::current();
        runtime::Runtime* engine_rt = host::global();
        if (!hooks || !engine_rt) co_return std::nullopt;
        const auto answer = co_await host::check_quota(*engine_rt, std::move(hooks));
        if (!answer) co_return std::nullopt;
        mt::UsageReading reading;
        reading.spent = answer->spent;
        if (answer->reset_in_ms) reading.reset_in = std::chrono::milliseconds(*answer->reset_in_ms);
        co_return reading;
      });
      // Where the recognition tier looks for installed models and its notice file (the
      // llama.cpp run-time folder is looked up from the executable); and whether some
      // engine is busy with a session.
      const platform::PathEnv env = platform::PathEnv::from_process();
      asr::qwen::model_select::set_storage_dirs(storage::storage_dirs(env));
      if (auto paths = platform::resolve_paths(env)) {
        asr::cloud::notice::set_folder(paths->data_dir);
        asr::cloud::audio::set_consent_folder(paths->data_dir);
      }
      asr::tier_hook::set_query_state([] { return engine::registry::any_busy(); });
      // The local Qwen3-ASR decoder is part of this engine: the tier serves its languages wherever
      // it can run on this machine, and its sherpa-onnx fallback builds on the process's sherpa-onnx.
      session::tier::set_qwen_languages(
          {[](std::string_view code) { return asr::qwen::loader::local_qwen_available(true, code); },
           [](std::string_view code) {
             return asr::qwen::language_supported_extended(code) && asr::qwen::loader::local_qwen_available(true, code);
           }});
      if (!sherpa_runtime().path.empty()) {
        asr::qwen::set_sherpa_library(
            std::shared_ptr<const inference::SherpaRuntime>(std::shared_ptr<void>{}, &sherpa_runtime()));
        // This computer's Piper voice speaks through the same library.
        tts::piper::set_sherpa_runtime(
            std::shared_ptr<const inference::SherpaRuntime>(std::shared_ptr<void>{}, &sherpa_runtime()));
        // Voice learning finds the user's speech with the TEN detector of the "vad" resource.
        if (auto paths = platform::resolve_paths(env)) {
          tts::VoiceprintCapture::instance().set_detector_factory(
              tts::voiceprint_capture::ten_vad_factory(sherpa_runtime().vad, *paths));
        }
      }
      log::debug("[ENGINE] process-wide hooks installed by engine {}", parts.number);
    }

    // Write-once slots: endpoints, request identity, the runtime for engine-less work.
    if (builder.endpoints) host::set_endpoint_source([set = *builder.endpoints] { return set; });
    if (builder.identity) http::set_client_identity(*builder.identity);
    runtime::install_engine_handle(rt);
    // Installed hotword packs are sealed at rest by the hotword dictionaries' own sealer.
    resources::set_dictionary_sealer(
        [](const std::filesystem::path& folder) -> std::expected<std::vector<resources::SealedDictionary>, std::string> {
          std::vector<resources::SealedDictionary> out;
          for (auto& r : hotword::sealed::seal_served_dictionaries(folder))
            out.push_back({std::move(r.relative_path), std::move(r.plain_sha256), std::move(r.stored_sha256), r.stored_len,
                           r.sealed_now});
          return out;
        });
    // The content-pack slots this installation owns (the newest engine's list), as the resource
    // manager looks them up. Creation has checked each slot already.
    if (auto refused = resources::normalize_owned_slots(builder.options.owned_slots))
      log::warn("[ENGINE] owned slots not taken: {}", *refused);

    // The recognition-mode selector, seeded from the settings.
    records::EngineSettings settings = initial_settings(builder.settings);
    parts.selector = std::make_shared<asr::AsrModeSelector>();
    seed_selector(*parts.selector, settings.models);
    // The Qwen3-ASR runtime state, the resource manager's slot (filled by "resource.initialize")
    // with the session layer's face of it, and the hotword manager's slot. The hotword manager
    // joins here when it is built.
    parts.qwen_runtime = std::make_shared<asr::qwen::QwenRuntimeState>();
    // The voice standby watches the first engine's runtime (one watch per process).
    asr::qwen::standby::spawn_watch(parts.qwen_runtime, parts.selector);
    parts.resource_slot = std::make_shared<resources::ResourceManagerSlot>();
    parts.resources = std::make_shared<resources::AcquiringResourceManager>(parts.resource_slot);
    parts.hotwords = std::make_shared<runtime::AsyncMutex<std::shared_ptr<hotword::HotwordManager>>>();
    parts.hotword_lifecycle = std::make_shared<hotword::HotwordLifecycle>(parts.hotwords);
    parts.rnnlm = std::make_shared<rnnlm::RnnlmLifecycle>();
    parts.settings = std::move(settings);

    // Offline detection. The shared game state and the hotword integration join here.
    parts.network_monitor = make_network_monitor(rt);
    // The load sampler the translation router's hybrid controller reads.
    parts.process_monitor = inference::runtime::monitor::new_process_monitor();
    // The on-device translation service, then the translation side of the "mt." operations;
    // the router joins with "mt.init".
    parts.local_mt = local_translation();
    parts.ocr = ocr::OcrService::create();
    parts.events = std::make_shared<host::HostEventSink>(builder.hooks);
    // What a game's resources are queued with: the RNNLM languages, then the dictionaries' reload.
    {
      auto game_resources = std::make_shared<resources::GameResourceServices>();
      game_resources->rnnlm_languages = parts.rnnlm->supported_languages();
      game_resources->reload_dictionaries =
          [lifecycle = parts.hotword_lifecycle, events = parts.events,
           &rt]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        co_return co_await lifecycle->reload_dictionaries(rt, *events);
      };
      parts.game_resources = std::move(game_resources);
    }
    install_gaming(rt, parts);
    {
      auto links = mt_links(parts.token_source, parts.network_monitor, parts.process_monitor, parts.local_mt);
      links.runtime = &rt;
      links.events = parts.events;
      parts.mt = ops::mt::connected_mt_services(std::move(links));
    }

    // The idle microphone forwarding's shared state, the process's (one forwarder runs per process,
    // started by the first engine): the session's capture pauses it, voice out switches it.
    parts.idle_forward = std::make_shared<audio::idle_forward::Services>(audio::idle_forward::process_services());
    // Speech synthesis, before the pipeline that speaks through it.
    parts.synth = engine::make_synth(parts, builder.options.voice_output_host, builder.hooks);

    // The session settings, then the session controller over them and the engine's pipeline.
    // OCR, gaming and the NPC filter join before this step as they are built.
    parts.session_settings = std::make_shared<session::SettingsStore>(parts.settings);
    session::ControllerOptions session_options;
    session_options.dev_recording = builder.options.dev_recording;
    parts.dev_recording = std::make_shared<session::dev_recording::DevRecording>(builder.options.dev_recording);
    session::SessionServices session_services;
    session_services.dev_recording = parts.dev_recording;
    session_services.qwen_runtime = parts.qwen_runtime;
    session_services.busy = parts.busy;
    session_services.selector = parts.selector;
    session_services.resources = parts.resources;
    session_services.hotwords = parts.hotwords;
    session_services.rnnlm = parts.rnnlm;
    // A game the host names: gaming records it and starts its background work.
    session_services.host_game_named = [context = std::weak_ptr(parts.gaming_context)](const session::HostGame& game) {
      if (auto ctx = context.lock())
        game::host_game::on_host_named_game(*ctx, game::HostNamedGame{game.id, game.display_name, game.exe, game.manual});
    };
    session_services.sync_game_packs = [context = std::weak_ptr(parts.gaming_context)] {
      if (auto ctx = context.lock()) game::spawn_current_game_pack_sync(*ctx);
    };
    // Gaming mode follows the host's game and switch: the game-change hook records the game, builds
    // its NPC filter and loads its voice profile; the switch reaches the gaming context's observers.
    session_services.gaming_game_started = [hook = std::weak_ptr(parts.game_change)](const session::HostGame& game) {
      if (auto h = hook.lock()) h->on_game_changed(npc_filter::ChangedGame{*game.id, game.exe, game.display_name, game.pid});
    };
    session_services.gaming_game_exited = [hook = std::weak_ptr(parts.game_change)] {
      if (auto h = hook.lock()) h->on_game_changed(std::nullopt);
    };
    // A switch that changed gaming mode also tells the host its new status, as the gaming page's does.
    session_services.gaming_switch = [context = std::weak_ptr(parts.gaming_context),
                                      gaming = std::weak_ptr(parts.gaming),
                                      sink = std::weak_ptr(parts.events)](bool on) {
      auto ctx = context.lock();
      if (!ctx) return;
      const auto services = gaming.lock();
      const auto mode_on = [&] { return services && services->gaming && services->gaming->enabled(); };
      const bool before = mode_on();
      ctx->observers.notify(on);
      if (mode_on() != before) ops::gaming::publish_npc_state(sink.lock(), services.get(), *ctx);
    };
    session_services.cloud_mt_health = [links = mt_links(parts.token_source, parts.network_monitor,
                                                         parts.process_monitor)]() -> boost::asio::awaitable<bool> {
      auto client = std::dynamic_pointer_cast<mt::cloud::CloudMt>(ops::mt::current_cloud_client(links));
      if (!client) co_return false;
      co_return co_await client->report_health();
    };
    // The session's translators on this computer load in the background as it starts, and as one
    // is installed while it runs; the lines wait for them only while they still load.
    if (parts.local_mt) {
      session_services.prepare_translation = [&rt, local = parts.local_mt](
                                                 std::vector<std::pair<std::string, std::string>> pairs) {
        if (pairs.empty()) return;
        auto load = [](std::shared_ptr<mt::LocalMt> service,
                       std::vector<std::pair<std::string, std::string>> wanted) -> boost::asio::awaitable<void> {
          for (auto& [source, target] : wanted) co_await service->prepare(std::move(source), std::move(target));
        };
        (void)rt.spawn(load(local, std::move(pairs)));
      };
    }
    session_services.cloud_mt_warm = [mt = parts.mt, links = mt_links(parts.token_source, parts.network_monitor,
                                                                       parts.process_monitor)] {
      if (!mt || !mt->cloud || !mt->cloud->configured()) return false;
      auto client = std::dynamic_pointer_cast<mt::cloud::CloudMt>(ops::mt::current_cloud_client(links));
      if (!client) return false;
      client->start_warm();
      return true;
    };
    session_services.catalogue_entry =
        [](std::string_view language) -> std::optional<session::SessionServices::CatalogueEntry> {
      const models::ModelPlaces places = models::model_places(platform::PathEnv::from_process());
      auto entry = asr::sherpa_config::catalogue_entry(places, language);
      if (!entry) return std::nullopt;
      return session::SessionServices::CatalogueEntry{entry->id,
                                                      models::model_files_present(asr::model_file_set(*entry)),
                                                      entry->display_name, entry->model_path.parent_path().string()};
    };
    install_clip_store(parts, std::move(builder.clip_sink));
    auto utterance_records = pipeline::records::engine_record_service(rt, builder.hooks);
    parts.session = std::make_shared<session::SessionController>(rt, parts.events, parts.session_settings,
                                                                 pipeline::create([&rt, &parts, utterance_records] {
                                                                   return session_pipeline(rt, parts, utterance_records);
                                                                 }),
                                                                 session_options,
                                                                 std::move(session_services));
    session::follow_records_settings(*utterance_records, parts.session);
    // The RNNLMs of the languages the game wiring changed reach the session's running pipeline.
    if (auto wiring = std::dynamic_pointer_cast<game::ServicesWiring>(parts.game_wiring)) {
      wiring->set_apply_rnnlms([weak = std::weak_ptr<session::SessionController>(parts.session),
                                lifecycle = std::weak_ptr<rnnlm::RnnlmLifecycle>(parts.rnnlm)](
                                   std::vector<std::string> languages) -> boost::asio::awaitable<void> {
        auto controller = weak.lock();
        if (!controller) co_return;
        co_await controller->with_pipeline([&](pipeline::Pipeline& pipe) {
          if (auto l = lifecycle.lock()) rnnlm::log_applied(*l, languages);
          pipe.refresh_rnnlms(languages);
        });
      });
    }
    install_gaming_background(rt, parts);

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
