#pragma once
// The recognition lanes of a session: what sits between the tier decision and
// a running recognizer. The wait for a Qwen3-ASR backend with its progress
// events and its gate code, the notice that a local backend became ready, the
// application of the recognition languages, the biasing text for a changed
// mode, the FP16 add-on downloads of the local models and the backend report.
//
// Waits read time and sleep through a host::TimeSource, so tests drive them
// with ManualTime; a stop (the start's init-cancel flag) ends every wait.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/hotword/manager.h"
#include "engine/pipeline/lifecycle/pipeline_state.h"
#include "engine/resources/resource_manager.h"
#include "engine/session/settings_store.h"

namespace kavrel::asr::qwen {
class QwenRuntimeState;
}  // namespace kavrel::asr::qwen
namespace kavrel::host {
class EventSink;
class TimeSource;
}  // namespace kavrel::host
namespace kavrel::pipeline {
class Pipeline;
}  // namespace kavrel::pipeline

namespace kavrel::session::tier {

// The 0.6B decoder whose download the wait follows.
inline constexpr std::string_view kLaneDecoderResource = "asr/qwen3-asr-0_6b-decoder-v1";

enum class RecognitionWaitOutcome : std::uint8_t { Ready = 0, Cancelled = 1, GaveUp = 2 };
// "Ready", "Cancelled", "GaveUp".
std::string_view outcome_name(RecognitionWaitOutcome outcome) noexcept;

// Where the session's events go and the time its waits run on.
struct LaneHooks {
  std::shared_ptr<host::EventSink> sink;  // none: no event is sent
  std::shared_ptr<const host::TimeSource> time;
};

struct LaneProgress {
  bool downloading = false;
  // Downloading state only: the percentage done, rounded half away from zero.
  std::optional<std::uint8_t> percent;
  friend bool operator==(const LaneProgress&, const LaneProgress&) = default;
};
// The lane progress of a decoder state (none: the store holds no such resource).
LaneProgress lane_progress_of(const std::optional<resources::ResourceState>& state, bool fetch_in_flight);
boost::asio::awaitable<LaneProgress> lane_progress(resources::ResourceManager& manager);

// Waits (polling once a second, at most 180 s) until a Qwen3-ASR backend is published, the start is
// stopped, or nothing can bring recognition any more; reports "recognition-wait" events meanwhile.
boost::asio::awaitable<RecognitionWaitOutcome> wait_for_recognition(
    std::vector<std::string> languages, LaneHooks hooks, std::shared_ptr<asr::qwen::QwenRuntimeState> runtime,
    std::shared_ptr<resources::ResourceManager> manager, pipeline::InitCancel cancel, bool cloud_permitted);

// The start preference is not "local", cloud assist is on and the encoder GPU is not capable.
bool cannot_run_qwen_locally();
// "QWEN_LOCAL_DECODER_REFUSED" when installed, else "..._DOWNLOADING" or "..._REQUIRED".
std::string_view decoder_gate_of(bool installed, bool downloading) noexcept;
// The selected model set's decoder is installed (the set read under its lock).
bool selected_decoder_installed();
// The reason code the start reports when the wait gave up.
boost::asio::awaitable<std::string> session_gate_code(resources::ResourceManager& manager, bool cloud_permitted);

// Polls every 2 s while the pipeline runs under `engine_id`, for at most 900 s; when a local
// Qwen3-ASR backend is published it sends one "system-notification" ("asr_lane_ready").
boost::asio::awaitable<void> lane_ready_task(std::optional<std::uint64_t> engine_id,
                                             std::shared_ptr<const pipeline::PipelineState> lifecycle,
                                             std::shared_ptr<asr::qwen::QwenRuntimeState> runtime, LaneHooks hooks);

// ---- Recognition languages and mode ----

// Process-wide switches written by set_mode.
bool multi_language_recognition() noexcept;
// 0 when no recognition language has a Chinese script, else 1 + the script class of the first.
std::uint8_t recognition_script_hint() noexcept;
std::uint8_t script_hint_of(const std::vector<std::string>& languages);

// Hands the engine language list to the recognition engine (under the engine's own lock).
using EngineLanguages = std::function<void(std::vector<std::string>)>;
// Runs a step with the pipeline under the session controller's state lock; the step is skipped
// when no pipeline exists.
using PipelineStep = std::function<void(pipeline::Pipeline&)>;
using WithPipeline = std::function<boost::asio::awaitable<void>(PipelineStep)>;

struct ModeLanguages {
  std::vector<std::string> engine;
  std::vector<std::string> pipeline;
  bool multi_language = false;
  bool conversation = false;
};
ModeLanguages mode_languages(const Settings& settings, const Switches& switches = Switches::current());

// Applies the recognition languages and the multi-language switch. Either target may be empty.
boost::asio::awaitable<void> set_mode(const Settings& settings, const EngineLanguages& engine,
                                      const WithPipeline& with_pipeline);

// The session's biasing text for a changed mode (empty when there is nothing to bias).
boost::asio::awaitable<std::string> apply_settings(const Settings& settings, hotword::HotwordManagerSlot& slot,
                                                   std::optional<std::string> game_id, bool game_switch);

// ---- FP16 add-ons and the backend report ----

// Queues the FP16 add-on of the language's local model, if it has one (whole code, any ASCII case).
// `language_switch`: called for a language change rather than the start-up sync.
boost::asio::awaitable<void> queue_fp16_addons(std::string language,
                                               std::shared_ptr<resources::ResourceManager> manager,
                                               bool language_switch);

struct BackendReport {
  std::string backend;  // "auto" or "sherpa-local"
  std::vector<std::pair<std::string, std::string>> languages;  // en, ja, zh, ko, vi in this order
};
// Answers, under the session controller's state lock, whether a pipeline exists whose recognition
// engine carries the local override.
using LocalOverrideProbe = std::function<boost::asio::awaitable<bool>()>;
boost::asio::awaitable<BackendReport> route_languages(const LocalOverrideProbe& local_override,
                                                      std::string stored_backend);

}  // namespace kavrel::session::tier
