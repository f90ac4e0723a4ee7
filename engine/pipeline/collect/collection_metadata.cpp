#include "engine/pipeline/collect/collection_metadata.h"

#include <algorithm>
#include <cmath>

namespace kavrel::pipeline::collect {
namespace {

float unit_clamp(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

}  // namespace

CollectionMetadata base_collection_metadata(bool confidence_present, float confidence,
                                            std::optional<std::uint64_t> asr_latency_ms, bool final,
                                            std::optional<float> domain_match_confidence,
                                            std::optional<std::vector<HotwordMatch>> hotword_matches,
                                            std::optional<std::string> audio_upload_id) {
  CollectionMetadata m;
  if (confidence_present) m.asr_confidence = unit_clamp(confidence);
  if (domain_match_confidence) m.domain_match_confidence = unit_clamp(*domain_match_confidence);
  m.asr_latency_ms = asr_latency_ms;
  m.platform = platform::info();
  if (hotword_matches && hotword_matches->size() > kMaxHotwordMatches) {
    hotword_matches->resize(kMaxHotwordMatches);
  }
  m.hotword_matches = std::move(hotword_matches);
  m.audio_upload_id = std::move(audio_upload_id);
  m.input_modality = "voice";
  m.audio_sample_rate = 16000;
  m.segment_kind = final ? "final" : "partial";
  m.is_streaming_partial = !final;
  return m;
}

}  // namespace kavrel::pipeline::collect
