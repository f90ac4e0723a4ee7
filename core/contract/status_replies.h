#pragma once
// Replies that carry JSON values copied from other services' status
// objects. These hold values, so this header needs nlohmann's full header;
// the light records are in core/contract/shared.h.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/io.h"

namespace kavrel::ops {

struct ShutdownReply {
  // The automatic screen OCR's status object.
  json::Value screen_translation;
};

struct SpeechCounters {
  json::Value clips;
  json::Value skipped_busy;
  json::Value language_unavailable;
};

// Values copied from the speech status; null where the source lacks them
// (see copy_member).
struct SpeechStatusReply {
  json::Value state;
  std::uint64_t components_missing = 0;
  json::Value gpu_constrained;
  json::Value learning;
  SpeechCounters counters;
};


// source[key], or null when the source is not an object or lacks the key.
json::Value copy_member(const json::Value& source, std::string_view key);

}  // namespace kavrel::ops

KAVREL_JSON_DECLARE(kavrel::ops::ShutdownReply);
KAVREL_JSON_DECLARE(kavrel::ops::SpeechCounters);
KAVREL_JSON_DECLARE(kavrel::ops::SpeechStatusReply);
