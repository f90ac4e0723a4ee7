#pragma once
// How the result loop completes a final: the stream's last preview is taken
// for the final and its translation spread over the segments it was cut
// into; then either the utterance is complete at once (every committed
// segment has its translation, or nothing is translated) and is offered as a
// training sample, or one final emission task is started for the segments
// still waiting. Either way the stream's utterance state is reset, so its
// next result opens a new utterance.
//
// Runs on the loop's task only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/runtime/join_handle.h"
#include "engine/pipeline/gaming_view.h"
#include "engine/pipeline/loop/asr_message.h"
#include "engine/pipeline/segments/segment.h"
#include "engine/pipeline/tasks/emit_final.h"

namespace kavrel::pipeline::loop {
struct ResultContext;
}

namespace kavrel::pipeline::stages {

class SegmentStages;
struct SegmentedResult;
struct StageInputs;

struct FinalInputs {
  // Starts a final emission task (tasks::spawn_emit_final on the engine's
  // runtime). Without it, waiting segments stay untranslated.
  std::function<runtime::JoinHandle<void>(tasks::EmitFinalJob)> spawn;
  // The route record of a message: (stream, speech ms, segment texts, message id).
  std::function<std::optional<tasks::RouteSpan>(std::uint32_t, std::uint32_t, std::span<const std::string>,
                                                 std::string_view)>
      describe_route;
  tasks::TermMappings term_mappings;
  std::shared_ptr<collect::TrainingSampleSubmission> samples;
  std::function<std::optional<collect::RecognizerReport>(std::uint32_t)> recognizer;
  std::shared_ptr<tasks::DevRecorderSlot> recorder;
  std::shared_ptr<ResultContext> results;
  std::shared_ptr<tasks::TranslationMetrics> metrics;
  std::shared_ptr<tasks::LlmUpgrade> upgrade;
  tasks::VoiceOutPorts voice_out;
  std::shared_ptr<host::TimeSource> time;
  // Gaming mode, whose game the utterances' training samples name; none: no gaming facts.
  std::shared_ptr<const GamingModeView> gaming;
};

class FinalCompletion {
 public:
  explicit FinalCompletion(FinalInputs inputs) : in_(std::move(inputs)) {}

  // After collection, for a translated final: takes the stream's live-tail
  // task for the final, spreads the last preview's translation over the
  // segments and clears the stream's other live-tail state.
  void close_live_tail(SegmentStages& stages, std::uint32_t stream, std::vector<Segment>& segments);

  // The end of a final's processing.
  void complete(SegmentStages& stages, const loop::AsrStreamMessage& message, const loop::ResultContext& context,
                SegmentedResult& result);

  // Loop end: aborts the final emission tasks still running.
  void abort_jobs();

  std::size_t job_count() const noexcept { return jobs_.size(); }

 private:
  // What the result and gaming mode tell the utterance's training sample.
  collect::ResultFacts result_facts(const loop::AsrStreamMessage& m) const;
  void offer_sample(const StageInputs& si, const loop::AsrStreamMessage& m, const loop::ResultContext& ctx, const SegmentedResult& r);
  // The utterance record of a shown final, built while the records level is
  // public or diagnostics and the stage has a host; its audio delivery starts with it.
  struct PreparedRecord {
    std::optional<records::Record> record;
    std::shared_ptr<records::AudioDelivery> audio;
  };
  PreparedRecord prepare_record(SegmentStages& stages, const loop::AsrStreamMessage& m,
                                const loop::ResultContext& ctx, const SegmentedResult& r);
  void start_job(SegmentStages& stages, const loop::AsrStreamMessage& m, const loop::ResultContext& ctx,
                 SegmentedResult& r, PreparedRecord prepared);
  void reset_stream(SegmentStages& stages, std::uint32_t stream);

  FinalInputs in_;
  // Live-tail tasks taken for a final, by stream.
  std::unordered_map<std::uint32_t, tasks::LiveTailHandoff> held_;
  std::vector<runtime::JoinHandle<void>> jobs_;
};

}  // namespace kavrel::pipeline::stages
