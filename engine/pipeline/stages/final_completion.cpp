/*
 * Completes a final in two steps that share held_. close_live_tail parks the stream's preview
 * translation task there and spreads the preview's text over the segments. complete then branches
 * on r.pending: with nothing waiting it aborts the parked task, sends the record and offers the
 * sample at once; otherwise start_job packs the segments, the parked task and the record into an
 * EmitFinalJob and spawns it. reset_stream runs after either branch and aborts what is still
 * parked, so whatever a job should keep has to be moved out before.
 */
#include "engine/pipeline/stages/final_completion.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/host/time_source.h"
#include "engine/pipeline/segments/segment_mt.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/timeline/timeline.h"

namespace kavrel::pipeline::stages {
namespace {

// The last preview and what it was sent for.
void forget_last_preview(LiveTail& tail) {
  // The task, the open request and the send window are left alone here; a caller that wants those
  // gone deals with them itself.
  tail.text.reset();
  tail.usable = false;
  tail.segment.reset();
  tail.sent_bytes = 0;
  tail.sent_at.reset();
}

// When the speech of `m`'s utterance ended, on the clock that reads `now` as the result is handled:
// the result was made latency_ms after the utterance's end, which the silence after the speech
// closed (a result made on another clock, or not yet, counts as made now).
std::chrono::milliseconds speech_end_of(const loop::AsrStreamMessage& m, std::chrono::milliseconds now) {
  const std::chrono::milliseconds made = m.created > std::chrono::milliseconds{0} && m.created <= now ? m.created : now;
  const std::uint64_t back = m.latency_ms + m.silence_ms;
  // The way back is capped at `made`, so the answer does not fall below zero. Made at 10000 with
  // latency 300 and silence 500 gives 9200; made at 500 with the same 800 to go back gives 0.
  const auto ago = std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(back, static_cast<std::uint64_t>(std::max<std::int64_t>(made.count(), 0)))));
  return made - ago;
}

}  // namespace

void FinalCompletion::close_live_tail(SegmentStages& stages, std::uint32_t stream, std::vector<Segment>& segments) {
  auto found = stages.live_tails().find(stream);
  if (found == stages.live_tails().end()) return;
  LiveTail& tail = found->second;
  // A task kept from an earlier final is released, not cancelled.
  held_.erase(stream);
  // emplace would keep an entry already stored under the stream, so it relies on the erase above.
  // Moving the handle out lets the translation run on after the tail's task is reset.
  if (tail.task) {
    held_.emplace(stream, tasks::LiveTailHandoff{std::move(tail.task->text), tail.task->tag, std::move(tail.task->handle)});
    tail.task.reset();
  }
  // Has to come before the preview is forgotten, since the pointer passed refers to the text that
  // is reset there.
  if (tail.text) segment_mt::spread_translation(segments, &*tail.text, stages.finished(), stream);
  forget_last_preview(tail);
}

FinalCompletion::PreparedRecord FinalCompletion::prepare_record(SegmentStages& stages, const loop::AsrStreamMessage& m,
                                                               const loop::ResultContext& ctx,
                                                               const SegmentedResult& r) {
  const StageInputs& si = stages.inputs();
  PreparedRecord prepared;
  // Both members stay empty here and at level Off; complete and start_job test `record` before
  // they touch the audio.
  if (!si.records || !si.host) return prepared;
  const records::Settings settings = si.records->settings();
  if (settings.records == records::Level::Off) return prepared;
  // A shown final is recorded under its message id, the utterance id its recognition and
  // translation events carried, so that the host can join what it noted of the utterance.
  const std::string id =
      r.message_id.empty() ? records::next_id(stages.record_ids(), m.stream, stages.now_wall_ms()) : r.message_id;
  // The audio starts under the same id the record is built with, so both carry one key.
  prepared.audio = si.records->start_utterance_audio(m, id);
  records::BuildRequest request;
  request.message = &m;
  request.record_id = id;
  request.shown_message_id = r.message_id;
  request.level = settings.records;
  request.stream = m.stream;
  if (ctx.npc_decision) request.decision = *ctx.npc_decision;
  prepared.record = si.records->build(request);
  return prepared;
}

void FinalCompletion::complete(SegmentStages& stages, const loop::AsrStreamMessage& m, const loop::ResultContext& ctx,
                               SegmentedResult& r) {
  PreparedRecord prepared = prepare_record(stages, m, ctx, r);
  if (r.pending.empty()) {
    // With no segment waiting, nothing would read this translation. extract also takes the entry
    // out of held_, so reset_stream does not meet it again.
    if (auto held = held_.extract(m.stream); !held.empty()) held.mapped().task.abort();
    if (prepared.record) {
      auto results = records::segment_results(r.segments, r.pending, ctx.language.target);
      // Worked out ahead of send, whose arguments move `results` away.
      const bool incomplete = records::incomplete(results);
      // A final shown as it was (same language, transcription only) was not translated.
      const bool translated = ctx.language.translate && !r.skip_reason && !incomplete;
      stages.inputs().records->send(std::move(*prepared.record),
                                    translated ? records::Outcome::Translated : records::Outcome::Untranslated,
                                    std::move(results), incomplete, std::nullopt, std::move(prepared.audio));
    }
    // Offered whether or not a record was built; `eligible` tells if the utterance was meant to be
    // translated.
    offer_sample(stages.inputs(), m, ctx, r);
  } else {
    start_job(stages, m, ctx, r, std::move(prepared));
  }
  reset_stream(stages, m.stream);
}

collect::ResultFacts FinalCompletion::result_facts(const loop::AsrStreamMessage& m) const {
  collect::ResultFacts facts;
  facts.asr_latency_ms = m.latency_ms;
  facts.speech_ms = m.speech_ms;
  if (in_.gaming) {
    const GamingStatus gaming = segment_mt::gaming_status(in_.gaming.get());
    facts.gaming_mode_active = gaming.gaming_on;
    // Needs gaming mode and an active game together: gaming mode on without a game leaves it
    // false.
    facts.npc_profile_active = gaming.gaming_on && gaming.game_active;
    if (gaming.game_texts) {
      facts.app_id = gaming.game_texts->first;
      facts.app_process = gaming.game_texts->second;
    }
  }
  return facts;
}

void FinalCompletion::offer_sample(const StageInputs& si, const loop::AsrStreamMessage& m,
                                   const loop::ResultContext& ctx, const SegmentedResult& r) {
  const collect::TrainingSampleServices services = collect::sample_services(
      in_.samples.get(), in_.recognizer, si.host.get(), si.timeline ? *si.timeline : timeline::global());

  collect::UtteranceText utterance;
  utterance.utterance_key = r.message_id;
  utterance.stream = m.stream;
  utterance.source_text = m.text;
  utterance.translated_text = join_segment_texts(r.segments, ctx.language.target);
  utterance.source_lang = ctx.language.source;
  utterance.target_lang = ctx.language.target;
  utterance.processing_mode = r.skip_reason;
  utterance.domain = r.domain;
  utterance.eligible = ctx.language.translate;
  utterance.confidence_measured = m.confidence_measured;
  utterance.confidence = m.confidence;
  const collect::ResultFacts facts = result_facts(m);
  collect::SampleContext context;
  collect::build_training_sample(services, context, utterance, std::nullopt, facts);
}

void FinalCompletion::start_job(SegmentStages& stages, const loop::AsrStreamMessage& m,
                                const loop::ResultContext& ctx, SegmentedResult& r, PreparedRecord prepared) {
  const StageInputs& si = stages.inputs();
  tasks::EmitFinalJob job;
  // Keeps the order of r.segments: of segments 0, 1 and 2 with 0 and 2 pending, the job gets 0 and
  // then 2, and the timeline entry below counts 2.
  for (const Segment& s : r.segments)
    if (r.pending.contains(s.index)) job.to_translate.emplace_back(s.index, s.text);

  const bool previews = stages.previews_on();
  // With previews off, translations already started for waiting segments move into the job under
  // their segment index. With previews on, the table is left untouched here.
  if (!previews) {
    auto& in_flight = stages.in_flight();
    // Keys sort by stream and then segment, so for stream 2 the walk starts at its lowest segment
    // and ends at the first key of another stream.
    for (auto it = in_flight.lower_bound({m.stream, 0}); it != in_flight.end() && it->first.first == m.stream;) {
      if (!r.pending.contains(it->first.second)) {
        ++it;
        continue;
      }
      job.earlier.emplace(it->first.second, std::move(it->second));
      // The handle was moved out just above; erase answers the next entry, which keeps the walk
      // valid.
      it = in_flight.erase(it);
    }
  }
  (si.timeline ? *si.timeline : timeline::global())
      .record(r.message_id, "mt_final", 1, static_cast<std::uint32_t>(job.to_translate.size()), 0);
  // Sweeping finished handles at each new job keeps jobs_ from growing with every final.
  std::erase_if(jobs_, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
  // Leaving here keeps the live tail in held_, where reset_stream aborts it.
  if (!in_.spawn) return;

  job.sink = si.host;
  job.stream = m.stream;
  job.utterance_id = r.message_id;
  job.timestamp = ctx.timestamp_ms;
  job.source_language = ctx.language.source;
  job.target_language = ctx.language.target;
  // An unmeasured confidence stays unset in the job instead of passing on a number nobody
  // measured.
  if (m.confidence_measured) job.confidence = m.confidence;
  job.domain = si.domain ? si.domain() : std::nullopt;
  job.term_mappings = in_.term_mappings;
  // The route is described only when something waits, but from the texts of all segments, the
  // translated ones included.
  if (in_.describe_route && !job.to_translate.empty()) {
    std::vector<std::string> texts;
    for (const Segment& s : r.segments) texts.push_back(s.text);
    job.route = in_.describe_route(m.stream, m.speech_ms, texts, r.message_id);
  }
  job.segments = r.segments;
  job.client = si.client;
  job.recorder = in_.recorder;
  job.asr_only_notice = si.asr_only_notice;
  job.stopped = si.stopped;
  if (auto end = stages.speech_ends().find(m.stream); end != stages.speech_ends().end())
    job.metrics_start = end->second;
  job.speech_end = speech_end_of(m, (in_.time ? in_.time : host::system_time())->monotonic());
  // Ownership of the preview task passes to the job, so the reset that follows finds no entry and
  // does not abort it.
  if (auto held = held_.extract(m.stream); !held.empty()) job.live_tail = std::move(held.mapped());
  job.pending = r.pending;
  job.original_text = m.text;
  job.facts = result_facts(m);
  job.samples = in_.samples;
  job.recognizer = in_.recognizer;
  job.results = in_.results;
  job.metrics = in_.metrics;
  job.upgrade = in_.upgrade;
  job.voice_out = in_.voice_out;
  // Record and audio travel together, along with the service that sends them; without a record the
  // job gets none of the three.
  if (prepared.record) {
    job.records = si.records;
    job.record = std::move(prepared.record);
    job.record_audio = std::move(prepared.audio);
  }
  job.clock = tasks::TaskClock{in_.time, si.timeline};
  // Keeping the handle is what lets abort_jobs stop the task at loop end.
  jobs_.push_back(in_.spawn(std::move(job)));
}

void FinalCompletion::reset_stream(SegmentStages& stages, std::uint32_t stream) {
  // The send window, the stable-preview count and the latency estimate
  // outlive the utterance: the rate limit is per minute, not per utterance.
  if (auto tail = stages.live_tails().find(stream); tail != stages.live_tails().end()) {
    // After close_live_tail the task is already gone from the tail, so this stops one only for a
    // final that skipped that step.
    if (tail->second.task) tail->second.task->handle.abort();
    tail->second.task.reset();
    tail->second.request.reset();
    forget_last_preview(tail->second);
  }
  stages.forget_message(stream);
  stages.drop_stream_translations(stream);
  // A live tail taken but not handed on goes with the utterance.
  if (auto held = held_.extract(stream); !held.empty()) held.mapped().task.abort();
}

void FinalCompletion::abort_jobs() {
  for (const auto& job : jobs_) job.abort();
  jobs_.clear();
  // Parked tasks belong to no job yet, so they are aborted separately; clearing the map alone
  // would release their handles, not cancel them.
  for (auto& [stream, held] : held_) held.task.abort();
  held_.clear();
}

}  // namespace kavrel::pipeline::stages
