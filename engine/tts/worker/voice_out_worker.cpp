/*
 * Runs the voice-out thread: one loop that owns the engine slot, the sinks and the pre-rendered
 * clip, and turns queued commands into speech, loads and unloads. Each round first honours the
 * unload flags in the shared state, then a waiting synthesis job, then the passthrough sink, and
 * only then blocks on the command queue; a wait that runs out leads to the engine probe and the
 * idle rules. Other threads reach the loop through the shared state, the queue and a device-change
 * counter. A generation number in the shared state tells a delayed stop notice whether it is still
 * current. The loop ends when the command queue is closed.
 */
#include "engine/tts/worker/voice_out_worker.h"
#include "core/contract/events.h"
#include "engine/tts/worker/synthesis_worker.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/asr/cloud/gpu_memory_tight.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/inference/gpu/gpu_probes.h"
#include "engine/tts/local/engine_files.h"
#include "engine/tts/local/engine_load.h"
#include "engine/tts/voice_out/voice_out_queue.h"
#include "engine/tts/voiceprint/voiceprint_probe.h"

namespace kavrel::tts::service {

namespace {

using Clock = WorkerEnv::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The waits round_wait picks from. They bound how long a blocked round goes before it looks again
// at flags, sinks and idle time when no command arrives.
constexpr milliseconds kProbeWait{50};
constexpr milliseconds kShortWait{1000};
constexpr milliseconds kLongWait{15000};
// Spacing of attempts after an ordinary open failure; a missing cable uses the longer pause below,
// which a device change cuts short.
constexpr seconds kPassthroughRetry{3};
constexpr seconds kNoCableRetry{60};
// Idle limits in seconds, measured from last_use_. The Cosy engine has two stages: at 300 its LM
// can be released, at 1200 the whole engine goes.
constexpr std::uint64_t kQwenIdleUnloadS = 180;
constexpr std::uint64_t kCosyIdleReleaseS = 300;
constexpr std::uint64_t kCosyIdleUnloadS = 1200;
// In MiB, the unit free_vram_mib returns. Below it, a Cosy engine is unloaded at the first idle
// stage instead of the second.
constexpr std::uint64_t kTightFreeMib = 1024;
constexpr std::uint8_t kResidencyOff = 0;
constexpr std::uint8_t kResidencySession = 2;

// Fills just the hooks the caller left empty, so a supplied one stays in force. The order matters:
// open_sink captures the host, the probe's resource check captures engine_files_ready, and its
// memory reading copies free_vram_mib, so each source must be set before the hook that takes it.
// open_cloud_voice gets no default and is tested before each call.
void fill_defaults(WorkerEnv& env, const TtsCreateOptions& options, TtsSharedState& shared) {
  if (!env.now) env.now = [] { return Clock::now(); };
  if (!env.host) env.host = platform::audio::default_host();
  if (!env.free_vram_mib) {
    env.free_vram_mib = []() -> std::optional<std::uint64_t> {
      // Without a memory reading the result is none, not zero, so idle_rules does not take an
      // unknown amount for a tight GPU. Bytes become MiB: 2147483648 gives 2048.
      const auto memory = inference::runtime::vram::nvml_memory_info();
      if (!memory) return std::nullopt;
      return memory->free / (1024U * 1024U);
    };
  }
  if (!env.open_sink) {
    // Captures the host itself, so the hook does not depend on where env is later moved or copied.
    env.open_sink = [host = env.host](const std::optional<std::string>& device)
        -> std::expected<std::unique_ptr<voice_out::VoiceOutSink>, voice_out::SinkOpenError> {
      if (!host) return std::unexpected(voice_out::SinkOpenError{voice_out::SinkOpenError::Kind::Other, "no audio host"});
      return voice_out::open_sink(*host, device);
    };
  }
  if (!env.engine_files_ready) {
    env.engine_files_ready = [](bool cosy) { return resources::local_voice_ready(cosy); };
  }
  if (!env.probe.resources_usable) {
    env.probe.resources_usable = [ready = env.engine_files_ready](EngineKind kind) {
      return ready(kind == EngineKind::CosyVoice2);
    };
  }
  if (!env.probe.gpu_memory_tight) env.probe.gpu_memory_tight = [] { return asr::cloud::cloud_runtime::gpu_memory_tight(); };
  if (!env.probe.free_gpu_mib) env.probe.free_gpu_mib = env.free_vram_mib;
  if (!env.status_bits) env.status_bits = [] { return engine_status_bits(); };
  if (!env.load) {
    EngineLoadConfig config;
    config.sampling = cosy::VoiceSampling{.top_k = static_cast<std::int32_t>(options.top_k), .top_p = options.top_p,
                                          .temperature = options.temperature,
                                          .seed = static_cast<std::int32_t>(options.base_seed)};
    config.gpu_layers = static_cast<std::int32_t>(options.gpu_layers);
    config.codec_gpu = options.large_gpu;
    // Keeps a reference to the shared state, which must outlive this hook; the worker's speaker_
    // holds the owning pointer.
    env.load = [config, &shared](EngineKind kind) -> std::expected<LocalEngine, std::string> {
      EngineLoadConfig asked = config;
      // The kind asked for decides each load, overriding the preference in the options. The shared
      // configuration is copied first, so one call does not affect the next.
      asked.prefer_cosyvoice = kind == EngineKind::CosyVoice2;
      bool notified = false;
      if (auto engine = load_engine(asked, shared, notified)) return std::move(*engine);
      // The loader's result carries no reason here, so the text comes from the shared last_error,
      // with a fixed sentence when that is empty.
      return std::unexpected(shared.last_error.get().value_or("the synthesis engine did not load"));
    };
  }
  if (!env.lm_loaded) {
    env.lm_loaded = [](LocalEngine& engine) {
      cosy::CosyEngine* cosy = engine.cosy_engine();
      return cosy != nullptr && cosy->lm() != nullptr;
    };
  }
  if (!env.release_lm) {
    env.release_lm = [](LocalEngine& engine) {
      if (cosy::CosyEngine* cosy = engine.cosy_engine()) cosy->drop_lm();
    };
  }
  if (!env.reload_lm) env.reload_lm = [](LocalEngine& engine) { return engine.ensure_resident(); };
  if (!env.run_request) {
    env.run_request = [](voice_out::SpeakWorker&, std::shared_ptr<SynthJob> job) {
      end_unrun(std::move(job));
    };
  }
  if (!env.speak) env.speak = [](voice_out::SpeakWorker& w, const command::Speak& s) { voice_out::speak_segment(w, s); };
  if (!env.prerender) {
    env.prerender = [](voice_out::SpeakWorker& w, const command::PreRender& p) { voice_out::prerender(w, p); };
  }
  if (!env.prerender_with_voice) {
    env.prerender_with_voice = [](voice_out::SpeakWorker& w, const command::PreRenderVoice& p) {
      voice_out::prerender_with_voice(w, p);
    };
  }
}

// Tells the engines apart by what the slot's variant holds. Callers treat a Qwen engine as one
// piece: it has no LM to release or reload separately.
bool is_qwen(const LocalEngine& engine) noexcept {
  return std::holds_alternative<std::unique_ptr<cosy::QwenTalker>>(engine.engine);
}

// All of its methods run on the thread that calls run(), so the fields need no lock; changes_ is
// the exception, as the device callback writes it.
class Worker {
 public:
  Worker(runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState> shared, TtsCreateOptions options,
         WorkerEnv env)
      : rx_(std::move(rx)), options_(std::move(options)), env_(std::move(env)) {
    // Must come before the hooks are copied into speaker_ below, or the speaking steps would
    // receive empty ones.
    fill_defaults(env_, options_, *shared);
    speaker_.shared = shared;
    speaker_.host = env_.host.get();
    speaker_.monitor = options_.monitor;
    // The same settings are built in fill_defaults for the default loader. A new sampling option
    // has to be added in both places to reach both the load and the speaking steps.
    speaker_.config.sampling = cosy::VoiceSampling{.top_k = static_cast<std::int32_t>(options_.top_k), .top_p = options_.top_p,
                                                   .temperature = options_.temperature,
                                                   .seed = static_cast<std::int32_t>(options_.base_seed)};
    speaker_.config.gpu_layers = static_cast<std::int32_t>(options_.gpu_layers);
    speaker_.config.codec_gpu = options_.large_gpu;
    speaker_.config.prefer_cosyvoice = options_.prefer_cosyvoice;
    speaker_.loading.prefer_cosyvoice = options_.prefer_cosyvoice;
    speaker_.loading.load = env_.load;
    speaker_.loading.probe = env_.probe;
    speaker_.synthesis = env_.synthesis;
    // The voices: recordings conditioned through the loaded engine's cache, presets from the
    // service's voice folders.
    speaker_.voices.conditioning = [this](cosy::CosyEngine&, const std::filesystem::path& recording)
        -> std::expected<cosy::SpeakerConditioning, cosy::CosyError> {
      // Conditioning uses the engine in the slot, not the one passed in, so an empty slot must be
      // answered with an error before the dereference below.
      if (!speaker_.engine) return std::unexpected(cosy::CosyError{cosy::VoiceprintError::message("no engine loaded")});
      auto conditioned = load_voice_cached(*speaker_.engine, recording);
      if (!conditioned) return std::unexpected(cosy::CosyError{cosy::VoiceprintError::message(conditioned.error())});
      return std::move(*conditioned);
    };
    speaker_.voices.preset_recording = [this](std::string_view name) {
      return voice_presets_dir(speaker_.shared->sources, name);
    };
    speaker_.voices.resolve_preset = [this](const std::optional<std::filesystem::path>& voice) {
      return resolve_preset(speaker_.shared->sources, voice);
    };
    // Idle time counts from the start of the worker. With the clock's zero value, an engine could
    // look long idle at once.
    last_use_ = env_.now();
    if (env_.host) {
      // The callback captures the shared counter rather than the worker, so it touches no worker
      // state. It only counts; the next round does the reopening on the worker's own thread.
      auto subscribed = env_.host->subscribe([changes = changes_](const platform::audio::DeviceChange&) {
        changes->fetch_add(1, std::memory_order_acq_rel);
      });
      if (subscribed) subscription_ = std::move(*subscribed);
    }
  }
  // Sets the teardown order by hand: engine first, then sinks, clip and probe candidate, the
  // device subscription last. Left to the language, members would go in reverse order of
  // declaration, with the subscription first and the engine after the sinks.
  ~Worker() {
    speaker_.engine.reset();
    speaker_.sink.reset();
    speaker_.monitor_sink.reset();
    speaker_.preview_sink.reset();
    speaker_.prerendered.reset();
    probe_.candidate.reset();
    subscription_.reset();
  }
  // The voice hooks capture this, so a copy would call back into the wrong object.
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run() {
    while (round()) {
    }
  }

 private:
  TtsSharedState& shared() { return *speaker_.shared; }

  // One round; false once the queue is closed.
  bool round() {
    TtsSharedState& s = shared();
    // Both flags are taken before either is tested. Testing them in one short-circuited expression
    // could leave the second set and cause another unload a round later.
    const bool unload_asked = s.unload_requested.exchange(false);
    const bool residency_asked = s.residency_unload.exchange(false);
    if (unload_asked || residency_asked) {
      if (drop_engine()) log::info("[TTS] engine unloaded (voice-out disabled)");
      drop_outputs();
      set_state(EngineState::Unloaded);
      // Makes any armed stop notice stale, so the event sent next is not followed by a late one
      // for the same clip.
      s.speech_generation.fetch_add(1, std::memory_order_acq_rel);
      emit_stopped();
      return true;
    }
    if (changes_->exchange(0, std::memory_order_acq_rel) > 0) {
      // A device change may have brought the missing cable, so both retry limits are cleared and
      // keep_passthrough can try in this same round.
      reopen_deadline_.reset();
      last_attempt_.reset();
    }
    // One job per round: after it the loop starts over, so an unload request is seen before the
    // next waiting job, and jobs go ahead of queued commands.
    if (std::shared_ptr<SynthJob> job = take_priority()) {
      take_queued(s);
      run_request(std::move(job));
      return true;
    }
    keep_passthrough();

    const milliseconds wait =
        round_wait(probe_.candidate.has_value(), s.counters.queued_segments.load(), speaker_.sink != nullptr,
                   passthrough_wants(), reopen_deadline_.has_value());
    // wait_for, when set, replaces the computed wait with one of its own.
    std::expected<VoiceOutCommand, runtime::RecvError> next =
        rx_.recv_blocking(env_.wait_for ? env_.wait_for(wait) : wait);
    if (!next) {
      // Only a closed queue ends the loop; any other receive error is handled as a timeout.
      if (next.error() == runtime::RecvError::Closed) return false;
      on_timeout();
      return true;
    }
    handle(*next);
    return true;
  }

  // Takes the oldest job, or null when none waits. The lock ends with this method, so the queue is
  // not held while the job runs.
  std::shared_ptr<SynthJob> take_priority() {
    std::lock_guard lock(shared().synth_queue.mutex());
    auto& waiting = shared().synth_queue.value_locked();
    if (waiting.empty()) return nullptr;
    std::shared_ptr<SynthJob> job = std::move(waiting.front());
    waiting.pop_front();
    return job;
  }

  void run_request(std::shared_ptr<SynthJob> job) { env_.run_request(speaker_, std::move(job)); }

  // True when the worker should keep a sink open without a segment to speak: the host does not
  // play itself, and voice out is off or passthrough is on.
  bool passthrough_wants() {
    TtsSharedState& s = shared();
    return !s.host_plays.load() && (!s.enabled.load() || s.passthrough.load());
  }

  // Opens the passthrough sink if it is wanted and absent, at a limited rate. A missing cable sets
  // a deadline 60 s ahead; another failure leaves just the 3 s spacing, so with round_wait's 1 s
  // waits roughly every third wake-up tries again.
  void keep_passthrough() {
    if (!passthrough_wants() || speaker_.sink) return;
    const Clock::time_point now = env_.now();
    if (reopen_deadline_ && now < *reopen_deadline_) return;
    if (last_attempt_ && now - *last_attempt_ < kPassthroughRetry) return;
    last_attempt_ = now;
    auto opened = env_.open_sink(options_.device);
    if (opened) {
      speaker_.sink = std::move(*opened);
      shared().no_cable_notified.store(false);
      log::info("[TTS] voice-out sink on '{}' (passthrough)", speaker_.sink->device_name());
      reopen_deadline_.reset();
    } else if (opened.error().kind == voice_out::SinkOpenError::Kind::NoCable) {
      reopen_deadline_ = now + kNoCableRetry;
    }
  }

  // The probe goes first; when it reports that it used the timeout, the idle rules wait for a
  // later one.
  void on_timeout() {
    if (voice_out::probe_on_timeout(probe_, speaker_)) return;
    idle_rules();
  }

  // Frees GPU memory in stages, on timeouts only, so a limit may be acted on some seconds late.
  // For a Cosy engine idle for 400 s: with 900 MiB free it is unloaded; with 4096 MiB free, or an
  // unknown amount, just its LM is released, and the rest goes at 1200 s.
  void idle_rules() {
    if (!speaker_.engine) return;
    TtsSharedState& s = shared();
    const Clock::time_point now = env_.now();
    // The comparison keeps a clock reading at or before the last use from becoming a huge unsigned
    // number.
    const std::uint64_t idle =
        now > last_use_ ? static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(now - last_use_).count()) : 0;
    const bool session = s.session_active && s.session_active->load();
    // A hold, or session residency during an active session, suspends every idle limit, the
    // tight-memory one included.
    if (s.hold_engine.load() || (s.residency.load() == kResidencySession && session)) return;
    const std::optional<std::uint64_t> free = env_.free_vram_mib();
    LocalEngine& engine = *speaker_.engine;
    bool unload = false;
    if (is_qwen(engine)) {
      unload = idle >= kQwenIdleUnloadS;
    } else if (idle >= kCosyIdleUnloadS || (free && *free < kTightFreeMib && idle >= kCosyIdleReleaseS)) {
      // Testing for a loaded LM keeps the release from being repeated on each timeout between 300
      // s and 1200 s.
      unload = true;
    } else if (idle >= kCosyIdleReleaseS && env_.lm_loaded(engine)) {
      env_.release_lm(engine);
      set_state(EngineState::Warm);
      log::info("[TTS] engine warm after idle: LM released, acoustic sessions kept");
    }
    if (!unload) return;
    drop_engine();
    drop_outputs();
    set_state(EngineState::Unloaded);
    log::info("[TTS] engine unloaded after idle (free VRAM {} MB); VRAM released",
              free ? "Some(" + std::to_string(*free) + ")" : std::string("None"));
  }

  // Picks the overload of on() by the command's type; a new command type without a matching
  // overload does not compile.
  void handle(VoiceOutCommand& command) {
    std::visit([this](auto& cmd) { on(cmd); }, command);
  }

  void on(command::Speak& cmd) {
    env_.speak(speaker_, cmd);
    // speak leaves stop_arm set if a clip played, and after_clip takes it straight away, before
    // another command can run.
    after_clip();
  }
  void on(command::PreRender& cmd) { env_.prerender(speaker_, cmd); }
  void on(command::PreRenderVoice& cmd) { env_.prerender_with_voice(speaker_, cmd); }
  // Discards what the sinks hold but keeps them open, so the next segment need not reopen a
  // device. Raising the generation silences the notice armed by the last clip, since the event is
  // sent here.
  void on(command::Stop&) {
    for (auto* sink : {&speaker_.sink, &speaker_.monitor_sink, &speaker_.preview_sink}) {
      if (*sink) voice_out::discard(**sink);
    }
    speaker_.prerendered.reset();
    shared().speech_generation.fetch_add(1, std::memory_order_acq_rel);
    emit_stopped();
  }
  // Only closes the old sink. keep_passthrough opens the new device in a later round, if
  // passthrough wants one and its retry limits allow.
  void on(command::SetDevice& cmd) {
    options_.device = std::move(cmd.device);
    speaker_.sink.reset();
  }
  void on(command::SetMonitor& cmd) {
    speaker_.monitor = std::move(cmd.device);
    speaker_.monitor_sink.reset();
    speaker_.preview_sink.reset();
  }
  // Empty on purpose: its arrival ends the blocking wait, and the next round then looks at the
  // unload flags and the waiting jobs.
  void on(command::Wake&) {}
  void on(command::Prewarm&) { prewarm(); }
  void on(command::OpenCloudVoice&) {
    if (env_.open_cloud_voice) env_.open_cloud_voice(false);
  }
  // With an empty slot, a Loading state is left alone, so this command does not overwrite a load
  // that is being reported.
  void on(command::Unload&) {
    if (drop_engine()) {
      speaker_.prerendered.reset();
      set_state(EngineState::Unloaded);
      shared().speech_generation.fetch_add(1, std::memory_order_acq_rel);
    } else if (shared().current_state() != EngineState::Loading) {
      set_state(EngineState::Unloaded);
    }
  }
  void on(command::CandidateReady&) { voice_out::on_candidate_ready(probe_, shared()); }
  void on(command::Disable&) {
    TtsSharedState& s = shared();
    // Reads the settings again when the command is reached: voice out may have been enabled since
    // it was queued, and session residency keeps the engine.
    if (s.enabled.load() || s.residency.load() == kResidencySession) return;
    if (drop_engine()) log::info("[TTS] engine unloaded (voice-out disabled)");
    drop_outputs();
    set_state(EngineState::Unloaded);
    s.speech_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  void on(command::Request& cmd) {
    take_queued(shared());
    run_request(std::move(cmd.job));
  }
  void on(command::CheckVoice& cmd) { voice_out::check_voice(speaker_, cmd); }

  // Brings the engine to Hot ahead of speech, by the cheapest way: nothing if it is complete, the
  // LM alone if that was released, otherwise a full load. With voice out off it goes on only for
  // session residency, or for a loaded engine with prewarm_on_speech set.
  void prewarm() {
    TtsSharedState& s = shared();
    if (!s.enabled.load()) {
      const bool session = s.residency.load() == kResidencySession;
      const bool loaded_and_asked = speaker_.engine && s.prewarm_on_speech.load();
      if (!session && !loaded_and_asked) return;
    }
    // Counts as use, so the idle rules do not release an engine just as speech is expected.
    last_use_ = env_.now();
    // The cloud voice speaks first where it can: its connection is ready before the engine loads.
    if (env_.open_cloud_voice) env_.open_cloud_voice(true);
    if (speaker_.engine) {
      LocalEngine& engine = *speaker_.engine;
      if (is_qwen(engine) || env_.lm_loaded(engine)) return;
      set_state(EngineState::Loading);
      std::expected<void, std::string> reloaded;
      {
        // The lane is held for the reload alone; the inner scope gives it back before the state is
        // reported.
        inference::runtime::GpuLane::Guard lane = inference::runtime::gpu_lane::acquire("voice");
        reloaded = env_.reload_lm(engine);
      }
      if (reloaded) {
        set_state(EngineState::Hot);
        log::info("[TTS] engine hot again on speech onset");
      } else {
        s.last_error.set(reloaded.error());
        set_state(EngineState::Failed);
        log::warn("[TTS] LM reload failed: {}", reloaded.error());
        // Emptying the slot is what lets the check below fall through to a full load, so a failed
        // LM reload is not the end of the prewarm.
        drop_engine();
      }
      if (speaker_.engine) return;
    }
    const bool cosy = options_.prefer_cosyvoice;
    // Checked before the state becomes Loading, so absent files leave the reported state
    // unchanged.
    if (!env_.engine_files_ready(cosy)) {
      log::info("[TTS] prewarm skipped: voice files not installed yet ({})", missing_label(env_.status_bits()));
      return;
    }
    set_state(EngineState::Loading);
    auto loaded = env_.load(cosy ? EngineKind::CosyVoice2 : EngineKind::Qwen3Tts);
    if (!loaded) {
      set_state(EngineState::Failed);
      return;
    }
    speaker_.engine = std::move(*loaded);
    // Kept in step with the slot: set when an engine moves in here, cleared by drop_engine.
    s.engine_kind.set(cosy ? EngineKind::CosyVoice2 : EngineKind::Qwen3Tts);
    s.last_error.set(std::nullopt);
    set_state(EngineState::Hot);
    log::info("[TTS] engine pre-warmed on enable");
  }

  // After a spoken segment: the clip that played arms the stop notification.
  void after_clip() {
    // Takes the arm and clears it, so one clip arms one notice. None means no clip played, and
    // idle time and generation stay as they were.
    std::optional<voice_out::StopArm> arm = std::exchange(speaker_.stop_arm, std::nullopt);
    if (!arm) return;
    last_use_ = env_.now();
    speaker_.degraded_notified = false;
    // The value after this increment belongs to this clip. A later clip, a stop or an engine
    // unload that raises it again makes the sleeping thread finish without an event.
    const std::uint64_t generation = shared().speech_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    // A clip of 2000 ms with a delay of 200 ms is reported stopped after 2350 ms.
    const milliseconds delay{arm->clip_ms + arm->delay_ms + 150};
    try {
      // The detached thread owns a share of the state and does not touch the worker, so it may
      // outlast it.
      std::thread([shared = speaker_.shared, generation, delay] {
        std::this_thread::sleep_for(delay);
        if (shared->speech_generation.load(std::memory_order_acquire) == generation) {
          emit_event(*shared, ::kavrel::events::kVoiceOutStopped, json::Value::object());
        }
      }).detach();
    } catch (const std::system_error& error) {
      // Starting a thread can throw; the clip has already been handed over, so the loop logs it
      // and carries on without the notice.
      log::warn("[TTS] voice-out stop notice not armed: {}", error.what());
    }
  }

  // Drops the engine; true when one was loaded.
  bool drop_engine() {
    if (!speaker_.engine) return false;
    speaker_.engine.reset();
    shared().engine_kind.set(std::nullopt);
    return true;
  }

  // The voice-out sink goes when the host plays, or when voice out is on without passthrough; the
  // monitor and preview sinks and the pre-rendered clip always go.
  void drop_outputs() {
    TtsSharedState& s = shared();
    // The exact opposite of passthrough_wants: a sink that keep_passthrough would reopen at once
    // is kept.
    if (s.host_plays.load() || (s.enabled.load() && !s.passthrough.load())) speaker_.sink.reset();
    speaker_.monitor_sink.reset();
    speaker_.preview_sink.reset();
    speaker_.prerendered.reset();
  }

  void set_state(EngineState state) { TtsService::set_active_engine(shared(), state); }
  void emit_stopped() { emit_event(shared(), ::kavrel::events::kVoiceOutStopped, json::Value::object()); }

  runtime::Receiver<VoiceOutCommand> rx_;
  // Changes while running: SetDevice replaces the device that keep_passthrough opens.
  TtsCreateOptions options_;
  WorkerEnv env_;
  voice_out::SpeakWorker speaker_;
  // The start of the idle count, moved forward by a played clip and by a prewarm that passes its
  // first checks.
  Clock::time_point last_use_{};
  voice_out::ProbeState probe_;
  // Set after a missing cable; while it is set, round_wait no longer asks for the short wait.
  std::optional<Clock::time_point> reopen_deadline_;
  std::optional<Clock::time_point> last_attempt_;
  std::shared_ptr<std::atomic<std::uint64_t>> changes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<platform::audio::Subscription> subscription_;
};

}  // namespace

// The order of the tests is the priority. A waiting candidate is polled every 50 ms, but not while
// segments are queued. Without a candidate, an open sink gives 15 s; no sink with passthrough
// wanted gives 1 s, or 15 s once a reopen deadline is set.
milliseconds round_wait(bool candidate_waiting, std::uint64_t queued, bool sink_open, bool passthrough_wants,
                        bool reopen_deadline_set) noexcept {
  if (candidate_waiting && queued == 0) return kProbeWait;
  if (sink_open) return kLongWait;
  if (passthrough_wants && !reopen_deadline_set) return kShortWait;
  return kLongWait;
}

// Names what the status bits report missing, for the log. Other bits are ignored, so a value with
// neither of these two gives "Nothing".
std::string_view missing_label(std::uint8_t status_bits) noexcept {
  const bool models = (status_bits & kStatusCosyFilesMissing) != 0;
  const bool runtime = (status_bits & kStatusNoMtmdRuntime) != 0;
  if (models && runtime) return "Both";
  if (models) return "Models";
  if (runtime) return "Runtime";
  return "Nothing";
}

// Blocks the calling thread until the command queue closes, then destroys the worker, with its
// engine and sinks, on that same thread.
void run_worker(runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState> shared,
                TtsCreateOptions options, WorkerEnv env) {
  Worker worker(std::move(rx), std::move(shared), std::move(options), std::move(env));
  worker.run();
}

// The returned function copies env on each call, so it can be started more than once, and the
// defaults are filled in the worker's copy.
VoiceOutWorker synthesis_worker(WorkerEnv env) {
  return [env = std::move(env)](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState> shared,
                                TtsCreateOptions options) {
    run_worker(std::move(rx), std::move(shared), std::move(options), env);
  };
}

VoiceOutWorker process_synthesis_worker() { return synthesis_worker(); }

}  // namespace kavrel::tts::service
