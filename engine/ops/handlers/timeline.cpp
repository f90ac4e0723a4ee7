/*
 * Writes host render events into the process-wide utterance timeline and turns its snapshot into
 * JSON. The recorder stores an event's optional value as two integers, a presence flag and the
 * value, and the snapshot uses the flag to decide whether to write "v".
 */
#include "engine/ops/handlers/timeline.h"
#include "core/contract/shared.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "engine/timeline/timeline.h"

namespace kavrel::ops {

OpResult timeline_record(const json::Value& args) {
  auto read = read_args<TimelineRecordArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->kind != "render") {
    return std::unexpected(OpError::invalid_args("unknown timeline event '" + read->kind + "' (render)"));
  }
  if (!read->utterance_id.empty()) {
    // The flag keeps a value of 0 apart from no value: 0 is stored as (1, 0) and comes back as
    // "v": 0, while a missing value is stored as (0, 0) and gives no "v".
    const std::uint32_t has_value = read->value ? 1 : 0;
    const auto value = static_cast<std::uint32_t>(read->value.value_or(0));
    kavrel::timeline::global().record(read->utterance_id, "render", has_value, value);
  }
  return reply(json::Value(true));
}

json::Value timeline_entries(const std::vector<kavrel::timeline::TimelineSnapshot>& records) {
  json::Value out = json::Value::array();
  for (const auto& rec : records) {
    json::Value entry = json::Value::object();
    entry["utterance_id"] = rec.key;
    entry["stream_id"] = rec.stream;
    entry["t0_ms"] = rec.start_wall_ms;
    json::Value events = json::Value::array();
    for (const auto& ev : rec.events) {
      json::Value e = json::Value::object();
      e["t"] = ev.offset_ms;
      e["k"] = ev.stage;
      // The signed cast restores negative values: -5 is stored as 4294967291 and is written as -5
      // again.
      if (ev.a != 0) e["v"] = static_cast<std::int32_t>(ev.b);
      events.push_back(std::move(e));
    }
    entry["events"] = std::move(events);
    if (rec.truncated) entry["truncated"] = true;
    out.push_back(std::move(entry));
  }
  return out;
}

OpResult timeline_snapshot() { return reply(timeline_entries(kavrel::timeline::global().snapshot_all())); }

}  // namespace kavrel::ops
