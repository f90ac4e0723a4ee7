#pragma once
// One translated message of the pipeline: what the result loop hands to
// pipeline::emit_translation_result (engine/pipeline/emit/result_emitter.h), which
// sends it to the host as "translation-result".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/io.h"

namespace kavrel::pipeline {

// A segment of a message that is translated piece by piece.
struct TranslatedSegment {
  std::uint32_t seg_id = 0;
  std::string original_text;
  std::string translated_text;
  bool frozen = false;
  std::optional<std::string> boundary_kind;

  friend bool operator==(const TranslatedSegment&, const TranslatedSegment&) = default;
};

struct TranslatedMessage {
  std::string id;
  std::string utterance_id;
  std::uint64_t timestamp = 0;
  std::string source;  // "microphone", "desktop", ...
  std::optional<std::string> speaker;
  std::optional<std::string> speaker_color;
  std::string original_text;
  std::string original_language;
  std::string translated_text;
  std::string target_language;
  bool is_final = false;
  bool recognition_final = false;
  std::optional<float> confidence;
  std::optional<std::uint64_t> translated_chars;
  // "same_language_bypass" when recognition and target languages are the same.
  std::optional<std::string> processing_mode;
  std::optional<std::string> domain_used;
  // Why a final stands untranslated (tasks::translation_error_word): none when it is translated,
  // still on its way, or needed no translation.
  std::optional<std::string> translation_error;
  // Why the cloud gave way to this computer's translator (processing mode "local"): the router's
  // fallback reason as mt::event_word gives it; none when the cloud or nobody was asked.
  std::optional<std::string> fallback_reason;
  std::vector<TranslatedSegment> segments;

  friend bool operator==(const TranslatedMessage&, const TranslatedMessage&) = default;
};

}  // namespace kavrel::pipeline

// Written as the host sees it: camel-case keys ("utteranceId", "asrFinal",
// "segId", "isFrozen"); absent speaker, colour and confidence as null, the
// other absent members left out. (An empty segment list is left out by the
// event builder, not by the record.)
KAVREL_JSON_DECLARE(kavrel::pipeline::TranslatedSegment);
KAVREL_JSON_DECLARE(kavrel::pipeline::TranslatedMessage);
