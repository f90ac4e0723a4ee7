#pragma once
// How a collected sample's text was produced. Every field is optional and an
// absent one is left out of the JSON; as a JSON value the keys are in byte
// order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "core/records/platform_info.h"

namespace kavrel::pipeline::collect {

struct HotwordMatch {
  std::string term;
  std::uint32_t count = 0;
};

struct CollectionMetadata {
  static constexpr std::size_t kMaxHotwordMatches = 200;

  std::optional<float> asr_confidence;
  std::optional<std::uint64_t> asr_latency_ms;
  std::optional<float> domain_match_confidence;
  std::optional<platform::PlatformInfo> platform;
  std::optional<std::vector<HotwordMatch>> hotword_matches;
  std::optional<bool> is_streaming_partial;
  std::optional<std::string> audio_upload_id;
  std::optional<std::string> client_sample_ref;
  std::optional<std::uint64_t> audio_duration_ms;
  std::optional<std::uint32_t> audio_sample_rate;
  std::optional<float> snr_estimate_db;
  std::optional<float> edge_quality_score;
  std::optional<std::string> edge_quality_method;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> seq_in_session;
  std::optional<std::int32_t> client_tz_offset;
  std::optional<std::string> audio_source;
  std::optional<std::string> asr_mode;
  std::optional<std::string> input_modality;
  std::optional<std::string> asr_mt_profile;
  std::optional<bool> gaming_mode_active;
  std::optional<bool> npc_profile_active;
  std::optional<std::string> app_id;
  std::optional<std::string> app_process;
  std::optional<bool> app_recognized;
  std::optional<std::string> source_lang_origin;
  std::optional<float> lid_confidence;
  std::optional<bool> code_switching;
  std::optional<std::string> asr_model_id;
  std::optional<std::string> asr_model_version;
  std::optional<std::string> asr_decode_method;
  std::optional<std::uint32_t> max_active_paths;
  std::optional<bool> rnnlm_used;
  std::optional<float> lm_scale;
  std::optional<bool> lodr_used;
  std::optional<std::string> endpointing_reason;
  std::optional<std::string> vad_engine;
  std::optional<float> mt_quality_score;
  std::optional<std::string> mt_quality_method;
  std::optional<std::string> segment_kind;  // "final" or "partial"
  std::optional<std::string> selection_reason;
  std::optional<json::Value> extra;
};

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

KAVREL_JSON_DECLARE(kavrel::pipeline::collect::HotwordMatch);
KAVREL_JSON_DECLARE(kavrel::pipeline::collect::CollectionMetadata);
