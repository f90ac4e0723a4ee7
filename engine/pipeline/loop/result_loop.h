#pragma once
// The recognition result loop: the single consumer of every result of every
// stream during a pipeline run. It takes messages one at a time in arrival
// order and drives each through its stages: language label repair, text
// clean-up, the "asr-result" event with the message's identity, the language
// decision with the same-language bypass and the voice-out hand-off, then the
// later stages (segmentation, translation, emission) behind LaterStages.
//
// All state of the loop belongs to its task. No stage error ends the loop; it
// ends when the channel is closed and every sender is gone, and emits nothing
// after that.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "core/json/value_fwd.h"
#include "core/runtime/channel.h"
#include "engine/audio/audio_sources.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/collect/dev_recorder.h"
#include "engine/pipeline/gpu/contention_monitor.h"
#include "engine/pipeline/loop/asr_message.h"
#include "engine/pipeline/loop/language_decision.h"
#include "engine/pipeline/loop/result_event.h"
#include "engine/pipeline/results/text_cleanup.h"

namespace kavrel::host {
class EventSink;
}
namespace kavrel::asr::stream {
class Segmenter;
struct SegmenterConfig;
}  // namespace kavrel::asr::stream
namespace kavrel::zh_script {
class LazyConverter;
}

namespace kavrel::pipeline::loop {

// The voice-out language binding of a run.
class VoiceOutLink {
 public:
  virtual ~VoiceOutLink() = default;
  // A microphone final: its message id, text, detected language and the
  // target it is translated into (none when it is not translated).
  virtual void submit_final(const std::string& message_id, const std::string& text,
                            const std::optional<std::string>& detected, const std::optional<std::string>& target) = 0;
  virtual void stop() = 0;
};

// The neural sentence segmenter's model search and build.
class SegmenterSource {
 public:
  virtual ~SegmenterSource() = default;
  // The configuration when the model files are on disk; `provider` none asks
  // only whether they are.
  virtual std::optional<asr::stream::SegmenterConfig> find_config(std::optional<std::string> provider) = 0;
  virtual std::expected<std::shared_ptr<asr::stream::Segmenter>, std::string> build(
      const asr::stream::SegmenterConfig& config) = 0;
  // The folder that was searched.
  virtual std::filesystem::path segmenters_dir() = 0;
};

// The segmenters under `root` (SaT), built with the stream module's loader.
std::shared_ptr<SegmenterSource> sat_segmenters(std::filesystem::path root);

// The recognition engine's slot for the neural segmenter (taken under the
// engine's lock by the implementation).
class SegmenterInstall {
 public:
  virtual ~SegmenterInstall() = default;
  virtual void set_neural_segmenter(std::shared_ptr<asr::stream::Segmenter> segmenter) = 0;
};

// The hotword post-correction the clean-up applies, with its rule count.
struct CorrectorBuild {
  std::shared_ptr<results::HotwordCorrector> corrector;
  std::size_t rules = 0;
};
// Builds the corrector from the session's hotwords (under the hotword
// manager's read lock); none when the manager holds nothing.
using CorrectorSource = std::function<std::optional<CorrectorBuild>()>;

// What a result carries from the loop's stages into the later ones.
struct ResultContext {
  std::uint64_t timestamp_ms = 0;
  LanguageDecision language;
  std::string message_id;
  // The stream had shown an interim before this message.
  bool was_partial_open = false;
  // The NPC check's decision on a kept final, for its utterance record (diagnostic records only).
  std::shared_ptr<const json::Value> npc_decision;
};

// The NPC check of results, between the clean-up and the "asr-result" event,
// and the path of texts that are tracked but never shown.
class ResultCheck {
 public:
  virtual ~ResultCheck() = default;
  // Judges the message (taking its analysis audio). It may change the text,
  // set the context's NPC decision, or retire the stream's utterance, which
  // takes the stream's id out of `ids`. False: the message ends here.
  virtual boost::asio::awaitable<bool> judge(AsrStreamMessage& message, MessageIds& ids, ResultContext& context) = 0;
  // A blank interim whose held text survived the clean-up.
  virtual void gated_interim(const AsrStreamMessage& message, const MessageIds& ids) = 0;
};

// The stages that follow the language decision, and the branches that end a
// message early. Each default does nothing (a stage not present passes the
// message through).
class LaterStages {
 public:
  virtual ~LaterStages() = default;
  // The loop's set-up ended: the neural segmenter it made (none without one).
  virtual void use_segmenter(std::shared_ptr<asr::stream::Segmenter> /*segmenter*/) {}
  // A message of kind 0, 1 or 2.
  virtual void record_only(const AsrStreamMessage&, bool /*was_partial_open*/) {}
  // A final with a blank text; `had_message` tells whether it closed an open message.
  virtual void finalize_marker(const AsrStreamMessage&, bool /*had_message*/) {}
  // A blank interim that carries gated text.
  virtual void gated_interim(const AsrStreamMessage&) {}
  // An utterance that ended while its recognizer is still to be loaded, as the message `message_id`
  // of its stream, which its final goes on.
  virtual void waiting_line(const AsrStreamMessage&, const std::string& /*message_id*/, std::uint64_t /*timestamp_ms*/) {}
  // The message is not translated: the stream's live-tail state goes.
  virtual void drop_live_tail(std::uint32_t /*stream*/) {}
  // Segmentation, translation and emission (only with a host sink).
  virtual void process(const AsrStreamMessage&, const ResultContext&) {}
  // Loop end: abort the final emission tasks still running.
  virtual void abort_jobs() {}
};

// The engine's metrics as far as the loop reports to them.
class SpeechMetrics {
 public:
  virtual ~SpeechMetrics() = default;
  // A final with text: its stream and speech duration.
  virtual void asr_speech(std::uint32_t stream, std::uint32_t speech_ms) = 0;
};

struct LoopInputs {
  std::shared_ptr<host::EventSink> host;  // optional
  std::shared_ptr<SpeechMetrics> metrics;  // optional
  std::shared_ptr<LanguageSettings> languages;
  std::shared_ptr<MismatchState> mismatch;
  // The developer recorder, attached and replaced by the pipeline while the loop
  // runs; the loop takes the handle and sends after the slot's lock is released.
  std::shared_ptr<audio::DevRecorderSlot> recorder;  // optional
  // Starts the voice-out binding; called only with a host sink.
  std::function<std::shared_ptr<VoiceOutLink>()> start_voice_out;
  std::shared_ptr<SegmenterSource> segmenters;  // optional
  std::shared_ptr<SegmenterInstall> engine;     // optional
  CorrectorSource corrector;                    // optional
  std::shared_ptr<LaterStages> later;           // optional
  std::shared_ptr<ResultCheck> check;           // optional: results pass unjudged
  std::shared_ptr<const host::TimeSource> time;
  // Milliseconds since the Unix epoch; the system clock when empty (0 before the epoch).
  std::function<std::uint64_t()> wall_ms;
  // Puts Chinese results into Simplified script; the process's converter when null.
  zh_script::LazyConverter* to_simplified = nullptr;
  // The GPU contention monitor's probes, game and engine queries.
  gpu::ContentionPorts contention;
};

class ResultLoop {
 public:
  // Runs the set-up: voice-out binding, neural segmenter, corrector.
  explicit ResultLoop(LoopInputs inputs);
  ResultLoop(const ResultLoop&) = delete;
  ResultLoop& operator=(const ResultLoop&) = delete;
  ~ResultLoop();

  // One message through every stage but the check, which may have to wait.
  void handle(AsrStreamMessage message);
  // One message through every stage, the check included.
  boost::asio::awaitable<void> handle_checked(AsrStreamMessage message);
  // Takes messages until the channel is closed, then ends the loop.
  boost::asio::awaitable<void> run(runtime::Receiver<AsrStreamMessage> results);
  // Loop end: aborts the later stages' jobs, stops the voice-out binding.
  // Idempotent; nothing is emitted afterwards.
  void end();

  const std::shared_ptr<asr::stream::Segmenter>& segmenter() const noexcept { return segmenter_; }
  const MessageIds& message_ids() const noexcept { return ids_; }
  bool same_language_notice_consumed() const noexcept { return same_language_notice_; }

 private:
  void set_up_segmenter();
  // Intake, label repair and clean-up; false when the message ends there.
  bool intake(AsrStreamMessage& m, ResultContext& ctx);
  // From the "asr-result" event on.
  void show(const AsrStreamMessage& m, ResultContext& ctx);
  void report(audio::DevEvent event) const;
  void emit_result_event(const AsrStreamMessage& m, ResultContext& ctx);
  void decide_language(const AsrStreamMessage& m, ResultContext& ctx);
  void shown_untranslated(const AsrStreamMessage& m, const LanguageDecision& d);
  std::uint64_t now_ms() const;

  LoopInputs in_;
  std::shared_ptr<VoiceOutLink> voice_out_;
  std::shared_ptr<asr::stream::Segmenter> segmenter_;
  std::optional<results::TextCleanup> cleanup_;
  std::optional<gpu::ContentionMonitor> contention_;
  MessageIds ids_;
  std::unordered_set<std::uint32_t> partial_open_;
  bool same_language_notice_ = false;
  bool ended_ = false;
};

}  // namespace kavrel::pipeline::loop
