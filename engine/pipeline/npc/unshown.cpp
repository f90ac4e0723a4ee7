/*
 * Feeds a text that will not be shown to its stream's segment tracker, then may dispatch the
 * translation of the segments this yields. Tracking comes first and does not depend on the
 * language or confidence checks, which only decide whether a dispatch follows. Both steps work on
 * a rebuilt interim message instead of the caller's.
 */
#include "engine/pipeline/npc/unshown.h"

#include <utility>

#include "engine/pipeline/intake/audio_router.h"
#include "engine/pipeline/loop/asr_message.h"
#include "engine/pipeline/loop/language_decision.h"
#include "engine/pipeline/loop/result_loop.h"
#include "engine/pipeline/stages/segment_stages.h"

namespace kavrel::pipeline::npc {
namespace {

// Under the confidence gate's threshold for finals of its recogniser kind.
bool below_final_threshold(const loop::AsrStreamMessage& m) {
  // Unmeasured confidence never holds a translation back, and kinds above 3 are turned away before
  // the cast to ModelKind.
  if (!m.confidence_measured || m.recogniser_kind > 3) return false;
  const auto threshold = pipeline::intake::confidence_threshold(
      static_cast<pipeline::intake::ModelKind>(m.recogniser_kind), true, m.confidence_threshold);
  // The comparison is strict, so a confidence equal to the threshold passes; a kind without a
  // threshold passes too.
  return threshold && m.confidence < *threshold;
}

bool live_tail_running(stages::SegmentStages& stages, std::uint32_t stream) {
  const auto found = stages.live_tails().find(stream);
  // The order matters: the entry and then its task are checked before the handle is read.
  return found != stages.live_tails().end() && found->second.task && !found->second.task->handle.is_finished();
}

}  // namespace

void track_unshown(stages::SegmentStages& stages, const loop::LanguageSettings& languages,
                   const loop::AsrStreamMessage& message, const std::string& text,
                   std::optional<std::string> message_id) {
  const loop::LanguageDecision language =
      loop::decide_language(languages, message.stream, text, message.detected_language, message.recognizer_language);

  // Only what the tracker and the dispatch read.
  loop::AsrStreamMessage unshown;
  unshown.stream = message.stream;
  // Stays an interim whatever the source message says.
  unshown.is_final = false;
  unshown.text = text;
  unshown.detected_language = message.detected_language;
  unshown.recognizer_language = message.recognizer_language;
  unshown.latency_ms = message.latency_ms;
  unshown.confidence = message.confidence;
  unshown.confidence_measured = message.confidence_measured;
  unshown.recogniser_kind = message.recogniser_kind;
  unshown.confidence_threshold = message.confidence_threshold;

  stages::SegmentedResult result;
  result.segments = stages.track(unshown, language.source, true);
  // Returning here skips only the dispatch; the tracker has already taken the text.
  if (!language.translate || below_final_threshold(message)) return;

  loop::ResultContext context;
  context.language = language;
  result.message_id = message_id.value_or(std::string());
  context.message_id = result.message_id;
  stages.dispatch(unshown, context, result, live_tail_running(stages, message.stream));
}

}  // namespace kavrel::pipeline::npc
