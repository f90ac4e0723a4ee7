#pragma once
// Replies that carry JSON values copied from other services' status
// objects (held as json::BoxedValue, so this header stays light; build and
// read them where <nlohmann/json.hpp> is included). The other shared records
// are in core/contract/shared.h.

#include <cstdint>
#include <string_view>

#include "core/json/io.h"
#include "core/json/boxed_value.h"

namespace kavrel::ops {

struct ShutdownReply {
  // The automatic screen OCR's status object.
  json::BoxedValue screen_translation;
};

struct SpeechCounters {
  json::BoxedValue clips;
  json::BoxedValue skipped_busy;
  json::BoxedValue language_unavailable;
};

// Values copied from the speech status; null where the source lacks them
// (see copy_member).
struct SpeechStatusReply {
  json::BoxedValue state;
  std::uint64_t components_missing = 0;
  json::BoxedValue gpu_constrained;
  json::BoxedValue learning;
  SpeechCounters counters;
};


// source[key], or null when the source is not an object or lacks the key.
json::Value copy_member(const json::Value& source, std::string_view key);

}  // namespace kavrel::ops

KAVREL_JSON_DECLARE(kavrel::ops::ShutdownReply);
KAVREL_JSON_DECLARE(kavrel::ops::SpeechCounters);
KAVREL_JSON_DECLARE(kavrel::ops::SpeechStatusReply);
