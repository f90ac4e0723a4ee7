#pragma once
// The session controller: one per engine. It owns the session lifecycle, the
// init-claim counter, the pipeline slot and the session settings, starts and
// stops sessions, and answers the state queries, the host's game and context,
// and the diagnostics report.
//
// Ordering between overlapping requests: a start claims the lifecycle and
// advances the init-claim counter; a stop tears the pipeline down only while
// the counter still holds the value it read first, so an older stop never
// dismantles a newer session. Every field a spawned task needs lives in a
// shared block, so tasks outlive the operation that started them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/contract/session_records.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"
#include "core/runtime/async_mutex.h"
#include "engine/pipeline/lifecycle/pipeline_state.h"
#include "engine/session/host_context.h"
#include "engine/session/preload.h"
#include "engine/session/settings_store.h"
#include "engine/session/tier/tier_context.h"

namespace kavrel::runtime {
class Runtime;
}  // namespace kavrel::runtime
namespace kavrel::host {
class EventSink;
}  // namespace kavrel::host
namespace kavrel::pipeline {
class Pipeline;
}  // namespace kavrel::pipeline
namespace kavrel::asr {
class AsrModeSelector;
}  // namespace kavrel::asr
namespace kavrel::asr::qwen {
class QwenRuntimeState;
}  // namespace kavrel::asr::qwen
namespace kavrel::resources {
class ResourceManager;
}  // namespace kavrel::resources
namespace kavrel::hotword {
class HotwordManager;
}  // namespace kavrel::hotword
namespace kavrel::session::dev_recording {
class DevRecordingHooks;
}  // namespace kavrel::session::dev_recording
namespace kavrel::rnnlm {
class RnnlmLifecycle;
}  // namespace kavrel::rnnlm

namespace kavrel::session {

struct HostGame;

struct ControllerOptions {
  // A session is recorded for development only when the host asked for it.
  bool dev_recording = false;
  // The pause between a stop's teardown and "stopping" becoming "ready".
  std::chrono::milliseconds stop_settle{150};
  // How long the audio start may take before it fails with the capture time-out.
  std::chrono::milliseconds audio_start_limit{5000};
};

// The engine's services a session uses beside its pipeline. Every member may be absent in
// engines built without it; the controller then skips what needs it.
struct SessionServices {
  // The Qwen3-ASR runtime state the recognition engine and the tier decision share.
  std::shared_ptr<asr::qwen::QwenRuntimeState> qwen_runtime;
  std::shared_ptr<asr::AsrModeSelector> selector;
  std::shared_ptr<resources::ResourceManager> resources;
  // The hotword manager's slot (an asynchronous lock around an optional manager).
  std::shared_ptr<runtime::AsyncMutex<std::shared_ptr<hotword::HotwordManager>>> hotwords;
  // The engine's RNNLM lifecycle: the host's game and gaming flag switch its selections, and the
  // pipeline's recognizers get the languages that changed.
  std::shared_ptr<rnnlm::RnnlmLifecycle> rnnlm;
  // Called after each "session.set_game" with the game the host names now (no id: none); gaming
  // records it and starts a newly named game's background work.
  std::function<void(const HostGame& game)> host_game_named;
  // Called by each claimed "session.start": syncs gaming mode's current game's content packs in the
  // background (nothing while the host installs packs itself or no game is current).
  std::function<void()> sync_game_packs;
  // Gaming mode follows the host's game: a game the host names without picking it by hand starts
  // in gaming mode (its NPC filter and voice profile), a game that ends stops there, and the
  // host's gaming switch turns gaming mode on or off.
  std::function<void(const HostGame& game)> gaming_game_started;
  std::function<void()> gaming_game_exited;
  std::function<void(bool on)> gaming_switch;
  // Asks the cloud translation service for its health: true when cloud translation is available.
  std::function<boost::asio::awaitable<bool>()> cloud_mt_health;
  // Loads on this computer, in the background (nobody waits), the translators of the language
  // pairs given (source, target), so that a session's first line does not wait for the load.
  std::function<void(std::vector<std::pair<std::string, std::string>> pairs)> prepare_translation;
  // Starts waking the cloud translation service when it should be (nobody waits); answers whether it did.
  std::function<bool()> cloud_mt_warm;
  // The engine's busy flag: raised while this controller's session initialises or runs, so the
  // recognition tier knows a session is busy.
  std::shared_ptr<std::atomic<bool>> busy;
  // The development recording: started by itself with each session while auto-recording is on,
  // and finished when the session stops; none: nothing records sessions.
  std::shared_ptr<dev_recording::DevRecordingHooks> dev_recording;

  // The built-in recognizer catalogue's entry of a language: its model id, whether every file
  // of it is on disk, its display name and the folder its files are read from; none when the
  // catalogue has no entry.
  struct CatalogueEntry {
    std::string id;
    bool files_present = false;
    std::string display_name = {};
    std::string folder = {};
  };
  std::function<std::optional<CatalogueEntry>(std::string_view language)> catalogue_entry;
};

// "session.state" and the two flags the state query adds.
struct StateReport {
  pipeline::StateSnapshot state;
  bool active = false;
  bool pipeline_ready = false;
};

class SessionController {
 public:
  // `pipeline` fills the slot (the engine's one pipeline; may be null for none).
  SessionController(runtime::Runtime& runtime, std::shared_ptr<host::EventSink> sink,
                    std::shared_ptr<SettingsStore> settings, std::shared_ptr<pipeline::Pipeline> pipeline,
                    ControllerOptions options = {}, SessionServices services = {});
  ~SessionController();
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  const std::shared_ptr<SettingsStore>& settings() const noexcept;
  const pipeline::PipelineState& lifecycle() const noexcept;

  // The attached host sink, or one that drops every event.
  std::shared_ptr<host::EventSink> event_sink() const;
  void set_event_sink(std::shared_ptr<host::EventSink> sink);

  // "session.start": {"claimed"}; invalid_args when no audio source is enabled.
  boost::asio::awaitable<std::expected<ops::records::StartReply, ops::OpError>> start(ops::records::StartArgs args);
  // "session.stop"; never fails.
  boost::asio::awaitable<ops::records::StopReply> stop(ops::records::StopArgs args);
  // The stop that follows a sign-out: no supersede check, replies at once.
  void stop_for_logout();

  pipeline::StateSnapshot state_snapshot() const;
  boost::asio::awaitable<StateReport> state();
  boost::asio::awaitable<bool> is_active();
  boost::asio::awaitable<bool> is_pipeline_ready();
  // "session.readiness": whether a session could start recognising now, {"ready", "loading",
  // "missing"}: "ready" when the pipeline holds a usable recognizer for the microphone or the
  // desktop; "loading" while a start or the preload holds the pipeline (never waited for);
  // "missing" the models the current settings lack (missing_model_rows), also when ready; "lanes"
  // {"mic", "desktop"}: each lane's {"language", "model" (on disk), "recognizer" (loaded; null
  // while the pipeline is held or absent), "hears" (false while its voice-activity detector cannot
  // be opened; null while the pipeline is held or absent)}.
  boost::asio::awaitable<json::Value> readiness();

  // The host's context and game.
  boost::asio::awaitable<std::expected<ops::records::ContextReply, ops::OpError>> set_context(
      ops::records::ContextArgs args);
  boost::asio::awaitable<std::expected<ops::records::SetGameReply, ops::OpError>> set_game(
      ops::records::SetGameArgs args);

  // "session.diagnostics".
  boost::asio::awaitable<json::Value> diagnostics();

  // Runs `step` with the engine's pipeline while holding the pipeline slot; skipped without one.
  boost::asio::awaitable<void> with_pipeline(std::function<void(pipeline::Pipeline&)> step);
  // What the recognition tier decision of this engine works on, with the current biasing text and
  // the attached host sink.
  tier::TierContext tier_context() const;
  // The session's Qwen3-ASR biasing text, as the last change of settings, game or vocabulary left it.
  std::string biasing_text() const;
  // The translation domain text the host set with "session.set_context"; none.
  std::optional<std::string> host_domain() const;
  void set_biasing_text(std::string text);
  const SessionServices& services() const noexcept;

  // ---- Languages, modes and records (session_ops.cpp) and the start-up preload (preload.cpp) ----
  // Each validates before it changes anything; a refusal leaves settings and pipeline as they were.
  boost::asio::awaitable<std::expected<ops::records::SetLanguagesReply, ops::OpError>> set_languages(
      ops::records::SetLanguagesArgs args);
  boost::asio::awaitable<std::vector<std::string>> set_enabled_languages(ops::records::EnabledLanguagesArgs args);
  // The enabled languages of `settings` as "session.set_enabled_languages" would store them.
  static std::vector<std::string> enabled_languages(const Settings& settings);
  boost::asio::awaitable<std::expected<ops::records::MultiLanguageInfo, ops::OpError>> set_recognition_languages(
      ops::records::RecognitionLanguagesArgs args);
  static ops::records::MultiLanguageInfo multi_language_status(const Settings& settings);
  boost::asio::awaitable<void> apply_recognition_languages(Settings settings);
  boost::asio::awaitable<ops::records::ConversationModeReply> set_conversation_mode(
      ops::records::ConversationModeArgs args);
  boost::asio::awaitable<void> set_transcription_only(bool enabled);
  // `api_key_sign_in`: the engine signs in to the service with an API key.
  ops::records::TranslationPreviewsReply set_translation_previews(std::optional<bool> enabled, bool api_key_sign_in);
  boost::asio::awaitable<std::string> integration_mode();
  // `mode`: the mode's number (0 stable, 1 gaming, 2 meeting, 3 legacy); not_ready without a pipeline.
  boost::asio::awaitable<std::expected<std::string, ops::OpError>> set_integration_mode(std::uint8_t mode);
  // Re-runs the recognition tier decision for the arguments' settings; never fails.
  boost::asio::awaitable<void> reevaluate_tier(ops::records::ReevaluateTierArgs args);
  std::expected<ops::records::RecordsReply, ops::OpError> set_records(ops::records::RecordsArgs args);
  ops::records::RecordsReply records() const;
  // "session.preload": true when the pipeline was initialised.
  boost::asio::awaitable<bool> preload(Settings settings, PreloadEnvironment environment);
  // A preload found both audio sources muted and left the speech models for the first start.
  bool models_deferred() const noexcept;
  // A translator was installed: while a session starts or runs, the translators of its language
  // pairs load now (SessionServices::prepare_translation), not on its next line.
  void translator_installed();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kavrel::session
