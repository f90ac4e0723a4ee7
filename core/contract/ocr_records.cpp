/*
 * Describes the OCR records to the JSON layer, from single lines up to the whole frame
 * observation, and gives FrameObservation its own read function. The larger records nest the
 * smaller ones, so a change to one table shows in the records that hold it: a Timing or KeptLine
 * key also belongs to the frame report. Since records can be read from an array too, the order of
 * the fields in a table is part of the format, not just their keys.
 */
#include "core/contract/ocr_records.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace rc = kavrel::ops::records;

template <>
struct kavrel::json::Describe<rc::OcrLine> {
  using T = rc::OcrLine;
  // The name given to the JSON layer differs from the struct's own, OcrLine; the two are
  // independent.
  static constexpr std::string_view name = "OcrLineDto";
  // In array form this order means [text, confidence, bbox]; moving an entry would make such
  // arrays read into the wrong members.
  static constexpr auto fields =
      std::tuple{field("text", &T::text), field("confidence", &T::confidence), field("bbox", &T::bbox)};
};
KAVREL_JSON_DEFINE(rc::OcrLine);

template <>
struct kavrel::json::Describe<rc::OcrTranslateResult> {
  using T = rc::OcrTranslateResult;
  static constexpr std::string_view name = "OcrTranslateResult";
  // speaker is the only entry that disappears when empty. The keys are camelCase, unlike the
  // snake_case ones of the frame records below.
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

template <>
struct kavrel::json::Describe<rc::TrackedLine> {
  using T = rc::TrackedLine;
  static constexpr std::string_view name = "TrackedLine";
  // The key is "quad" here but "bbox" in OcrLine, although both hold the same optional four
  // corners.
  static constexpr auto fields = std::tuple{field("text", &T::text), field("confidence", &T::confidence),
                                            field("quad", &T::quad), field("fate", &T::fate),
                                            field("speaker_redacted", &T::speaker_redacted)};
};
KAVREL_JSON_DEFINE(rc::TrackedLine);

template <>
struct kavrel::json::Describe<rc::LinePixels> {
  using T = rc::LinePixels;
  static constexpr std::string_view name = "LinePixels";
  // contrast is an 8-bit member, which is what holds it to 0 to 255. None of the three is marked
  // defaulted, so unknown measurements are expressed by leaving out the whole LinePixels in
  // KeptLine.
  static constexpr auto fields = std::tuple{field("height_px", &T::height_px), field("contrast", &T::contrast),
                                            field("light_on_dark", &T::light_on_dark)};
};
KAVREL_JSON_DEFINE(rc::LinePixels);

template <>
struct kavrel::json::Describe<rc::KeptLine> {
  using T = rc::KeptLine;
  static constexpr std::string_view name = "KeptLine";
  static constexpr auto fields = std::tuple{field("quad", &T::quad), field("pixels", &T::pixels)};
};
KAVREL_JSON_DEFINE(rc::KeptLine);

template <>
struct kavrel::json::Describe<rc::Timing> {
  using T = rc::Timing;
  static constexpr std::string_view name = "Timing";
  // With all four entries defaulted, {"ocr_ms": 30} reads as a capture time of 0, an OCR time of
  // 30 and two empty names.
  static constexpr auto fields = std::tuple{
      field("capture_ms", &T::capture_ms).defaulted(), field("ocr_ms", &T::ocr_ms).defaulted(),
      field("engine", &T::engine).defaulted(), field("model_version", &T::model_version).defaulted()};
};
KAVREL_JSON_DEFINE(rc::Timing);

template <>
struct kavrel::json::Describe<rc::FrameForeground> {
  using T = rc::FrameForeground;
  // Known to the JSON layer as "ForegroundWindow", not by the struct's name.
  static constexpr std::string_view name = "ForegroundWindow";
  // mode and client are plain members without a default in this table; exe_name and game_id are
  // optionals.
  static constexpr auto fields = std::tuple{field("exe_name", &T::exe_name), field("mode", &T::mode),
                                            field("client", &T::client), field("game_id", &T::game_id)};
};
KAVREL_JSON_DEFINE(rc::FrameForeground);

template <>
struct kavrel::json::Describe<rc::FrameDrops> {
  using T = rc::FrameDrops;
  static constexpr std::string_view name = "FrameDrops";
  // Each reason counts on its own and defaults to 0: {"duplicate": 2} gives 2 duplicates and five
  // zeros. A new reason needs both a member and an entry here, and belongs at the end so that the
  // array form keeps its order.
  static constexpr auto fields = std::tuple{
      field("low_confidence", &T::low_confidence).defaulted(), field("target_language", &T::target_language).defaulted(),
      field("outside_candidates", &T::outside_candidates).defaulted(), field("native_mixed", &T::native_mixed).defaulted(),
      field("chat_layout", &T::chat_layout).defaulted(),       field("duplicate", &T::duplicate).defaulted()};
};
KAVREL_JSON_DEFINE(rc::FrameDrops);

template <>
struct kavrel::json::Describe<rc::FrameObservation> {
  using T = rc::FrameObservation;
  static constexpr std::string_view name = "FrameObservation";
  // Entries without defaulted() are the optional members, for which a missing key means no value.
  // The others fall back to false, 0, an empty string, an empty list or a FrameDrops of zeros.
  // Inserting an entry in the middle would shift the later values of the array form.
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id).defaulted(),
                                            field("foreground_probed", &T::foreground_probed).defaulted(),
                                            field("foreground", &T::foreground),
                                            field("capture", &T::capture),
                                            field("desktop_format", &T::desktop_format),
                                            field("unchanged", &T::unchanged).defaulted(),
                                            field("recognized", &T::recognized),
                                            field("confidences", &T::confidences).defaulted(),
                                            field("drops", &T::drops).defaulted(),
                                            field("kept", &T::kept).defaulted(),
                                            field("messages", &T::messages).defaulted(),
                                            field("translation_requests", &T::translation_requests).defaulted()};
};
KAVREL_JSON_DEFINE(rc::FrameObservation);

template <>
struct kavrel::json::Describe<rc::OpenSelection> {
  using T = rc::OpenSelection;
  static constexpr std::string_view name = "OpenSelection";
  static constexpr auto fields = std::tuple{field("selection_id", &T::selection_id), field("bounds", &T::bounds)};
};
KAVREL_JSON_DEFINE(rc::OpenSelection);

template <>
struct kavrel::json::Describe<rc::AutoOcrStatus> {
  using T = rc::AutoOcrStatus;
  static constexpr std::string_view name = "AutoOcrStatus";
  // running is a plain member without a default in this table; selection is optional, so having
  // none open needs no made-up id or bounds.
  static constexpr auto fields = std::tuple{field("running", &T::running), field("selection", &T::selection)};
};
KAVREL_JSON_DEFINE(rc::AutoOcrStatus);

template <>
struct kavrel::json::Describe<rc::SelectionOpened> {
  using T = rc::SelectionOpened;
  static constexpr std::string_view name = "SelectionOpened";
  // monitor_index is a std::size_t and is marked usize(), as the counts in the hotword records
  // are; bounds is nested as a record of its own.
  static constexpr auto fields = std::tuple{field("selection_id", &T::selection_id),
                                            field("monitor_index", &T::monitor_index).usize(),
                                            field("bounds", &T::bounds)};
};
KAVREL_JSON_DEFINE(rc::SelectionOpened);

namespace kavrel::ops::records {

// Reads through the field table above and reduces a failure to its text, so callers handle a plain
// string and not the JSON layer's error type. No check is added here: whatever the table accepts
// is returned.
std::expected<FrameObservation, std::string> FrameObservation::read(const json::Value& payload) {
  auto read = json::from_value<FrameObservation>(payload);
  if (!read) return std::unexpected(read.error().text());
  // Moves the record out of the local result, which spares copying its strings and lists.
  return std::move(*read);
}

}  // namespace kavrel::ops::records
