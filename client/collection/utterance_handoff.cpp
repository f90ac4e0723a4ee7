#include "client/collection/utterance_handoff.h"

#include <nlohmann/json.hpp>

#include "client/collection/collector.h"
#include "core/contract/events.h"

namespace kavrel::client::collection {

std::string training_sample_queued_payload(std::string_view utterance_id, std::string_view sample_id) {
  nlohmann::ordered_json out;
  out["utteranceId"] = utterance_id;
  out["sampleId"] = sample_id;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void hand_off_utterance_record(Collector& collector, const json::Value& payload, const EventSink* emit) {
  auto queued = collector.on_record(payload);
  if (!queued) return;
  feedback_registry::record(queued->first, queued->second);
  if (emit == nullptr || !*emit) return;
  (*emit)(events::kTrainingSampleQueued, training_sample_queued_payload(queued->first, queued->second));
}

}  // namespace kavrel::client::collection
