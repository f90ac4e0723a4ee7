#pragma once
// The result loop's "asr-result" event and the identity of a stream's open
// message.
//
// A message id is "stream-{stream}-{timestamp}", the timestamp (milliseconds
// since the Unix epoch) being that of the result that opened the utterance;
// every later result of the stream carries the same id until the utterance
// is completed, closed or retired.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/json/value_fwd.h"
#include "engine/pipeline/loop/asr_message.h"

namespace kavrel::pipeline::loop {

std::string format_message_id(std::uint32_t stream, std::uint64_t timestamp_ms);

// Stream -> id of its open message. Used by the loop's task only.
class MessageIds {
 public:
  // The stored id, or none.
  std::optional<std::string> find(std::uint32_t stream) const;
  // The stored id, or the id this message would open (not stored).
  std::string peek(std::uint32_t stream, std::uint64_t timestamp_ms) const;
  // The stored id; when there is none, the id made from `timestamp_ms`, stored.
  const std::string& open(std::uint32_t stream, std::uint64_t timestamp_ms);
  void close(std::uint32_t stream) { ids_.erase(stream); }
  bool has(std::uint32_t stream) const { return ids_.contains(stream); }

 private:
  std::unordered_map<std::uint32_t, std::string> ids_;
};

struct Span {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The wall-clock span of a final's speech: the end is when the result was made
// (`now_wall_ms` less the time since `created`) less its latency and trailing
// silence, the start that end less the speech duration; neither goes below 0.
Span utterance_span(const AsrStreamMessage& message, std::uint64_t now_wall_ms, std::chrono::milliseconds now_mono);

// {"Partial": {...}} or {"Final": {...}}: text, detected_language (or null),
// confidence (null when not finite), timestamp_ms, stream_id, source
// ("microphone" for stream 0, "desktop" otherwise), utterance_id, and for a
// final is_sentence_end (true), start_ms and end_ms.
json::Value asr_result_payload(const AsrStreamMessage& message, std::uint64_t timestamp_ms, const std::string& id,
                               const std::optional<Span>& span);

}  // namespace kavrel::pipeline::loop
