#include "engine/session/start_task.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/session_records.h"
#include "core/contract/system_notice.h"
#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/timer.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/recognizers/hotword_staging.h"
#include "engine/audio/devices/capture_health.h"
#include "engine/game/game_domain.h"
#include "engine/host/event_sink.h"
#include "engine/hotword/lifecycle.h"
#include "engine/models/model_families.h"
#include "engine/mt/router/service_health.h"
#include "engine/pipeline/collect/collection_session.h"
#include "engine/pipeline/language/lang_mismatch.h"
#include "engine/resources/resource_manager.h"
#include "engine/session/dev_recording.h"
#include "engine/session/tier/fetches.h"
#include "engine/session/tier/lanes.h"
#include "engine/session/tier/mode_status.h"
#include "engine/session/tier/warmup_hold.h"
#include "engine/timeline/timeline.h"
#include "platform/paths/paths.h"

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
  host::emit(sink, events::kPipelineInitStatus, row);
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
  host::emit(sink, events::kSessionPhase, payload);
}

void emit_session_phase_sources(host::EventSink& sink, std::string_view phase, bool mic, bool desktop) {
  Value payload = Value::object();
  payload["phase"] = phase;
  payload["sources"] = Value::object();
  payload["sources"]["desktop"] = desktop;
  payload["sources"]["mic"] = mic;
  host::emit(sink, events::kSessionPhase, payload);
}

std::optional<pipeline::Domain> to_pipeline_domain(const std::optional<std::string>& domain,
                                                   const std::optional<std::string>& game_id) {
  auto chosen = game::domain_for(domain, game_id);
  if (!chosen) return std::nullopt;
  return pipeline::Domain{std::move(chosen->category), std::move(chosen->context)};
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
  const auto totals = pipeline::lang_mismatch::totals();
  Value out = Value::object();
  out["desktop_mt_finals"] = totals.desktop_mt_finals;
  out["desktop_echo_finals"] = totals.desktop_echo_finals;
  out["desktop_native_verdict_finals"] = totals.desktop_native_verdict_finals;
  out["mismatch_prompt_shown"] = totals.mismatch_prompt_shown;
  return out;
}

namespace {

constexpr std::string_view kNoModelText =
    "No speech-recognition model is available (it may be corrupt or still downloading). Check your connection and "
    "try again.";

struct StartContext {
  std::shared_ptr<SessionController::Shared> shared;
  StartRequest& request;
  const Settings& settings;
  bool standard = false;
};

tier::LaneHooks lane_hooks(const StartRequest& request) {
  tier::LaneHooks hooks;
  hooks.sink = request.sink;
  return hooks;
}

// Step 1: the cloud recognition route's check before the start, on the blocking pool.
boost::asio::awaitable<void> pre_start_check(StartContext& c) {
  const auto& runtime = c.shared->services.qwen_runtime;
  const bool local_published = runtime && runtime->has_backend() && !asr::cloud::backend_is_cloud_audio(*runtime);
  auto claim = c.request.claim;
  const auto epoch = c.request.cloud_epoch;
  auto check = [epoch, local_published, claim] {
    asr::cloud::audio::prestart_offer(epoch, local_published, [claim] { return raised(claim); });
    return true;
  };
  auto done = co_await runtime::run_blocking(c.shared->runtime, std::move(check));
  if (!done) log::warn("[ASR] pre-start check did not finish: {}", done.error().message);
}

enum class ServeOutcome : std::uint8_t { WaitForRecognition, LegacyAwaited, Nothing };

// Whether the Legacy recognizer can serve the session while the Standard tier cannot.
boost::asio::awaitable<std::pair<ServeOutcome, std::string>> standard_serve_check(StartContext& c) {
  auto& manager = c.shared->services.resources;
  if (!manager) co_return std::pair{ServeOutcome::WaitForRecognition, std::string()};
  struct Entry {
    std::string language;
    resources::ResourceState state;
    bool listed = false;
  };
  std::vector<Entry> entries;
  for (const auto& language : tier::session_languages(c.settings)) {
    const auto resource = tier::recognizer_resource_for(language, manager.get());
    if (!resource) continue;
    auto record = manager->get_resource(*resource);
    if (!record) continue;
    entries.push_back({language, record->state, true});
  }
  if (entries.empty()) co_return std::pair{ServeOutcome::WaitForRecognition, std::string()};
  std::optional<std::string> picked;
  for (const auto& e : entries) {
    using Kind = resources::ResourceState::Kind;
    if (e.state.kind == Kind::Ready) co_return std::pair{ServeOutcome::Nothing, std::string()};
    // An outdated copy is not waited for: nothing says a newer one is coming.
    if (!picked && e.listed && e.state.kind != Kind::Outdated) picked = e.language;
  }
  if (picked) co_return std::pair{ServeOutcome::LegacyAwaited, *picked};
  co_return std::pair{ServeOutcome::WaitForRecognition, std::string()};
}

// Step 4: decides whether recognition can serve the session now, and waits for it when it must.
// Answers false when the start ended (cancelled or given up).
boost::asio::awaitable<bool> standard_decision(StartContext& c) {
  auto& shared = *c.shared;
  const auto& runtime = shared.services.qwen_runtime;
  auto& sink = *c.request.sink;
  if (!(c.request.mic || c.request.desktop) || !c.standard || !runtime) co_return true;
  const auto paths = asr::qwen::loader::small_model_paths();
  if (!paths || !asr::qwen::model_select::small_encoder_installed()) co_return true;
  if (asr::qwen::model_select::preferred_local_model()) co_return true;
  const bool published = runtime->has_backend();
  if (published && !(asr::cloud::backend_is_cloud_route(*runtime) && !asr::cloud::assist_usable())) co_return true;

  const auto [outcome, language] = co_await standard_serve_check(c);
  switch (outcome) {
    case ServeOutcome::WaitForRecognition: {
      auto languages = tier::enabled_lane_languages(c.settings, c.request.mic, c.request.desktop);
      auto hooks = lane_hooks(c.request);
      const auto waited = co_await tier::wait_for_recognition(std::move(languages), std::move(hooks), runtime,
                                                              shared.services.resources, c.request.claim,
                                                              c.request.cloud_permitted);
      if (waited == tier::RecognitionWaitOutcome::Ready) co_return true;
      if (waited == tier::RecognitionWaitOutcome::Cancelled) {
        cancelled_at(shared.lifecycle, c.request.claim,
                     "Pipeline initialization cancelled by stop while waiting for recognition");
        co_return false;
      }
      const auto code = co_await tier::session_gate_code(*shared.services.resources, c.request.cloud_permitted);
      host::emit(sink, events::kPipelineInitError, Value(code));
      emit_session_phase_reason(sink, "idle", "local_decoder_missing");
      shared.lifecycle.cancel_init(c.request.claim);
      co_return false;
    }
    case ServeOutcome::LegacyAwaited:
      log::info("[ASR-GATE] Standard cannot serve this session (no usable local decoder, cloud not serving); "
                "waiting for the Legacy model for {}",
                language);
      tier::note_low_capability(c.request.sink, c.request.cloud_permitted);
      co_return true;
    case ServeOutcome::Nothing:
      tier::note_low_capability(c.request.sink, c.request.cloud_permitted);
      co_return true;
  }
  co_return true;
}

// Step 7: the hotword manager of the engine. The host normally initialises it through
// "hotword.initialize"; when it has not, the session does so on the default hotwords directory
// (the user data folder's "hotwords"). The staging sweep of leftover recogniser files runs once
// per process on its own thread.
boost::asio::awaitable<void> start_hotwords(StartContext& c) {
  asr::hotwords::start_leftover_sweep();
  auto& slot = c.shared->services.hotwords;
  if (!slot) {
    log::warn("Failed to auto-initialize HotwordManager: this engine has no hotword manager slot");
    log::warn("Hotwords will not be available");
    co_return;
  }
  const auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths || paths->data_dir.empty()) {
    log::warn("Failed to auto-initialize HotwordManager: this machine has no user data directory");
    log::warn("Hotwords will not be available");
    co_return;
  }
  auto done = co_await hotword::initialize_manager((paths->data_dir / "hotwords").string(), *slot, false,
                                                   hotword::notifying_environment(c.request.sink));
  if (!done) {
    log::warn("Failed to auto-initialize HotwordManager: {}", done.error());
    log::warn("Hotwords will not be available");
  }
}

// Conversation mode follows the settings' switch, else it is on for a two-language pair, never
// while several languages are recognised at once.
bool conversation_on(const Settings& settings) {
  return settings.languages.conversation_mode ||
         (!tier::multi_language_active(settings) && tier::qwen_language_pair(settings).size() == 2);
}

// Step 9: the recognition model of the desktop language from the catalogue, else the configured one
// (also for a desktop lane that detects its language, whose model the lane picks as it hears).
std::string choose_asr_model(StartContext& c) {
  const auto& language = c.settings.languages.desktop_language;
  const auto& configured = c.settings.models.asr_model_id;
  const auto& lookup = c.shared->services.catalogue_entry;
  if (lookup && language != "auto") {
    if (auto entry = lookup(language)) {
      std::string model = "sherpa/" + entry->id;
      // The language's own model is not installed and the catalogue serves it with a Whisper
      // model: that is the one the start downloads and the streams run, so it is the one named.
      if (const auto& manager = c.shared->services.resources; !entry->files_present && manager) {
        const auto served = tier::recognizer_download_for(language, manager.get());
        if (served && served->whisper) model = "sherpa/" + std::string(served->whisper->entry_id);
      }
      log::info("Auto-selected ASR model '{}' for language: {}", model, language);
      return model;
    }
  }
  log::warn("No ASR model found for language '{}', using configured: {}", language, configured);
  return configured;
}

// Step 10.
boost::asio::awaitable<bool> check_cloud_translation(StartContext& c) {
  auto& sink = *c.request.sink;
  emit_status(sink, "cloud", "checking", "Checking cloud connection...");
  bool available = false;
  if (c.shared->services.cloud_mt_health) available = co_await c.shared->services.cloud_mt_health();
  if (available) {
    log::info("Cloud MT is available - using cloud-first translation");
    emit_status(sink, "cloud", "ready", "Cloud connected");
  } else {
    log::warn("Cloud MT is unavailable - will fall back to local MT");
    // Whatever this computer translates meanwhile (the pickers' note says it for each pair).
    emit_status(sink, "cloud", "unavailable", std::string(mt::kServiceNotAnswering));
  }
  co_return available;
}

// Step 11: every recognition language's model is present and intact, or asked for again.
// Answers false when a stop ended the start.
// The languages whose recognition models a start checks: the session's recognition languages
// without repeats, English when none is left. A lane that detects its language ("auto") is
// checked as "auto": the Whisper model such a lane runs, which need not be English's.
std::vector<std::string> model_check_languages(const Settings& settings) {
  std::vector<std::string> languages;
  for (auto& code : tier::session_languages(settings)) {
    if (std::ranges::find(languages, code) != languages.end()) continue;
    languages.push_back(std::move(code));
  }
  if (languages.empty()) languages.push_back("en");
  return languages;
}

boost::asio::awaitable<bool> check_models(StartContext& c) {
  auto& shared = *c.shared;
  auto& sink = *c.request.sink;
  const std::vector<std::string> languages = model_check_languages(c.settings);
  const auto& lookup = shared.services.catalogue_entry;
  const auto& manager = shared.services.resources;
  const auto& runtime = shared.services.qwen_runtime;
  // Files removed since they were installed (the data folder deleted while Kavrel runs) are
  // noticed before the start counts on them.
  if (manager) co_await manager->forget_gone_copies();
  for (const auto& language : languages) {
    if (asr::qwen::loader::local_qwen_available(c.standard, language) && runtime && runtime->has_backend()) continue;
    if (!lookup) continue;
    const auto entry = lookup(language);
    if (!entry) continue;
    const auto download = tier::recognizer_download_for(language, manager.get());
    const auto resource = download ? std::optional<std::string>(download->resource) : std::nullopt;
    // Another Whisper model serves the language while its own default is not installed yet: the
    // start goes on with the one the player has, and the default comes in the background (the
    // lane takes it over once it is installed).
    if (entry->files_present && download && download->whisper && download->whisper->entry_id != entry->id) {
      if (manager) {
        auto queued = co_await manager->acquire_in_background(*resource);
        if (queued && *queued)
          log::info("[ASR-CHECK] {} serves {} until its own model is installed; queued {}", entry->id, language,
                    *resource);
      }
      continue;
    }
    if (entry->files_present) {
      if (!resource) continue;
      bool damaged = false;
      if (manager) {
        std::string id(*resource);
        damaged = co_await manager->failed_size_check(std::move(id));
      }
      if (!damaged) continue;
      log::info("[ASR-CHECK] Model for {} failed its integrity check, attempting (re-)download (resource_id={})",
                language, *resource);
    } else {
      if (!resource) continue;
      log::info("[ASR-CHECK] Model for {} missing, attempting (re-)download (resource_id={})", language, *resource);
    }
    emit_status(sink, "asr-download", "downloading", "Downloading ASR model for " + language + "...");
    if (manager) {
      // Ready once the language's catalogue entry has its files, and is the Whisper model fetched
      // where the download is one.
      const auto acquire_model = [&](const tier::RecognizerDownload& wanted) {
        resources::AcquireRequest acquire;
        acquire.id = wanted.resource;
        acquire.stall_timeout = std::chrono::seconds(120);
        acquire.queue_wait_cap = std::chrono::seconds(1800);
        const std::string whisper = wanted.whisper ? std::string(wanted.whisper->entry_id) : std::string();
        acquire.ready = [lookup, language, whisper](const std::filesystem::path&) {
          auto now = lookup(language);
          return now && now->files_present && (whisper.empty() || now->id == whisper);
        };
        return manager->acquire(std::move(acquire));
      };
      // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
      auto first = acquire_model(download.value_or(tier::RecognizerDownload{*resource, nullptr}));
      auto got = co_await std::move(first);
      // The model was chosen before the catalogue was known here (the start-up sync still on its
      // way): the catalogue, now synced, may serve the language with another model.
      if (!got && got.error().kind == resources::AcquireError::Kind::NotFoundInManifest) {
        const auto listed = tier::recognizer_download_for(language, manager.get());
        if (listed && listed->resource != *resource) {
          log::info("[ASR-CHECK] {} is not in the catalogue; downloading {} for {}", *resource, listed->resource,
                    language);
          auto second = acquire_model(*listed);
          got = co_await std::move(second);
        }
      }
      if (got) {
        log::info("[ASR-CHECK] ASR model for {} downloaded to {}", language, got->string());
        emit_status(sink, "asr-download", "ready", "ASR model for " + language + " ready");
      } else {
        log::warn("[ASR-CHECK] Failed to auto-download ASR model for {}: {}", language, got.error().text);
      }
      std::string addon_language = language;
      co_await tier::queue_fp16_addons(std::move(addon_language), manager, false);
    } else {
      log::warn("[ASR-CHECK] Failed to auto-download ASR model for {}: {}", language,
                resources::kResourcesNotAvailableText);
    }
    if (cancelled_at(shared.lifecycle, c.request.claim, "Pipeline initialization cancelled during ASR model download"))
      co_return false;
  }
  co_return true;
}

// A start that found no usable recognizer names what is missing, so that the player learns which
// model to get and where it is read from: one "system-notification" ("asr-model-missing") listing
// the missing models (missing_model_rows). Nothing when every checked model is on disk (the
// generic start error then stands alone).
void emit_missing_models(StartContext& c) {
  Value missing = missing_model_rows(c.shared->services, c.settings);
  if (missing.empty()) return;
  std::vector<std::string> languages;
  std::string first_folder;
  std::string first_shown;
  bool all_removed = true;
  for (const auto& row : missing) {
    languages.push_back(row["language"].get<std::string>());
    if (first_folder.empty() && row["folder"].is_string() && row["available"] == true) {
      first_folder = row["folder"].get<std::string>();
      first_shown = row.value("shownFolder", first_folder);
    }
    all_removed = all_removed && row.contains("removed");
  }
  const std::string codes = fmt::format("{}", fmt::join(languages, ","));
  // Named in words; a lane that detects its language ("auto") is named as such.
  std::vector<std::string> named;
  bool detecting = false;
  for (const auto& code : languages) {
    if (code == "auto")
      detecting = true;
    else
      named.push_back(code);
  }
  std::string heard = lang::language_list_text(named);
  if (detecting) heard += (named.empty() ? "" : " and ") + std::string("the automatically detected language");
  log::warn("[ASR-CHECK] no speech-recognition model on disk for: {}{}", codes,
            first_folder.empty() ? std::string() : " (read from " + first_folder + ")");
  system_notice::Notice notice{
      .id = "asr-model-missing",
      .timestamp = system_notice::now_ms(),
      .type = system_notice::Type::Error,
      .message = all_removed ? "The speech-recognition model for " + heard +
                                   " was removed from Kavrel's data folder."
                             : "No speech-recognition model is installed for " + heard + ".",
      .auto_dismiss = false};
  notice.detail = first_folder.empty()
                      ? std::string("This build has no speech-recognition model for this language.")
                  : all_removed ? std::string("Start again to download it, or get it under Settings > Models and storage.")
                                : "Get it under Settings > Models and storage, or put its files in " + first_shown + ".";
  notice.detail_params = Value{{"languageCodes", codes}, {"models", std::move(missing)}};
  host::emit(*c.request.sink, events::kSystemNotification, system_notice::payload(notice));
}

// Step 16: tells the host about lanes that still wait for the local decoder.
boost::asio::awaitable<void> lane_waiting_notice(StartContext& c, pipeline::Pipeline& pipe,
                                                 std::optional<std::uint64_t> engine_id) {
  auto& shared = c.shared;
  const auto codes = tier::waiting_lane_languages(&pipe, c.settings, c.request.mic, c.request.desktop);
  if (codes.empty()) co_return;
  tier::LaneProgress progress;
  if (shared->services.resources) progress = co_await tier::lane_progress(*shared->services.resources);
  std::string_view waiting_for = "nothing (assist off or signed out, no download)";
  std::string_view details = "asr_lane_waiting_off";
  if (progress.downloading && !asr::cloud::assist_applies(asr::cloud::route_settings().cloud_assist_enabled)) {
    waiting_for = "decoder";
    details = "asr_lane_waiting_decoder";
  } else if (c.request.cloud_permitted && asr::cloud::is_configured()) {
    waiting_for = "cloud";
    details = "asr_lane_waiting_cloud";
  }
  std::string joined;
  for (const auto& code : codes) joined += (joined.empty() ? "" : ",") + code;
  log::warn("[ASR-GATE] session started with lanes waiting for Qwen: languages {}, waiting for {}", joined,
            waiting_for);
  host::emit(*c.request.sink, events::kSystemNotification,
             system_notice::payload({
                 .id = "asr-lane-waiting",
                 .timestamp = system_notice::now_ms(),
                 .type = system_notice::Type::Warning,
                 .message = "asr_lane_waiting",
                 .details = std::string(details),
                 .detail_params = Value{{"languageCodes", joined},
                                        {"progress", std::to_string(progress.percent.value_or(0))}},
                 .dismiss_after_ms = 15000,
             }));
  if (details == "asr_lane_waiting_off" || !shared->services.qwen_runtime) co_return;
  auto lifecycle = std::shared_ptr<const pipeline::PipelineState>(shared, &shared->lifecycle);
  shared->runtime
      .spawn(tier::lane_ready_task(engine_id, std::move(lifecycle), shared->services.qwen_runtime,
                                   lane_hooks(c.request)))
      .detach();
}

}  // namespace

Value missing_model_rows(const SessionServices& services, const Settings& settings) {
  const auto& lookup = services.catalogue_entry;
  const resources::ResourceManager* manager = services.resources.get();
  const auto env = platform::PathEnv::from_process();
  Value missing = Value::array();
  for (const auto& language : model_check_languages(settings)) {
    std::optional<SessionServices::CatalogueEntry> entry;
    if (lookup) entry = lookup(language);
    if (entry && entry->files_present) continue;
    // Whether the model can be got: a catalogue that is known and lists no model for the language
    // offers none to download.
    bool available = entry.has_value();
    Value row = Value::object();
    row["language"] = language;
    row["model"] = entry ? Value(entry->id) : Value();
    row["name"] = entry ? Value(entry->display_name) : Value();
    row["folder"] = entry ? Value(entry->folder) : Value();
    // The folder as the player reads it (the home folder written "~"); the log keeps it whole.
    row["shownFolder"] = entry ? Value(platform::shown_path(entry->folder, env)) : Value();
    if (available && manager && manager->catalogue_known()) {
      const auto resource = tier::recognizer_resource_for(language, manager);
      available = resource && manager->listed(*resource);
      // The model named is the one the catalogue offers for the language (the engine's first
      // thought for it may be one the catalogue does not have), with where it is installed and
      // whether its files were removed.
      if (const auto listing = available ? manager->listing(*resource) : std::nullopt) {
        row["model"] = *resource;
        if (!listing->display_name.empty()) row["name"] = listing->display_name;
        row["folder"] = listing->install_path.string();
        row["shownFolder"] = platform::shown_path(listing->install_path, env);
        if (listing->removed) row["removed"] = true;
      }
      // On its way already (the launch's sync, a copy removed and fetched again): the row says
      // so, and how far it has come.
      if (const auto record = available ? manager->get_resource(*resource) : std::nullopt) {
        using Kind = resources::ResourceState::Kind;
        const Kind kind = record->state.kind;
        if (resources::in_download(kind)) {
          row["downloading"] = true;
          row["progress"] = kind == Kind::Downloading ? Value(record->state.progress) : Value();
        }
      }
    }
    row["available"] = available;
    missing.push_back(std::move(row));
  }
  return missing;
}

std::vector<std::pair<std::string, std::string>> translated_pairs(const Settings& settings) {
  const auto& langs = settings.languages;
  const auto known = [](const std::string& code) { return !code.empty() && code != "auto"; };
  const std::string& mic_target =
      conversation_on(settings) && known(langs.desktop_language) ? langs.desktop_language : langs.native;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [source, target] : {std::pair{&langs.desktop_language, &langs.native},
                                       std::pair{&langs.mic_language, &mic_target}}) {
    if (!known(*source) || !known(*target) || lang::same_language(*source, *target) ||
        lang::same_primary_subtag(*source, *target))
      continue;
    std::pair<std::string, std::string> p{*source, *target};
    if (std::ranges::find(out, p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

boost::asio::awaitable<void> run_start(std::shared_ptr<SessionController::Shared> shared, StartRequest request) {
  auto& sink = *request.sink;
  auto& lifecycle = shared->lifecycle;
  const auto& claim = request.claim;
  const Settings& settings = *request.settings;
  StartContext c{shared, request, settings, tier::is_standard(settings)};
  const auto& runtime = shared->services.qwen_runtime;

  // 1. The cloud recognition route's check, and its cancellation point, only when Standard is allowed.
  if (c.standard) {
    co_await pre_start_check(c);
    if (cancelled_at(lifecycle, claim, "Pipeline initialization cancelled by stop before the tier decision")) co_return;
  }
  // 2. A cloud-audio route that is no longer wanted goes; the tier decision runs again.
  if (runtime) asr::cloud::audio::drop_unwanted_backend(*runtime);
  asr::tier_hook::notify();
  // 3. Another GPU warm-up finishes first.
  if (runtime) {
    tier::WarmupEnv warmup_env;
    const auto held = co_await tier::hold_for_gpu_warmup(runtime, claim, nullptr, std::move(warmup_env));
    if (held == tier::HoldOutcome::Cancelled) {
      log::info("Pipeline initialization cancelled by stop during GPU warm-up");
      lifecycle.cancel_init(claim);
      co_return;
    }
  }
  // 4. Whether recognition can serve the session yet.
  if (!co_await standard_decision(c)) co_return;

  // 5. Held until the task ends.
  auto slot = co_await shared->slot.lock();
  std::shared_ptr<pipeline::Pipeline> pipe = *slot;
  if (!pipe) {
    log::error("Pipeline not available");
    host::emit(sink, events::kPipelineInitError, Value("Pipeline not available"));
    emit_session_phase_reason(sink, "idle", "unavailable");
    lifecycle.cancel_init(claim);
    co_return;
  }
  if (pipe->is_running()) {
    log::warn("start found the pipeline still running (restart raced an in-flight stop); stopping it before re-init");
    auto stop_call = [pipe] { return pipe->stop(); };
    auto stopped = co_await runtime::run_blocking(shared->runtime, std::move(stop_call));
    if (!stopped || !*stopped) {
      log::error("Failed to stop still-running pipeline: {}", stopped ? stopped->error().text() : stopped.error().message);
    }
    co_await runtime::sleep(shared->options.stop_settle);
  }

  // 6. Wire the session into the pipeline. The host's own domain (when it named one), else the
  // game the host named, sets the translation domain.
  pipe->set_event_sink(request.sink);
  pipe->set_transcription_only(request.transcription_only);
  pipe->set_session_flags(shared->flags);
  pipe->set_enabled_languages(settings.languages.enabled_languages);
  {
    std::optional<std::string> domain;
    std::optional<std::string> game;
    {
      std::shared_lock r(shared->host_lock);
      domain = shared->host_context.domain;
      game = shared->host_game.id;
    }
    if (auto chosen = to_pipeline_domain(domain, game)) pipe->set_domain(std::move(chosen));
  }

  // 7. Hotwords.
  co_await start_hotwords(c);

  // 8. Languages: conversation mode follows the settings' switch, else it is on for a
  // two-language pair, never while several languages are recognised at once.
  const auto& langs = settings.languages;
  const bool multi = tier::multi_language_active(settings);
  const auto pair = tier::qwen_language_pair(settings);
  const bool conversation = conversation_on(settings);
  log::info("Bidirectional translation config: native={}, mic={}, desktop={}, conversation_mode={}", langs.native,
            langs.mic_language, langs.desktop_language, conversation);
  pipe->update_languages(langs.native, langs.mic_language, langs.desktop_language);
  pipe->set_recognition_languages(multi ? langs.recognition_languages : pair);
  pipe->set_conversation_mode(conversation);
  // The translators of the session's pairs load beside the recognizers, not on the first line.
  if (shared->services.prepare_translation && !request.transcription_only)
    shared->services.prepare_translation(translated_pairs(settings));

  // 9. Models.
  pipeline::PipelineConfig config;
  config.asr_model_id = choose_asr_model(c);
  config.mt_model_id = settings.models.mt_model_id;
  config.router = pipeline::MtRouterConfig{2048, 30, 70.0F, 80.0F, true};

  // 10. Cloud translation.
  const bool cloud_available = co_await check_cloud_translation(c);
  pipe->set_cloud_mt_available(cloud_available);

  // 11. Recognition models of every recognition language.
  if (!co_await check_models(c)) co_return;

  // 12. Initialise, or keep what is already initialised for this selection.
  const auto before = pipe->initialized_for();
  const bool same_models =
      before && before->asr_model_id == config.asr_model_id && before->mt_model_id == config.mt_model_id;
  if (before && same_models && pipe->has_recognizers_for(request.mic, request.desktop)) {
    log::info("Pipeline already initialized with usable recognizers for the current selection - skipping model "
              "reload (instant start)");
    emit_status(sink, "asr", "ready", "Models already loaded");
  } else {
    if (before && same_models) {
      log::info("Selected recognizers not yet built for this stream selection (e.g. gaming-mode language switch) - "
                "initializing");
    } else if (before) {
      // The streams' selection names the models the earlier initialisation loaded; the configured
      // model and translator ids name nothing that runs.
      log::info("Language/model config changed since startup (now ASR={}) - reinitializing", config.asr_model_id);
    }
    emit_status(sink, "asr", "loading", "Loading models...");
    log::info("Loading models before starting audio capture: ASR={}, cloud_available={}", config.asr_model_id,
              cloud_available);
    auto init_call = [pipe, config] { return pipe->init(config); };
    auto inited = co_await runtime::run_blocking(shared->runtime, std::move(init_call));
    std::optional<std::string> failure;
    if (!inited) failure = inited.error().message;
    else if (!*inited) failure = inited->error().text();
    if (failure) {
      log::warn("Pipeline initialization: {}", *failure);
      host::emit(sink, events::kPipelineInitError, Value(*failure));
      emit_session_phase_reason(sink, "idle", "init_error");
      lifecycle.cancel_init(claim);
      co_return;
    }
    shared->pipeline_ready.store(true, std::memory_order_release);
    if (cancelled_at(lifecycle, claim, "Pipeline initialization cancelled by stop after model loading")) co_return;
    emit_status(sink, "asr", "ready", "Models loaded");
  }

  // 13. Some enabled stream can be recognised, or waits for the local decoder that is coming.
  if (cancelled_at(lifecycle, claim, "Pipeline initialization cancelled by stop before audio start")) co_return;
  if ((request.mic || request.desktop) && !pipe->has_usable_recognizer(request.mic, request.desktop)) {
    bool gave_up = false;
    bool ready = false;
    const bool may_wait = (c.standard || asr::cloud::assist_applies(asr::cloud::route_settings().cloud_assist_enabled)) &&
                          asr::qwen::loader::small_model_paths() &&
                          asr::qwen::model_select::small_encoder_installed() &&
                          !asr::qwen::model_select::preferred_local_model() &&
                          pipe->has_qwen_lanes(request.mic, request.desktop);
    if (may_wait && runtime) {
      auto languages = tier::waiting_lane_languages(pipe.get(), settings, request.mic, request.desktop);
      auto hooks = lane_hooks(request);
      const auto waited = co_await tier::wait_for_recognition(std::move(languages), std::move(hooks), runtime,
                                                              shared->services.resources, claim,
                                                              request.cloud_permitted);
      if (waited == tier::RecognitionWaitOutcome::Cancelled) {
        cancelled_at(lifecycle, claim, "Pipeline initialization cancelled by stop while waiting for recognition");
        co_return;
      }
      ready = waited == tier::RecognitionWaitOutcome::Ready;
      gave_up = waited == tier::RecognitionWaitOutcome::GaveUp;
    }
    if (!ready) {
      log::error("No usable ASR recognizer for any enabled stream (mic={}, desktop={}); aborting start instead of "
                 "entering listening",
                 request.mic, request.desktop);
      // A model whose files were refused is there but damaged: the error names it and the fault.
      const std::vector<std::string> problems = pipe->recognizer_problems(request.mic, request.desktop);
      if (problems.empty()) emit_missing_models(c);
      std::optional<std::string> init_code;
      if (gave_up && shared->services.resources) {
        init_code = co_await tier::session_gate_code(*shared->services.resources, request.cloud_permitted);
      }
      // The start is over before it is reported: a host that starts again on the error is heard.
      lifecycle.cancel_init(claim);
      if (init_code) {
        host::emit(sink, events::kPipelineInitError, Value(*init_code));
      } else if (!problems.empty()) {
        host::emit(sink, events::kPipelineStartError,
                   Value(fmt::format("Speech-recognition model not usable: {}", fmt::join(problems, "; "))));
      } else {
        host::emit(sink, events::kPipelineStartError, Value(std::string(kNoModelText)));
      }
      emit_session_phase_reason(sink, "idle", "start_error");
      host::emit(sink, events::kTranslationStopped, Value());
      co_return;
    }
  }

  // 14. Audio.
  if (!lifecycle.enter_ready(claim)) co_return;
  log::info("Models loaded, starting audio capture now");
  pipeline::AudioStartRequest audio{request.mic, request.desktop, request.mic_device_id, request.desktop_device_id};
  const auto limit = shared->options.audio_start_limit;
  std::optional<runtime::OneshotReceiver<AudioOutcome>> late;
  auto started = co_await start_audio_bounded(shared->runtime, pipe, std::move(audio), limit, late);
  if (!started) {
    log::error("Failed to start pipeline: {}", started.error().text());
    host::emit(sink, events::kPipelineStartError, Value(started.error().text()));
    emit_session_phase_reason(sink, "idle", "start_error");
    if (late) {
      // The capture start still runs: keep the slot until it ends, so the pipeline never
      // sees a second call meanwhile, and stop a capture that came up after the session
      // was given up rather than leave it running behind the reported failure.
      auto outcome = co_await late->recv();
      if (outcome && *outcome) {
        log::warn("audio capture started after the start had given up; stopping it");
        auto stop_call = [pipe] { return pipe->stop(); };
        auto stopped = co_await runtime::run_blocking(shared->runtime, std::move(stop_call));
        if (!stopped || !*stopped)
          log::error("Failed to stop pipeline: {}", stopped ? stopped->error().text() : stopped.error().message);
      }
    }
    co_return;
  }

  // 15. Running.
  const auto engine_id = lifecycle.begin_run();
  log::info("Pipeline started successfully - processing audio");
  if (auto profile = shared->session_profile()) pipe->switch_profile(*profile);
  if (started->mic || started->desktop) {
    timeline::global().clear();
    audio::devices::session_stats::reset();
    pipeline::lang_mismatch::reset();
    // A new data-collection session: a fresh id, the offset now, records numbered from 0.
    pipeline::collection_session::begin();
  }
  emit_session_phase_sources(sink, "audio_started", started->mic, started->desktop);
  host::emit(sink, events::kPipelineReady, Value());
  // A development recording starts with the session while auto-recording is on.
  if (const auto& recording = shared->services.dev_recording; recording && recording->auto_record_enabled()) {
    dev_recording::SessionDetails details;
    details.mic_device = request.mic_device_id;
    details.desktop_device = request.desktop_device_id;
    details.native_language = settings.languages.native;
    details.target_language = settings.languages.desktop_language;
    details.asr_model = config.asr_model_id;
    recording->auto_start(pipe.get(), std::move(details));
  }

  // 16. Lanes still waiting for the local decoder.
  co_await lane_waiting_notice(c, *pipe, engine_id);
}

}  // namespace kavrel::session
