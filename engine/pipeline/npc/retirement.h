#pragma once
// Retiring a stream's utterance: when the NPC check finds that the utterance
// in progress on a stream is a game character's speech, or that its shown
// text must give way to a masked one, the loop forgets everything it holds
// for that utterance (running segment translations, failed segments, the
// segment tracker, shown segments, finished translations, the message id and
// the live tail) and asks the host to take back the message already on
// screen with "retract-messages". The stream's next shown result opens a new
// message under a new id.
//
// Runs on the loop's task only.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/value_fwd.h"

namespace kavrel::host {
class EventSink;
}
namespace kavrel::pipeline::loop {
struct AsrStreamMessage;
class MessageIds;
}  // namespace kavrel::pipeline::loop
namespace kavrel::pipeline::stages {
class SegmentStages;
}

namespace kavrel::pipeline {

// "retract-messages" with {"stream_id": stream, "message_id": id}; nothing without a sink.
void emit_retract_messages(host::EventSink* sink, std::uint32_t stream, const std::string& message_id);

}  // namespace kavrel::pipeline

namespace kavrel::pipeline::npc {

struct Retirement {
  // Set: the dropped final is recorded as "filtered" with this decision
  // object (when records are wanted). None: no record.
  std::optional<json::Value> record_decision;
  // Milliseconds since the Unix epoch, for a new record id.
  std::uint64_t wall_ms = 0;
};

// Retires `message`'s stream; returns the id of the message retracted, none
// when the stream had no open message.
std::optional<std::string> retire_utterance(stages::SegmentStages& stages, loop::MessageIds& ids,
                                            host::EventSink* sink, const loop::AsrStreamMessage& message,
                                            Retirement how);

}  // namespace kavrel::pipeline::npc
