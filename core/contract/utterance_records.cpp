/*
 * Binds the utterance record and its sections, the translation segment and the audio clip's
 * arguments to their JSON keys. The utterance table nests the latency, segment and diagnostics
 * records, and diagnostics nests the trace events. In each table, an entry that is neither
 * optional nor defaulted is a required key.
 */
#include "core/contract/utterance_records.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace UR = kavrel::ops::records;

template <>
struct kavrel::json::Describe<UR::UtteranceLatency> {
  using T = UR::UtteranceLatency;
  static constexpr std::string_view name = "Latency";
  static constexpr auto fields =
      std::tuple{field("asr_ms", &T::asr_ms), field("mt_ms", &T::mt_ms), field("speech_ms", &T::speech_ms)};
};
KAVREL_JSON_DEFINE(UR::UtteranceLatency);

template <>
struct kavrel::json::Describe<UR::TraceEvent> {
  using T = UR::TraceEvent;
  static constexpr std::string_view name = "TraceEvent";
  // Because "t" and "k" are required, one trace event without them fails the read of the
  // diagnostics, and of the utterance, that hold it.
  static constexpr auto fields = std::tuple{field("t", &T::t), field("k", &T::k), field("v", &T::v)};
};
KAVREL_JSON_DEFINE(UR::TraceEvent);

template <>
struct kavrel::json::Describe<UR::UtteranceDiagnostics> {
  using T = UR::UtteranceDiagnostics;
  static constexpr std::string_view name = "Diagnostics";
  // Optional entries take null as absent, defaulted ones do not: {"trace_t0_ms": null} leaves the
  // value unset, {"trace": null} fails the read.
  static constexpr auto fields = std::tuple{
      field("confidence", &T::confidence),
      field("confidence_measured", &T::confidence_measured).defaulted(false),
      field("confidence_model", &T::confidence_model),
      field("conf_gated_text", &T::conf_gated_text).secret(),  // user text
      field("endpointing", &T::endpointing),
      field("lid_source", &T::lid_source),
      field("asr", &T::asr),
      field("filter", &T::filter),
      field("trace", &T::trace).defaulted(),
      field("trace_t0_ms", &T::trace_t0_ms),
      field("trace_truncated", &T::trace_truncated),
  };
};
KAVREL_JSON_DEFINE(UR::UtteranceDiagnostics);

template <>
struct kavrel::json::Describe<UR::RecordSegment> {
  using T = UR::RecordSegment;
  static constexpr std::string_view name = "RecordSegment";
  // An empty object is a valid segment: id 0, empty text and target language, no translation.
  static constexpr auto fields = std::tuple{
      field("seg_id", &T::seg_id).defaulted(0U),
      field("text", &T::text).defaulted().secret(),
      field("translation", &T::translation).secret(),
      field("target_language", &T::target_language).defaulted(),
  };
};
KAVREL_JSON_DEFINE(UR::RecordSegment);

template <>
struct kavrel::json::Describe<UR::UtteranceRecord> {
  using T = UR::UtteranceRecord;
  static constexpr std::string_view name = "UtteranceRecord";
  // Left out, "latency" gives a record whose three times are unset, whereas "diagnostics" stays
  // unset itself. A missing "start_ms" or "end_ms" reads as 0 and cannot be told from a 0 that was
  // sent.
  static constexpr auto fields = std::tuple{
      field("utterance_id", &T::utterance_id),
      field("shown_message_id", &T::shown_message_id),
      field("stream_id", &T::stream_id).defaulted(0U),
      field("outcome", &T::outcome),
      field("text", &T::text).secret(),
      field("language", &T::language),
      field("segments", &T::segments).defaulted(),
      field("start_ms", &T::start_ms).defaulted(std::uint64_t{0}),
      field("end_ms", &T::end_ms).defaulted(std::uint64_t{0}),
      field("latency", &T::latency).defaulted(),
      field("diagnostics", &T::diagnostics),
  };
};
KAVREL_JSON_DEFINE(UR::UtteranceRecord);

template <>
struct kavrel::json::Describe<UR::TranslationSegment> {
  using T = UR::TranslationSegment;
  static constexpr std::string_view name = "TranslationSegment";
  // These keys are camelCase, unlike the other tables here, so they differ from the member names
  // and must be kept as spelled.
  static constexpr auto fields = std::tuple{
      field("segId", &T::seg_id),
      field("originalText", &T::original_text).secret(),
      field("translatedText", &T::translated_text).secret(),
      field("isFrozen", &T::is_frozen),
      field("boundaryKind", &T::boundary_kind),
  };
};
KAVREL_JSON_DEFINE(UR::TranslationSegment);

template <>
struct kavrel::json::Describe<UR::AudioSample> {
  using T = UR::AudioSample;
  static constexpr std::string_view name = "AudioSample";
  // The audio member has no entry: reading leaves it empty for the caller to fill from the call's
  // bytes, and writing the record as JSON drops it.
  static constexpr auto fields = std::tuple{
      field("language", &T::language),
      field("confidence", &T::confidence),
      field("client_sample_ref", &T::client_sample_ref),
  };
};
KAVREL_JSON_DEFINE(UR::AudioSample);
