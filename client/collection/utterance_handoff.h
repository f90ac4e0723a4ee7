#pragma once
// The engine's "utterance-record" event handed to data collection: the
// collector takes the record; when it queued a training sample, the pair
// (utterance id, sample id) is kept for message feedback and the windows hear
// "training-sample-queued".

#include <functional>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"

namespace kavrel::client::collection {

class Collector;

// Hands one event (name, JSON payload text) to the windows.
using EventSink = std::function<void(std::string_view name, std::string_view payload_json)>;

// {"utteranceId": ..., "sampleId": ...} in that order.
std::string training_sample_queued_payload(std::string_view utterance_id, std::string_view sample_id);

// `emit` is null until the windows are attached; the feedback pair is kept
// either way. Runs on the engine's event thread; reports nothing back.
void hand_off_utterance_record(Collector& collector, const json::Value& payload, const EventSink* emit);

}  // namespace kavrel::client::collection
