#pragma once

// The per-session recognition engine: one recognizer entry per audio stream
// (0 the microphone, 1 the desktop, 2 the router's third lane), loaded from the
// model catalogue, and one StreamPipeline that turns chunks into results.

#include <atomic>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime/runtime.h"
#include "engine/asr/engine/asr_status.h"
#include "engine/asr/engine/provider_context.h"
#include "engine/asr/engine/stream_pipeline.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/recognizers/controllers.h"
#include "engine/asr/recognizers/model_config.h"
#include "engine/asr/rnnlm/rnnlm_registry.h"
#include "engine/asr/stream/model_selector.h"
#include "engine/asr/text/transcript_filter.h"
#include "engine/host/event_sink.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::asr::engine {

inline constexpr std::string_view kQwenLocal = "qwen-local";

// Advanced by the GPU provider code after a model install or a released GPU
// slot; a placeholder whose build failed is retried once per new value.
std::atomic<std::uint64_t>& gpu_upgrade_epoch();
// Admits one recognizer build at a time in the process, whichever engine asks.
std::mutex& recognizer_build_lock();

struct StreamRecognizer {
  std::string model_id;
  std::optional<RecognizerBookkeeping> bookkeeping;
  // Absent in a placeholder. A decode holds the controller and its lock, not the map's shard: the
  // stream's chunks go on while its final is decoded off the chunk thread.
  std::shared_ptr<AsrController> controller;
  std::shared_ptr<std::mutex> decoding = std::make_shared<std::mutex>();
  std::uint64_t upgrade_epoch = 0;
  std::uint8_t build_attempted = 0;
  std::uint8_t had_text = 0;
  std::uint8_t precision = 3;  // 0 int8, 1 fp16, 2 fp32, 3 unknown
  std::uint8_t provider = 0;   // 0 cpu, 1 cuda, 2 directml, 3 coreml
  std::optional<std::string> language;  // what the model recognizes, found once at build time

  static StreamRecognizer placeholder(std::string model_id) {
    StreamRecognizer r;
    r.model_id = std::move(model_id);
    return r;
  }
  bool has_recognizer() const noexcept { return controller != nullptr; }
};

// A hash map of stream id -> V in shards, each behind its own reader-writer lock.
template <typename V>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 8;
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::uint32_t, V> map;
  };
  Shard& shard(std::uint32_t key) { return shards_[(key * 0x9E3779B1U >> 16) % kShards]; }
  const Shard& shard(std::uint32_t key) const { return shards_[(key * 0x9E3779B1U >> 16) % kShards]; }

  template <typename F>
  auto read(std::uint32_t key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.lock);
    auto it = s.map.find(key);
    return f(it == s.map.end() ? nullptr : &it->second);
  }
  template <typename F>
  auto write(std::uint32_t key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.lock);
    auto it = s.map.find(key);
    return f(s.map, it == s.map.end() ? nullptr : &it->second);
  }
  void put(std::uint32_t key, V value) {
    write(key, [&](auto& m, V*) { m.insert_or_assign(key, std::move(value)); });
  }
  void erase(std::uint32_t key) {
    write(key, [&](auto& m, V*) { m.erase(key); });
  }
  std::optional<V> get(std::uint32_t key) const
    requires std::copy_constructible<V>
  {
    return read(key, [](const V* v) { return v ? std::optional<V>{*v} : std::nullopt; });
  }
  void clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.lock);
      s.map.clear();
    }
  }
  template <typename F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.lock);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

 private:
  std::array<Shard, kShards> shards_;
};

// Where the engine finds models: the catalogue's configuration of an id and the
// configurations whose files are installed.
struct ModelSource {
  std::function<std::optional<SherpaModelConfig>(std::string_view id)> resolve;
  std::function<std::vector<SherpaModelConfig>()> available;
  // The model a stream runs in place of the one its selector chose (an
  // installed Whisper model for an English Zipformer without its files:
  // sherpa_config::lane_stand_in); none runs the chosen one. Asked at most
  // once a second for each chosen id.
  std::function<std::optional<std::string>(std::string_view id)> stand_in;
  // The model a stream that chooses `id` runs once a download under way for it lands, where that
  // is not installed yet (sherpa_config::lane_coming); none where nothing is on its way. A language
  // change's first utterance waits for it a while (PipelineAsrEngine::kChosenModelWait).
  std::function<std::optional<std::string>(std::string_view id)> coming;
};

// Each stream's model id as the selector decides it; none for "no opinion".
using ModelChooser = std::function<std::optional<std::string>(std::uint32_t stream)>;

std::optional<std::string> language_of_model(std::string_view model_id);
std::string format_recognizer_label(std::string_view model_id, std::uint8_t precision, std::uint8_t provider);
// The symbols sherpa-onnx looks up for one space-separated word of a hotword
// line when it has no BPE vocabulary to encode it with: every character above
// U+00FF stands alone, runs of the others stay together ("王者" gives "王" and
// "者", "▁HE" gives "▁" and "HE", "straße" stays whole).
std::vector<std::string_view> symbol_pieces(std::string_view word);
// Hotword lines whose every symbol piece (boost suffixes such as ":2.5" aside)
// is a symbol of the model's table; returns the kept text and the dropped count.
std::pair<std::string, std::size_t> encodable_hotwords(std::string_view text, const std::filesystem::path& tokens);
std::uint64_t hotword_fingerprint(std::string_view text);
// Puts the language's RNNLM (and LODR FST, when it exists) into a streaming
// transducer configuration. Without a LODR FST the scale is capped at 0.1, as a
// plain RNNLM at a larger scale biases the beam search away from the audio.
void apply_rnnlm(SherpaModelConfig& config, std::string_view language, const RnnlmSelection& selection);

class PipelineAsrEngine {
 public:
  static constexpr std::string_view kFallbackModel = "whisper_large_v3_turbo";
  static constexpr std::uint64_t kQwenUtteranceCap = 384'000;

  struct Config {
    std::string profile = "meeting";
    inference::SherpaRuntime runtime;  // a loaded sherpa-onnx; an empty path means none (every build fails)
    ModelSource models;
    ModelChooser chooser;
    // Decides each stream's model from the session's languages; when set it
    // takes precedence over `chooser`.
    std::shared_ptr<stream::ModelSelector> selector;
    VadFactory vad;
    // Called at each try that fails to open a lane's voice-activity detector (its model gone
    // before any detector of the session was): fetches the model again, as a start does, without
    // waiting. None: nothing is fetched, and the lane hears once the model is back by other means.
    std::function<void()> vad_lost;
    std::shared_ptr<RnnlmRegistry> rnnlm;  // per-language RNNLM selections; none: no RNNLM
    // Copied into every decode callback.
    processing::TranscriptFilterSettings transcript_filter{1, 15, 0.8F, true, false, true};
    // Where builds run off the caller's thread (its blocking pool); it must
    // outlive the engine. None: builds run inline on the requesting thread.
    ::kavrel::runtime::Runtime* tasks = nullptr;
    // The engine's Qwen3-ASR runtime state, shared with the tier decision; none: one of its own.
    std::shared_ptr<qwen::QwenRuntimeState> qwen_runtime;
  };

  explicit PipelineAsrEngine(Config config);
  ~PipelineAsrEngine();
  PipelineAsrEngine(const PipelineAsrEngine&) = delete;
  PipelineAsrEngine& operator=(const PipelineAsrEngine&) = delete;

  std::optional<StreamResult> process_chunk(std::uint32_t stream, std::span<const float> samples);
  std::optional<StreamResult> finalize_stream(std::uint32_t stream);
  void reset_stream(std::uint32_t stream);
  // Whole-utterance recognizers decode beside the chunks (StreamPipeline::set_decodes_beside): a
  // chunk's call does not wait for a decode, and a result comes with a later call for its stream.
  void set_decodes_beside_chunks(bool on) {
    std::lock_guard lock(pipeline_lock_);
    pipeline_.set_decodes_beside(on);
  }
  // The stream's results decoded beside the chunks that no call has brought yet, in order (with
  // `wait`, also the finals still being decoded).
  std::vector<StreamResult> take_decoded(std::uint32_t stream, bool wait);
  // Called for each utterance the profile change flushes, while it flushes.
  using FlushCallback = StreamPipeline::FlushCallback;
  // A switch to the profile the session streams already run changes nothing and flushes nothing:
  // their utterances go on.
  std::vector<std::pair<std::uint32_t, StreamResult>> set_profile(std::string_view name, FlushCallback on_flush = {});
  // Whether the session streams run the profile `name` names (as PipelineProfile::for_name reads it).
  bool runs_profile(std::string_view name) const;

  bool has_recognizer(std::uint32_t stream) const;
  bool awaits_qwen_backend(std::uint32_t stream) const;
  std::optional<bool> stream_on_gpu(std::uint32_t stream) const;
  std::optional<std::string> recognizer_label(std::uint32_t stream) const;
  std::optional<std::string> primary_recognizer_label() const;
  void note_result_text(std::uint32_t stream, const std::optional<std::string>& text);
  // The chosen model of the stream, or the stand-in the models name for it.
  std::string model_for_stream(std::uint32_t stream) const;
  // The model a stream that chooses `chosen` runs: its stand-in while it is not installed.
  std::string model_run_for(std::string chosen) const;
  // Why the model's last load refused its files (damaged or incomplete, in
  // words naming the file); none once a load of it succeeded, or before one.
  std::optional<std::string> load_problem(std::string_view model_id) const;
  std::optional<StreamStatus> stream_status(std::uint32_t stream) const;

  // Requests the stream's recognizer for the model unless a build of it is
  // already pending: on the task runtime's blocking pool when the engine has
  // one, else inline. quiet: the stream keeps a working recognizer meanwhile.
  void ensure_recognizer(std::uint32_t stream, const std::string& model_id, bool quiet);
  // Builds every listed stream's recognizer now, one after another, before
  // audio flows; a failed load leaves an entry without a recognizer.
  void preload_models(std::span<const std::uint32_t> streams);
  // Requests again the recognizer of every stream that has an entry, for the
  // model the chooser now names; clear_pipelines drops the stream pipelines.
  void rebuild_all_streams(bool clear_pipelines);
  // Applies the session's languages to the selector. When a stream's model
  // changes, the stream pipelines and the audio they hold are dropped; with
  // background swaps on the streams keep their recognizers until the new ones
  // are built, otherwise the recognizers go and the next preload builds them.
  void update_model_selection(std::string_view default_language, std::string_view mic_language,
                              std::string_view desktop_language);
  // Set while the session's audio runs: model switches then swap in the background.
  void set_background_swap_mode(bool on) { background_swap_mode_->store(on); }
  void set_gpu_lane(bool on) { gpu_lane_.store(on); }
  // The language a model recognizes: its configuration's, else its id's.
  std::optional<std::string> model_language(std::string_view model_id) const;
  // The execution-provider situation before a build (logged).
  ProviderContext provider_context() const;
  // An INT8 build is held back while its language's FP16 add-on downloads.
  static bool defer_for_fp16_addon(std::string_view model_id, const std::filesystem::path& model_path);
  // Waits until no background build is queued or running.
  void wait_for_builds();
  std::optional<std::string> staged_model(std::uint32_t stream) const;
  void set_event_sink(std::shared_ptr<host::EventSink> sink);
  // Why the lane of `stream` hears nothing (its voice-activity detector could not be opened);
  // none while it hears.
  std::optional<std::string> cannot_hear(std::uint32_t stream) const;
  // The language's hotwords for the recognizers built after it, and the part of them a
  // Whisper prompt takes (`prompt`, the same text form); whether the hotwords changed.
  bool apply_hotword_biasing(const std::string& language, std::shared_ptr<const std::string> text,
                             std::shared_ptr<const std::string> prompt = nullptr);

  void set_retention_signals(Signal collector, Signal attach, Signal option, Signal delivery);
  void set_empty_final_signal(Signal signal);

  // The decode functions the stream pipeline is handed.
  std::expected<DecodeResult, std::string> run_recognition(const std::string& model_id, std::uint32_t stream,
                                                           std::span<const float> samples, bool final);
  static std::expected<DecodeResult, std::string> decode_placeholder(std::span<const float> samples, bool final);
  // One utterance of a "qwen-local" stream through the backend published in the Qwen3-ASR runtime
  // state: the stream's pin (released by a final), paced interims, the stream's prior text as
  // context and its language as the candidate; every decode is accounted, and a confirmed slow
  // state starts the rebuild. Nothing published: interims decode nothing, a final answers that no
  // recognizer is loaded.
  std::expected<DecodeResult, std::string> decode_qwen(std::uint32_t stream, std::span<const float> samples,
                                                       bool final);

  std::uint64_t builds_started() const noexcept { return builds_started_.load(); }
  std::uint64_t build_generation(std::uint32_t stream) const { return build_generations_.get(stream).value_or(0); }
  std::shared_ptr<PipelineStats> stats() const;

 private:
  struct Loaded {
    SherpaRecognizer recognizer;
    SherpaModelConfig config;
  };
  std::optional<Loaded> load_model(const std::string& model_id, bool quiet);
  ProviderContext build_context(std::uint32_t stream) const;
  void drop_stream_pipelines();
  void report_status(bool quiet, std::string_view status, std::string_view message);
  void emit(std::string_view name, const json::Value& payload);
  // The stream's model as the selector (else the chooser) names it, before any stand-in.
  std::string chosen_model(std::uint32_t stream) const;
  void check_build_needed(std::uint32_t stream, const std::string& model);
  void install_staged_swap(std::uint32_t stream);
  void build_task(std::uint32_t stream, const std::string& model_id, std::uint64_t generation, bool quiet,
                  bool background);
  bool still_current(std::uint32_t stream, const std::string& model_id, std::uint64_t generation) const;
  void warn_failed_load(const std::string& model_id);
  void after_result(std::uint32_t stream, std::optional<StreamResult>& result);
  // The model files of an id as they lie on disk (each file's path, size and change time); empty
  // when the id resolves to nothing.
  std::string files_fingerprint(std::string_view model_id) const;
  // Whether the stream's switch to `model` waits: an earlier build of it failed while the stream
  // kept its recognizer, and neither its files nor the upgrade epoch have changed since (the files
  // looked at again at most once a second).
  bool switch_held_back(std::uint32_t stream, const std::string& model, std::uint64_t epoch);
  // ---- The language change's road: switch, hold, decode by the new model (language_swap.cpp) ----
  // Whether a build of `model` for the stream is under way or waits staged.
  bool builds(std::uint32_t stream, const std::string& model) const;
  // Whether a recognizer of `running` (with `language`) serving a stream that a language change
  // moved to `chosen` is one for another language whose replacement is being built: an utterance
  // of the stream then waits for the new recognizer rather than being heard in the language the
  // lane left.
  bool awaits_language_swap(std::uint32_t stream, const std::string& chosen, const std::string& running,
                            const std::optional<std::string>& language) const;
  // The model an utterance's final waits for while `running`, a recognizer of the lane's new
  // language, stands in after a language change: another recognizer of it being built (the chosen
  // model, or one whose download landed), else the model on its way (ModelSource::coming) for at
  // most kChosenModelWait from the change's first held-back final. None: `running` decodes it. The
  // wait running out ends it for the change: the stand-in then hears the lane's utterances.
  std::optional<std::string> waits_for_chosen(std::uint32_t stream, const std::string& running,
                                              const std::optional<std::string>& language);
  // What a decode of the stream by `running` answers instead of decoding, while the lane's
  // language change waits for its new recognizer: none when the recognizer decodes. A final that
  // waits leaves the recognizer without the utterance (the pipeline holds its audio and gives it
  // whole to whichever recognizer decodes it).
  std::optional<std::expected<DecodeResult, std::string>> held_for_language_swap(
      std::uint32_t stream, const std::string& model_id, const std::string& running,
      const std::optional<std::string>& language, AsrController& controller, std::mutex& decoding, bool final);
  // Whether the stream's recognizer can decode an utterance of `chosen` now (one held back while it
  // had none, or while its language was being swapped).
  bool decodes_now(std::uint32_t stream, const std::string& chosen);
  // Decodes the stream's held-back utterance once its recognizer can (looked at a few times a
  // second); called under pipeline_lock_.
  void look_at_held(std::uint32_t stream, const std::string& current);
  // The model and language of the recognizer the stream runs, when it runs one.
  std::optional<std::pair<std::string, std::optional<std::string>>> running_recognizer(std::uint32_t stream) const;
  // The stream hears `model`'s language now: the language change that asked for it is over, or
  // (a stand-in installed) goes on waiting for the chosen model.
  void end_language_swap(std::uint32_t stream, const std::string& model);
  // A language change builds only the streams whose model it changes (see the definition).
  void rebuild_changed_streams();
  // model_language without the warning for a model of no known language.
  std::optional<std::string> known_language(std::string_view model_id) const;

  Config config_;
  // The models' stand-in answers (ModelSource::stand_in), each asked again once it is a second old.
  struct StandIn {
    std::optional<std::string> model;
    Clock::time_point asked;
  };
  static constexpr std::chrono::seconds kStandInRecheck{1};
  mutable std::mutex load_problems_lock_;
  std::map<std::string, std::string, std::less<>> load_problems_;
  void note_load_problem(const std::string& model_id, std::optional<std::string> problem);
  mutable std::mutex stand_in_lock_;
  mutable std::map<std::string, StandIn, std::less<>> stand_ins_;
  mutable std::mutex pipeline_lock_;
  StreamPipeline pipeline_;
  ShardedMap<StreamRecognizer> recognizers_;
  ShardedMap<std::uint64_t> build_generations_;
  ShardedMap<std::string> pending_builds_;
  ShardedMap<bool> speaking_;
  ShardedMap<std::shared_ptr<StreamRecognizer>> staged_swaps_;  // built, waiting for the utterance end
  // Each stream's language change under way: every utterance of the stream since that change is
  // in the new language (the change dropped the stream's pipeline with what it held).
  struct LanguageSwap {
    std::string model;   // what the lane runs for its new language: the chosen model or its stand-in
    std::string chosen;  // the model the selector chose for it
    // When the stream first held an ended utterance's final back since the change.
    std::optional<Clock::time_point> waited_from;
    bool stand_in_hears = false;  // the wait for the chosen model ran out
    // The model last told on its way for the lane (ModelSource::coming): once its download has
    // landed it is still awaited until the lane runs it.
    std::optional<std::string> coming;
  };
  ShardedMap<LanguageSwap> language_swaps_;
  // How long past the first final a language change held back a stand-in waits for the model on its
  // way (its download under way, or landed and not taken yet) before it hears the lane's utterances.
  static constexpr std::chrono::seconds kChosenModelWait{8};
  // When each stream holding an utterance back last looked whether its recognizer can take it
  // (guarded by pipeline_lock_): a few times a second, not at every chunk.
  std::unordered_map<std::uint32_t, Clock::time_point> held_looked_;
  static constexpr std::chrono::milliseconds kHeldLook{250};
  // A switch whose build failed while the stream went on with its old recognizer: the model, the
  // epoch and the files it failed with, and when the files were last looked at.
  struct FailedSwitch {
    std::string model;
    std::uint64_t epoch = 0;
    std::string files;
    Clock::time_point checked;
  };
  static constexpr std::chrono::seconds kFailedSwitchRecheck{1};
  ShardedMap<FailedSwitch> failed_switches_;
  std::mutex hotword_lock_, fingerprint_lock_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> hotword_sets_, hotword_prompts_;
  std::map<std::string, std::uint64_t, std::less<>> hotword_fingerprints_;
  std::shared_mutex sink_lock_;
  std::shared_ptr<host::EventSink> event_sink_;
  std::atomic<std::uint64_t> builds_started_{0};
  std::atomic<bool> gpu_lane_{false};
  std::mutex tasks_lock_;
  std::vector<::kavrel::runtime::JoinHandle<void>> build_tasks_;

  // ---- Status: provenance, diagnostics, backend override, Qwen keep-alive (asr_status.cpp) ----
 public:
  static constexpr std::string_view kOverrideDefaultModel = "sensevoice_small";
  // Which recognizer serves the stream; none without an entry, or for an entry
  // without a recognizer that is not "qwen-local".
  std::optional<RecognizerProvenance> recognizer_provenance(std::uint32_t stream) const;
  AsrDiagnostics diagnostics() const;
  // "sherpa-local" forces local recognition, any other name clears that; every
  // stream's recognizer is then requested again with its pipeline dropped.
  void set_backend_override(std::string_view backend);
  // The last override asked for was "sherpa-local".
  bool local_override() const noexcept { return local_override_.load(std::memory_order_acquire); }
  // Called with true once the session's audio runs: model switches then swap in
  // the background and the Qwen keep-alive thread starts (once per session).
  void spawn_keepalive(bool enable);
  void set_attach_provenance(bool on) { attach_provenance_.store(on, std::memory_order_release); }
  bool background_swap_mode() const { return background_swap_mode_->load(std::memory_order_acquire); }
  std::shared_ptr<qwen::QwenRuntimeState> qwen_runtime() const { return qwen_runtime_; }

 private:
  std::optional<std::string> vad_engine() const;

  std::shared_ptr<qwen::QwenRuntimeState> qwen_runtime_ = std::make_shared<qwen::QwenRuntimeState>();
  // Only the engine owns the flag: the keep-alive thread ends once it is gone.
  std::shared_ptr<std::atomic<bool>> background_swap_mode_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> attach_provenance_{false};
  std::atomic<bool> local_override_{false};
  mutable std::mutex selector_lock_;  // guards the configured selector
};

}  // namespace kavrel::asr::engine
