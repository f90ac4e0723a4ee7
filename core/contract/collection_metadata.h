#pragma once
// How one utterance or one line of screen text was produced, for the
// service's data collection: recognition, audio, origin, language choice and
// translation quality. The engine carries it along with a translation request
// (under "collection_metadata") and with a collected training sample; it never
// interprets it.
//
// The application writes it as the value of a training sample's
// "collection_metadata"; the engine reads it and carries it along.
//
// Every field is optional. Written (json::to_text), the present fields come in
// declaration order and an absent one is left out entirely (no key, no null);
// a non-finite number is written as null; "extra" comes with its keys in byte
// order. As a value (json::to_value) the keys are in byte order.
// Read from an object (an absent or null key leaves the field absent, any key
// not listed is refused naming all 42) or from an array of the 42 values in
// declaration order. "platform" and the hotword matches refuse unknown keys and
// report a missing required key.
//
// "extra" holds JSON values: build, copy or destroy a record only where
// <nlohmann/json.hpp> is included.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/io.h"
#include "core/json/value_fwd.h"
#include "core/records/platform_info.h"

namespace kavrel::records {

// One hotword found in the text, with how often it occurs; both required.
struct HotwordMatch {
  std::string term;
  std::uint32_t count = 0;
  friend bool operator==(const HotwordMatch&, const HotwordMatch&) = default;
};

struct CollectionMetadata {
  std::optional<float> asr_confidence;
  std::optional<std::uint64_t> asr_latency_ms;
  std::optional<float> domain_match_confidence;
  std::optional<platform::PlatformInfo> platform;
  std::optional<std::vector<HotwordMatch>> hotword_matches;
  std::optional<bool> is_streaming_partial;
  std::optional<std::string> audio_upload_id;
  std::optional<std::string> client_sample_ref;
  std::optional<std::uint32_t> audio_duration_ms;
  std::optional<std::uint32_t> audio_sample_rate;
  std::optional<float> snr_estimate_db;
  std::optional<float> edge_quality_score;
  std::optional<std::string> edge_quality_method;
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> seq_in_session;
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
  std::optional<std::string> segment_kind;
  std::optional<std::string> selection_reason;
  // Free-form entries: string keys, any JSON values.
  std::optional<std::map<std::string, json::Value>> extra;
};

}  // namespace kavrel::records

KAVREL_JSON_DECLARE(kavrel::records::HotwordMatch);
KAVREL_JSON_DECLARE(kavrel::records::CollectionMetadata);
