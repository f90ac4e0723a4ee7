#pragma once
// Utterance records: with the user's consent, every utterance the pipeline
// handles - shown, dropped or filtered - can end in an "utterance-record"
// event for the host, optionally with the utterance's audio delivered beside
// it. The pipeline decides when a record is made and with what outcome; the
// record service builds the document and sends it.
//
// A pipeline without a record service makes no records, which is the same as
// the records level "off" (record_service.h is the engine's service).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/enums.h"
#include "core/json/value_fwd.h"
#include "engine/pipeline/segments/segment.h"

namespace kavrel::pipeline::loop {
struct AsrStreamMessage;
}

namespace kavrel::pipeline::records {

enum class Level : std::uint8_t { Off = 0, Public = 1, Diagnostics = 2 };

struct Settings {
  Level records = Level::Off;
  // 0 off, 1 microphone only, 2 all streams.
  std::uint8_t utterance_audio = 0;
  std::uint32_t utterance_audio_max_ms = 15000;
};

// How an utterance ended, as the record states it.
using Outcome = ops::UtteranceOutcome;

// One segment of a sent record: made for each segment with a non-empty
// source text; the translation is absent while the segment is pending.
struct SegmentResult {
  std::string original;
  std::uint32_t segment = 0;
  std::optional<std::string> translated;
  // The language the segment is translated into; empty when the caller does not say.
  std::string target_language;
};

// The per-segment results of an utterance translated into `target_language`:
// segments with an empty source text are left out, pending ones carry no
// translation.
std::vector<SegmentResult> segment_results(const std::vector<Segment>& segments,
                                           const std::set<std::uint32_t>& pending, std::string_view target_language);
// Whether a record with these results is incomplete: none at all, or one
// without a translation or with one that is blank.
bool incomplete(const std::vector<SegmentResult>& results);

// Per-stream counters of record ids; a record id is never reused in a run.
using IdCounters = std::unordered_map<std::uint32_t, std::uint64_t>;
// "stream-<stream>-<wall ms>-<counter after adding 1>".
std::string next_id(IdCounters& counters, std::uint32_t stream, std::uint64_t wall_ms);

// A running delivery of an utterance's audio; the record's sending waits for it.
class AudioDelivery {
 public:
  virtual ~AudioDelivery() = default;
};

// A record built but not sent yet.
struct Record {
  std::string id;
  json::Value document;
};

struct BuildRequest {
  const loop::AsrStreamMessage* message = nullptr;
  std::string record_id;
  std::optional<std::string> shown_message_id;
  Level level = Level::Off;
  std::uint32_t stream = 0;
  // The verdict that decided the utterance ({"verdict": ..., "reason": ...}), when one did.
  std::optional<json::Value> decision;
};

// The record service: builds records and sends them to the host.
class Service {
 public:
  virtual ~Service() = default;
  virtual Settings settings() const = 0;
  // Starts the delivery of the message's audio when the audio setting covers
  // its stream and it carries audio; none otherwise.
  virtual std::shared_ptr<AudioDelivery> start_utterance_audio(const loop::AsrStreamMessage& message,
                                                               std::string_view record_id) = 0;
  virtual Record build(const BuildRequest& request) = 0;
  // Starts the task that waits for `audio` (when given) and sends the
  // "utterance-record" event.
  virtual void send(Record record, Outcome outcome, std::vector<SegmentResult> results, bool incomplete,
                    std::optional<std::uint64_t> translation_latency_ms, std::shared_ptr<AudioDelivery> audio) = 0;
};

}  // namespace kavrel::pipeline::records
