/*
 * Compares each segment of a result with what was last sent for it and emits a message only when
 * the translated text or the final flag differs. Before the table is updated, a segment that newly
 * becomes final with a real translation is counted in the metrics and handed to voice out. The
 * table is therefore both the filter for repeats and the guard against speaking a segment twice.
 */
#include "engine/pipeline/stream_labels.h"
#include "engine/pipeline/emit/emit_result.h"


#include "core/text/white_space.h"
#include "engine/pipeline/emit/result_emitter.h"
#include "engine/pipeline/tasks/segment_tasks.h"
#include "engine/timeline/timeline.h"

namespace kavrel::pipeline::emit {
namespace {

std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
}

bool shown_final(const ShownSegments& shown, std::uint32_t stream, std::uint32_t segment) {
  auto it = shown.find({stream, segment});
  return it != shown.end() && it->second.is_final;
}

}  // namespace

void forget_stream(ShownSegments& shown, std::uint32_t stream) {
  // Keys sort by stream first, so {stream, 0} is the lowest possible key of the stream and its
  // entries form one run. erase returns the next iterator, which keeps the loop valid.
  for (auto it = shown.lower_bound({stream, 0}); it != shown.end() && it->first.first == stream;)
    it = shown.erase(it);
}

void emit_result(host::EventSink* sink, const EmitPorts& ports, const EmitRequest& r, ShownSegments& shown) {
  timeline::Timeline& timeline = ports.timeline ? *ports.timeline : timeline::global();

  for (const Segment& s : r.segments) {
    bool is_final = false;
    // A committed segment 3 stays partial while 3 is in the pending set and turns final on the
    // first call where it is not.
    if (s.committed && !(r.pending && r.pending->contains(s.index))) {
      is_final = true;
      // Untranslated results, empty translations and segments already final
      // were counted (or have nothing to count) and are not spoken.
      const bool settled = r.skip_reason || text::is_blank(s.translation) ||
                           r.source_language == r.target_language || shown_final(shown, r.stream, s.index);
      if (!settled) {
        if (ports.metrics) {
          ports.metrics->final_translated(r.stream, owned(r.skip_reason), owned(r.domain));
          ports.metrics->utterance_translated(r.utterance_id);
        }
        tasks::voice_out_handoff(ports.voice_out, r.stream, r.utterance_id, s.index, s.translation,
                                 r.target_language);
      }
    }

    ShownSegment now{s.translation, is_final};
    // try_emplace leaves an existing entry alone, so the old state is still there to compare.
    // Going from {"hola", false} to {"hola", true} counts as a change and is sent.
    auto [entry, added] = shown.try_emplace({r.stream, s.index}, now);
    if (!added) {
      if (entry->second == now) continue;
      entry->second = std::move(now);
    }

    timeline.record(r.utterance_id, is_final ? "emit_final" : "emit_partial", 1, s.index, 0);

    TranslatedMessage message;
    message.id = segment_message_id(r.utterance_id, s.index);
    message.utterance_id = std::string(r.utterance_id);
    message.source = source_label(r.stream);
    message.original_text = s.text;
    message.original_language = std::string(r.source_language);
    message.target_language = std::string(r.target_language);
    message.translated_text = s.translation;
    message.processing_mode = owned(r.skip_reason);
    message.domain_used = owned(r.domain);
    message.confidence = r.confidence;
    message.timestamp = r.timestamp_ms;
    message.is_final = is_final;
    // Can be true while is_final is false: the recognised text is frozen but its translation is
    // still awaited.
    message.recognition_final = s.committed;
    emit_translation_result(sink, ports.results.get(), std::move(message));
  }
}

}  // namespace kavrel::pipeline::emit
