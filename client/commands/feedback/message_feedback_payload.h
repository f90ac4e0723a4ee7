#pragma once
// The argument "payload" of "submit_message_feedback": the user's verdict on
// one translated message, fields in this order for the array form. Holds a
// JSON value, so only the code that reads or files it includes this.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/io.h"

namespace kavrel::commands::sync {

struct MessageFeedbackPayload {
  std::string utterance_id;
  std::string verdict;  // "good" or "bad", checked by the command
  std::optional<std::vector<std::string>> reason_tags;
  std::optional<std::string> corrected_source;
  std::optional<std::string> corrected_translation;
  std::optional<std::uint32_t> segment_index;
  std::optional<std::uint64_t> feedback_latency_ms;
  std::optional<json::Value> context;  // as the front end sent it
};

}  // namespace kavrel::commands::sync

KAVREL_JSON_DECLARE(kavrel::commands::sync::MessageFeedbackPayload);
