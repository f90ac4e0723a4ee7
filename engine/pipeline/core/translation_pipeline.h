#pragma once
// The engine's translation pipeline of one session: it holds the recognition
// engine with its RNNLMs and hotwords, the translation router and the shared
// settings the pipeline's tasks read while a session runs. Created idle, kept
// by the engine and reused from session to session; init builds a fresh
// recognition engine and a fresh router and leaves the pipeline ready but not
// running.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/engine/asr_engine.h"
#include "core/runtime/runtime.h"
#include "engine/audio/capture/capture.h"
#include "engine/pipeline/intake/audio_router.h"
#include "engine/pipeline/core/service_ports.h"
#include "engine/pipeline/core/pipeline_tasks.h"
#include "engine/pipeline/core/pipeline_queries.h"
#include "engine/pipeline/gaming_view.h"
#include "engine/pipeline/language/language_tracker.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/pipeline/translation/mt_router.h"

namespace kavrel::host {
class NetworkMonitor;
}
namespace kavrel::pipeline::npc {
class UtteranceFilter;
}
namespace kavrel::pipeline::voice_out_lang {
class VoiceOutService;
class VoiceOutQueue;
}  // namespace kavrel::pipeline::voice_out_lang

namespace kavrel::pipeline {

// The recognition engine and the mutex every caller holds for one engine call.
struct LockedAsrEngine {
  std::mutex lock;
  std::unique_ptr<asr::engine::PipelineAsrEngine> engine;
};

// What a start of the audio yields: the capture's streams, the router over
// the capture rings and the recognizer, and the capture's stop handle.
struct AudioRun {
  AudioStarted started;
  // The router over the capture; none: the pipeline builds it over `mic` and `sources` and its
  // own recognition engine.
  std::shared_ptr<pipeline::intake::PipelineAudioRouter> router;
  std::shared_ptr<std::atomic<bool>> capture_stop;  // optional
  std::shared_ptr<audio::CaptureRing> mic;
  std::shared_ptr<audio::AudioSources> sources;
  // The device capture's handle (device names, flags, the command sender to its thread);
  // none when the audio does not come from the engine's own capture.
  std::optional<audio::capture::AudioCaptureHandle> capture;
  // Keeps the capture running; dropped (after `capture_stop` is set) when the run stops, and
  // its release waits for the capture to end.
  std::shared_ptr<void> capture_owner;
};

// The engine services the pipeline is built over. Each may be absent.
struct PipelineServices {
  // The task runtime the pipeline's tasks run on. Absent: nothing can start.
  std::shared_ptr<runtime::Runtime> runtime;
  // Starts capture and builds its router. Absent: audio cannot start.
  // `events`: the session's sink, for the capture's own events (none: no events).
  std::function<std::expected<AudioRun, PipelineError>(const AudioStartRequest&,
                                                       std::shared_ptr<host::EventSink> events)>
      start_capture;
  // The clocks the result loop, its stages and the translation client read;
  // the system clocks when absent.
  std::shared_ptr<host::TimeSource> time;
  // The result loop's optional extras: the neural segmenter's model search,
  // the recognition and translation metrics and the utterance-record service.
  std::shared_ptr<loop::SegmenterSource> segmenters;
  std::shared_ptr<loop::SpeechMetrics> speech_metrics;
  std::shared_ptr<stages::AsrMetrics> asr_metrics;
  std::shared_ptr<tasks::TranslationMetrics> translation_metrics;
  std::shared_ptr<records::Service> records;
  // The tick loop's clock and sleep; the steady clock and a thread sleep when empty.
  pipeline::intake::PipelineAudioRouter::Now router_now;
  pipeline::intake::router::SleepUntil router_sleep;
  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::uint64_t()> wall_ms;
  // The recognition engine's configuration (runtime, model catalogue, model
  // selector, voice activity) for one init; init sets its profile and its
  // RNNLM table. Absent: this build recognises nothing and init refuses.
  std::function<asr::engine::PipelineAsrEngine::Config()> asr_engine_config;
  // Builds a translation router. Absent: the router service is not part of
  // the build, and the pipeline holds the router that refuses every request.
  std::function<std::shared_ptr<translation::MtRouter>(const MtRouterConfig&, std::shared_ptr<host::NetworkMonitor>)>
      make_router;
  std::shared_ptr<host::NetworkMonitor> network;
  // Whether a usable service token is held. Absent: never signed in.
  std::function<bool()> service_token_valid;
  std::shared_ptr<HotwordLifecycle> hotword_lifecycle;
  std::shared_ptr<HotwordManager> hotwords;
  std::shared_ptr<RnnlmLifecycle> rnnlm;
  std::shared_ptr<GamingModeView> gaming;
  // The NPC voice filter the result loop judges results with; none: results pass unjudged.
  std::shared_ptr<npc::UtteranceFilter> npc_filter;
  // Which streams' results the audio router hands over with their audio for the NPC filter;
  // none: no result brings audio to judge.
  std::shared_ptr<pipeline::intake::UtteranceFilter> router_npc_filter;
  // Takes the native language as display language on a language change; optional.
  std::shared_ptr<language::LanguageTracker> language_tracker;
  // The host's voice-out service, asked on every voice-out decision; absent or
  // answering none: the host has none, and nothing is spoken.
  std::function<std::shared_ptr<voice_out_lang::VoiceOutService>()> voice_out_service;
  // Speech synthesis's voice-out queue; absent: synthesis is not available and nothing is spoken.
  std::shared_ptr<voice_out_lang::VoiceOutQueue> voice_out_queue;
  // Whether the translation quota hold is in force; absent: never.
  std::function<bool()> quota_held;
  // Voice out as the audio router sees it (input holds, speech onset, microphone finals for voice
  // learning); absent: nothing is held and nothing is told.
  std::shared_ptr<intake::VoiceOutPlayback> voice_out_playback;
  // Told every time the microphone's mute switch is set (voice out stops forwarding a muted
  // microphone); optional.
  std::function<void(bool muted)> mic_mute_changed;
};

// The audio router's capture devices and whether the microphone is a system-audio monitor.
struct RouterSnapshot {
  std::optional<std::string> mic_device;
  std::optional<std::string> desktop_device;
  bool mic_is_monitor = false;
  friend bool operator==(const RouterSnapshot&, const RouterSnapshot&) = default;
};

// The languages init asks RNNLM selections for, in this order.
inline constexpr std::array<std::string_view, 5> kRnnlmLanguages{"en", "zh", "ja", "ko", "vi"};

// The router's recognizer over a pipeline's recognition engine (it shares the engine's holder);
// none without an engine.
std::shared_ptr<pipeline::intake::RouterRecognizer> engine_recognizer(const std::shared_ptr<LockedAsrEngine>& engine);

class TranslationPipeline final : public Pipeline {
 public:
  static constexpr std::string_view kDefaultAsrModel = "sherpa/streaming_zipformer_en_int8";
  static constexpr std::string_view kDefaultMtModel = "madlad400-int4-awq";

  explicit TranslationPipeline(PipelineServices services);
  // Stops a running pipeline, so that no task of it outlives the object.
  ~TranslationPipeline() override;
  TranslationPipeline(const TranslationPipeline&) = delete;
  TranslationPipeline& operator=(const TranslationPipeline&) = delete;

  std::expected<void, PipelineError> init(const PipelineConfig& config) override;
  std::optional<PipelineConfig> initialized_for() const override;
  // Starts capture, the router task and the result task on a fresh stop flag
  // and a fresh result channel.
  std::expected<AudioStarted, PipelineError> start_audio(const AudioStartRequest& request) override;
  // Raises the run's stop flag, stops the router (flushing its streams) and
  // capture, drops the pipeline's own result sender so that the result task
  // drains and ends, and sends the finalize markers of streams 0 and 1. Does
  // not wait for the tasks.
  std::expected<void, PipelineError> stop() override;
  bool is_running() const override;
  // Which streams of the current run are open (both false when not running).
  AudioStarted open_streams() const;
  // Waits until the tasks of the latest run have ended (for teardown).
  void join_tasks();

  bool has_recognition_engine() const override;
  bool has_recognizers_for(bool mic, bool desktop) const override;
  bool has_usable_recognizer(bool mic, bool desktop) const override;
  std::vector<std::string> recognizer_problems(bool mic, bool desktop) const override;
  std::optional<std::string> cannot_hear(std::uint32_t stream) const override;
  bool has_qwen_lanes(bool mic, bool desktop) const override;

  void switch_profile(std::string_view profile) override;
  void update_languages(std::string_view native, std::string_view mic, std::string_view desktop) override;
  void set_event_sink(std::shared_ptr<host::EventSink> sink) override;
  void set_transcription_only(bool enabled) override;
  void set_conversation_mode(bool enabled) override;
  void set_cloud_mt_available(bool available) override;
  void set_domain(std::optional<Domain> domain) override;
  void set_enabled_languages(std::vector<std::string> languages) override;
  void set_recognition_languages(std::vector<std::string> languages) override;
  void set_integration_mode(std::uint8_t mode) override;
  std::uint8_t integration_mode() const override { return integration_mode_.load(); }
  void set_session_flags(std::shared_ptr<SessionFlags> flags) override;

  // ---- Attached services (each replaces the previous reference) ----
  void set_mt_session_provider(std::shared_ptr<MtSessionProvider> provider);
  void set_network_monitor(std::shared_ptr<host::NetworkMonitor> monitor);
  // Samples are offered only while the submission admits them (the user's consent for collection).
  void set_training_sample_submission(std::shared_ptr<collect::TrainingSampleSubmission> submission);
  void set_gaming_mode_manager(std::shared_ptr<GamingModeView> manager);
  void set_hotword_manager(std::shared_ptr<HotwordManager> manager);
  void set_rnnlm_lifecycle(std::shared_ptr<RnnlmLifecycle> lifecycle);
  void set_hotword_lifecycle(std::shared_ptr<HotwordLifecycle> lifecycle);
  // Also hands the collection's collector to the live audio router.
  void set_mic_audio_collection(std::shared_ptr<MicAudioCollection> collection);
  // The developer recorder (none detaches it), for the result loop and the
  // live audio router.
  void set_dev_recorder(std::shared_ptr<audio::DevRecorder> recorder);
  std::shared_ptr<audio::DevRecorder> dev_recorder() const { return recorder_->get(); }
  void set_integration_layers(IntegrationLayers layers);

  // ---- Streams of a running session ("mic"/"microphone", "system"/"desktop") ----
  // Stores the stream's mute flag and hands it to the live router.
  std::expected<void, PipelineError> set_stream_muted(std::string_view stream, bool muted);
  // Opens a stream that was muted at the start: false when not running, no
  // router, or already open.
  std::expected<bool, PipelineError> open_stream(std::string_view stream);
  std::expected<void, PipelineError> switch_stream_device(std::string_view stream,
                                                          const std::optional<std::string>& device);
  bool mic_muted() const { return mic_muted_.load(); }
  bool desktop_muted() const { return desktop_muted_.load(); }
  std::optional<json::Value> asr_diagnostics() const override;
  bool set_asr_backend_override(std::string_view backend) override;
  bool asr_local_override() const override;
  bool reload_recognizers(const std::string& language) override;
  void refresh_rnnlms(const std::vector<std::string>& languages) override;
  // The live recognizers' model, else the name of the model the last init asked for.
  std::string active_asr_model() const;

  // ---- Queries of the result loop and the engine's operations ----

  // The route record of a translated message of `stream`; none unless a
  // usable service token is held.
  std::optional<RouteRecord> describe_mt_route(std::uint32_t stream, std::uint32_t speech_ms,
                                               std::span<const std::string> segment_texts,
                                               std::optional<std::string_view> message_id) const;
  // The backend that serves the stream's recognition, or none.
  std::optional<std::string> backend_label(std::uint32_t stream) const;
  std::optional<Domain> domain() const;
  std::optional<TermPairs> term_mappings(std::string_view source, std::string_view target) const;
  // The live router's capture devices and monitor flag, read under its lock; empty without a router.
  RouterSnapshot router_snapshot() const;
  // The run's stop flag (none before the first start).
  StopFlag stop_flag() const;

  // ---- What init and the setters left in the pipeline ----

  std::string asr_model() const;
  std::string mt_model() const;
  struct Languages {
    std::string native, mic, desktop;
    friend bool operator==(const Languages&, const Languages&) = default;
  };
  Languages languages() const;
  std::vector<std::string> enabled_languages() const;
  std::vector<std::string> recognition_languages() const;
  bool transcription_only() const { return loop_languages_->transcription_only.load(); }
  bool conversation_mode() const { return loop_languages_->conversation.load(); }
  bool cloud_mt_available() const { return cloud_mt_available_.load(); }
  std::shared_ptr<LockedAsrEngine> asr_engine() const;
  std::shared_ptr<translation::MtRouter> mt_router() const;

 private:
  // The services a setter may replace while the pipeline lives.
  struct Attached {
    std::shared_ptr<HotwordLifecycle> hotword_lifecycle;
    std::shared_ptr<HotwordManager> hotwords;
    std::shared_ptr<RnnlmLifecycle> rnnlm;
    std::shared_ptr<GamingModeView> gaming;
    std::shared_ptr<host::NetworkMonitor> network;
    std::shared_ptr<MtSessionProvider> mt_sessions;
    std::shared_ptr<collect::TrainingSampleSubmission> training_samples;
    std::shared_ptr<MicAudioCollection> mic_audio;
  };
  Attached attached() const;
  template <class T>
  void attach(std::shared_ptr<T> Attached::* field, std::shared_ptr<T> value);
  void retarget_integration_layers(const Languages& langs);
  // Tells the recognition engine that the session's audio runs (once per run).
  void note_audio_running();
  // Gives a freshly built audio router what the pipeline has attached: the
  // gaming mode manager, the mic-audio collection's collector and the
  // developer recorder. The caller holds the router's lock.
  void attach_to_router(pipeline::intake::PipelineAudioRouter& router) const;
  // The live audio router, if a run has one.
  std::shared_ptr<pipeline::intake::PipelineAudioRouter> live_router() const;
  void reinject_rnnlms(LockedAsrEngine& engine, const Languages& langs);

  // A run's result loop inputs with the segment stages behind it, over the
  // run's host sink (none without a host) and its stop flag.
  loop::LoopInputs run_inputs(std::shared_ptr<host::EventSink> run_sink, StopFlag stopped);

  void emit_status(std::string_view component, std::string_view status, std::string_view message) const;
  // Exports the language's hotwords and biases the engine with them;
  // `invalidate`: a changed set rebuilds the language's recognizers.
  static void load_hotwords(const Attached& services, LockedAsrEngine& engine, const std::string& language,
                            bool invalidate);
  // From now on every reload of the dictionaries re-exports this pipeline's languages and
  // rebuilds the recognizers whose set changed (once per pipeline).
  void follow_hotword_reloads(const Attached& services);
  void register_rnnlms(LockedAsrEngine& engine, asr::RnnlmRegistry& table);
  std::shared_ptr<host::EventSink> sink() const;
  // Each selected stream's answer; `all`: every one must hold, else any one.
  bool selected_streams(bool mic, bool desktop, bool all,
                        const std::function<bool(const asr::engine::PipelineAsrEngine&, std::uint32_t)>& test) const;

  const PipelineServices services_;

  mutable std::mutex models_lock_;
  std::string asr_model_{kDefaultAsrModel};
  std::string mt_model_{kDefaultMtModel};
  std::optional<PipelineConfig> initialized_for_;

  mutable std::shared_mutex languages_lock_;
  Languages languages_{"en", "en", "en"};
  std::vector<std::string> enabled_languages_{"en", "zh", "ja", "ko", "vi"};
  std::vector<std::string> recognition_languages_;

  // The language cells the result loop reads while it runs (native and
  // desktop language, recognition languages, conversation mode,
  // transcription-only), kept in step by the setters.
  const std::shared_ptr<loop::LanguageSettings> loop_languages_ = std::make_shared<loop::LanguageSettings>();
  const std::shared_ptr<loop::MismatchState> mismatch_ = std::make_shared<loop::MismatchState>();
  std::atomic<bool> cloud_mt_available_{false};
  // A start has checked the cloud (set_cloud_mt_available): the translation row says what it found.
  std::atomic<bool> cloud_mt_checked_{false};
  std::atomic<std::uint8_t> integration_mode_{0};

  mutable std::shared_mutex domain_lock_;
  std::optional<Domain> domain_;

  mutable std::shared_mutex slots_lock_;
  std::shared_ptr<host::EventSink> sink_;
  std::shared_ptr<SessionFlags> session_flags_ = std::make_shared<SessionFlags>();
  std::shared_ptr<LockedAsrEngine> engine_;
  std::shared_ptr<translation::MtRouter> router_;
  Attached attached_;
  IntegrationLayers layers_;
  std::shared_ptr<asr::RnnlmRegistry> rnnlm_table_;
  const std::shared_ptr<audio::DevRecorderSlot> recorder_ = std::make_shared<audio::DevRecorderSlot>();
  std::atomic<bool> mic_muted_{false};
  std::atomic<bool> desktop_muted_{false};

  // What a stage of a running loop asks of the pipeline goes through this
  // anchor: it stops answering once the pipeline is gone, as tasks of a
  // stopped run may still end after it.
  struct Anchor {
    std::shared_mutex lock;
    const TranslationPipeline* pipeline = nullptr;
  };
  const std::shared_ptr<Anchor> anchor_;
  std::atomic<bool> follows_hotword_reloads_{false};

  // The current run, under run_lock_.
  mutable std::mutex run_lock_;
  bool running_ = false;
  bool mic_opened_ = false;
  bool desktop_opened_ = false;
  std::optional<std::string> mic_device_;
  std::optional<std::string> desktop_device_;
  StopFlag stop_flag_;
  std::shared_ptr<pipeline::intake::PipelineAudioRouter> audio_router_;
  std::optional<pipeline::intake::ResultSender> own_sender_;
  std::shared_ptr<std::atomic<bool>> capture_stop_;
  std::shared_ptr<void> capture_owner_;
  std::vector<runtime::JoinHandle<void>> tasks_;

 public:
  // Starts a run on rings the host feeds (no capture of its own): the audio
  // router over `recognizer`, the microphone ring and `sources` (whose desktop
  // source is the host's desktop ring), then the router and result tasks in
  // host-fed mode on a fresh stop flag and channel. Needs the runtime;
  // refuses while running or before init.
  std::expected<void, PipelineError> start_host_fed(std::shared_ptr<pipeline::intake::RouterRecognizer> recognizer,
                                                    std::shared_ptr<audio::CaptureRing> mic,
                                                    std::shared_ptr<audio::AudioSources> sources);
};

}  // namespace kavrel::pipeline
