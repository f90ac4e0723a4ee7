#include "engine/pipeline/stages/finalize_marker.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/language/language_tracker.h"
#include "engine/pipeline/loop/language_decision.h"
#include "engine/pipeline/emit/result_emitter.h"
#include "engine/pipeline/segments/segment_mt.h"
#include "engine/pipeline/segments/text_chars.h"
#include "engine/pipeline/stream_labels.h"
#include "engine/pipeline/stages/segment_stages.h"

namespace kavrel::pipeline::stages {
namespace {

// The stream's live-tail translation goes; the preview counters that outlive
// an utterance (usable, request, stable and checked previews) stay.
void drop_live_tail_translation(SegmentStages& stages, std::uint32_t stream) {
  auto found = stages.live_tails().find(stream);
  if (found == stages.live_tails().end()) return;
  LiveTail& tail = found->second;
  tail.text.reset();
  tail.segment.reset();
  tail.sent_bytes = 0;
  tail.window.clear();
  tail.sent_at.reset();
  if (tail.task) tail.task->handle.abort();
  tail.task.reset();
}

// The shown segments whose translation is still running, in the tracker's
// order; their entries leave the in-flight table.
std::vector<HandedOffSegment> take_shown_in_flight(SegmentStages& stages, std::uint32_t stream) {
  std::vector<HandedOffSegment> out;
  const SegmentTracker* tracker = stages.tracker(stream);
  if (tracker == nullptr) return out;
  for (const Segment& s : tracker->segments()) {
    const SegmentKey key{stream, s.index};
    if (!stages.shown().contains(key)) continue;
    auto node = stages.in_flight().extract(key);
    if (node.empty()) continue;
    out.push_back(HandedOffSegment{s.text, s.index, std::move(node.mapped())});
  }
  return out;
}

// The shown lines of a message whose final the confidence gate held back end as heard: each one
// not final yet and not handed to the patcher gets its final, untranslated, saying why. The lines
// are the tracker's segments and its open tail, which is shown under the next segment number.
void close_held_lines(SegmentStages& stages, const loop::AsrStreamMessage& m, const std::string& message_id,
                      const std::vector<HandedOffSegment>& handed, std::uint64_t timestamp_ms) {
  const StageInputs& in = stages.inputs();
  const SegmentTracker* tracker = stages.tracker(m.stream);
  if (tracker == nullptr || !in.host) return;
  std::vector<std::pair<std::uint32_t, std::string>> lines;
  for (const Segment& s : tracker->segments()) lines.emplace_back(s.index, s.text);
  if (const std::string_view tail = segment_text::trim(tracker->pending_tail()); !tail.empty())
    lines.emplace_back(static_cast<std::uint32_t>(tracker->segments().size()), std::string(tail));
  std::optional<MarkerLanguages> languages;
  for (auto& [index, text] : lines) {
    const auto shown = stages.shown().find(SegmentKey{m.stream, index});
    if (shown == stages.shown().end() || shown->second.is_final) continue;
    if (std::ranges::any_of(handed, [&](const HandedOffSegment& h) { return h.segment == index; })) continue;
    if (!languages) languages = marker_languages(in.languages.get(), m);
    TranslatedMessage line = held_back_line(m, *languages);
    line.id = segment_message_id(message_id, index);
    line.utterance_id = message_id;
    line.timestamp = timestamp_ms;
    line.original_text = std::move(text);
    emit_translation_result(in.host.get(), in.emission.results.get(), std::move(line));
  }
}

}  // namespace

TranslatedMessage held_back_line(const loop::AsrStreamMessage& m, const MarkerLanguages& languages) {
  TranslatedMessage line;
  line.source = source_label(m.stream);
  line.original_language = languages.source;
  line.target_language = languages.target;
  line.is_final = true;
  line.recognition_final = true;
  line.translation_error = std::string(kHeldBack);
  return line;
}

MarkerLanguages marker_languages(const loop::LanguageSettings* settings, const loop::AsrStreamMessage& m) {
  MarkerLanguages out;
  out.source = m.detected_language.value_or("auto");
  const loop::LanguageSettings fallback;
  const loop::LanguageSettings& s = settings ? *settings : fallback;
  std::shared_lock lock(s.lock);
  language::TargetInputs in;
  in.conversation_mode = s.conversation.load();
  in.from_microphone = m.stream == 0;
  in.native = s.native;
  in.desktop = s.partner;
  if (m.detected_language) in.detected = *m.detected_language;
  in.recognition_languages = s.recognition.get();
  out.target = language::resolve_target(in);
  return out;
}

void close_open_message(SegmentStages& stages, const loop::AsrStreamMessage& m, bool had_message) {
  const std::uint32_t stream = m.stream;
  const StageInputs& in = stages.inputs();
  drop_live_tail_translation(stages, stream);

  const std::optional<std::string> open_id = stages.open_message_id(stream);
  std::vector<HandedOffSegment> handed;
  if (had_message && open_id && in.host) handed = take_shown_in_flight(stages, stream);
  if (m.gated_text && had_message && open_id) close_held_lines(stages, m, *open_id, handed, stages.now_wall_ms());

  stages.drop_stream_translations(stream);
  stages.forget_message(stream);

  // Without an open message the handles are released; their tasks run on unread.
  if (!had_message) return;

  KLOG_INFO(
      "[ASR-MT] Finalize marker for stream {}: committing in-flight message, rotating id ({} in-flight segment "
      "translations handed to a patcher)",
      stream, handed.size());
  if (!in.host) return;
  if (!handed.empty() && open_id && in.start_patcher) {
    MarkerLanguages languages = marker_languages(in.languages.get(), m);
    PatcherJob job;
    job.segments = std::move(handed);
    job.message_id = *open_id;
    job.source_language = std::move(languages.source);
    job.target_language = std::move(languages.target);
    job.stream = stream;
    job.stopped = in.stopped;
    job.host = in.host;
    in.start_patcher(std::move(job));
  }
  // A final the confidence gate held back names the line it leaves without a translation, so that
  // the line says why instead of standing as if its translation were still to come.
  json::Value closing{{"stream_id", stream}};
  if (m.gated_text && open_id) {
    closing["message_id"] = *open_id;
    closing[std::string(kHeldBack)] = true;
  }
  host::emit(*in.host, events::kFinalizeCurrentMessages, std::move(closing));
}

}  // namespace kavrel::pipeline::stages
