/*
 * Holds a session until speech recognition can run, tells the user how that wait goes, and applies
 * the recognition languages of a mode. wait_for_recognition polls once a second and picks a lane
 * on each pass: the local decoder while it downloads and may serve here, else the cloud, else it
 * gives up. session_gate_code turns the same local-or-cloud test into an error code, and
 * lane_ready_task watches a running engine for a local backend. set_mode publishes two
 * process-wide atomics before it hands the languages to the engine and the pipeline, and
 * queue_fp16_addons keeps the pending marks of add-on models in step with their downloads.
 */
#include "engine/session/tier/lanes.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/engine/provider_context.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/pipeline.h"
#include "engine/session/tier/bias.h"
#include "engine/session/tier/tier_context.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::session::tier {
namespace {

using json::Value;
using Kind = resources::ResourceState::Kind;
using namespace std::chrono_literals;

constexpr auto kWaitDeadline = 180s;
constexpr auto kWaitPoll = 1s;
constexpr auto kWaitRepeat = 5s;
constexpr auto kReadyPoll = 2s;
// Compared with > on whole seconds, so 899.9 s still passes and the watch ends once 900 s have
// gone by.
constexpr std::int64_t kReadyLimitSeconds = 899;

// Both values are written by set_mode and read through the accessors below, without a lock. They
// are separate atomics, so a reader may briefly see the new hint with the old multi-language flag.
std::atomic<bool> g_multi_language{false};
std::atomic<std::uint8_t> g_script_hint{0};

// For log lines: {"en", "ja"} becomes ["en", "ja"], and an empty list becomes [].
std::string list_form(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", \"" : "\"") + list[i] + "\"";
  return out + "]";
}

void send(const LaneHooks& hooks, std::string_view name, const Value& payload) {
  if (hooks.sink) host::emit(*hooks.sink, name, payload);
}

// The decoder can arrive locally: it is downloading and the machine will run it.
bool local_lane_applies(const LaneProgress& progress) {
  if (!progress.downloading) return false;
  const auto settings = asr::cloud::route_settings();
  // The exact negation of cannot_run_qwen_locally. A change to one must be made in the other, or
  // the wait and the gate code would disagree about the same machine.
  return settings.start_preference == asr::cloud::StartPreference::Local || !settings.cloud_assist_enabled ||
         asr::cloud::availability::encoder_gpu_class() == asr::cloud::availability::EncoderGpuClass::Capable;
}

// Refusals that polling again will not lift. Any other failure reason keeps the cloud lane waiting
// until the deadline.
bool refusal_ends_wait(const std::string& reason) {
  return reason == "no_token" || reason == "quota" || reason == "auth";
}

}  // namespace

std::string_view outcome_name(RecognitionWaitOutcome outcome) noexcept {
  switch (outcome) {
    case RecognitionWaitOutcome::Ready: return "Ready";
    case RecognitionWaitOutcome::Cancelled: return "Cancelled";
    case RecognitionWaitOutcome::GaveUp: break;
  }
  return "GaveUp";
}

// A fetch in flight counts as downloading even when the store has no record. The percentage is set
// only in the Downloading state, so a lane can be downloading with no figure.
LaneProgress lane_progress_of(const std::optional<resources::ResourceState>& state, bool fetch_in_flight) {
  LaneProgress out;
  out.downloading = fetch_in_flight || (state && resources::in_download(state->kind));
  if (state && state->kind == Kind::Downloading) {
    // clamp passes NaN through, and converting NaN to an integer is undefined, so NaN becomes 0
    // first. A progress of 0.456 gives 46, and 1.2 gives 100.
    const double fraction = std::isnan(state->progress) ? 0.0 : std::clamp(state->progress, 0.0, 1.0);
    out.percent = static_cast<std::uint8_t>(std::round(fraction * 100.0));
  }
  return out;
}

boost::asio::awaitable<LaneProgress> lane_progress(resources::ResourceManager& manager) {
  const auto state = co_await manager.is_ready(std::string(kLaneDecoderResource));
  co_return lane_progress_of(state, decoder_fetch_in_flight().load(std::memory_order_acquire));
}

// hooks.time must be set, while the runtime, the manager, the cancel flag and the sink may each be
// null.
boost::asio::awaitable<RecognitionWaitOutcome> wait_for_recognition(
    std::vector<std::string> languages, LaneHooks hooks, std::shared_ptr<asr::qwen::QwenRuntimeState> runtime,
    std::shared_ptr<resources::ResourceManager> manager, pipeline::InitCancel cancel, bool cloud_permitted) {
  const auto& time = *hooks.time;
  const auto start = time.monotonic();
  struct Emitted {
    std::string lane;
    std::optional<std::uint8_t> percent;
    host::TimeSource::Duration at;
  };
  std::optional<Emitted> last;

  // The loop is a coroutine of its own so that its several co_return exits meet in one place,
  // where the closing event is sent. It captures by reference, which holds because it is awaited
  // within the expression that creates it.
  const auto outcome = co_await [&]() -> boost::asio::awaitable<RecognitionWaitOutcome> {
    for (;;) {
      // Cancellation is tested before readiness, so a session cancelled in the same second as the
      // backend arrives ends as Cancelled.
      if (cancel && cancel->load(std::memory_order_acquire)) co_return RecognitionWaitOutcome::Cancelled;
      if (runtime && runtime->has_backend()) co_return RecognitionWaitOutcome::Ready;

      const LaneProgress progress = manager ? co_await lane_progress(*manager)
                                            : lane_progress_of(std::nullopt, decoder_fetch_in_flight().load(
                                                                                 std::memory_order_acquire));
      std::string lane;
      // The local lane is tried first, so a cloud refusal cannot end the wait while a usable
      // decoder is still downloading.
      if (local_lane_applies(progress)) {
        lane = "decoder";
      } else if (asr::cloud::is_configured() && cloud_permitted) {
        lane = "cloud";
      } else {
        log::info("[ASR-GATE] nothing can bring recognition to this session any more; giving up the wait");
        co_return RecognitionWaitOutcome::GaveUp;
      }
      if (lane == "cloud") {
        const auto verdict = asr::cloud::availability::cached_verdict_now();
        if (verdict.kind == asr::cloud::availability::Verdict::Kind::Failed && refusal_ends_wait(verdict.reason)) {
          log::info("[ASR-GATE] the cloud refused the account ({}); giving up the wait", verdict.reason);
          co_return RecognitionWaitOutcome::GaveUp;
        }
      }
      const auto now = time.monotonic();
      // Measured from the start of the whole wait: moving from one lane to the other does not
      // extend it. Readiness was tested earlier in this pass, so a backend that arrives just
      // before the deadline still counts.
      if (now - start >= kWaitDeadline) {
        log::info("[ASR-GATE] recognition did not become available in time (waiting for {})", lane);
        co_return RecognitionWaitOutcome::GaveUp;
      }
      const bool first = !last;
      // A change of lane or percentage is sent on the next pass, and an unchanged state is
      // repeated after 5 s. A download stuck at 42 therefore sends one event, stays silent for the
      // passes at 1 to 4 s, then sends again.
      if (first || last->lane != lane || last->percent != progress.percent ||
          std::chrono::duration_cast<std::chrono::seconds>(now - last->at) >= kWaitRepeat) {
        Value payload = Value::object();
        payload["waiting"] = true;
        payload["reason"] = lane;
        payload["languages"] = languages;
        payload["progress"] = progress.percent ? Value(static_cast<int>(*progress.percent)) : Value(nullptr);
        if (first) log::info("[ASR-GATE] waiting for recognition: {} (languages {})", lane, list_form(languages));
        send(hooks, events::kRecognitionWait, payload);
        last = Emitted{lane, progress.percent, now};
      }
      co_await time.sleep(kWaitPoll);
    }
  }();

  // Set only once a waiting event went out, so a backend found on the first pass produces no
  // events, and a waiting event is followed by its closing one on each outcome.
  if (last) {
    log::info("[ASR-GATE] recognition wait over: {}", outcome_name(outcome));
    Value closing = Value::object();
    closing["waiting"] = false;
    send(hooks, events::kRecognitionWait, closing);
  }
  co_return outcome;
}

// Any class other than Capable counts as unable, FailedValidation included, but only while cloud
// assist is on and the user did not choose a local start.
bool cannot_run_qwen_locally() {
  const auto settings = asr::cloud::route_settings();
  return settings.start_preference != asr::cloud::StartPreference::Local && settings.cloud_assist_enabled &&
         asr::cloud::availability::encoder_gpu_class() != asr::cloud::availability::EncoderGpuClass::Capable;
}

// Installed wins over downloading: a decoder that is present yet gives no recognition is reported
// as refused, even during another fetch.
std::string_view decoder_gate_of(bool installed, bool downloading) noexcept {
  if (installed) return "QWEN_LOCAL_DECODER_REFUSED";
  return downloading ? "QWEN_LOCAL_DECODER_DOWNLOADING" : "QWEN_LOCAL_DECODER_REQUIRED";
}

bool selected_decoder_installed() {
  const auto& set = asr::qwen::model_select::current_model();
  return asr::qwen::is_large(set) ? asr::qwen::model_select::large_decoder_installed()
                                  : asr::qwen::model_select::small_decoder_installed();
}

boost::asio::awaitable<std::string> session_gate_code(resources::ResourceManager& manager, bool cloud_permitted) {
  if (cannot_run_qwen_locally()) {
    const auto label = asr::cloud::availability::status_label(cloud_permitted);
    if (label == "unavailable") co_return "ASR_HARDWARE_TOO_LOW_UNAVAILABLE";
    if (label == "network") co_return "ASR_HARDWARE_TOO_LOW_NETWORK";
    // The fallback for each label other than the two above.
    co_return "ASR_HARDWARE_TOO_LOW_BUSY";
  }
  // The in-flight flag is read first because it costs nothing; the store is asked only when no
  // fetch thread is running.
  bool downloading = decoder_fetch_in_flight().load(std::memory_order_acquire);
  if (!downloading) {
    const auto state = co_await manager.is_ready(std::string(kLaneDecoderResource));
    downloading = state && resources::in_download(state->kind);
  }
  co_return std::string(decoder_gate_of(selected_decoder_installed(), downloading));
}

boost::asio::awaitable<void> lane_ready_task(std::optional<std::uint64_t> engine_id,
                                             std::shared_ptr<const pipeline::PipelineState> lifecycle,
                                             std::shared_ptr<asr::qwen::QwenRuntimeState> runtime, LaneHooks hooks) {
  const auto& time = *hooks.time;
  const auto start = time.monotonic();
  for (;;) {
    co_await time.sleep(kReadyPoll);
    const auto snapshot = lifecycle->snapshot();
    // Ends the watch when the engine stopped or another one took its place, so a later session
    // does not get this one's notice.
    if (snapshot.phase != pipeline::Phase::Running || snapshot.engine_id != engine_id) co_return;
    if (std::chrono::duration_cast<std::chrono::seconds>(time.monotonic() - start).count() > kReadyLimitSeconds) {
      co_return;
    }
    const auto model = runtime->backend_model_id();
    if (!model) continue;
    // A cloud backend is not the local lane arriving. The task ends here for good, so a local
    // model loaded afterwards brings no notice from it.
    if (*model == asr::cloud::kCloudOnlyModelId || *model == asr::cloud::kCloudAudioModelId) co_return;
    send(hooks, events::kSystemNotification,
         system_notice::payload({
             .id = "asr-lane-ready",
             .timestamp = time.wall_seconds() * 1000,
             .type = system_notice::Type::Info,
             .message = "asr_lane_ready",
             .dismiss_after_ms = 6000,
         }));
    co_return;
  }
}

bool multi_language_recognition() noexcept { return g_multi_language.load(std::memory_order_acquire); }
std::uint8_t recognition_script_hint() noexcept { return g_script_hint.load(std::memory_order_acquire); }

// The first code that has a script decides and later ones are ignored: 2 for Traditional, 1 for
// the other script, 0 when no code has one.
std::uint8_t script_hint_of(const std::vector<std::string>& languages) {
  for (const auto& code : languages) {
    if (const auto script = lang::script_of_code(code)) {
      return static_cast<std::uint8_t>(1 + (*script == lang::ZhScript::Traditional ? 1 : 0));
    }
  }
  return 0;
}

ModeLanguages mode_languages(const Settings& settings, const Switches& switches) {
  ModeLanguages out;
  out.multi_language = multi_language_active(settings, switches);
  out.engine = recognition_languages(settings, switches);
  const auto pair = qwen_language_pair(settings, switches);
  out.pipeline = out.multi_language ? settings.languages.recognition_languages : pair;
  // A pair of two languages turns conversation mode on even when the setting is off, unless
  // multi-language recognition is active.
  out.conversation = settings.languages.conversation_mode || (!out.multi_language && pair.size() == 2);
  return out;
}

// The arguments are references held by a coroutine, so the caller must keep them alive until it
// completes.
boost::asio::awaitable<void> set_mode(const Settings& settings, const EngineLanguages& engine,
                                      const WithPipeline& with_pipeline) {
  const ModeLanguages mode = mode_languages(settings);
  const std::uint8_t hint = script_hint_of(mode.pipeline);
  // The hint and the flag are stored before the callbacks below, so code they run already reads
  // the new mode. Both are updated even when neither callback is given.
  g_script_hint.store(hint, std::memory_order_release);
  zh_script::store_recognition_hint(hint);
  g_multi_language.store(mode.multi_language, std::memory_order_release);
  log::info("[LANG-SWITCH] Multi-language recognition set to {}", list_form(mode.engine));
  if (engine) engine(mode.engine);
  if (with_pipeline) {
    co_await with_pipeline([&](pipeline::Pipeline& pipeline) {
      pipeline.set_recognition_languages(mode.pipeline);
      pipeline.set_conversation_mode(mode.conversation);
    });
  }
}

boost::asio::awaitable<std::string> apply_settings(const Settings& settings, hotword::HotwordManagerSlot& slot,
                                                   std::optional<std::string> game_id, bool game_switch) {
  co_return co_await refresh_session_settings(settings, slot, std::move(game_id), game_switch);
}

boost::asio::awaitable<void> queue_fp16_addons(std::string language,
                                               std::shared_ptr<resources::ResourceManager> manager,
                                               bool language_switch) {
  const auto addon_id = asr::engine::fp16_addon_for_language(language);
  if (!addon_id || !manager) co_return;
  const std::string addon(*addon_id);
  const auto outcome = co_await manager->queue_acquire(addon);
  if (!outcome) co_return;
  if (*outcome == resources::QueueOutcome::AlreadyReady) {
    // The next recognizer build picks the FP16 model up.
    asr::engine::note_fp16_addon_arrived(addon);
    co_return;
  }
  // A language switch leaves no pending mark, so INT8 is used meanwhile; only the path below
  // defers INT8 builds.
  if (language_switch) {
    log::info("[LANG-SWITCH] Queued FP16 add-on for {} ({}); INT8 serves until it lands", language, addon);
    co_return;
  }
  // Mark first, then ask the store again. A download that settled between queueing and the mark
  // would otherwise leave it pending with nothing to clear it. Error clears it too, as no model is
  // coming.
  asr::engine::note_fp16_addon_pending(addon);
  const auto state = co_await manager->is_ready(addon);
  if (state && (state->kind == Kind::Ready || state->kind == Kind::Error)) {
    asr::engine::note_fp16_addon_arrived(addon);
    log::info("[STARTUP-SYNC] FP16 add-on for {} settled during queue race; stale pending mark cleared", language);
  } else if (*outcome == resources::QueueOutcome::Queued) {
    log::info("[STARTUP-SYNC] Queued FP16 add-on for {} ({})", language, addon);
  } else {
    log::info("[STARTUP-SYNC] FP16 add-on for {} already downloading ({}); INT8 builds stay deferred", language,
              addon);
  }
}

boost::asio::awaitable<BackendReport> route_languages(const LocalOverrideProbe& local_override,
                                                      std::string stored_backend) {
  BackendReport report;
  // The override changes only the reported backend; the per-language lanes below come from the
  // catalogue either way.
  const bool forced = local_override ? co_await local_override() : false;
  report.backend = (forced || stored_backend == "sherpa-local") ? "sherpa-local" : "auto";
  for (const std::string_view language : {"en", "ja", "zh", "ko", "vi"}) {
    const auto model = asr::sherpa_config::default_model_id(language);
    // A language without a default model is reported as sherpa-local, like one with any model
    // other than qwen-local.
    report.languages.emplace_back(std::string(language), model && *model == "qwen-local" ? "qwen-local" : "sherpa-local");
  }
  co_return report;
}

}  // namespace kavrel::session::tier
