#pragma once
// "timeline.record" and "timeline.snapshot": the host's view of the process-wide
// utterance timeline.

#include <vector>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::timeline {
struct TimelineSnapshot;
}  // namespace kavrel::timeline

namespace kavrel::ops {

// {"utterance_id", "kind", "value"?}: only kind "render"; an empty id records nothing. Replies true.
OpResult timeline_record(const json::Value& args);
// An array with one entry per utterance, oldest first.
OpResult timeline_snapshot();
// The entries of the snapshot reply ("v" only when an event carries a value,
// "truncated" only when true).
json::Value timeline_entries(const std::vector<kavrel::timeline::TimelineSnapshot>& records);

}  // namespace kavrel::ops
