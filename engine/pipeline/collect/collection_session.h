#pragma once
// The engine-wide data-collection session that every utterance record names:
// an identifier (a random version-4 UUID) made when a translation session's
// audio starts, the local time zone's offset from UTC taken at that moment,
// and a counter that numbers the session's utterance records from 0. Nothing
// is written to disk; a restarted engine has no session until the next start.
//
// Any thread may call these. The identifier and offset sit under one lock held
// only for the copy or store; the counter is atomic beside it, so a record made
// while the session is being replaced may carry the new id with an old number.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kavrel::pipeline::collection_session {

// Starts a new session (a new id, the current offset), replacing any current
// one, and restarts the numbering at 0.
void begin();
// Ends the session and restarts the numbering at 0.
void clear();
std::optional<std::string> current_id();
// Whether a session exists, and its offset in minutes (positive east of UTC).
std::pair<bool, std::int32_t> tz_offset();
// The number of the next utterance record: the counter before it is raised by one.
std::uint32_t take_sequence();
// The number the next record would take, without taking it.
std::uint32_t peek_sequence();

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string random_uuid_v4();
// The local time zone's offset from UTC now, in minutes, truncated toward zero.
std::int32_t local_utc_offset_minutes();

}  // namespace kavrel::pipeline::collection_session

namespace kavrel::pipeline {
// How a result is labelled in collection records: "final" or "partial".
inline const char* result_kind_label(bool is_final) noexcept { return is_final ? "final" : "partial"; }
}  // namespace kavrel::pipeline
