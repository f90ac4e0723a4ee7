/*
 * Turns recognition results that are not displayed into utterance records. Two entry points, one
 * for record-only messages and one for finalize markers, translate the message into an outcome and
 * ids. Both then go through one shared step, which picks the record id, starts the audio delivery
 * and, if the settings ask for it, builds and sends the record with that delivery attached.
 */
#include "engine/pipeline/emit/dropped_records.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/pipeline/loop/asr_message.h"

namespace kavrel::pipeline::emit {
namespace {

// A buffer that is present but empty counts as no audio.
bool carries_audio(const loop::AsrStreamMessage& m) { return m.utterance_audio && !m.utterance_audio->empty(); }

}  // namespace

std::optional<std::string> record_unshown(records::Service* service, const loop::AsrStreamMessage& m,
                                          records::IdCounters& counters, std::uint64_t wall_ms,
                                          std::optional<std::string> given_id,
                                          std::optional<std::string> shown_message_id, records::Outcome outcome,
                                          std::optional<json::Value> decision) {
  const records::Settings settings = service ? service->settings() : records::Settings{};
  const bool records_on = service && settings.records != records::Level::Off;
  // Leaving before an id is chosen keeps the id counters untouched for messages that need neither
  // a record nor a delivery.
  if (!records_on && !carries_audio(m)) return std::nullopt;

  std::string id = given_id ? std::move(*given_id) : records::next_id(counters, m.stream, wall_ms);
  // The delivery gets the same id the record will carry, so it has to start after the id is chosen
  // and before the record is sent.
  std::shared_ptr<records::AudioDelivery> audio = service ? service->start_utterance_audio(m, id) : nullptr;
  // Records off: the delivery, if any, runs on by itself.
  if (!records_on) return std::nullopt;

  records::BuildRequest request;
  request.message = &m;
  request.record_id = id;
  request.shown_message_id = std::move(shown_message_id);
  request.level = settings.records;
  request.stream = m.stream;
  request.decision = std::move(decision);
  records::Record record = service->build(request);
  service->send(std::move(record), outcome, {}, records::incomplete({}), std::nullopt, std::move(audio));
  return id;
}

std::optional<std::string> record_only(records::Service* service, const loop::AsrStreamMessage& m,
                                       records::IdCounters& counters, std::uint64_t wall_ms,
                                       std::optional<std::string> shown_message_id) {
  records::Outcome outcome;
  std::optional<json::Value> decision;
  switch (m.kind) {
    case 0:
      outcome = records::Outcome::Empty;
      break;
    case 1:
      outcome = records::Outcome::Dropped;
      break;
    case 2:
      outcome = records::Outcome::Filtered;
      decision = json::Value{{"verdict", "drop"}, {"reason", "game_lane_flush"}};
      break;
    // This path skips the shared step, so audio attached to such a message is not delivered
    // either.
    default:
      KLOG_WARN("[RECORDS] record-only message of unknown kind {} on stream {} dropped unrecorded", m.kind, m.stream);
      return std::nullopt;
  }
  return record_unshown(service, m, counters, wall_ms, std::nullopt, std::move(shown_message_id), outcome,
                        std::move(decision));
}

std::optional<std::string> record_finalize_marker(records::Service* service, const loop::AsrStreamMessage& m,
                                                  records::IdCounters& counters, std::uint64_t wall_ms,
                                                  std::optional<std::string> closed_message_id) {
  records::Outcome outcome = records::Outcome::Dropped;
  if (!m.gated_text) {
    // Only a marker without gated text is skipped here; a profile switch that did gate text still
    // gets a "dropped" record.
    if (m.trigger == "profile_switch_finalize") return std::nullopt;
    outcome = records::Outcome::Empty;
  }
  // The closed message's id is passed as the record's own id, whereas record_only passes its id as
  // the shown message's and lets the counters supply the record id.
  return record_unshown(service, m, counters, wall_ms, std::move(closed_message_id), std::nullopt, outcome,
                        std::nullopt);
}

}  // namespace kavrel::pipeline::emit
