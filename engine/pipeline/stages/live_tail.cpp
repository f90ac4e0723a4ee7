#include "engine/pipeline/units.h"
#include "engine/pipeline/stream_labels.h"
#include "engine/pipeline/stages/live_tail.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "core/text/white_space.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/collect/dev_recorder.h"
#include "engine/pipeline/segments/text_chars.h"
#include "engine/pipeline/tasks/segment_tasks.h"
#include "engine/timeline/timeline.h"

namespace kavrel::pipeline::stages {
namespace {

bool is_first_of_pair(const PreviewTag& tag) { return tag.kind == live_tail::kPreviewKind && tag.revision == 0; }

// The last segment that is not committed, when its text is not empty.
std::optional<std::size_t> tail_position(const std::vector<Segment>& segments) {
  for (std::size_t i = segments.size(); i-- > 0;) {
    if (segments[i].committed) continue;
    if (segments[i].text.empty()) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

}  // namespace

namespace live_tail {

bool enabled(std::uint8_t setting, std::optional<bool> token_refused) noexcept {
  if (setting == 2) return true;
  if (setting != 0) return false;
  return !token_refused || *token_refused;
}

std::chrono::milliseconds threshold(std::optional<double> latency_estimate_ms) noexcept {
  if (!latency_estimate_ms) return kThresholdCeiling;
  const double scaled = *latency_estimate_ms * 0.75;
  std::int64_t ms = 0;
  if (std::isnan(scaled) || scaled <= 0.0) {
    ms = 0;
  } else if (scaled >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    ms = std::numeric_limits<std::int64_t>::max();
  } else {
    ms = static_cast<std::int64_t>(scaled);
  }
  return std::clamp(std::chrono::milliseconds(ms), kThresholdFloor, kThresholdCeiling);
}

bool changed(const LiveTail& state, std::uint32_t segment, std::uint64_t bytes) noexcept {
  if (!state.segment || *state.segment != segment) return true;
  return bytes < state.sent_bytes || bytes - state.sent_bytes >= kGrowthBytes;
}

bool is_due(const LiveTail& state, const Segment& tail, std::chrono::milliseconds now,
            std::optional<double> latency_estimate_ms) {
  if (state.sent_at && (now < *state.sent_at || now - *state.sent_at < threshold(latency_estimate_ms))) return false;
  if (!changed(state, tail.index, tail.text.size())) return false;
  return !state.task || state.task->handle.is_finished();
}

PreviewTag revision(LiveTail& state, std::string_view message_id, std::uint32_t segment) {
  if (state.request && state.request->message_id == message_id && state.request->segment == segment) {
    const std::uint32_t before = state.request->count;
    if (before < std::numeric_limits<std::uint32_t>::max()) ++state.request->count;
    return {kPreviewKind, before};
  }
  state.request = LiveTailRequest{std::string(message_id), segment, 1};
  return {kPreviewKind, 0};
}

bool window_open(std::deque<std::chrono::milliseconds>& window, std::chrono::milliseconds now) {
  std::erase_if(window, [now](std::chrono::milliseconds sent) { return sent <= now && now - sent >= kWindow; });
  return window.size() < kWindowLimit;
}

std::uint64_t request_tag(PreviewTag tag) noexcept { return translation::request_tag(tag.kind, tag.revision); }

}  // namespace live_tail

bool SegmentStages::previews_on() const {
  const std::uint8_t setting = in_.flags ? in_.flags->translation_previews.load() : 0;
  return live_tail::enabled(setting, in_.token_refused ? in_.token_refused() : std::nullopt);
}

void SegmentStages::record_event(audio::DevEvent event) const {
  if (auto recorder = in_.recorder ? in_.recorder->get() : nullptr) recorder->send_event(std::move(event));
}

void SegmentStages::run_live_tail(const loop::AsrStreamMessage& m, const loop::ResultContext& ctx,
                                  SegmentedResult& r) {
  const std::uint32_t stream = m.stream;
  LiveTail& state = live_tails_[stream];

  // The last preview stands for the committed segment it turned into (when
  // usable) and is spread over the segments its text was cut into.
  const LiveTailTranslation* last = state.text ? &*state.text : nullptr;
  if (auto reused = segment_mt::reusable_translation(r.segments, state.usable ? last : nullptr, finished_, stream)) {
    segment_mt::store_translation(finished_, stream, reused->first, reused->second);
    auto s = std::ranges::find(r.segments, reused->first, &Segment::index);
    if (s != r.segments.end()) s->translation = std::move(reused->second);
  }
  segment_mt::spread_translation(r.segments, last, finished_, stream);

  const std::optional<std::size_t> tail_at = tail_position(r.segments);
  const std::chrono::milliseconds at = now();
  const bool due = tail_at && previews_on() && live_tail::is_due(state, r.segments[*tail_at], at, latency_estimate_);
  const bool in_flight = due || (state.task && !state.task->handle.is_finished());

  dispatch(m, ctx, r, in_flight);
  collect_preview(stream, r.message_id);

  if (!tail_at) return;
  Segment& tail = r.segments[*tail_at];
  if (const auto& p = state.text) {
    const bool same_segment = p->index == tail.index;
    const bool prefix = tail.text.starts_with(p->source) || p->source.starts_with(tail.text);
    if (same_segment || (tail.translation.empty() && prefix)) tail.translation = p->translation;
  }
  if (stream == 0) check_microphone_preview(tail, ctx.language.target);
  if (due) send_preview(m, ctx, r, tail);
}

void SegmentStages::collect_preview(std::uint32_t stream, const std::string& message_id) {
  LiveTail& state = live_tails_[stream];
  if (!state.task || !state.task->handle.is_finished()) return;
  LiveTailTask done = std::move(*state.task);
  state.task.reset();

  std::optional<std::uint64_t> elapsed;
  if (state.sent_at) {
    elapsed = tasks::elapsed_ms(*state.sent_at, now());
    // The first preview of a (message, segment) waits behind the request that
    // opened the pair, so it says little about the service's speed.
    if (!is_first_of_pair(done.tag)) {
      const auto sample = static_cast<double>(*elapsed);
      latency_estimate_ = latency_estimate_ ? *latency_estimate_ * 0.7 + sample * 0.3 : sample;
    }
  }
  timeline().record(message_id, "mt_tail_result", elapsed ? 1 : 0, elapsed ? saturate_u32(*elapsed) : 0, 0);

  // The task has completed, so this does not wait.
  auto outcome = done.handle.join();
  if (!outcome || !*outcome) return;
  record_event(audio::DevEvent::mt_live_tail(lane_label(stream), "result", done.segment, std::nullopt, std::nullopt));
  state.text = LiveTailTranslation{std::move(done.text), done.segment, std::move(**outcome)};
  state.usable = !is_first_of_pair(done.tag);
}

void SegmentStages::check_microphone_preview(const Segment& tail, std::string_view target_language) {
  LiveTail& state = live_tails_[0];
  if (!state.text) return;
  const LiveTailTranslation& p = *state.text;
  const bool current = p.index == tail.index && p.source == tail.text && !text::is_blank(p.translation);

  if (!state.stable) state.stable = StablePreview{p.translation, p.index, 0};
  StablePreview& seen = *state.stable;
  bool settled = false;
  if (seen.segment != p.index || seen.translation != p.translation) {
    seen = StablePreview{p.translation, p.index, 1};
  } else {
    const std::uint32_t before = seen.sightings;
    if (before < std::numeric_limits<std::uint32_t>::max()) ++seen.sightings;
    settled = before >= 2 && !text::is_blank(p.translation);
  }

  if (!current && !settled) return;
  if (state.checked && state.checked->segment == p.index && state.checked->translation == p.translation) return;
  state.checked = CheckedPreview{p.index, p.translation};
  if (in_.language_check && in_.host) in_.language_check->check_preview(*in_.host, 0, p.translation, target_language);
}

void SegmentStages::send_preview(const loop::AsrStreamMessage& m, const loop::ResultContext& ctx,
                                 const SegmentedResult& r, const Segment& tail) {
  if (!in_.launch) return;
  const std::uint32_t stream = m.stream;
  LiveTail& state = live_tails_[stream];
  const std::chrono::milliseconds at = now();
  if (!live_tail::window_open(state.window, at)) {
    KLOG_WARN("[MT] Rate limit reached for stream {}, skipping live-tail MT", stream);
    record_event(audio::DevEvent::mt_skipped(lane_label(stream), "rate_limited"));
    return;
  }

  state.window.push_back(at);
  std::optional<std::uint64_t> gap;
  if (state.sent_at) gap = tasks::elapsed_ms(*state.sent_at, at);
  state.segment = tail.index;
  state.sent_bytes = tail.text.size();
  state.sent_at = at;

  timeline().record(r.message_id, "mt_tail", 1, tail.index, 0);
  record_event(audio::DevEvent::mt_live_tail(lane_label(stream), "spawn", tail.index,
                                             saturate_u32(segment_text::char_count(tail.text)), gap));
  const PreviewTag tag = live_tail::revision(state, r.message_id, tail.index);

  tasks::InterimTranslationJob job;
  job.text = tail.text;
  job.source_language = ctx.language.source;
  job.target_language = ctx.language.target;
  job.domain = in_.domain ? in_.domain() : std::nullopt;
  job.request_tag = live_tail::request_tag(tag);
  job.client = in_.client;
  job.message_id = r.message_id;
  if (auto end = speech_ends_.find(stream); end != speech_ends_.end()) job.metrics_start = end->second;
  job.stage = "mt_tail_arrival";
  job.metrics = in_.emission.metrics;
  job.glossary = tasks::glossary_for(in_.finals.term_mappings, job.source_language, job.target_language);
  job.clock.timeline = in_.timeline;
  // An entry still there is replaced; its task runs on unread.
  state.task = LiveTailTask{tail.text, tag, tail.index, in_.launch(std::move(job))};
}

}  // namespace kavrel::pipeline::stages
