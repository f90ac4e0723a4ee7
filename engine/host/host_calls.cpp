#include "engine/host/host_calls.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace kj = kavrel::json;
namespace kh = kavrel::host;

template <>
struct kj::Describe<kh::UtteranceAudio> {
  using T = kh::UtteranceAudio;
  static constexpr std::string_view name = "UtteranceAudio";
  static constexpr auto fields = std::tuple{
      field("utterance_id", &T::utterance_id),
      field("stream_id", &T::stream_id),
      field("source", &T::source),
      field("sample_rate", &T::sample_rate),
      field("format", &T::format),
      field("samples", &T::samples),
      field("start_ms", &T::start_ms),
      field("end_ms", &T::end_ms),
  };
};
KAVREL_JSON_DEFINE(kh::UtteranceAudio);

template <>
struct kj::Describe<kh::ChunkOrigin> {
  using E = kh::ChunkOrigin;
  static constexpr std::string_view name = "ChunkOrigin";
  static constexpr std::array words = {word("session", E::Session), word("request", E::Request)};
};
KAVREL_JSON_DEFINE(kh::ChunkOrigin);

template <>
struct kj::Describe<kh::TtsChunk> {
  using T = kh::TtsChunk;
  static constexpr std::string_view name = "TtsChunk";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("seq", &T::seq),
      field("epoch", &T::epoch),
      field("sample_rate", &T::sample_rate),
      field("channels", &T::channels),
      field("format", &T::format),
      field("samples", &T::samples),
      field("piece", &T::piece),
      field("last_in_piece", &T::last_in_piece),
      field("last", &T::last),
      field("origin", &T::origin),
      field("utterance_id", &T::utterance_id).omit_if_none(),
      field("seg_id", &T::seg_id).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(kh::TtsChunk);

namespace kavrel::host {

json::Value UtteranceAudio::to_json() const { return json::to_value(*this); }
json::Value TtsChunk::to_json() const { return json::to_value(*this); }

UtteranceAudio UtteranceAudio::of(std::string utterance_id, std::uint32_t stream_id, std::string source,
                                  std::size_t audio_bytes, std::uint64_t start_ms, std::uint64_t end_ms) {
  UtteranceAudio out;
  out.utterance_id = std::move(utterance_id);
  out.stream_id = stream_id;
  out.source = std::move(source);
  out.samples = audio_bytes / 2;
  out.start_ms = start_ms;
  out.end_ms = end_ms;
  return out;
}

}  // namespace kavrel::host
