#pragma once
// The final emission task: when a final closes an utterance whose segments
// still wait for translations, the result loop hands everything to this task
// and goes on. The task
//
// - builds the user's glossary for the language pair;
// - waits (at most 15 s) for the stream's last preview translation and, when
//   its text is exactly a segment still waiting, emits that translation as
//   the segment's final ("live-tail") instead of translating it again; when
//   it only overlaps a segment (one text a prefix of the other) it shows it
//   as a non-final preview ("live-tail-preview") of that segment;
// - translates every other waiting segment with one final translation task
//   each, all at once, taking their outcomes as they finish;
// - once kFinalNoticeTime has passed with segments still waiting, shows each
//   of them as a final that says its translation took too long, counted from the end of the
//   utterance's speech when the job knows it (as a typed line's from Enter)
//   ("translationError": "timeout"); the final its translation still brings
//   fills it in under the same id, and no preview of it is shown after that;
// - hands microphone translations to voice out in segment order, sends the
//   utterance record when one was prepared, and offers the utterance as a
//   training sample when every segment was translated.
//
// Once the pipeline's stop flag is set it emits no preview and speaks
// nothing; aborting the task cancels the final translations it started.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "core/runtime/join_handle.h"
#include "engine/pipeline/tasks/paused_pairs.h"
#include "engine/pipeline/collect/training_sample.h"
#include "engine/pipeline/records/utterance_records.h"
#include "engine/pipeline/segments/segment.h"
#include "engine/pipeline/tasks/segment_tasks.h"
#include "engine/pipeline/tasks/voice_out_handoff.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::pipeline::tasks {

// Longest wait for the live tail's preview translation.
inline constexpr std::chrono::seconds kLiveTailWait{15};

// How long a spoken line waits for its translation before it says that none came in time: the
// time a typed line waits on the page (TYPED_LINE_DEADLINE_MS, ui/assets/views/main/translation.js).
inline constexpr std::chrono::milliseconds kFinalNoticeTime{3500};

// A preview's tag: its kind and its revision within the segment.
struct PreviewTag {
  std::uint32_t kind = 0;
  std::uint32_t revision = 0;
  friend bool operator==(const PreviewTag&, const PreviewTag&) = default;
};
// The first preview of a segment: never reused as the segment's final.
inline constexpr PreviewTag kFirstPreviewTag{2, 0};

// The stream's last preview translation, handed over by the result loop.
struct LiveTailHandoff {
  // The source text that was sent for translation.
  std::string text;
  PreviewTag tag;
  PreviewTask task;
};

// What the route record says of the whole utterance.
struct RouteSpan {
  std::optional<std::uint64_t> id_hash;
  // Characters of all segments together.
  std::uint64_t total_chars = 0;
  std::uint32_t speech_ms = 0;
  std::uint8_t kind = 0;
};

// The share of one segment of `chars` characters: its part of the speech
// time, rounded to the nearest millisecond; the whole speech time when the
// segment holds every character (or the total is unknown).
RouteShare route_share(const RouteSpan& span, std::uint64_t chars);

// The glossary for (source, target), read under the hotword manager's lock;
// none without a manager or without a single pair.
using TermMappings = std::function<std::optional<Glossary>(std::string_view, std::string_view)>;
// The glossary `mappings` gives for (source, target), shared; none without mappings or pairs.
std::shared_ptr<const Glossary> glossary_for(const TermMappings& mappings, std::string_view source,
                                             std::string_view target);

struct EmitFinalJob {
  std::shared_ptr<host::EventSink> sink;
  std::uint32_t stream = 0;  // 0 microphone, 1 desktop
  std::string utterance_id;
  std::uint64_t timestamp = 0;  // ms since the Unix epoch
  std::string source_language;
  std::string target_language;
  std::optional<float> confidence;
  std::optional<DomainContext> domain;
  TermMappings term_mappings;  // optional
  std::optional<RouteSpan> route;
  // Every segment of the utterance; the translations found here are filled in.
  std::vector<Segment> segments;
  std::shared_ptr<translation::MtClient> client;
  std::shared_ptr<DevRecorderSlot> recorder;
  std::shared_ptr<PausedPairs> asr_only_notice;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::optional<std::chrono::milliseconds> metrics_start;
  // When the utterance's speech ended, on the clock of `clock`; none: the notice counts from the
  // task's start.
  std::optional<std::chrono::milliseconds> speech_end;
  std::optional<LiveTailHandoff> live_tail;
  // Preview translations of waiting segments, by segment; each is awaited
  // before its segment is translated again.
  std::map<std::uint32_t, PreviewTask> earlier;
  // Segments still waiting for a translation.
  std::set<std::uint32_t> pending;
  // (segment, source text) to translate, in utterance order.
  std::vector<std::pair<std::uint32_t, std::string>> to_translate;

  // The prepared utterance record, sent through `records` once the
  // translations are in; none when no record was made.
  std::shared_ptr<records::Service> records;
  std::optional<records::Record> record;
  std::shared_ptr<records::AudioDelivery> record_audio;

  // The training sample of a fully translated utterance.
  std::string original_text;
  collect::SampleContext sample_context;
  collect::ResultFacts facts;
  std::shared_ptr<collect::TrainingSampleSubmission> samples;  // optional
  std::function<std::optional<collect::RecognizerReport>(std::uint32_t)> recognizer;

  // Shared with the final translation tasks.
  std::shared_ptr<ResultContext> results;
  std::shared_ptr<TranslationMetrics> metrics;
  std::shared_ptr<LlmUpgrade> upgrade;
  VoiceOutPorts voice_out;
  TaskClock clock;
};

// `cancel` (the task's own token) cancels the final translations it started.
boost::asio::awaitable<void> emit_final_task(EmitFinalJob job, runtime::CancellationToken cancel = {});

// Starts emit_final_task on `rt`; the handle's abort cancels it.
runtime::JoinHandle<void> spawn_emit_final(runtime::Runtime& rt, EmitFinalJob job);

}  // namespace kavrel::pipeline::tasks
