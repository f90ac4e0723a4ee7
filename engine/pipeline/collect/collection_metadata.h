#pragma once
// How a collected sample's text was produced. Every field is optional and an
// absent one is left out of the JSON; as a JSON value the keys are in byte
// order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/collection_metadata.h"

namespace kavrel::pipeline::collect {

// The record is shared with the translation requests (engine/records).
using HotwordMatch = ::kavrel::records::HotwordMatch;
using CollectionMetadata = ::kavrel::records::CollectionMetadata;

// At most this many hotword matches go into one record.
inline constexpr std::size_t kMaxHotwordMatches = 200;

// The record every result starts from: "asr_confidence" and
// "domain_match_confidence" clamped to 0..1 when given, "asr_latency_ms",
// this machine's "platform", at most 200 "hotword_matches", "audio_upload_id",
// "input_modality" "voice", "audio_sample_rate" 16000, "segment_kind" and
// "is_streaming_partial"; nothing else.
CollectionMetadata base_collection_metadata(bool confidence_present, float confidence,
                                            std::optional<std::uint64_t> asr_latency_ms, bool final,
                                            std::optional<float> domain_match_confidence = std::nullopt,
                                            std::optional<std::vector<HotwordMatch>> hotword_matches = std::nullopt,
                                            std::optional<std::string> audio_upload_id = std::nullopt);

}  // namespace kavrel::pipeline::collect
