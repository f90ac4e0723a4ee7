#include "engine/audio/clips/utterance_audio.h"

#include <algorithm>
#include <span>
#include <utility>

#include "engine/audio/clips/wav.h"

namespace kavrel::audio::utterance_audio {

const char* source_of(std::uint32_t stream_id) noexcept { return stream_id == 0 ? "microphone" : "desktop"; }

UtteranceAudioRecord build_record(DeliverInput input) {
  UtteranceAudioRecord record;
  {
    std::vector<float> samples = std::move(input.samples);
    const std::size_t take = std::min(samples.size(), input.max_samples);
    std::span<const float> tail(samples.data() + (samples.size() - take), take);
    record.pcm = wav::pcm16_bytes(tail);
  }  // the float samples go here, before the sink is reached
  const std::uint64_t duration_ms = (record.pcm.size() / 2) / 16;
  const std::uint64_t from_end = input.end_ms >= duration_ms ? input.end_ms - duration_ms : 0;
  record.utterance_id = std::move(input.utterance_id);
  record.source = source_of(input.stream_id);
  record.stream_id = input.stream_id;
  record.start_ms = std::max(input.earliest_start_ms, from_end);
  record.end_ms = input.end_ms;
  return record;
}

void deliver_task(DeliverInput input, const std::shared_ptr<UtteranceSink>& sink) {
  UtteranceAudioRecord record = build_record(std::move(input));
  if (sink) sink->audio(std::move(record));
}

}  // namespace kavrel::audio::utterance_audio
