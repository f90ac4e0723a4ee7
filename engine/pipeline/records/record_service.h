#pragma once
// The engine's utterance-record service: builds each record when the
// pipeline asks, and sends it as the host event "utterance-record" from a
// task of its own once the utterance's audio (when any) has been handed to
// the host.
//
// Consent: the record settings are the user's choice and are read again when
// each record and each audio clip is about to leave the engine. A record goes
// out only while the records level is "public" or "diagnostics"; a clip only
// while the audio setting still covers its stream. Withdrawing either drops
// what is still on its way (the clip's samples are released unsent).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audio/clips/utterance_audio.h"
#include "engine/pipeline/records/record_body.h"
#include "engine/pipeline/records/utterance_records.h"

namespace kavrel::host {
class EventSink;
}
namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::pipeline::records {

struct ServicePorts {
  // Where the audio and emission tasks run; none: nothing is sent.
  runtime::Runtime* runtime = nullptr;
  // Where "utterance-record" goes; none: no records (the level reads as off).
  std::shared_ptr<host::EventSink> events;
  // Takes the utterance clips ("utterance_host.audio"); none: no clips.
  std::shared_ptr<audio::utterance_audio::UtteranceSink> audio;
  // The session's record settings; none: the defaults (everything off).
  std::function<Settings()> settings;
  // The utterance's timeline, by record id; none: no timeline.
  std::function<std::optional<Trace>(std::string_view)> trace;
  // The recogniser's account of a stream; none: "asr" is null.
  ProvenanceSource provenance;
  // Milliseconds since the Unix epoch and a monotonic reading; the system clocks when empty.
  std::function<std::uint64_t()> wall_ms;
  std::function<std::chrono::milliseconds()> monotonic;
};

class RecordService final : public Service {
 public:
  explicit RecordService(ServicePorts ports);

  // Replaces where the settings come from (the session control joins after the pipeline).
  void set_settings_source(std::function<Settings()> settings);

  Settings settings() const override;
  // Delivers the utterance audio the final's message brought, as
  // spawn_utterance_audio does; none when it brought none.
  std::shared_ptr<AudioDelivery> start_utterance_audio(const loop::AsrStreamMessage& message,
                                                       std::string_view record_id) override;
  Record build(const BuildRequest& request) override;
  void send(Record record, Outcome outcome, std::vector<SegmentResult> results, bool incomplete,
            std::optional<std::uint64_t> translation_latency_ms, std::shared_ptr<AudioDelivery> audio) override;

  // Spawns the delivery of an utterance's clip (16 kHz samples) on the
  // blocking pool: the last `utterance_audio_max_ms` of it, timed like the
  // record. None when the audio setting does not cover the stream, the
  // samples are empty, or there is no clip sink or runtime.
  std::shared_ptr<AudioDelivery> spawn_utterance_audio(const loop::AsrStreamMessage& message,
                                                       std::vector<float> samples, std::string_view record_id);

 private:
  std::shared_ptr<AudioDelivery> spawn_clip(const loop::AsrStreamMessage& message,
                                            std::shared_ptr<const std::vector<float>> samples,
                                            std::string_view record_id);
  std::function<Settings()> settings_source() const;
  std::uint64_t wall_ms() const;
  std::chrono::milliseconds monotonic() const;

  ServicePorts ports_;
  mutable std::mutex lock_;  // the settings source and the asr cache
  AsrCache asr_cache_;
};

}  // namespace kavrel::pipeline::records
