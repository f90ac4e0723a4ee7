#pragma once
// The engine-wide data-collection session: an id (a random version-4 UUID)
// made when a translation session is prepared, the local time zone's offset
// taken with it, and the sequence that numbers the session's utterance records.
// Records made while no id is present carry no sequence number.

#include <cstdint>
#include <optional>
#include <string>

namespace kavrel::mt::collection {

struct SessionStamp {
  std::string session_id;
  std::int32_t utc_offset_minutes = 0;
  std::uint32_t sequence = 0;
  friend bool operator==(const SessionStamp&, const SessionStamp&) = default;
};

// Makes a new id, takes the current UTC offset and restarts the sequence at 0.
void new_session();
std::optional<std::string> current_session_id();
// Drops the id and restarts the sequence at 0.
void clear_session();
// For an utterance record: the id, the offset and the next sequence number; none without an id.
std::optional<SessionStamp> next_stamp();

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string random_uuid_v4();

}  // namespace kavrel::mt::collection

namespace kavrel::mt {
// How a result is labelled in collection records: "final" or "partial".
inline const char* result_kind_label(bool is_final) noexcept { return is_final ? "final" : "partial"; }
}  // namespace kavrel::mt
