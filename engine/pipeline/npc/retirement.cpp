/*
 * Clears what the loop holds for a stream's current utterance and asks the host to take back its
 * message. The optional record comes first, then running translations, the message id and the
 * segment state, and last the live tail and the retraction.
 */
#include "engine/pipeline/npc/retirement.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/emit/dropped_records.h"
#include "engine/pipeline/loop/asr_message.h"
#include "engine/pipeline/loop/result_event.h"
#include "engine/pipeline/stages/segment_stages.h"

namespace kavrel::pipeline {

void emit_retract_messages(host::EventSink* sink, std::uint32_t stream, const std::string& message_id) {
  if (sink == nullptr) return;
  host::emit(*sink, events::kRetractMessages, json::Value{{"stream_id", stream}, {"message_id", message_id}});
}

}  // namespace kavrel::pipeline

namespace kavrel::pipeline::npc {

std::optional<std::string> retire_utterance(stages::SegmentStages& stages, loop::MessageIds& ids,
                                            host::EventSink* sink, const loop::AsrStreamMessage& m,
                                            Retirement how) {
  const std::uint32_t s = m.stream;
  // Recording must come before the id is closed below, since the record is given the stream's open
  // message id.
  if (how.record_decision) {
    emit::record_unshown(stages.inputs().records.get(), m, stages.record_ids(), how.wall_ms, ids.find(s),
                         std::nullopt, records::Outcome::Filtered, std::move(how.record_decision));
  }

  stages.drop_stream_translations(s);

  // Read before close() so the retraction can still name the message.
  std::optional<std::string> id = ids.find(s);
  ids.close(s);
  stages.forget_message(s);
  // No open message means nothing to retract, though the stream's translations and segment state
  // have been cleared by now.
  if (!id) return std::nullopt;

  if (auto tail = stages.live_tails().find(s); tail != stages.live_tails().end()) {
    // The task is aborted before its entry is erased, because the entry holds the handle needed to
    // stop it.
    if (tail->second.task) tail->second.task->handle.abort();
    stages.live_tails().erase(tail);
  }
  KLOG_INFO("[NPC] Retracting in-flight message {} (stream {}): final judged NPC", *id, s);
  emit_retract_messages(sink, s, *id);
  return id;
}

}  // namespace kavrel::pipeline::npc
