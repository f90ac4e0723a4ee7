#pragma once
// A finished utterance's audio handed to the host's utterance sink: the last
// samples of the utterance as 16-bit PCM with its Unix-millisecond timing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavrel::audio::utterance_audio {

struct UtteranceAudioRecord {
  std::string utterance_id;
  std::string source;  // "microphone" for stream 0, "desktop" for any other stream
  std::uint32_t stream_id = 0;
  std::vector<std::uint8_t> pcm;  // signed 16-bit little-endian mono at 16 kHz
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const UtteranceAudioRecord&, const UtteranceAudioRecord&) = default;
};

// Takes records from any thread; a call may block (it reaches the host).
class UtteranceSink {
 public:
  virtual ~UtteranceSink() = default;
  virtual void audio(UtteranceAudioRecord record) = 0;
};

struct DeliverInput {
  std::string utterance_id;
  std::vector<float> samples;  // 16 kHz
  std::size_t max_samples = 0;  // utterance_audio_max_ms × 16
  std::uint32_t stream_id = 0;
  std::uint64_t earliest_start_ms = 0;
  std::uint64_t end_ms = 0;
};

// "microphone" for stream 0, "desktop" otherwise.
const char* source_of(std::uint32_t stream_id) noexcept;

// The record delivered for `input` (the samples are consumed).
UtteranceAudioRecord build_record(DeliverInput input);

// The body of the blocking task run once per finished utterance: builds the record, releases
// the float samples and returns when the sink has taken it.
void deliver_task(DeliverInput input, const std::shared_ptr<UtteranceSink>& sink);

}  // namespace kavrel::audio::utterance_audio
