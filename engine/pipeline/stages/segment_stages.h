#pragma once
// The result loop's segment stage: after the language decision each result
// is booked in the session timeline and fed to its stream's segment tracker;
// finished per-segment translations are taken without waiting for running
// ones; the segments that still wait for a translation are listed for the
// emission that follows. When the tracker takes back held segments that were
// never confirmed, everything made for them goes too.
//
// Runs on the loop's task only; nothing here is locked.

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime/join_handle.h"
#include "engine/pipeline/tasks/paused_pairs.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/emit/emit_result.h"
#include "engine/pipeline/gaming_view.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/loop/result_loop.h"
#include "engine/pipeline/records/utterance_records.h"
#include "engine/pipeline/segments/segment.h"
#include "engine/pipeline/segments/segment_mt.h"
#include "engine/pipeline/segments/segment_tracker.h"
#include "engine/pipeline/stages/final_completion.h"
#include "engine/pipeline/stages/finalize_marker.h"
#include "engine/pipeline/tasks/segment_tasks.h"

namespace kavrel::audio {
struct DevEvent;
}
namespace kavrel::host {
class EventSink;
}
namespace kavrel::timeline {
class Timeline;
}
namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::pipeline::stages {

namespace live_tail {
class LanguageCheck;
}

// (stream, segment id)
using SegmentKey = std::pair<std::uint32_t, std::uint32_t>;
// A running translation of one segment: the translated text or the failure's text.
using SegmentTask = runtime::JoinHandle<std::expected<std::string, std::string>>;

// The engine's metrics as far as this stage reports to them.
class AsrMetrics {
 public:
  virtual ~AsrMetrics() = default;
  virtual void asr_final(std::string_view message_id, std::uint64_t latency_ms, std::uint32_t silence_ms) = 0;
};

// A preview translation's tag: kind 2 for the live tail, and how many
// previews of the same (message, segment) went before it.
using PreviewTag = tasks::PreviewTag;

// A preview in flight, or finished and not yet collected.
struct LiveTailTask {
  std::string text;  // the tail text sent
  PreviewTag tag;
  std::uint32_t segment = 0;
  SegmentTask handle;
};

// The revision counter of a stream's previews of one (message, segment).
struct LiveTailRequest {
  std::string message_id;
  std::uint32_t segment = 0;
  std::uint32_t count = 0;
};

// How often the same microphone preview translation came back in a row.
struct StablePreview {
  std::string translation;
  std::uint32_t segment = 0;
  std::uint32_t sightings = 0;
};

// The last microphone preview handed to the language check.
struct CheckedPreview {
  std::uint32_t segment = 0;
  std::string translation;
};

// A stream's live-tail (preview) translation state; each part carries the
// segment id it was made for.
struct LiveTail {
  // The newest collected preview translation (the last preview).
  std::optional<LiveTailTranslation> text;
  // Whether the last preview may stand for a committed segment.
  bool usable = false;
  std::optional<LiveTailTask> task;
  // What the last preview was sent for: the segment and the tail's byte length.
  std::optional<std::uint32_t> segment;
  std::uint64_t sent_bytes = 0;
  // When the last live-tail translation was sent (monotonic).
  std::optional<std::chrono::milliseconds> sent_at;
  // Send times of the last 60 s, oldest first.
  std::deque<std::chrono::milliseconds> window;
  std::optional<LiveTailRequest> request;
  // Microphone only.
  std::optional<StablePreview> stable;
  std::optional<CheckedPreview> checked;
};

// Starts one segment translation.
using SegmentLauncher = std::function<SegmentTask(tasks::InterimTranslationJob)>;
// Starts each job's translation on `rt`; the handle's abort cancels it.
SegmentLauncher launch_on(runtime::Runtime& rt);

// Below this many pending segments a dispatch may wait for a busy live tail.
inline constexpr std::size_t kDeferBelow = 3;
inline constexpr std::chrono::milliseconds kRecentTail{800};

// Whether a dispatch of `pending` segments waits: fewer than three, a live
// tail in flight (or due), its last one sent under 800 ms ago (`since_tail`
// none: never sent; negative: not measurable, counts as recent), and no
// latency estimate or one of 800 ms or more (not a number counts as 0).
bool should_defer(std::size_t pending, bool tail_busy, std::optional<std::chrono::milliseconds> since_tail,
                  std::optional<double> latency_estimate_ms);

// What one result carries into the emission.
struct SegmentedResult {
  // "transcription_only" or "same_language_bypass" when not translated.
  std::optional<std::string> skip_reason;
  // The translation domain ("gaming:<game>"), only when translated.
  std::optional<std::string> domain;
  std::string message_id;
  std::vector<Segment> segments;
  // Committed segments whose translation has not arrived yet.
  std::set<std::uint32_t> pending;
};

struct StageInputs {
  // Without a sink the stage drops every result.
  std::shared_ptr<host::EventSink> host;
  std::shared_ptr<const host::TimeSource> time;
  // The process-wide timeline when null.
  timeline::Timeline* timeline = nullptr;
  std::shared_ptr<AsrMetrics> metrics;  // optional
  // The loop's neural sentence segmenter; optional.
  std::shared_ptr<asr::stream::Segmenter> segmenter;
  std::function<bool()> transcription_only;
  // The translation domain of a request (none while gaming mode has no domain).
  std::function<std::optional<DomainContext>()> domain;
  // The pipeline's stop flag.
  std::shared_ptr<std::atomic<bool>> stopped;
  // The pairs paused while "mt-asr-only" stands; shared with the final translation tasks.
  std::shared_ptr<tasks::PausedPairs> asr_only_notice;
  // Segment translations: the session's client and how a job is started.
  // Without a launcher nothing is dispatched and segments stay pending.
  std::shared_ptr<translation::MtClient> client;
  SegmentLauncher launch;
  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::uint64_t()> wall_ms;
  // The session's translation-previews setting (0 follow the default when absent).
  std::shared_ptr<const SessionFlags> flags;
  // The refused flag of the process's service-token state; empty or none:
  // no token state is held, which turns previews on by default.
  std::function<std::optional<bool>()> token_refused;
  // The developer recorder, while one is attached.
  std::shared_ptr<tasks::DevRecorderSlot> recorder;
  // Settled microphone previews are handed to it; skipped when absent.
  std::shared_ptr<live_tail::LanguageCheck> language_check;
  // Emission's metrics, voice out and result context; its timeline is the
  // one above when it names none.
  emit::EmitPorts emission;
  // Utterance records of unshown results; none are made without a service.
  std::shared_ptr<records::Service> records;
  // What the completion of finals uses.
  FinalInputs finals;
  // The session's language settings (the late output of a closed message
  // and gated samples resolve their target with them); defaults when absent.
  std::shared_ptr<loop::LanguageSettings> languages;
  // Delivers the translations still running when a finalize marker closes a
  // message; without it they are released undelivered.
  PatcherLauncher start_patcher;
};

class SegmentStages final : public loop::LaterStages {
 public:
  explicit SegmentStages(StageInputs inputs);

  void process(const loop::AsrStreamMessage& message, const loop::ResultContext& context) override;
  void record_only(const loop::AsrStreamMessage& message, bool was_partial_open) override;
  void finalize_marker(const loop::AsrStreamMessage& message, bool had_message) override;
  // The live line of an utterance that waits for its recognizer: the message's first line, without
  // words, in the language waited for, its translation error kWaitingForModel. The utterance's
  // final comes as that message, its first segment in that line's place.
  void waiting_line(const loop::AsrStreamMessage& message, const std::string& message_id,
                    std::uint64_t timestamp_ms) override;
  void abort_jobs() override { finals_.abort_jobs(); }
  // Trackers made from now on segment with it.
  void use_segmenter(std::shared_ptr<asr::stream::Segmenter> segmenter) override {
    in_.segmenter = std::move(segmenter);
  }

  // Feeds a result's text to its stream's tracker (made on first use) and
  // drops what was made for held segments the tracker withdrew. `suppressed`
  // is set for results that are not shown; their segments stay held until a
  // shown result confirms them.
  std::vector<Segment> track(const loop::AsrStreamMessage& message, std::string_view source_language,
                             bool suppressed);

  // Starts translations of the stream's committed segments that have none;
  // a small batch waits while the live tail is in flight. The result's
  // message id keys the timeline; empty: the stream has none.
  void dispatch(const loop::AsrStreamMessage& m, const loop::ResultContext& ctx, const SegmentedResult& r,
                bool tail_in_flight);

  // The last result that went through the stage.
  const std::optional<SegmentedResult>& last() const noexcept { return last_; }

  // The loop's per-stream tables, open to the stages that follow.
  std::map<SegmentKey, SegmentTask>& in_flight() noexcept { return in_flight_; }
  std::set<SegmentKey>& failed() noexcept { return failed_; }
  segment_mt::TranslationStore& finished() noexcept { return finished_; }
  std::unordered_map<std::uint32_t, LiveTail>& live_tails() noexcept { return live_tails_; }
  // Smoothed live-tail translation latency in milliseconds.
  std::optional<double>& latency_estimate() noexcept { return latency_estimate_; }
  const std::unordered_map<std::uint32_t, std::chrono::milliseconds>& speech_ends() const noexcept {
    return speech_ends_;
  }
  // What was last emitted per (stream, segment).
  emit::ShownSegments& shown() noexcept { return shown_; }
  void forget_shown(std::uint32_t stream) { emit::forget_stream(shown_, stream); }
  records::IdCounters& record_ids() noexcept { return record_ids_; }
  // Milliseconds since the Unix epoch, from the inputs' clock.
  std::uint64_t now_wall_ms() const { return wall_ms(); }
  // The stream's tracker is retired; its next result starts a new one.
  void retire_tracker(std::uint32_t stream) { trackers_.erase(stream); }
  // The stream's tracker, or null.
  const SegmentTracker* tracker(std::uint32_t stream) const {
    auto found = trackers_.find(stream);
    return found == trackers_.end() ? nullptr : &found->second;
  }
  // The stream's open message id as the loop last handed it in.
  std::optional<std::string> open_message_id(std::uint32_t stream) const;
  void forget_message(std::uint32_t stream) { message_ids_.erase(stream); }
  // Ends the stream's utterance in the stages: its running translations are aborted, and its
  // failed segments, tracker, shown segments and finished translations go. The open message id
  // and the live tail are the caller's.
  void drop_stream_translations(std::uint32_t stream);
  const StageInputs& inputs() const noexcept { return in_; }
  FinalCompletion& finals() noexcept { return finals_; }
  // Whether translation previews are on: the session's setting, else on
  // unless a usable service token is held.
  bool previews_on() const;

 private:
  void book(const loop::AsrStreamMessage& m, const std::string& message_id);
  void drop_held_from(std::uint32_t stream, std::uint32_t first);
  // Takes the outcomes of every completed segment translation, of any stream.
  void collect_completed(const std::string& stream_message_id, std::uint32_t stream);
  // Translation of `source` → `target` stands paused (the empty pair: the stream's is not known):
  // the player is told, unless another pair translates or the notice stands already.
  void notify_asr_only(std::string_view error, std::string_view source, std::string_view target);
  // A final that the confidence gate held back while nothing of its utterance was shown: its
  // utterance ends in a final line of its own without words, whose translation error is kHeldBack,
  // and the page says in it that speech was heard but not clearly enough to show (the words
  // themselves are never shown: they may be made up from noise).
  void show_unheard(const loop::AsrStreamMessage& m);
  // An interim's live tail: reuse of the last preview, collection of a
  // finished one, the segment dispatch and a new preview when one is due.
  void run_live_tail(const loop::AsrStreamMessage& m, const loop::ResultContext& ctx, SegmentedResult& r);
  void collect_preview(std::uint32_t stream, const std::string& message_id);
  void check_microphone_preview(const Segment& tail, std::string_view target_language);
  void send_preview(const loop::AsrStreamMessage& m, const loop::ResultContext& ctx, const SegmentedResult& r,
                    const Segment& tail);
  void record_event(audio::DevEvent event) const;
  // Hands the result to emission.
  void emit_segments(const loop::AsrStreamMessage& m, const loop::ResultContext& ctx, const SegmentedResult& r);
  std::uint64_t wall_ms() const;
  std::chrono::milliseconds now() const;
  timeline::Timeline& timeline() const;

  StageInputs in_;
  std::unordered_map<std::uint32_t, SegmentTracker> trackers_;
  std::unordered_map<std::uint32_t, std::chrono::milliseconds> speech_ends_;
  std::unordered_map<std::uint32_t, std::string> message_ids_;
  // Each stream's language pair as its latest translated result named it: the pair a failed
  // segment translation of the stream pauses.
  std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> pairs_;
  segment_mt::TranslationStore finished_;
  std::map<SegmentKey, SegmentTask> in_flight_;
  std::set<SegmentKey> failed_;
  std::unordered_map<std::uint32_t, LiveTail> live_tails_;
  std::optional<double> latency_estimate_;
  std::optional<SegmentedResult> last_;
  emit::ShownSegments shown_;
  records::IdCounters record_ids_;
  FinalCompletion finals_;
};

}  // namespace kavrel::pipeline::stages
