#include "engine/session/start_task.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/ops/blocking.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/timer.h"
#include "engine/host/event_sink.h"
#include "engine/ops/records/session_records.h"
#include "engine/session/timeline.h"

namespace kavrel::session {

using json::Value;

namespace {

bool raised(const pipeline::InitCancel& claim) { return claim && claim->load(std::memory_order_acquire); }

void emit_status(host::EventSink& sink, std::string_view component, std::string_view status,
                 std::string_view message) {
  Value row = Value::object();
  row["component"] = component;
  row["status"] = status;
  row["message"] = message;
  host::emit(sink, "pipeline-init-status", row);
}

// A cancellation checkpoint: logs `line`, returns the lifecycle to uninit and tells the caller to end.
bool cancelled_at(pipeline::PipelineState& lifecycle, const pipeline::InitCancel& claim, std::string_view line) {
  if (!raised(claim)) return false;
  log::info("{}", line);
  lifecycle.cancel_init(claim);
  return true;
}

using AudioOutcome = std::expected<pipeline::AudioStarted, pipeline::PipelineError>;

// Starts audio on the blocking pool and waits at most `limit` for its report.
// On the time-out `late` receives the report that is still to come.
boost::asio::awaitable<AudioOutcome> start_audio_bounded(runtime::Runtime& rt, std::shared_ptr<pipeline::Pipeline> pipe,
                                                         pipeline::AudioStartRequest request,
                                                         std::chrono::milliseconds limit,
                                                         std::optional<runtime::OneshotReceiver<AudioOutcome>>& late) {
  using Outcome = AudioOutcome;
  if (pipe->is_running()) co_return std::unexpected(pipeline::PipelineError::already_running());
  auto [tx, rx] = runtime::oneshot<Outcome>();
  rt.spawn_blocking([pipe, request = std::move(request), tx = std::move(tx)]() mutable {
    Outcome outcome = std::unexpected(pipeline::PipelineError::other("audio start failed"));
    try {
      outcome = pipe->start_audio(request);
    } catch (const std::exception& e) {
      outcome = std::unexpected(pipeline::PipelineError::other(e.what()));
    }
    (void)tx.send(std::move(outcome));
  }).detach();
  auto deadline = runtime::CancellationToken::timeout_after(limit);
  auto got = co_await rx.recv(deadline);
  if (!got) {
    if (got.error() == runtime::RecvError::TimedOut) {
      late.emplace(std::move(rx));
      co_return std::unexpected(pipeline::PipelineError::capture_timeout());
    }
    co_return std::unexpected(pipeline::PipelineError::other("audio start ended without a report"));
  }
  co_return std::move(*got);
}

}  // namespace

std::shared_ptr<host::EventSink> SessionController::Shared::event_sink() const {
  std::shared_lock r(sink_lock);
  if (sink) return sink;
  return std::make_shared<host::InertEventSink>();
}

std::optional<std::string> SessionController::Shared::session_profile() const {
  std::shared_lock r(host_lock);
  return host_context.asr_profile;
}

void emit_session_phase_reason(host::EventSink& sink, std::string_view phase, std::string_view reason) {
  Value payload = Value::object();
  payload["phase"] = phase;
  payload["reason"] = reason;
  host::emit(sink, "session-phase", payload);
}

void emit_session_phase_sources(host::EventSink& sink, std::string_view phase, bool mic, bool desktop) {
  Value payload = Value::object();
  payload["phase"] = phase;
  payload["sources"] = Value::object();
  payload["sources"]["desktop"] = desktop;
  payload["sources"]["mic"] = mic;
  host::emit(sink, "session-phase", payload);
}

std::optional<pipeline::Domain> to_pipeline_domain(const std::optional<std::string>& domain) {
  if (!domain) return std::nullopt;
  const auto colon = domain->find(':');
  if (colon == std::string::npos) return pipeline::Domain{*domain, "general"};
  return pipeline::Domain{domain->substr(0, colon), domain->substr(colon + 1)};
}

// The pipeline and the audio capture keep these counters; until they are part
// of the build nothing counts, and every group reads zero.
Value counters_asr_drops() {
  Value out = Value::object();
  for (const char* key : {"lane_gate_dropped_mic", "lane_gate_dropped_desktop", "cross_language_kept_mic",
                          "cross_language_kept_desktop", "no_speech_finals_mic", "no_speech_finals_desktop",
                          "postprocess_rejected_mic", "postprocess_rejected_desktop"})
    out[key] = 0;
  return out;
}

Value counters_capture() {
  Value out = Value::object();
  for (const char* key :
       {"signal_s_mic", "signal_s_desktop", "signal_s_game", "speech_s_mic", "speech_s_desktop", "speech_s_game",
        "isolation_starts", "exclude_failures", "include_failures", "pid_repicks", "pid_gone",
        "watchdog_game_silent_rebuilds", "watchdog_no_speech_rebuilds", "watchdog_fallbacks", "elsewhere_notices",
        "mic_silent_diagnoses", "mic_fix_notices"})
    out[key] = 0;
  return out;
}

Value counters_lang_mismatch() {
  Value out = Value::object();
  out["desktop_mt_finals"] = 0;
  out["desktop_echo_finals"] = 0;
  out["desktop_native_verdict_finals"] = 0;
  out["mismatch_prompt_shown"] = false;
  return out;
}

boost::asio::awaitable<void> run_start(std::shared_ptr<SessionController::Shared> shared, StartRequest request) {
  auto& sink = *request.sink;
  auto& lifecycle = shared->lifecycle;
  const auto& claim = request.claim;
  const Settings& settings = *request.settings;

  // The pre-start check runs, and ends in this checkpoint, only when Standard is allowed.
  if (tier::is_standard(settings) &&
      cancelled_at(lifecycle, claim, "Pipeline initialization cancelled by stop before the tier decision"))
    co_return;

  // Held until the task ends.
  auto slot = co_await shared->slot.lock();
  std::shared_ptr<pipeline::Pipeline> pipe = *slot;
  if (!pipe) {
    log::error("Pipeline not available");
    host::emit(sink, "pipeline-init-error", Value("Pipeline not available"));
    emit_session_phase_reason(sink, "idle", "unavailable");
    lifecycle.cancel_init(claim);
    co_return;
  }
  if (pipe->is_running()) {
    log::warn("start found the pipeline still running (restart raced an in-flight stop); stopping it before re-init");
    auto stop_call = [pipe] { return pipe->stop(); };
        auto stopped = co_await ops::run_blocking(shared->runtime, std::move(stop_call));
    if (!stopped || !*stopped) {
      log::error("Failed to stop still-running pipeline: {}", stopped ? stopped->error().text() : stopped.error().message);
    }
    co_await runtime::sleep(shared->options.stop_settle);
  }

  // Wire the session into the pipeline.
  pipe->set_event_sink(request.sink);
  pipe->set_transcription_only(request.transcription_only);
  pipe->set_session_flags(shared->flags);
  pipe->set_enabled_languages(settings.languages.enabled_languages);

  // Languages: conversation mode follows the settings' switch, else it is on for
  // a two-language pair, never while several languages are recognised at once.
  const auto& langs = settings.languages;
  const bool multi = tier::multi_language_active(settings);
  const auto pair = tier::qwen_language_pair(settings);
  const bool conversation = langs.conversation_mode || (!multi && pair.size() == 2);
  log::info("Bidirectional translation config: native={}, mic={}, desktop={}, conversation_mode={}", langs.native,
            langs.mic_language, langs.desktop_language, conversation);
  pipe->update_languages(langs.native, langs.mic_language, langs.desktop_language);
  pipe->set_recognition_languages(multi ? langs.recognition_languages : pair);
  pipe->set_conversation_mode(conversation);

  pipeline::PipelineConfig config;
  config.asr_model_id = settings.models.asr_model_id;
  config.mt_model_id = settings.models.mt_model_id;
  if (pipe->initialized_for() == config && pipe->has_recognizers_for(request.mic, request.desktop)) {
    log::info("Pipeline already initialized with usable recognizers for the current selection - skipping model "
              "reload (instant start)");
    emit_status(sink, "asr", "ready", "Models already loaded");
  } else {
    emit_status(sink, "asr", "loading", "Loading models...");
    auto init_call = [pipe, config] { return pipe->init(config); };
    auto inited = co_await ops::run_blocking(shared->runtime, std::move(init_call));
    std::optional<std::string> failure;
    if (!inited) failure = inited.error().message;
    else if (!*inited) failure = inited->error().text();
    if (failure) {
      log::warn("Pipeline initialization: {}", *failure);
      host::emit(sink, "pipeline-init-error", Value(*failure));
      emit_session_phase_reason(sink, "idle", "init_error");
      lifecycle.cancel_init(claim);
      co_return;
    }
    shared->pipeline_ready.store(true, std::memory_order_release);
    if (cancelled_at(lifecycle, claim, "Pipeline initialization cancelled by stop after model loading")) co_return;
    emit_status(sink, "asr", "ready", "Models loaded");
  }
  if (cancelled_at(lifecycle, claim, "Pipeline initialization cancelled by stop before audio start")) co_return;

  if (!pipe->has_usable_recognizer(request.mic, request.desktop)) {
    log::error("No usable ASR recognizer for any enabled stream (mic={}, desktop={}); aborting start instead of "
               "entering listening",
               request.mic, request.desktop);
    host::emit(sink, "pipeline-start-error", Value(std::string(ops::records::kNoRecognizerText)));
    emit_session_phase_reason(sink, "idle", "start_error");
    host::emit(sink, "translation-stopped", Value());
    lifecycle.cancel_init(claim);
    co_return;
  }

  if (!lifecycle.enter_ready(claim)) co_return;
  log::info("Models loaded, starting audio capture now");
  pipeline::AudioStartRequest audio{request.mic, request.desktop, request.mic_device_id, request.desktop_device_id};
  const auto limit = shared->options.audio_start_limit;
  std::optional<runtime::OneshotReceiver<AudioOutcome>> late;
  auto started = co_await start_audio_bounded(shared->runtime, pipe, std::move(audio), limit, late);
  if (!started) {
    log::error("Failed to start pipeline: {}", started.error().text());
    host::emit(sink, "pipeline-start-error", Value(started.error().text()));
    emit_session_phase_reason(sink, "idle", "start_error");
    if (late) {
      // The capture start still runs: keep the slot until it ends, so the pipeline never
      // sees a second call meanwhile, and stop a capture that came up after the session
      // was given up rather than leave it running behind the reported failure.
      auto outcome = co_await late->recv();
      if (outcome && *outcome) {
        log::warn("audio capture started after the start had given up; stopping it");
        auto stop_call = [pipe] { return pipe->stop(); };
        auto stopped = co_await ops::run_blocking(shared->runtime, std::move(stop_call));
        if (!stopped || !*stopped)
          log::error("Failed to stop pipeline: {}", stopped ? stopped->error().text() : stopped.error().message);
      }
    }
    co_return;
  }
  lifecycle.begin_run();
  log::info("Pipeline started successfully - processing audio");
  if (auto profile = shared->session_profile()) pipe->switch_profile(*profile);
  if (started->mic || started->desktop) timeline::global().clear();
  emit_session_phase_sources(sink, "audio_started", started->mic, started->desktop);
  host::emit(sink, "pipeline-ready", Value());
}

}  // namespace kavrel::session
