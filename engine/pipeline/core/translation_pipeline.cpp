/*
 * Builds a recognition engine and a translation router in init, then runs one audio session at a
 * time: start_audio or start_host_fed makes an audio router, a result channel and two tasks, and
 * stop ends them. The router task feeds recognised speech into the channel and the result task
 * consumes it through the inputs that run_inputs assembles. run_lock_ covers the state of a run,
 * slots_lock_ the exchangeable services, and the holder's own lock the engine. Where locks nest,
 * run_lock_ is taken before the router's or the engine's lock. Callers copy a shared pointer under
 * its lock and work on the copy afterwards.
 */
#include "engine/pipeline/core/translation_pipeline.h"
#include "engine/pipeline/stream_labels.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "core/contract/enums.h"
#include "core/contract/events.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "engine/pipeline/intake/engine_recognizer.h"
#include "engine/pipeline/records/record_body.h"
#include "engine/host/event_sink.h"
#include "engine/mt/router/service_health.h"

namespace kavrel::pipeline {

namespace {

constexpr std::string_view kInitStatusEvent = events::kPipelineInitStatus;
constexpr std::uint32_t kMicStream = std::to_underlying(ops::Lane::Mic);
// The kinds of record-only messages: recorded as "empty", "dropped" or "filtered" (a game lane's flush).
constexpr std::uint8_t kRecordOnlyEmpty = 0;
constexpr std::uint8_t kRecordOnlyDropped = pipeline::intake::kMessageCollectOnly;
constexpr std::uint8_t kRecordOnlyFiltered = 2;
constexpr std::uint32_t kDesktopStream = std::to_underlying(ops::Lane::Desktop);
// Streams whose recognizers exist before audio flows.
constexpr std::array<std::uint32_t, 2> kPreloadStreams{kMicStream, kDesktopStream};
// The streams the active model name is looked for in, in this order.
constexpr std::array<std::uint32_t, 3> kNamedStreams{0, 1, 2};

// The prefix goes on here once, and unknown_stream builds on it: unknown_stream("foo") reads
// "Audio error: Unknown stream: foo".
PipelineError audio_error(std::string_view text) { return PipelineError::other(fmt::format("Audio error: {}", text)); }
PipelineError unknown_stream(std::string_view name) { return audio_error(fmt::format("Unknown stream: {}", name)); }

// The range test comes before at(), which would throw on a larger value: 3 gives "Legacy", 4 and
// above give "Unknown". The name is used for the log.
std::string_view integration_mode_name(std::uint8_t mode) {
  static constexpr std::array<std::string_view, 4> kNames{"Stable", "Gaming", "Meeting", "Legacy"};
  return mode < kNames.size() ? kNames.at(mode) : std::string_view{"Unknown"};
}

// The engine's recognizer table and selector as RNNLM invalidation sees them;
// the caller holds the engine's mutex.
class EngineRebuildPorts final : public asr::RnnlmRebuildPorts {
 public:
  // Keeps a plain reference, so an instance must stay within the scope that holds the engine's
  // mutex; its users here create it on the stack right after taking that lock.
  explicit EngineRebuildPorts(asr::engine::PipelineAsrEngine& engine) : engine_(engine) {}
  // Streams without a recognizer are passed over, so invalidation visits just the ones that have
  // something to rebuild.
  void for_each_recognizer(const std::function<void(std::uint32_t, const std::string&)>& visit) override {
    for (std::uint32_t stream : kNamedStreams) {
      if (auto provenance = engine_.recognizer_provenance(stream)) visit(stream, provenance->model_id);
    }
  }
  std::string model_for_stream(std::uint32_t stream) override { return engine_.model_for_stream(stream); }
  std::optional<std::string> language_of_model(std::string_view model_id) override {
    return engine_.model_language(model_id);
  }
  void ensure_recognizer(std::uint32_t stream, const std::string& model_id, bool quiet) override {
    engine_.ensure_recognizer(stream, model_id, quiet);
  }

 private:
  asr::engine::PipelineAsrEngine& engine_;
};

}  // namespace

// attached_ is filled from the member services_ because the parameter has been moved from by then;
// this relies on services_ being declared before attached_ in the class. The three nulls are the
// slots without a start-up service, which their setters fill later.
TranslationPipeline::TranslationPipeline(PipelineServices services)
    : services_(std::move(services)),
      attached_{services_.hotword_lifecycle, services_.hotwords, services_.rnnlm, services_.gaming,
                services_.network, nullptr, nullptr, nullptr},
      anchor_(std::make_shared<Anchor>()) {
  // Callbacks that may outlive the pipeline hold the anchor instead of the pipeline. They read
  // this pointer under the anchor's lock and take null as "the pipeline is gone".
  anchor_->pipeline = this;
}

// The run is stopped first, then the exclusive lock waits for every callback that is inside the
// pipeline through the anchor's shared lock. Callbacks that come later find null and use their
// fallback. Without the wait, one of them could go on reading members that are being destroyed.
TranslationPipeline::~TranslationPipeline() {
  (void)stop();
  std::unique_lock lock(anchor_->lock);
  anchor_->pipeline = nullptr;
}

// Returns a copy, so the callers emit without slots_lock_ held and the sink stays alive during the
// call even if set_event_sink replaces it meanwhile.
std::shared_ptr<host::EventSink> TranslationPipeline::sink() const {
  std::shared_lock lock(slots_lock_);
  return sink_;
}

void TranslationPipeline::emit_status(std::string_view component, std::string_view status,
                                      std::string_view message) const {
  if (auto s = sink()) {
    s->emit(kInitStatusEvent, json::Value{{"component", component}, {"status", status}, {"message", message}});
  }
}

// The order matters: the engine is created and its models selected, then hotwords and RNNLMs are
// put in, and then the recognizers are preloaded so that they are built with both. The router
// comes last. The one failure is a missing engine configuration, found before anything is changed.
// A second call replaces the engine, the RNNLM table and the router.
std::expected<void, PipelineError> TranslationPipeline::init(const PipelineConfig& config) {
  if (!services_.asr_engine_config) return std::unexpected(PipelineError::not_available());

  // The recognition models are named as the streams run them, once the engine has chosen them.
  KLOG_INFO("Initializing translation pipeline");
  {
    // These are the names from the configuration. active_asr_model falls back to asr_model_ as
    // long as no stream has a recognizer.
    std::lock_guard lock(models_lock_);
    asr_model_ = config.asr_model_id;
    mt_model_ = config.mt_model_id;
  }

  KLOG_INFO("Initializing PipelineAsrEngine with Silero VAD...");
  emit_status("pipeline-asr", "loading", "Initializing Silero VAD pipeline...");

  // A fresh RNNLM table per engine: selections of an earlier init do not leak in.
  auto rnnlm_table = std::make_shared<asr::RnnlmRegistry>();
  asr::engine::PipelineAsrEngine::Config engine_config = services_.asr_engine_config();
  engine_config.profile = "meeting";
  // The engine and the pipeline share this table, so selections registered later through
  // rnnlm_table_ reach the recognizers this engine builds.
  engine_config.rnnlm = rnnlm_table;
  // A recognizer built while the session runs (a lane's first model, a language change, a model
  // installed meanwhile) loads on the runtime's blocking pool: the router's thread, which asks for
  // it, goes on taking and decoding the other lanes' audio. The pipeline holds the runtime.
  if (engine_config.tasks == nullptr) engine_config.tasks = services_.runtime.get();
  auto engine = std::make_shared<LockedAsrEngine>();
  engine->engine = std::make_unique<asr::engine::PipelineAsrEngine>(std::move(engine_config));

  const Languages langs = languages();
  // No lock is needed yet: the engine is still known to this thread alone. Once it is in the slot
  // below, each use takes the holder's lock.
  engine->engine->update_model_selection(langs.native, langs.mic, langs.desktop);
  KLOG_INFO("Initialized PipelineAsrEngine with languages: native={}, mic={}, desktop={}", langs.native, langs.mic,
            langs.desktop);
  {
    // The engine becomes visible before its recognizers are loaded, so a query from another thread
    // can find an engine whose streams have no recognizer yet.
    std::unique_lock lock(slots_lock_);
    engine_ = engine;
  }

  // The engine gets the sink that is set at this moment, so the host sets its sink before init;
  // set_event_sink changes the pipeline's slot and does not touch the engine.
  const auto host_sink = sink();
  if (host_sink) {
    std::lock_guard lock(engine->lock);
    engine->engine->set_event_sink(host_sink);
  }
  KLOG_INFO("PipelineAsrEngine initialized successfully with Silero VAD");

  const Attached services = attached();
  // Hotwords go in with invalidate=false, because this new engine has no recognizers to rebuild
  // yet. With the microphone and desktop both on "en" the language is loaded once; with "en" and
  // "de" each is loaded.
  if (services.hotword_lifecycle && host_sink) {
    KLOG_INFO("Exporting hotwords for initial languages...");
    load_hotwords(services, *engine, langs.mic, false);
    if (langs.desktop != langs.mic) load_hotwords(services, *engine, langs.desktop, false);
    follow_hotword_reloads(services);
  }

  if (services.rnnlm) register_rnnlms(*engine, *rnnlm_table);
  {
    // Stored after register_rnnlms has filled it. Until then a language change finds the earlier
    // table or none; with none, reinject_rnnlms returns at once.
    std::unique_lock lock(slots_lock_);
    rnnlm_table_ = rnnlm_table;
  }

  KLOG_INFO("Eagerly loading ASR models for configured languages...");
  std::size_t preloaded = 0;
  bool refused = false;  // a model that is there failed to load (a model not installed yet is no fault)
  {
    std::lock_guard lock(engine->lock);
    engine->engine->preload_models(kPreloadStreams);
    for (const std::uint32_t stream : kPreloadStreams) {
      // A stream without a recognizer counts as refused only if the engine reports a load problem
      // for its model. With the microphone loaded and the desktop model not installed the log says
      // "1 of 2" as information; with a desktop model that failed to load it says so as a warning.
      if (engine->engine->has_recognizer(stream)) ++preloaded;
      else refused = refused || engine->engine->load_problem(engine->engine->model_for_stream(stream)).has_value();
    }
  }
  // Ready is said only of recognizers that loaded; a lane whose model failed to load is named
  // above by the engine and loads once its model is on disk.
  if (preloaded == kPreloadStreams.size()) {
    KLOG_INFO("ASR models preloaded - ready for instant recognition");
  } else if (refused) {
    KLOG_WARN("ASR models preloaded for {} of {} streams; the others wait for their model", preloaded,
              kPreloadStreams.size());
  } else {
    KLOG_INFO("ASR models preloaded for {} of {} streams; the others wait for their model to be installed",
              preloaded, kPreloadStreams.size());
  }

  // Sent whatever the preload count was: a lane still waiting for its model does not hold up the
  // rest of the session.
  emit_status("pipeline-asr", "ready", "Silero VAD pipeline ready");
  emit_status("mt", "loading", "Preparing...");

  std::shared_ptr<translation::MtRouter> router;
  if (services_.make_router) {
    if (!services.network) KLOG_WARN("No network monitor available for MT router");
    // The router takes the network monitor attached at this moment. One set after init goes into
    // the slot and reaches a router at the next init.
    router = services_.make_router(config.router, services.network);
  }
  if (router) {
    // This platform has no on-device translation framework: the router translates in the cloud,
    // and on the machine when the cloud fails where it holds the on-device translator.
    const bool local = router->local_fallback();
    if (local) {
      KLOG_INFO("MT uses the cloud with on-device fallback");
    } else {
      KLOG_INFO("MT uses the cloud only: no on-device translator is installed");
    }
    // The list says what the start's cloud check found: a service that did not answer is not ready.
    if (!cloud_mt_checked_.load() || cloud_mt_available()) {
      // Before any cloud check has reported, the service is taken as ready. After one, the answer
      // decides: available gives "ready", not available gives "ready" with the not-answering text
      // when there is an on-device fallback, and "warning" when there is none.
      emit_status("mt", "ready", "Cloud MT ready");
    } else if (local) {
      // Which of the session's pairs this computer translates meanwhile is the pickers' note's to say.
      emit_status("mt", "ready", std::string(mt::kServiceNotAnswering));
    } else {
      emit_status("mt", "warning", std::string(mt::kServiceNotAnswering));
    }
  } else {
    // The slot is filled in this case too. start_host_fed takes an empty router slot as a sign
    // that init has not run, and a run without a real router can still transcribe.
    router = translation::unavailable_router();
    KLOG_WARN("MT router: {}", translation::router_unavailable_text());
    emit_status("mt", "warning", translation::router_unavailable_text());
  }
  {
    std::unique_lock lock(slots_lock_);
    router_ = std::move(router);
  }

  emit_status("pipeline", "ready", "Pipeline ready");
  {
    // Written at the end, so initialized_for() names a configuration only after its init has gone
    // through; an init refused at the top leaves the earlier value in place.
    std::lock_guard lock(models_lock_);
    initialized_for_ = config;
  }
  KLOG_INFO("Translation pipeline initialized successfully");
  return {};
}

// Called without the engine's lock, which it takes itself for the hand-over alone: loading can
// wait for the export, and recognition must not stand still for that. "auto" names no language and
// is skipped. A failed load is logged and leaves the engine's present set as it is.
void TranslationPipeline::load_hotwords(const Attached& services, LockedAsrEngine& engine,
                                        const std::string& language, bool invalidate) {
  if (language == "auto" || !services.hotword_lifecycle) return;
  auto loaded = services.hotword_lifecycle->load_for_language(language);
  if (!loaded) {
    KLOG_WARN("[HOTWORD] Failed to load hotwords for {}: {}", language, loaded.error());
    return;
  }
  std::shared_ptr<const std::string> text = std::move(*loaded);
  std::shared_ptr<const std::string> prompt = services.hotword_lifecycle->prompt_words(language);
  // With one line per hotword, the newlines are the count: "A B :2\nC :1\n" gives 2. The number
  // serves the log alone.
  const std::size_t count = text ? static_cast<std::size_t>(std::ranges::count(*text, '\n')) : 0;
  KLOG_INFO("[HOTWORD] Loaded {} hotwords for source language: {}", count, language);
  // A language without hotwords passes none, which clears a set it had before.
  const std::size_t bytes = text ? text->size() : 0;
  // The byte count is taken before this point because the text is moved into the engine below.
  // `changed` then tells whether the engine's set differs, so loading the same words again
  // rebuilds nothing.
  bool changed = false;
  {
    std::lock_guard lock(engine.lock);
    changed = engine.engine->apply_hotword_biasing(language, std::move(text), std::move(prompt));
    // Recognizers built with the old set are rebuilt in the background.
    if (changed && invalidate) {
      EngineRebuildPorts rebuild(*engine.engine);
      (void)asr::invalidate_rnnlm(rebuild, language);
    }
  }
  KLOG_INFO("[HOTWORD] Registered hotwords for {}: {} bytes (changed={})", language, bytes, changed);
}

// Initialising the selections runs before the lock is taken, so the engine is not blocked by it. A
// language without a selection is skipped and its recognizers are built without an RNNLM.
void TranslationPipeline::register_rnnlms(LockedAsrEngine& engine, asr::RnnlmRegistry& table) {
  const auto rnnlm = attached().rnnlm;
  const auto initialised = rnnlm->init_all_languages();
  if (!initialised.empty()) {
    KLOG_INFO("[RNNLM] Initialized selections for languages: {}", fmt::join(initialised, ", "));
  }
  // The table is read while recognizers are built, so it is filled under the
  // engine's mutex, before the preload builds any.
  std::lock_guard lock(engine.lock);
  for (std::string_view language : kRnnlmLanguages) {
    auto selection = rnnlm->selection_for_language(language);
    if (!selection) continue;
    table.register_rnnlm(std::string(language), std::move(*selection));
    KLOG_INFO("[RNNLM] Registered RNNLM for {}", language);
  }
}

std::shared_ptr<pipeline::intake::RouterRecognizer> engine_recognizer(const std::shared_ptr<LockedAsrEngine>& engine) {
  // Null stands for "no engine"; start_audio turns it into its "no audio router" error.
  if (!engine || !engine->engine) return nullptr;
  // Shares ownership of the holder, so the engine lives as long as the router reads it.
  return std::make_shared<pipeline::intake::EngineRecognizer>(
      std::shared_ptr<asr::engine::PipelineAsrEngine>(engine, engine->engine.get()));
}

// A copy of the last completed init's configuration, or none before the first one.
std::optional<PipelineConfig> TranslationPipeline::initialized_for() const {
  std::lock_guard lock(models_lock_);
  return initialized_for_;
}

// run_lock_ is held from the check to the end, so a concurrent start or stop sees either no run or
// a complete one. The capture is opened first, then the router is started, then the two tasks are
// spawned, and the members are set last. An error on the way leaves running_ false and the members
// as they were.
std::expected<AudioStarted, PipelineError> TranslationPipeline::start_audio(const AudioStartRequest& request) {
  if (!services_.runtime || !services_.start_capture) {
    return std::unexpected(PipelineError::not_available());
  }
  std::lock_guard run(run_lock_);
  if (running_) return std::unexpected(PipelineError::already_running());

  auto capture = services_.start_capture(request, sink());
  if (!capture) return std::unexpected(std::move(capture.error()));
  // The capture service may bring a router of its own. If not, one is built from the microphone
  // ring, the sources and the initialised engine, so this path needs init to have run.
  if (!capture->router) {
    auto recognizer = engine_recognizer(asr_engine());
    if (!recognizer || !capture->mic || !capture->sources) {
      // The capture is already open here and the members do not know of it yet, so stop() could
      // not end it. Each error return after this point therefore raises the capture's stop flag
      // itself.
      if (capture->capture_stop) capture->capture_stop->store(true, std::memory_order_release);
      return std::unexpected(PipelineError::other("Audio error: no audio router"));
    }
    capture->router = std::make_shared<pipeline::intake::PipelineAudioRouter>(
        std::move(recognizer), capture->mic, capture->sources,
        services_.router_now ? services_.router_now : pipeline::intake::PipelineAudioRouter::Now{pipeline::intake::RouterClock::now});
  }

  // Each run has its own stop flag and channel; replacing the previous run's
  // sender lets that run's result task (already stopped) drain and end.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The router gets a copy of the sender and the pipeline keeps the other for switch_profile,
  // which sends flushed speech through it. The channel closes when both are gone, which is why
  // stop() drops its own.
  auto [sender, receiver] = pipeline::intake::result_channel();
  {
    // The services are attached before start() and under the same router lock, so the router does
    // not begin without its filter, collector or recorder.
    auto held = capture->router->lock();
    attach_to_router(*capture->router);
    if (capture->capture) capture->router->set_capture_handle(*capture->capture);
    if (auto started = capture->router->start(sender); !started) {
      if (capture->capture_stop) capture->capture_stop->store(true, std::memory_order_release);
      return std::unexpected(PipelineError::other("Audio error: " + started.error().display()));
    }
  }
  if (const auto gaming = attached().gaming; gaming && capture->capture) gaming->set_session_record(*capture->capture);
  const auto host = sink();
  // The run's tasks emit through this wrapper around the host's sink, tied to the run's stop flag.
  // The closing events of stop() go to the host's sink directly and so do not depend on that flag,
  // which is raised by then.
  const std::shared_ptr<host::EventSink> run_sink =
      host ? std::make_shared<StopGatedSink>(host, stopped) : std::shared_ptr<host::EventSink>{};

  // run_lock_ is held here; run_inputs reads the services through slots_lock_ and must not call
  // anything that takes run_lock_ again, such as is_running() or live_router().
  loop::LoopInputs loop_in = run_inputs(run_sink, stopped);
  runtime::Runtime& rt = *services_.runtime;
  tasks_.clear();
  // The flag, the router and the sink are shared with the tasks by copy. The loop inputs and the
  // receiver are moved, since the result task is their one user.
  tasks_.push_back(rt.spawn(run_router_task(
      rt, {capture->router, stopped, run_sink, services_.wall_ms, services_.router_now, services_.router_sleep},
      TaskMode::Normal)));
  tasks_.push_back(
      rt.spawn(run_result_task({std::move(loop_in), std::move(receiver), stopped, run_sink, services_.wall_ms},
                               TaskMode::Normal)));

  stop_flag_ = std::move(stopped);
  // From here live_router() hands out this run's router, so mute, device and recorder changes
  // reach it.
  audio_router_ = std::move(capture->router);
  own_sender_ = std::move(sender);
  capture_stop_ = std::move(capture->capture_stop);
  capture_owner_ = std::move(capture->capture_owner);
  // A lane that was not opened at the start stays false and can be opened later by open_stream,
  // which uses the device id remembered below.
  mic_opened_ = capture->started.mic;
  desktop_opened_ = capture->started.desktop;
  mic_device_ = request.mic_device_id;
  desktop_device_ = request.desktop_device_id;
  running_ = true;
  note_audio_running();
  return capture->started;
}

// From now on a language change swaps the lanes' recognizers in the background: each lane hears
// with the recognizer it has until its new one is built, instead of losing both while they are
// built again one after the other. The Qwen3-ASR keep-alive starts with it.
void TranslationPipeline::note_audio_running() {
  // Called with run_lock_ held, so the engine's lock nests inside it. Code that holds the engine's
  // lock must not ask for run_lock_, or the two could wait for each other; switch_profile releases
  // the one before taking the other.
  const auto engine = asr_engine();
  if (!engine) return;
  std::lock_guard lock(engine->lock);
  if (engine->engine) engine->engine->spawn_keepalive(true);
}

// Stopping when nothing runs succeeds and emits nothing, so the destructor can call it without a
// check. The tasks are told to end but not waited for; join_tasks does that.
std::expected<void, PipelineError> TranslationPipeline::stop() {
  // Released after the lock: letting go of the capture waits for its thread to end.
  std::shared_ptr<void> capture_owner;
  std::lock_guard run(run_lock_);
  if (!running_) return {};
  // Raised before the router is stopped, so the run's tasks can already see that what follows
  // belongs to a run that is ending.
  if (stop_flag_) stop_flag_->store(true, std::memory_order_release);
  if (audio_router_) {
    // The router is stopped but stays in audio_router_: live_router() and router_snapshot() go on
    // answering with the last run's router until the next start replaces it.
    auto held = audio_router_->lock();
    audio_router_->stop();
  }
  // The pipeline's own sender goes too: the channel closes once the router's
  // final messages are drained, so the result task of this run ends now
  // rather than at the next start.
  own_sender_.reset();
  if (capture_stop_) {
    capture_stop_->store(true, std::memory_order_release);
    capture_stop_.reset();
  }
  // Moved into the local declared above the guard. Locals are destroyed in reverse order, so
  // run_lock_ is released first and the wait for the capture thread holds up no other caller.
  capture_owner = std::move(capture_owner_);
  if (const auto gaming = attached().gaming) {
    gaming->settle_game_audio();
    gaming->set_session_record(std::nullopt);
  }
  running_ = false;
  mic_opened_ = false;
  desktop_opened_ = false;
  // Tells the host to close the open line of each lane, one event per stream, including a lane
  // that was not opened in this run.
  if (const auto host = sink()) {
    for (std::uint32_t stream : {kMicStream, kDesktopStream}) {
      host::emit(*host, events::kFinalizeCurrentMessages, json::Value{{"stream_id", stream}});
    }
  }
  KLOG_INFO("Translation pipeline stopped");
  return {};
}

bool TranslationPipeline::is_running() const {
  std::lock_guard run(run_lock_);
  return running_;
}

AudioStarted TranslationPipeline::open_streams() const {
  std::lock_guard run(run_lock_);
  return {mic_opened_, desktop_opened_};
}

// The handles are taken out under the lock and joined outside it, so another thread can call
// stop() while this one waits. A second call finds no handles and returns at once.
void TranslationPipeline::join_tasks() {
  std::vector<runtime::JoinHandle<void>> tasks;
  {
    std::lock_guard run(run_lock_);
    tasks = std::move(tasks_);
    tasks_.clear();
  }
  for (auto& task : tasks) (void)task.join();
}

// The flag of the latest run: null before the first start, and still there reading true after a
// stop.
StopFlag TranslationPipeline::stop_flag() const {
  std::lock_guard run(run_lock_);
  return stop_flag_;
}

std::shared_ptr<LockedAsrEngine> TranslationPipeline::asr_engine() const {
  std::shared_lock lock(slots_lock_);
  return engine_;
}

std::shared_ptr<translation::MtRouter> TranslationPipeline::mt_router() const {
  std::shared_lock lock(slots_lock_);
  return router_;
}

bool TranslationPipeline::has_recognition_engine() const { return asr_engine() != nullptr; }

// Runs `test` on the selected streams under the engine's lock, so `test` must not take that lock.
// With `all` it ends at the first stream that fails; otherwise one success is enough. With nothing
// selected the answer is `all` itself: has_recognizers_for(false, false) is true and
// has_usable_recognizer(false, false) is false. Without an engine both are false.
bool TranslationPipeline::selected_streams(
    bool mic, bool desktop, bool all,
    const std::function<bool(const asr::engine::PipelineAsrEngine&, std::uint32_t)>& test) const {
  const auto engine = asr_engine();
  if (!engine) return false;
  std::lock_guard lock(engine->lock);
  bool any = false;
  for (const auto& [selected, stream] : {std::pair{mic, kMicStream}, std::pair{desktop, kDesktopStream}}) {
    if (!selected) continue;
    const bool holds = test(*engine->engine, stream);
    if (all && !holds) return false;
    any = any || holds;
  }
  return all || any;
}

bool TranslationPipeline::has_recognizers_for(bool mic, bool desktop) const {
  return selected_streams(mic, desktop, true, [](const auto& e, std::uint32_t s) { return e.has_recognizer(s); });
}

bool TranslationPipeline::has_usable_recognizer(bool mic, bool desktop) const {
  return selected_streams(mic, desktop, false, [](const auto& e, std::uint32_t s) { return e.has_recognizer(s); });
}

std::optional<std::string> TranslationPipeline::cannot_hear(std::uint32_t stream) const {
  const auto engine = asr_engine();
  if (!engine) return std::nullopt;
  std::lock_guard lock(engine->lock);
  return engine->engine->cannot_hear(stream);
}

std::vector<std::string> TranslationPipeline::recognizer_problems(bool mic, bool desktop) const {
  std::vector<std::string> problems;
  // Used as a plain loop: the test returns true in each case so that `all` mode goes on to the
  // second stream, and the result is dropped. Two lanes with the same problem text give one entry.
  selected_streams(mic, desktop, true, [&](const auto& e, std::uint32_t s) {
    if (e.has_recognizer(s)) return true;
    auto problem = e.load_problem(e.model_for_stream(s));
    if (problem && std::ranges::find(problems, *problem) == problems.end()) problems.push_back(std::move(*problem));
    return true;
  });
  return problems;
}

bool TranslationPipeline::has_qwen_lanes(bool mic, bool desktop) const {
  // The selected streams without a recognizer: some exist and every one waits for the local decoder.
  bool lacking = false;
  // Microphone working and desktop waiting for the decoder gives true. Both working gives false,
  // since nothing is lacking. A lane that is missing for another reason ends the loop with false.
  const bool all_wait = selected_streams(mic, desktop, true, [&](const auto& e, std::uint32_t s) {
    if (e.has_recognizer(s)) return true;
    lacking = true;
    return e.awaits_qwen_backend(s);
  });
  return lacking && all_wait;
}

// Works in separate lock sections: ask the engine whether anything changes, copy the run's router
// and sender, read the lanes' sources, switch the engine and collect the flushed speech, and send
// it with no lock held. Holding the engine's lock throughout would nest run_lock_ inside it,
// against the order start_audio uses.
void TranslationPipeline::switch_profile(std::string_view profile) {
  const auto engine = asr_engine();
  if (!engine) return;
  {
    // The profile in force already: the streams' utterances and their open lines go on.
    std::lock_guard lock(engine->lock);
    if (engine->engine->runs_profile(profile)) return;
  }
  std::shared_ptr<pipeline::intake::PipelineAudioRouter> router;
  std::optional<pipeline::intake::ResultSender> sender;
  {
    // The copied sender keeps the channel open until the flush has been sent, even if stop() drops
    // the pipeline's own meanwhile.
    std::lock_guard run(run_lock_);
    router = audio_router_;
    sender = own_sender_;
  }
  // Lanes that serve a game source now: their flushed speech is not re-sent.
  std::array<bool, 3> game_lane{};
  // Read before the switch, because the flushed speech belongs to the source each lane had while
  // it was recorded. Entry 0 stays false: only lanes 1 and 2 are asked.
  if (router) {
    auto held = router->lock();
    for (std::uint32_t stream : {1U, 2U}) {
      const auto& source = router->lane(stream).source;
      game_lane.at(stream) = source && source->flag_b == 1;  // the router's mark of a game source
    }
  }
  // The utterance records that ask for a stream's audio (with a host to send them to) get it
  // with every utterance the switch flushes on that stream, also one without text.
  const auto records = services_.records;
  const bool host = static_cast<bool>(sink());
  const auto audio_wanted = [&](std::uint32_t stream) {
    return host && records && records::audio_covers(records->settings(), stream);
  };
  FlushedUtterances flushed;
  {
    std::lock_guard lock(engine->lock);
    // The engine asks this for each stream it flushes; a stream whose audio the records want gets
    // true for both settings, the others false.
    flushed = engine->engine->set_profile(profile, [&](std::uint32_t stream) {
      const bool wanted = audio_wanted(stream);
      return asr::engine::StreamPipeline::FlushDelivery{wanted, wanted};
    });
  }
  // No sender means no run. The engine has switched its profile all the same, and the flushed
  // speech has no loop to go to.
  if (!sender) return;
  // The microphone's, an empty one and a game lane's are held back: not shown, and kept only as
  // a record-only message when the records ask for their audio.
  const auto route = [&](std::uint32_t stream, const asr::engine::StreamResult& r) -> std::optional<std::uint8_t> {
    // "hello" from a desktop lane without a game is sent as a result. With audio wanted, "hello"
    // from the microphone is recorded as dropped, from a game lane as filtered, and an empty text
    // as empty. Without audio wanted these three give nothing. The size test lets a stream beyond
    // the array count as no game lane instead of throwing.
    const bool game = stream < game_lane.size() && game_lane.at(stream);
    if (stream != kMicStream && !r.text.empty() && !game) return pipeline::intake::kMessageResult;
    if (!audio_wanted(stream)) return std::nullopt;
    if (r.text.empty()) return kRecordOnlyEmpty;
    return game ? kRecordOnlyFiltered : kRecordOnlyDropped;
  };
  // Taken from the same clock source the router was given, so the times of flushed results can be
  // compared with the router's own.
  const auto now = services_.router_now ? services_.router_now() : pipeline::intake::RouterClock::now();
  send_profile_flush(*sender, profile, std::move(flushed), route, now);
}

// The new languages are stored first, since later steps and other threads read them. Then the
// layers and the host are told, and the recognizer changes come last. It works with or without a
// run; without an engine the last steps are skipped.
void TranslationPipeline::update_languages(std::string_view native, std::string_view mic, std::string_view desktop) {
  const Languages langs{std::string(native), std::string(mic), std::string(desktop)};
  {
    std::unique_lock lock(languages_lock_);
    languages_ = langs;
  }
  {
    // A second copy, shared with the result loop and the segment stages, so a running session
    // takes up the change without a restart. The desktop language is the partner there.
    std::unique_lock lock(loop_languages_->lock);
    loop_languages_->native = langs.native;
    loop_languages_->partner = langs.desktop;
  }
  if (services_.language_tracker) services_.language_tracker->set_display_language(native);
  retarget_integration_layers(langs);

  if (const auto host = sink()) {
    host::emit(*host, events::kClearNonFinalMessages, json::Value{{"reason", "language_switch"}});
    for (std::uint32_t stream : {kMicStream, kDesktopStream}) {
      host::emit(*host, events::kFinalizeCurrentMessages, json::Value{{"stream_id", stream}});
    }
  }

  const Attached services = attached();
  const auto engine = asr_engine();
  if (engine && services.hotword_lifecycle && services_.runtime) {
    auto wanted = pipeline::hotword_languages(mic, desktop);
    if (!wanted.empty()) {
      // Loading can wait for the export, so it runs on a blocking thread and this call returns.
      // The task holds copies of the services and the engine and not `this`, so it may finish
      // after the pipeline is gone. It passes invalidate=true because recognizers may exist by
      // now.
      services_.runtime->spawn_blocking([services, engine, wanted = std::move(wanted)] {
        for (const auto& language : wanted) load_hotwords(services, *engine, language, true);
      }).detach();
    }
  }
  // Done before the model selection changes: recognizers read the table while they are built, so
  // the new language's selection has to be in it by then.
  if (engine && services.rnnlm) reinject_rnnlms(*engine, langs);
  if (engine) {
    std::lock_guard lock(engine->lock);
    engine->engine->update_model_selection(langs.native, langs.mic, langs.desktop);
  }
  KLOG_INFO("Pipeline languages updated: native={}, mic={}, desktop={}", native, mic, desktop);
}

// The microphone layer gets the native language and the target resolved for outgoing speech; the
// desktop layer gets the native language as its target. try_send does not wait, so a full or
// closed channel costs a warning and that layer keeps the language it had.
void TranslationPipeline::retarget_integration_layers(const Languages& langs) {
  std::shared_lock lock(slots_lock_);
  if (layers_.mic) {
    language::TargetInputs target;
    target.conversation_mode = conversation_mode();
    target.from_microphone = true;
    target.native = langs.native;
    target.desktop = langs.desktop;
    const LanguagePair pair{langs.native, language::resolve_target(target)};
    if (auto sent = layers_.mic->try_send(pair); !sent) {
      KLOG_WARN("Failed to update mic integration layer target language: {}", runtime::message(sent.error().kind));
    }
  }
  if (layers_.desktop) {
    if (auto sent = layers_.desktop->try_send(langs.native); !sent) {
      KLOG_WARN("Failed to update desktop integration layer target language: {}",
                runtime::message(sent.error().kind));
    }
  }
}

// Registers the selections without rebuilding recognizers, unlike refresh_rnnlms; the model
// selection that update_languages makes afterwards follows it. Languages outside kRnnlmLanguages
// are passed over.
void TranslationPipeline::reinject_rnnlms(LockedAsrEngine& engine, const Languages& langs) {
  const auto rnnlm = attached().rnnlm;
  std::shared_ptr<asr::RnnlmRegistry> table;
  {
    std::shared_lock lock(slots_lock_);
    table = rnnlm_table_;
  }
  if (!table) return;
  std::lock_guard lock(engine.lock);
  for (const std::string& language : {langs.mic, langs.desktop}) {
    if (std::ranges::find(kRnnlmLanguages, language) == kRnnlmLanguages.end()) continue;
    auto selection = rnnlm->selection_for_language(language);
    if (!selection) continue;
    table->register_rnnlm(language, std::move(*selection));
    KLOG_INFO("[RNNLM] Re-injected RNNLM for {} on language change", language);
  }
}

// Affects the events the pipeline itself sends from now on. A run in progress keeps the sink it
// was started with, inside its gated sink.
void TranslationPipeline::set_event_sink(std::shared_ptr<host::EventSink> sink) {
  std::unique_lock lock(slots_lock_);
  sink_ = std::move(sink);
}

// The flag sits in the cells shared with the run, and the stages load it at each question, so it
// takes effect during a session.
void TranslationPipeline::set_transcription_only(bool enabled) {
  loop_languages_->transcription_only.store(enabled);
  KLOG_INFO("Transcription-only mode set to: {}", enabled);
}

void TranslationPipeline::set_conversation_mode(bool enabled) {
  loop_languages_->conversation.store(enabled);
  KLOG_INFO("Conversation mode set to: {}", enabled);
}

void TranslationPipeline::set_cloud_mt_available(bool available) {
  // Stored before cloud_mt_checked_. init reads the two the other way round, so when it sees a
  // finished check it also sees that check's answer and not the initial value.
  cloud_mt_available_.store(available);
  cloud_mt_checked_.store(true);
  KLOG_INFO("Cloud MT availability set to: {}", available);
}

void TranslationPipeline::set_integration_mode(std::uint8_t mode) {
  integration_mode_.store(mode);
  KLOG_INFO("Pipeline integration mode set to: {}", integration_mode_name(mode));
}

void TranslationPipeline::set_domain(std::optional<Domain> domain) {
  KLOG_INFO("[PIPELINE] Domain updated: {}",
            domain ? fmt::format("{}:{}", domain->category, domain->context) : std::string{"none"});
  std::unique_lock lock(domain_lock_);
  domain_ = std::move(domain);
}

void TranslationPipeline::set_enabled_languages(std::vector<std::string> languages) {
  KLOG_INFO("Pipeline enabled languages updated: {}", languages);
  std::unique_lock lock(languages_lock_);
  enabled_languages_ = std::move(languages);
}

void TranslationPipeline::set_recognition_languages(std::vector<std::string> languages) {
  KLOG_INFO("Pipeline recognition languages updated: {}", languages);
  // More than a pair: several languages are recognised at once.
  loop_languages_->multi_language.store(languages.size() > 2);
  // Takes the list before it is moved into the member below; the other way round it would be given
  // an emptied vector.
  loop_languages_->recognition.replace(languages);
  std::unique_lock lock(languages_lock_);
  recognition_languages_ = std::move(languages);
}

TranslationPipeline::Attached TranslationPipeline::attached() const {
  std::shared_lock lock(slots_lock_);
  return attached_;
}

// `previous` is declared before the lock and so is destroyed after it is released. If the slot
// held the last reference, the old service is torn down without slots_lock_, and a destructor that
// calls back into the pipeline does not block on it.
template <class T>
void TranslationPipeline::attach(std::shared_ptr<T> Attached::* field, std::shared_ptr<T> value) {
  std::shared_ptr<T> previous;
  std::unique_lock lock(slots_lock_);
  previous = std::exchange(attached_.*field, std::move(value));
}

void TranslationPipeline::set_mt_session_provider(std::shared_ptr<MtSessionProvider> provider) {
  attach(&Attached::mt_sessions, std::move(provider));
}

void TranslationPipeline::set_network_monitor(std::shared_ptr<host::NetworkMonitor> monitor) {
  attach(&Attached::network, std::move(monitor));
  KLOG_INFO("Pipeline configured with network monitor for offline detection");
}

// run_inputs reads this slot when a run starts, so a submission set during a run is used from the
// next one.
void TranslationPipeline::set_training_sample_submission(std::shared_ptr<collect::TrainingSampleSubmission> submission) {
  attach(&Attached::training_samples, std::move(submission));
  KLOG_INFO("Pipeline configured with training-sample submission");
}

// The router and the final stage take the gaming view at the start of a run and keep it until the
// next. domain() and stop() read the slot each time and use the new manager at once.
void TranslationPipeline::set_gaming_mode_manager(std::shared_ptr<GamingModeView> manager) {
  attach(&Attached::gaming, std::move(manager));
  KLOG_INFO("Pipeline configured with gaming mode manager");
}

void TranslationPipeline::set_hotword_manager(std::shared_ptr<HotwordManager> manager) {
  attach(&Attached::hotwords, std::move(manager));
  KLOG_INFO("Pipeline configured with hotword manager for MT hotword pairs");
}

void TranslationPipeline::set_rnnlm_lifecycle(std::shared_ptr<RnnlmLifecycle> lifecycle) {
  attach(&Attached::rnnlm, std::move(lifecycle));
  KLOG_INFO("Pipeline configured with RNNLM lifecycle manager");
}

void TranslationPipeline::set_hotword_lifecycle(std::shared_ptr<HotwordLifecycle> lifecycle) {
  attach(&Attached::hotword_lifecycle, std::move(lifecycle));
  KLOG_INFO("Pipeline configured with hotword lifecycle manager");
}

// Callers take the router's lock after this returns, with run_lock_ free again, so a slow router
// call does not block start or stop. The result is null before the first run.
std::shared_ptr<pipeline::intake::PipelineAudioRouter> TranslationPipeline::live_router() const {
  std::lock_guard run(run_lock_);
  return audio_router_;
}

void TranslationPipeline::set_mic_audio_collection(std::shared_ptr<MicAudioCollection> collection) {
  auto collector = collection ? collection->collector() : nullptr;
  // The slot is set before the live router is looked up. A start going on at the same time either
  // reads the new slot or, holding run_lock_, makes live_router() wait until its router is in
  // place; either way the collector arrives. A null collection clears the router's collector.
  attach(&Attached::mic_audio, std::move(collection));
  KLOG_INFO("Pipeline configured with mic-audio collection");
  if (auto router = live_router()) {
    auto held = router->lock();
    router->set_sample_collector(std::move(collector));
  }
}

// Kept in the shared recorder_ cell for later runs and for the stages that hold that cell, and
// passed on to the current router. Null switches recording off in both.
void TranslationPipeline::set_dev_recorder(std::shared_ptr<audio::DevRecorder> recorder) {
  KLOG_INFO("[DEV] Dev recorder on pipeline: {}", recorder ? "ENABLED" : "DISABLED");
  recorder_->set(recorder);
  if (auto router = live_router()) {
    auto held = router->lock();
    router->set_dev_recorder(std::move(recorder));
  }
}

// The caller holds the router's lock and has not started it yet. A service that is absent is left
// out, and the router keeps its own default for it.
void TranslationPipeline::attach_to_router(pipeline::intake::PipelineAudioRouter& router) const {
  const Attached services = attached();
  if (services.gaming) router.set_gaming_mode_manager(services.gaming);
  if (services_.router_npc_filter) router.set_utterance_filter(services_.router_npc_filter);
  if (services.mic_audio && services.mic_audio->collector()) router.set_sample_collector(services.mic_audio->collector());
  if (auto recorder = recorder_->get()) router.set_dev_recorder(std::move(recorder));
  if (services_.voice_out_playback) {
    router.set_voice_out_playback(services_.voice_out_playback);
    services_.voice_out_playback->session_started();
  }
  // The records' settings are read at each chunk, so a change applies from the next utterance on.
  if (services_.records) {
    // The weak reference keeps the router from extending the life of the records service; once the
    // service is gone the answer is that no audio is wanted.
    router.set_utterance_audio_wanted([held = std::weak_ptr<records::Service>(services_.records)](std::uint32_t stream) {
      const auto service = held.lock();
      return service && records::audio_covers(service->settings(), stream);
    });
  }
}

void TranslationPipeline::set_integration_layers(IntegrationLayers layers) {
  std::unique_lock lock(slots_lock_);
  layers_ = std::move(layers);
}

// The state is kept whether or not a run exists, and passed on to the router if there is one. The
// name is checked first, so an unknown stream changes nothing. The microphone's callback runs
// before the router is told, with no lock of this method held.
std::expected<void, PipelineError> TranslationPipeline::set_stream_muted(std::string_view stream, bool muted) {
  const auto which = stream_of_name(stream);
  if (!which) return std::unexpected(unknown_stream(stream));
  if (*which == kMicStream) {
    mic_muted_.store(muted);
    KLOG_INFO("Microphone mute state set to: {}", muted);
    if (services_.mic_mute_changed) services_.mic_mute_changed(muted);
  } else {
    desktop_muted_.store(muted);
    KLOG_INFO("Desktop audio mute state set to: {}", muted);
  }
  std::shared_ptr<pipeline::intake::PipelineAudioRouter> router;
  {
    std::lock_guard run(run_lock_);
    router = audio_router_;
  }
  if (router) {
    auto held = router->lock();
    if (*which == kMicStream) {
      router->set_mic_muted(muted);
    } else {
      router->set_desktop_muted(muted);
    }
  }
  return {};
}

// True means that this call opened the lane; false means there was nothing to do: no run, or the
// lane is already open. The run is checked before the name, so an unknown name gives false when
// stopped and an error during a run.
std::expected<bool, PipelineError> TranslationPipeline::open_stream(std::string_view stream) {
  const auto which = stream_of_name(stream);
  std::lock_guard run(run_lock_);
  if (!running_ || !audio_router_) return false;
  if (!which) return std::unexpected(unknown_stream(stream));
  const bool mic = *which == kMicStream;
  // A reference to the member, set to true only after the switch succeeded, so a failed attempt
  // can be repeated.
  bool& opened = mic ? mic_opened_ : desktop_opened_;
  if (opened) return false;
  const std::optional<std::string> device = mic ? mic_device_ : desktop_device_;
  std::expected<void, std::string> switched;
  {
    auto held = audio_router_->lock();
    switched = mic ? audio_router_->switch_mic_device(device) : audio_router_->switch_desktop_device(device);
  }
  if (!switched) return std::unexpected(audio_error(switched.error()));
  opened = true;
  KLOG_INFO("[AUDIO-MUTE] {} stream opened mid-session (was muted at start)", stream);
  return true;
}

std::expected<void, PipelineError> TranslationPipeline::switch_stream_device(
    std::string_view stream, const std::optional<std::string>& device) {
  std::shared_ptr<pipeline::intake::PipelineAudioRouter> router;
  {
    std::lock_guard run(run_lock_);
    router = audio_router_;
  }
  // Checked before the name: without a router an unknown stream is reported as "Audio router not
  // initialized". After a stop the last router is still there and the request goes to it.
  if (!router) return std::unexpected(audio_error("Audio router not initialized"));
  const auto which = stream_of_name(stream);
  if (!which) return std::unexpected(unknown_stream(stream));
  auto held = router->lock();
  auto switched = *which == kMicStream ? router->switch_mic_device(device) : router->switch_desktop_device(device);
  if (!switched) return std::unexpected(audio_error(switched.error()));
  return {};
}

// Null is ignored, so flags once set cannot be removed. run_inputs copies the pointer at the
// start, so a replacement is used from the next run.
void TranslationPipeline::set_session_flags(std::shared_ptr<SessionFlags> flags) {
  if (!flags) return;
  std::unique_lock lock(slots_lock_);
  session_flags_ = std::move(flags);
}

std::optional<json::Value> TranslationPipeline::asr_diagnostics() const {
  const auto engine = asr_engine();
  if (!engine) return std::nullopt;
  std::lock_guard lock(engine->lock);
  return json::to_value(engine->engine->diagnostics());
}

bool TranslationPipeline::set_asr_backend_override(std::string_view backend) {
  const auto engine = asr_engine();
  if (!engine || !engine->engine) return false;
  std::lock_guard lock(engine->lock);
  engine->engine->set_backend_override(backend);
  return true;
}

bool TranslationPipeline::asr_local_override() const {
  const auto engine = asr_engine();
  if (!engine || !engine->engine) return false;
  std::lock_guard lock(engine->lock);
  return engine->engine->local_override();
}

void TranslationPipeline::refresh_rnnlms(const std::vector<std::string>& languages) {
  const auto rnnlm = attached().rnnlm;
  const auto engine = asr_engine();
  std::shared_ptr<asr::RnnlmRegistry> table;
  {
    std::shared_lock lock(slots_lock_);
    table = rnnlm_table_;
  }
  if (!rnnlm || !engine || !engine->engine || !table) return;
  // Held over the whole loop, because the table is read while recognizers are built and the
  // rebuild port needs the same lock.
  std::lock_guard lock(engine->lock);
  EngineRebuildPorts rebuild(*engine->engine);
  for (const std::string& language : languages) {
    if (std::ranges::find(kRnnlmLanguages, language) == kRnnlmLanguages.end()) continue;
    // Three outcomes per language: a selection is registered, and recognizers are rebuilt if
    // register_rnnlm returns true; no selection but an entry in the table clears it and rebuilds;
    // neither one skips the language, so its recognizers are left alone.
    if (auto selection = rnnlm->selection_for_language(language)) {
      if (!table->register_rnnlm(language, std::move(*selection))) continue;
    } else if (table->selection_for(language)) {
      table->clear_rnnlm(language);
    } else {
      continue;
    }
    (void)asr::invalidate_rnnlm(rebuild, language);
  }
}

void TranslationPipeline::follow_hotword_reloads(const Attached& services) {
  // The exchange lets the subscription happen once per pipeline even if init runs again. One is
  // enough, since the refresh looks up the engine, services and languages anew each time and so
  // serves a later engine as well.
  if (!services.hotword_lifecycle || follows_hotword_reloads_.exchange(true)) return;
  // The refresh holds the pipeline only through its anchor: the lifecycle keeps it.
  services.hotword_lifecycle->follow_reloads(anchor_, [weak = std::weak_ptr<Anchor>(anchor_)] {
    const auto anchor = weak.lock();
    if (!anchor) return;
    // Held until the reload is done, so the destructor waits here before the pipeline goes away.
    std::shared_lock lock(anchor->lock);
    const TranslationPipeline* p = anchor->pipeline;
    const auto engine = p ? p->asr_engine() : nullptr;
    if (!engine || !engine->engine) return;
    const Attached now = p->attached();
    const Languages langs = p->languages();
    for (const auto& language : pipeline::hotword_languages(langs.mic, langs.desktop))
      load_hotwords(now, *engine, language, true);
  });
}

// Uses the RNNLM invalidation as a general rebuild of the language's recognizers. True says that
// there was an engine to ask, not that a recognizer was rebuilt.
bool TranslationPipeline::reload_recognizers(const std::string& language) {
  const auto engine = asr_engine();
  if (!engine || !engine->engine) return false;
  std::lock_guard lock(engine->lock);
  EngineRebuildPorts rebuild(*engine->engine);
  (void)asr::invalidate_rnnlm(rebuild, language);
  return true;
}

// The first of streams 0, 1 and 2 that has a recognizer gives the name; if just stream 2 has one,
// that model is returned. With none, the name comes from the configured model id.
std::string TranslationPipeline::active_asr_model() const {
  if (const auto engine = asr_engine()) {
    std::lock_guard lock(engine->lock);
    for (std::uint32_t stream : kNamedStreams) {
      if (auto provenance = engine->engine->recognizer_provenance(stream)) return provenance->model_id;
    }
  }
  return model_name_from_id(asr_model());
}

std::optional<std::string> TranslationPipeline::backend_label(std::uint32_t stream) const {
  const auto engine = asr_engine();
  if (!engine) return std::nullopt;
  std::lock_guard lock(engine->lock);
  auto provenance = engine->engine->recognizer_provenance(stream);
  if (!provenance) return std::nullopt;
  // Any model other than the local Qwen one is labelled "sherpa-local". For the Qwen one the
  // backend's own model name is used, or the model id if the backend gave none. No recognizer
  // means no label.
  if (provenance->model_id != asr::engine::kQwenLocal) return std::string{"sherpa-local"};
  return provenance->qwen_backend_model.value_or(std::string{asr::engine::kQwenLocal});
}

std::optional<RouteRecord> TranslationPipeline::describe_mt_route(std::uint32_t stream, std::uint32_t speech_ms,
                                                                  std::span<const std::string> segment_texts,
                                                                  std::optional<std::string_view> message_id) const {
  // Without a service token check, or when the check fails, no record is made and the translation
  // goes without a route description.
  if (!services_.service_token_valid || !services_.service_token_valid()) return std::nullopt;
  return make_route_record(backend_label(stream), segment_texts, speech_ms, message_id);
}

std::optional<Domain> TranslationPipeline::domain() const {
  std::optional<Domain> set;
  {
    std::shared_lock lock(domain_lock_);
    set = domain_;
  }
  // The local shared pointer keeps the gaming view alive while effective_domain uses the bare one,
  // which may be null. The stored domain is copied first, so domain_lock_ is not held during that
  // call.
  const auto gaming = attached().gaming;
  return effective_domain(set, gaming.get());
}

std::optional<TermPairs> TranslationPipeline::term_mappings(std::string_view source, std::string_view target) const {
  const auto hotwords = attached().hotwords;
  return pipeline::term_mappings(hotwords.get(), source, target);
}

RouterSnapshot TranslationPipeline::router_snapshot() const {
  // Without a router the default snapshot is returned. The handle and its monitor flag may each be
  // missing, and both are tested before the load; a missing one reads as "not a monitor".
  const auto router = live_router();
  if (!router) return {};
  auto held = router->lock();
  RouterSnapshot snapshot;
  std::tie(snapshot.mic_device, snapshot.desktop_device) = router->capture_device_names();
  const auto& handle = router->capture_handle();
  snapshot.mic_is_monitor = handle && handle->mic_is_monitor && handle->mic_is_monitor->load();
  return snapshot;
}

std::string TranslationPipeline::asr_model() const {
  std::lock_guard lock(models_lock_);
  return asr_model_;
}

std::string TranslationPipeline::mt_model() const {
  std::lock_guard lock(models_lock_);
  return mt_model_;
}

TranslationPipeline::Languages TranslationPipeline::languages() const {
  std::shared_lock lock(languages_lock_);
  return languages_;
}

std::vector<std::string> TranslationPipeline::enabled_languages() const {
  std::shared_lock lock(languages_lock_);
  return enabled_languages_;
}

std::vector<std::string> TranslationPipeline::recognition_languages() const {
  std::shared_lock lock(languages_lock_);
  return recognition_languages_;
}

// The counterpart of start_audio for audio the host supplies: the recognizer and the sources come
// from the caller, no capture is opened, and the tasks run in HostFed mode. It needs init to have
// run, as the engine and router slots must be filled. stop() ends such a run in the same way.
std::expected<void, PipelineError> TranslationPipeline::start_host_fed(
    std::shared_ptr<pipeline::intake::RouterRecognizer> recognizer, std::shared_ptr<audio::CaptureRing> mic,
    std::shared_ptr<audio::AudioSources> sources) {
  if (!services_.runtime) return std::unexpected(PipelineError::not_available());
  std::lock_guard run(run_lock_);
  if (running_) return std::unexpected(PipelineError{PipelineError::Kind::AlreadyRunning, "Pipeline already running"});
  if (!recognizer || !asr_engine() || !mt_router()) return std::unexpected(PipelineError::other("Pipeline not initialized"));

  auto router = std::make_shared<pipeline::intake::PipelineAudioRouter>(
      std::move(recognizer), std::move(mic), std::move(sources),
      services_.router_now ? services_.router_now : pipeline::intake::PipelineAudioRouter::Now{pipeline::intake::RouterClock::now});
  auto [sender, receiver] = pipeline::intake::result_channel();
  {
    auto held = router->lock();
    attach_to_router(*router);
    if (auto started = router->start(sender); !started) {
      // Unlike in start_audio there is no capture to shut down here; the router and the channel go
      // with the locals.
      return std::unexpected(PipelineError::other(started.error().display()));
    }
  }
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  const auto host = sink();
  const std::shared_ptr<host::EventSink> run_sink =
      host ? std::make_shared<StopGatedSink>(host, stopped) : std::shared_ptr<host::EventSink>{};
  loop::LoopInputs loop_in = run_inputs(run_sink, stopped);
  runtime::Runtime& rt = *services_.runtime;
  tasks_.clear();
  tasks_.push_back(rt.spawn(run_router_task(
      rt, {router, stopped, run_sink, services_.wall_ms, services_.router_now, services_.router_sleep},
      TaskMode::HostFed)));
  tasks_.push_back(rt.spawn(run_result_task(
      {std::move(loop_in), std::move(receiver), stopped, run_sink, services_.wall_ms}, TaskMode::HostFed)));

  stop_flag_ = std::move(stopped);
  audio_router_ = std::move(router);
  own_sender_ = std::move(sender);
  // Both lanes count as open, so open_stream returns false during a host-fed run and does not try
  // to switch to a device.
  mic_opened_ = true;
  desktop_opened_ = true;
  running_ = true;
  note_audio_running();
  KLOG_INFO("[PCM] Pipeline started on host-fed audio (headless={})", true);
  return {};
}

}  // namespace kavrel::pipeline
