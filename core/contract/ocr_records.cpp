#include "core/contract/ocr_records.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace rc = kavrel::ops::records;

template <>
struct kavrel::json::Describe<rc::OcrLine> {
  using T = rc::OcrLine;
  static constexpr std::string_view name = "OcrLineDto";
  static constexpr auto fields =
      std::tuple{field("text", &T::text), field("confidence", &T::confidence), field("bbox", &T::bbox)};
};
KAVREL_JSON_DEFINE(rc::OcrLine);

template <>
struct kavrel::json::Describe<rc::OcrTranslateResult> {
  using T = rc::OcrTranslateResult;
  static constexpr std::string_view name = "OcrTranslateResult";
  static constexpr auto fields = std::tuple{field("speaker", &T::speaker).omit_if_none(),
                                            field("ocrText", &T::ocr_text),
                                            field("detectedLanguage", &T::detected_language),
                                            field("translatedText", &T::translated_text),
                                            field("targetLanguage", &T::target_language),
                                            field("ocrLatencyMs", &T::ocr_latency_ms),
                                            field("translateLatencyMs", &T::translate_latency_ms),
                                            field("lines", &T::lines),
                                            field("engine", &T::engine),
                                            field("modelVersion", &T::model_version),
                                            field("avgConfidence", &T::avg_confidence),
                                            field("translationStatus", &T::translation_status)};
};
KAVREL_JSON_DEFINE(rc::OcrTranslateResult);
