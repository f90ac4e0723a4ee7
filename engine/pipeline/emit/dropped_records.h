#pragma once
// Utterance records of results that are never shown: record-only messages
// (finals the router did not forward for display) and finalize markers (the
// empty final that closes a stream's open message). Each such utterance still
// ends in a record when the session's record settings ask for one.
//
// Records are wanted when the message brings its utterance's audio (the
// delivery then starts even with records off and runs on by itself), or when
// a record service is attached and its level is "public" or "diagnostics".
//
// Runs on the result loop's task.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/value_fwd.h"
#include "engine/pipeline/records/utterance_records.h"

namespace kavrel::pipeline::loop {
struct AsrStreamMessage;
}

namespace kavrel::pipeline::emit {

// The record step of one unshown message: nothing unless records are wanted;
// otherwise the record id is `given_id` or the stream's next one, the audio
// delivery is started and, with records on, the record is built and sent
// with `outcome`, no segments and that delivery. Returns the record id when
// a record was sent. `service` may be null.
std::optional<std::string> record_unshown(records::Service* service, const loop::AsrStreamMessage& message,
                                          records::IdCounters& counters, std::uint64_t wall_ms,
                                          std::optional<std::string> given_id,
                                          std::optional<std::string> shown_message_id, records::Outcome outcome,
                                          std::optional<json::Value> decision);

// A record-only message (kind 0, 1 or 2): recorded with the kind's outcome
// ("empty", "dropped", "filtered" with the game lane flush verdict), then
// dropped. `shown_message_id` is the open message's id when the stream had
// shown an interim of it. Other kinds are not recorded.
std::optional<std::string> record_only(records::Service* service, const loop::AsrStreamMessage& message,
                                       records::IdCounters& counters, std::uint64_t wall_ms,
                                       std::optional<std::string> shown_message_id);

// A finalize marker: with gated text recorded as "dropped", otherwise as
// "empty" unless a profile switch made it. The record id is the closed
// message's id when there was one.
std::optional<std::string> record_finalize_marker(records::Service* service, const loop::AsrStreamMessage& message,
                                                  records::IdCounters& counters, std::uint64_t wall_ms,
                                                  std::optional<std::string> closed_message_id);

}  // namespace kavrel::pipeline::emit
