/*
 * Gives each stream's open message one id and builds the JSON body of the recognition event. The
 * id comes from the first timestamp stored for the stream and stays until it is closed, so the
 * interims and the final of an utterance share it. The span code counts back from the current time
 * to when the speech took place, and its result goes into the body of a final.
 */
#include "engine/pipeline/stream_labels.h"
#include "engine/pipeline/loop/result_event.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavrel::pipeline::loop {

std::string format_message_id(std::uint32_t stream, std::uint64_t timestamp_ms) {
  return fmt::format("stream-{}-{}", stream, timestamp_ms);
}

std::optional<std::string> MessageIds::find(std::uint32_t stream) const {
  auto it = ids_.find(stream);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::string MessageIds::peek(std::uint32_t stream, std::uint64_t timestamp_ms) const {
  auto it = ids_.find(stream);
  return it != ids_.end() ? it->second : format_message_id(stream, timestamp_ms);
}

const std::string& MessageIds::open(std::uint32_t stream, std::uint64_t timestamp_ms) {
  // Only a newly inserted entry is filled in, so a later timestamp never changes a stored id.
  auto [it, inserted] = ids_.try_emplace(stream);
  if (inserted) it->second = format_message_id(stream, timestamp_ms);
  return it->second;
}

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

Span utterance_span(const AsrStreamMessage& message, std::uint64_t now_wall_ms, std::chrono::milliseconds now_mono) {
  // A `created` later than the current time counts as age 0; casting the negative difference would
  // give a huge unsigned age.
  const auto age = now_mono > message.created ? static_cast<std::uint64_t>((now_mono - message.created).count()) : 0U;
  const std::uint64_t made = saturating_sub(now_wall_ms, age);
  // With now 10000, age 200, latency 300, silence 500 and speech 2000, the result was made at
  // 9800, and the speech ended at 9000 and began at 7000.
  const std::uint64_t end = saturating_sub(saturating_sub(made, message.latency_ms), message.silence_ms);
  return Span{saturating_sub(end, message.speech_ms), end};
}

json::Value asr_result_payload(const AsrStreamMessage& message, std::uint64_t timestamp_ms, const std::string& id,
                               const std::optional<Span>& span) {
  json::Value body = json::Value::object();
  body["text"] = message.text;
  body["detected_language"] = message.detected_language ? json::Value(*message.detected_language) : json::Value();
  body["confidence"] = std::isfinite(message.confidence) ? json::Value(message.confidence) : json::Value();
  body["timestamp_ms"] = timestamp_ms;
  body["stream_id"] = message.stream;
  body["source"] = source_label(message.stream);
  body["utterance_id"] = id;
  if (message.is_final) {
    body["is_sentence_end"] = true;
    // A final passed without a span reports 0 for both ends.
    const Span s = span.value_or(Span{});
    body["start_ms"] = s.start_ms;
    body["end_ms"] = s.end_ms;
  }
  json::Value out = json::Value::object();
  out[message.is_final ? "Final" : "Partial"] = std::move(body);
  return out;
}


}  // namespace kavrel::pipeline::loop
