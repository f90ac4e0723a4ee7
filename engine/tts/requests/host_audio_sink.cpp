/*
 * Turns each audio chunk into one blocking host call, with the metadata as JSON and the samples as
 * raw bytes, then reads the answer for a stop request. The sink keeps no state between chunks
 * besides the shared hooks.
 */
#include "engine/tts/requests/host_audio_sink.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/host_calls.h"
#include "engine/host/host_hooks.h"

namespace kavrel::tts {

namespace {

// Carries the number of samples, not the samples themselves; those travel in the payload.
host::TtsChunk describe(const cosy::request::AudioChunk& chunk) {
  host::TtsChunk out;
  out.id = chunk.request_id;
  out.seq = chunk.sequence;
  out.epoch = chunk.epoch;
  out.sample_rate = chunk.sample_rate;
  out.samples = chunk.samples.size();
  out.piece = chunk.piece;
  out.last_in_piece = chunk.last_in_piece;
  out.last = chunk.last;
  out.origin = chunk.origin ? host::ChunkOrigin::Session : host::ChunkOrigin::Request;
  out.utterance_id = chunk.utterance_id;
  out.seg_id = chunk.segment_id;
  return out;
}

}  // namespace

HostAudioSink::HostAudioSink(std::shared_ptr<host::HostHooks> hooks) : hooks_(std::move(hooks)) {}

bool HostAudioSink::deliver(const cosy::request::AudioChunk& chunk) {
  // Without hooks the chunk is dropped and synthesis goes on.
  if (!hooks_) return false;
  const json::Value args = describe(chunk).to_json();
  const std::size_t bytes = chunk.samples.size() * sizeof(float);
  if constexpr (std::endian::native == std::endian::little) {
    // The samples already are f32le: they go out as they lie in memory.
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(chunk.samples.data()),
                                                bytes);
    return asks_to_stop(hooks_->call("tts_host.audio", args, payload));
  } else {
    // A swapped copy is needed here: 1.0F is 0x3F800000 and must leave as the bytes 00 00 80 3F.
    std::vector<std::uint8_t> payload(bytes);
    for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
      const auto word = std::byteswap(std::bit_cast<std::uint32_t>(chunk.samples[i]));
      std::memcpy(payload.data() + i * 4, &word, 4);
    }
    return asks_to_stop(hooks_->call("tts_host.audio", args, payload));
  }
}

// Strict on purpose of the type checks: {"stop": 1} and {"stop": "true"} both let synthesis
// continue, and get<bool> is reached for a boolean only.
bool asks_to_stop(const std::optional<host::HostAnswer>& answer) {
  if (!answer) return false;
  const json::Value& value = answer->value();
  if (!value.is_object()) return false;
  const auto stop = value.find("stop");
  return stop != value.end() && stop->is_boolean() && stop->get<bool>();
}

}  // namespace kavrel::tts
