/*
 * Lists the JSON keys of the utterance metadata record and of the hotword entries nested in it.
 * Both descriptions are compile-time tables of key and member pointer, which the json layer uses
 * for reading and writing alike. HotwordMatch is described first because the hotword_matches field
 * of the larger record is a vector of it.
 */
#include "core/contract/collection_metadata.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::records::HotwordMatch> {
  using T = kavrel::records::HotwordMatch;
  static constexpr std::string_view name = "HotwordMatch";
  static constexpr bool refuse_unknown = true;
  // Neither key is marked defaulted or omit_if_none, so both must be present. The "count = 0" in
  // the struct only initializes a fresh object; it does not stand in for a missing key.
  static constexpr auto fields = std::tuple{field("term", &T::term), field("count", &T::count)};
};
KAVREL_JSON_DEFINE(kavrel::records::HotwordMatch);

template <>
struct kavrel::json::Describe<kavrel::records::CollectionMetadata> {
  using T = kavrel::records::CollectionMetadata;
  static constexpr std::string_view name = "CollectionMetadata";
  // A misspelled or newly invented key fails the read instead of being dropped silently. A key
  // that the writing side starts to use must therefore be listed here first; free-form data
  // belongs under "extra".
  static constexpr bool refuse_unknown = true;
  // The order is part of the format: text output follows it, and the array form is matched by
  // position, so "platform" is element 3, counting from 0. Inserting a field in the middle shifts
  // the later ones for array input. Because of omit_if_none only an empty optional is left out: a
  // record with asr_latency_ms 120 and app_recognized false is written
  // {"asr_latency_ms":120,"app_recognized":false}, as false is a value and not an absence.
  static constexpr auto fields = std::tuple{
      field("asr_confidence", &T::asr_confidence).omit_if_none(),
      field("asr_latency_ms", &T::asr_latency_ms).omit_if_none(),
      field("domain_match_confidence", &T::domain_match_confidence).omit_if_none(),
      field("platform", &T::platform).omit_if_none(),
      field("hotword_matches", &T::hotword_matches).omit_if_none(),
      field("is_streaming_partial", &T::is_streaming_partial).omit_if_none(),
      field("audio_upload_id", &T::audio_upload_id).omit_if_none(),
      field("client_sample_ref", &T::client_sample_ref).omit_if_none(),
      field("audio_duration_ms", &T::audio_duration_ms).omit_if_none(),
      field("audio_sample_rate", &T::audio_sample_rate).omit_if_none(),
      field("snr_estimate_db", &T::snr_estimate_db).omit_if_none(),
      field("edge_quality_score", &T::edge_quality_score).omit_if_none(),
      field("edge_quality_method", &T::edge_quality_method).omit_if_none(),
      field("session_id", &T::session_id).omit_if_none(),
      field("seq_in_session", &T::seq_in_session).omit_if_none(),
      field("client_tz_offset", &T::client_tz_offset).omit_if_none(),
      field("audio_source", &T::audio_source).omit_if_none(),
      field("asr_mode", &T::asr_mode).omit_if_none(),
      field("input_modality", &T::input_modality).omit_if_none(),
      field("asr_mt_profile", &T::asr_mt_profile).omit_if_none(),
      field("gaming_mode_active", &T::gaming_mode_active).omit_if_none(),
      field("npc_profile_active", &T::npc_profile_active).omit_if_none(),
      field("app_id", &T::app_id).omit_if_none(),
      field("app_process", &T::app_process).omit_if_none(),
      field("app_recognized", &T::app_recognized).omit_if_none(),
      field("source_lang_origin", &T::source_lang_origin).omit_if_none(),
      field("lid_confidence", &T::lid_confidence).omit_if_none(),
      field("code_switching", &T::code_switching).omit_if_none(),
      field("asr_model_id", &T::asr_model_id).omit_if_none(),
      field("asr_model_version", &T::asr_model_version).omit_if_none(),
      field("asr_decode_method", &T::asr_decode_method).omit_if_none(),
      field("max_active_paths", &T::max_active_paths).omit_if_none(),
      field("rnnlm_used", &T::rnnlm_used).omit_if_none(),
      field("lm_scale", &T::lm_scale).omit_if_none(),
      field("lodr_used", &T::lodr_used).omit_if_none(),
      field("endpointing_reason", &T::endpointing_reason).omit_if_none(),
      field("vad_engine", &T::vad_engine).omit_if_none(),
      field("mt_quality_score", &T::mt_quality_score).omit_if_none(),
      field("mt_quality_method", &T::mt_quality_method).omit_if_none(),
      field("segment_kind", &T::segment_kind).omit_if_none(),
      field("selection_reason", &T::selection_reason).omit_if_none(),
      field("extra", &T::extra).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::CollectionMetadata);
