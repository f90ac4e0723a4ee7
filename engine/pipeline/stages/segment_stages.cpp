#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "engine/pipeline/units.h"
#include "engine/pipeline/stream_labels.h"
#include "engine/pipeline/stages/segment_stages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/text/white_space.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/segments/text_chars.h"
#include "engine/pipeline/tasks/segment_tasks.h"
#include "engine/pipeline/emit/dropped_records.h"
#include "engine/pipeline/emit/result_emitter.h"
#include "engine/pipeline/loop/result_event.h"
#include "engine/pipeline/stages/finalize_marker.h"
#include "engine/pipeline/stages/gated_sample.h"
#include "engine/timeline/timeline.h"

namespace kavrel::pipeline::stages {
namespace {

}  // namespace

SegmentLauncher launch_on(runtime::Runtime& rt) {
  return [&rt](tasks::InterimTranslationJob job) {
    return rt.spawn([job = std::move(job)](runtime::CancellationToken token) mutable {
      return tasks::translate_partial_task(std::move(job), std::move(token));
    });
  };
}

bool should_defer(std::size_t pending, bool tail_busy, std::optional<std::chrono::milliseconds> since_tail,
                  std::optional<double> latency_estimate_ms) {
  if (pending >= kDeferBelow || !tail_busy) return false;
  if (!since_tail || *since_tail >= kRecentTail) return false;
  if (!latency_estimate_ms) return true;
  const double v = std::isnan(*latency_estimate_ms) ? 0.0 : *latency_estimate_ms;
  return v >= static_cast<double>(kRecentTail.count());
}

SegmentStages::SegmentStages(StageInputs inputs) : in_(std::move(inputs)), finals_(in_.finals) {
  if (!in_.emission.timeline) in_.emission.timeline = in_.timeline;
}

timeline::Timeline& SegmentStages::timeline() const {
  return in_.timeline ? *in_.timeline : timeline::global();
}

void SegmentStages::process(const loop::AsrStreamMessage& m, const loop::ResultContext& ctx) {
  if (!in_.host) {
    last_.reset();
    return;
  }
  const bool translate = ctx.language.translate;
  SegmentedResult out;
  if (translate) {
    std::optional<DomainContext> request_domain = in_.domain ? in_.domain() : std::nullopt;
    out.domain = segment_mt::gaming_domain(request_domain ? &*request_domain : nullptr);
  } else {
    const bool transcription_only = in_.transcription_only && in_.transcription_only();
    out.skip_reason = transcription_only ? "transcription_only" : "same_language_bypass";
  }

  out.message_id = ctx.message_id.empty()
                       ? "stream-" + std::to_string(m.stream) + "-" + std::to_string(ctx.timestamp_ms)
                       : ctx.message_id;
  message_ids_[m.stream] = out.message_id;
  book(m, out.message_id);

  out.segments = track(m, ctx.language.source, false);

  if (translate) {
    pairs_[m.stream] = {ctx.language.source, ctx.language.target};
    collect_completed(out.message_id, m.stream);
    for (Segment& s : out.segments) {
      if (!s.committed) continue;
      if (auto done = segment_mt::stored_translation(finished_, m.stream, s.index)) s.translation = std::move(*done);
    }
    // A final's segments are translated by the final's own tasks.
    if (m.is_final) {
      finals_.close_live_tail(*this, m.stream, out.segments);
    } else {
      run_live_tail(m, ctx, out);
    }
  } else {
    for (Segment& s : out.segments) {
      std::optional<std::string> done;
      if (s.committed) done = segment_mt::stored_translation(finished_, m.stream, s.index);
      s.translation = done ? std::move(*done) : s.text;
    }
  }

  const bool stopping = m.is_final && in_.stopped && in_.stopped->load();
  if (translate && !stopping) {
    for (const Segment& s : out.segments) {
      if (s.committed && !s.text.empty() && !segment_mt::has_translation(finished_, m.stream, s.index))
        out.pending.insert(s.index);
    }
  }
  emit_segments(m, ctx, out);
  if (m.is_final) finals_.complete(*this, m, ctx, out);
  last_ = std::move(out);
}

std::vector<Segment> SegmentStages::track(const loop::AsrStreamMessage& m, std::string_view source_language,
                                          bool suppressed) {
  auto tracker = trackers_.find(m.stream);
  if (tracker == trackers_.end()) {
    SegmentTracker fresh = in_.time ? SegmentTracker([time = in_.time] { return time->monotonic(); })
                                    : SegmentTracker();
    tracker = trackers_.emplace(m.stream, std::move(fresh)).first;
  }
  tracker->second.keep_one_breath_whole(m.one_breath);
  IngestOutcome ingested = tracker->second.ingest(m.text, source_language, m.is_final, suppressed, in_.segmenter.get());
  if (ingested.retracted) drop_held_from(m.stream, ingested.retract_from);
  return std::move(ingested.segments);
}

void SegmentStages::book(const loop::AsrStreamMessage& m, const std::string& message_id) {
  const std::size_t chars = segment_text::char_count(m.text);
  timeline().record_asr_event(message_id, m.stream, m.is_final, saturate_u32(m.latency_ms), m.speech_ms,
                              saturate_u32(chars));

  const std::chrono::milliseconds now = this->now();
  const auto latency = std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(m.latency_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  speech_ends_[m.stream] = latency > now ? now : now - latency;

  if (m.is_final && !text::is_blank(m.text) && in_.metrics) in_.metrics->asr_final(message_id, m.latency_ms, m.silence_ms);
}

void SegmentStages::drop_held_from(std::uint32_t stream, std::uint32_t first) {
  KLOG_INFO("[SEGMENTED] dropped unconfirmed held segments (stream={}, seg_id>={})", stream, first);
  // The host takes back what it was shown of them; the text cut afresh is shown as new lines, so a
  // sentence never stands twice.
  const std::optional<std::string> shown_id = open_message_id(stream);
  for (auto it = shown_.lower_bound({stream, first}); it != shown_.end() && it->first.first == stream;) {
    if (shown_id && in_.host) {
      const std::string message_id = segment_message_id(*shown_id, it->first.second);
      host::emit(*in_.host, events::kRetractMessages, json::Value{{"stream_id", stream}, {"message_id", message_id}});
    }
    it = shown_.erase(it);
  }
  segment_mt::forget_from(finished_, stream, first);
  for (auto it = in_flight_.lower_bound({stream, first}); it != in_flight_.end() && it->first.first == stream;) {
    it->second.abort();
    it = in_flight_.erase(it);
  }
  for (auto it = failed_.lower_bound({stream, first}); it != failed_.end() && it->first == stream;)
    it = failed_.erase(it);
  auto tail = live_tails_.find(stream);
  if (tail == live_tails_.end()) return;
  LiveTail& t = tail->second;
  if (t.text && t.text->index >= first) t.text.reset();
  if (t.task && t.task->segment >= first) {
    t.task->handle.abort();
    t.task.reset();
  }
  if (t.segment && *t.segment >= first) t.segment.reset();
}

void SegmentStages::collect_completed(const std::string& stream_message_id, std::uint32_t stream) {
  std::vector<SegmentKey> completed;
  for (const auto& [key, task] : in_flight_)
    if (task.is_finished()) completed.push_back(key);

  for (const SegmentKey& key : completed) {
    auto node = in_flight_.extract(key);
    if (node.empty()) continue;
    // The task has completed, so this does not wait.
    auto outcome = node.mapped().join();
    if (outcome && *outcome) {
      segment_mt::store_translation(finished_, key.first, key.second, std::move(**outcome));
      const auto id = key.first == stream ? std::optional<std::string>(stream_message_id) : [&] {
        auto found = message_ids_.find(key.first);
        return found == message_ids_.end() ? std::nullopt : std::optional<std::string>(found->second);
      }();
      if (id) timeline().record(*id, "mt_commit_result", 1, key.second, 0);
      continue;
    }
    const std::string error = outcome ? outcome->error() : std::string("task cancelled or panicked");
    failed_.insert(key);
    KLOG_WARN("[MT] Per-segment translation failed (stream={}, seg={}): {}; will not retry", key.first, key.second,
              error);
    const auto pair = pairs_.find(key.first);
    if (pair == pairs_.end())
      notify_asr_only(error, {}, {});
    else
      notify_asr_only(error, pair->second.first, pair->second.second);
  }
}

std::chrono::milliseconds SegmentStages::now() const {
  return in_.time ? in_.time->monotonic()
                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch());
}

void SegmentStages::dispatch(const loop::AsrStreamMessage& m, const loop::ResultContext& ctx,
                             const SegmentedResult& r, bool tail_in_flight) {
  if (!in_.launch) return;
  std::vector<const Segment*> pending;
  for (const Segment& s : r.segments) {
    if (s.committed && !s.text.empty() && !segment_mt::has_translation(finished_, m.stream, s.index) &&
        !in_flight_.contains({m.stream, s.index}) && !failed_.contains({m.stream, s.index}))
      pending.push_back(&s);
  }
  if (pending.empty()) return;

  const std::chrono::milliseconds at = now();
  std::optional<std::chrono::milliseconds> since_tail;
  if (auto t = live_tails_.find(m.stream); t != live_tails_.end() && t->second.sent_at)
    since_tail = at - *t->second.sent_at;
  if (should_defer(pending.size(), tail_in_flight, since_tail, latency_estimate_)) return;

  const std::chrono::milliseconds lag(saturate_u32(m.latency_ms));
  for (const Segment* s : pending) {
    tasks::InterimTranslationJob job;
    job.text = s->text;
    job.source_language = ctx.language.source;
    job.target_language = ctx.language.target;
    job.domain = in_.domain ? in_.domain() : std::nullopt;
    job.client = in_.client;
    if (!r.message_id.empty()) job.message_id = r.message_id;
    if (lag <= at) job.metrics_start = at - lag;
    job.stage = "mt_commit_arrival";
    job.metrics = in_.emission.metrics;
    job.glossary = tasks::glossary_for(in_.finals.term_mappings, job.source_language, job.target_language);
    job.clock.timeline = in_.timeline;
    // An earlier handle under the same key is released; its task runs on unread.
    in_flight_.insert_or_assign({m.stream, s->index}, in_.launch(std::move(job)));
    if (!r.message_id.empty()) timeline().record(r.message_id, "mt_commit", 1, s->index, 0);
  }
}

void SegmentStages::emit_segments(const loop::AsrStreamMessage& m, const loop::ResultContext& ctx,
                                  const SegmentedResult& r) {
  emit::EmitRequest request;
  request.stream = m.stream;
  request.utterance_id = r.message_id;
  request.timestamp_ms = ctx.timestamp_ms;
  request.source_language = ctx.language.source;
  request.target_language = ctx.language.target;
  if (m.confidence_measured) request.confidence = m.confidence;
  request.skip_reason = r.skip_reason;
  request.domain = r.domain;
  request.segments = r.segments;
  request.pending = &r.pending;
  emit::emit_result(in_.host.get(), in_.emission, request, shown_);
}

void SegmentStages::drop_stream_translations(std::uint32_t stream) {
  for (auto it = in_flight_.lower_bound({stream, 0}); it != in_flight_.end() && it->first.first == stream;) {
    it->second.abort();
    it = in_flight_.erase(it);
  }
  for (auto it = failed_.lower_bound({stream, 0}); it != failed_.end() && it->first == stream;) it = failed_.erase(it);
  pairs_.erase(stream);
  retire_tracker(stream);
  forget_shown(stream);
  segment_mt::forget_stream(finished_, stream);
}

std::optional<std::string> SegmentStages::open_message_id(std::uint32_t stream) const {
  auto found = message_ids_.find(stream);
  return found == message_ids_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::uint64_t SegmentStages::wall_ms() const { return in_.wall_ms ? in_.wall_ms() : system_wall_ms(); }

void SegmentStages::record_only(const loop::AsrStreamMessage& m, bool was_partial_open) {
  // The id of the stream's last shown result is that of its open message
  // while an interim of it is showing.
  std::optional<std::string> shown = was_partial_open ? open_message_id(m.stream) : std::nullopt;
  emit::record_only(in_.records.get(), m, record_ids_, wall_ms(), std::move(shown));
}

void SegmentStages::finalize_marker(const loop::AsrStreamMessage& m, bool had_message) {
  emit::record_finalize_marker(in_.records.get(), m, record_ids_, wall_ms(),
                               had_message ? open_message_id(m.stream) : std::nullopt);
  if (m.gated_text) {
    collect::SampleContext context = sample_context_of(m);
    offer_gated_sample({in_.finals.samples.get(), in_.finals.recognizer, in_.languages.get()}, m, context);
    if (!had_message) show_unheard(m);
  }
  close_open_message(*this, m, had_message);
}

void SegmentStages::waiting_line(const loop::AsrStreamMessage& m, const std::string& message_id,
                                 std::uint64_t timestamp_ms) {
  if (!in_.host) return;
  KLOG_INFO("[ASR-MT] The utterance on stream {} ({}) waits for its {} recognizer; its line says so until it is heard",
            m.stream, source_label(m.stream), m.recognizer_language.value_or("speech"));
  message_ids_[m.stream] = message_id;
  TranslatedMessage line;
  line.id = segment_message_id(message_id, 0);
  line.utterance_id = message_id;
  line.source = source_label(m.stream);
  line.original_language = m.recognizer_language.value_or("auto");
  line.target_language = marker_languages(in_.languages.get(), m).target;
  line.timestamp = timestamp_ms;
  line.translation_error = std::string(kWaitingForModel);
  emit_translation_result(in_.host.get(), in_.emission.results.get(), std::move(line));
}

void SegmentStages::show_unheard(const loop::AsrStreamMessage& m) {
  const bool mic = m.stream == 0;
  KLOG_INFO("[ASR-MT] The final on stream {} ({}) was too unsure to show; its line says that speech was heard",
            m.stream, mic ? "mic" : "desktop");
  if (!in_.host) return;
  TranslatedMessage line = held_back_line(m, marker_languages(in_.languages.get(), m));
  line.timestamp = wall_ms();
  // Its own id: a message the stream opens in the same millisecond is another line.
  line.id = loop::format_message_id(m.stream, line.timestamp) + "-unheard";
  line.utterance_id = line.id;
  emit_translation_result(in_.host.get(), in_.emission.results.get(), std::move(line));
}

void SegmentStages::notify_asr_only(std::string_view error, std::string_view source, std::string_view target) {
  const bool already = in_.asr_only_notice ? !in_.asr_only_notice->pause(source, target) : false;
  if (already || !in_.host) return;
  host::emit(*in_.host, events::kSystemNotification,
             system_notice::payload({
                 .id = "mt-asr-only",
                 .timestamp = wall_ms(),
                 .type = system_notice::Type::Warning,
                 .message = "asr_only",
                 .detail = std::string(tasks::mt_error_detail(error)),
                 .dismiss_after_ms = 8000,
             }));
}

}  // namespace kavrel::pipeline::stages
