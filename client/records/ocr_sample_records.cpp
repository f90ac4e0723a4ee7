/*
 * Lists the JSON keys of the OCR sample records, from the small blocks up to the whole sample, and
 * then those of the buffer's own bookkeeping. Each description pairs a key with a member, and the
 * sample's description relies on those of its rectangle, display, preprocessing and line parts.
 * Plain fields that are not optional must be present when read; the modifiers on the buffer entry
 * relax that for single keys.
 */
#include "client/records/ocr_sample_records.h"

#include "core/json/record.h"

using namespace kavrel::client;

template <>
struct kavrel::json::Describe<NormRect> {
  using T = NormRect;
  static constexpr std::string_view name = "NormRect";
  static constexpr auto fields =
      std::tuple{field("x", &T::x), field("y", &T::y), field("w", &T::w), field("h", &T::h)};
};
KAVREL_JSON_DEFINE(NormRect);

template <>
struct kavrel::json::Describe<SampleDisplayInfo> {
  using T = SampleDisplayInfo;
  static constexpr std::string_view name = "DisplayInfo";
  static constexpr auto fields =
      std::tuple{field("width", &T::width), field("height", &T::height), field("scale_factor", &T::scale_factor)};
};
KAVREL_JSON_DEFINE(SampleDisplayInfo);

template <>
struct kavrel::json::Describe<SampleLine> {
  using T = SampleLine;
  static constexpr std::string_view name = "SampleLine";
  // A line that was kept and has no outline still needs "text", "confidence", "kept" and
  // "speaker_redacted"; only the two optionals may be missing.
  static constexpr auto fields = std::tuple{
      field("text", &T::text),
      field("confidence", &T::confidence),
      field("quad", &T::quad),
      field("kept", &T::kept),
      field("drop_reason", &T::drop_reason),
      field("speaker_redacted", &T::speaker_redacted),
  };
};
KAVREL_JSON_DEFINE(SampleLine);

template <>
struct kavrel::json::Describe<SamplePreprocessing> {
  using T = SamplePreprocessing;
  static constexpr std::string_view name = "Preprocessing";
  static constexpr auto fields =
      std::tuple{field("upscale", &T::upscale), field("invert", &T::invert), field("source", &T::source)};
};
KAVREL_JSON_DEFINE(SamplePreprocessing);

template <>
struct kavrel::json::Describe<OcrImageSample> {
  using T = OcrImageSample;
  static constexpr std::string_view name = "OcrImageSample";
  // The two regions differ on purpose of type: "region_in_window" may be null, while a sample
  // without "region_in_monitor" does not read.
  static constexpr auto fields = std::tuple{
      field("sample_id", &T::sample_id),
      field("ocr_session_id", &T::ocr_session_id),
      field("kind", &T::kind),
      field("trigger", &T::trigger),
      field("captured_at", &T::captured_at),
      field("image_format", &T::image_format),
      field("width", &T::width),
      field("height", &T::height),
      field("source_width", &T::source_width),
      field("source_height", &T::source_height),
      field("game_id", &T::game_id),
      field("exe_name", &T::exe_name),
      field("window_mode", &T::window_mode),
      field("display", &T::display),
      field("region_in_window", &T::region_in_window),
      field("region_in_monitor", &T::region_in_monitor),
      field("ocr_engine", &T::ocr_engine),
      field("model_version", &T::model_version),
      field("preprocessing", &T::preprocessing),
      field("lines", &T::lines),
  };
};
KAVREL_JSON_DEFINE(OcrImageSample);

template <>
struct kavrel::json::Describe<ocr_buffer::BufferedSample> {
  using T = ocr_buffer::BufferedSample;
  static constexpr std::string_view name = "BufferedSample";
  // An entry without "metadata_posted" or "attempts" reads as not posted with 0 attempts. The
  // three omit_if_none() keys vanish from the written entry while unset, where the sample record
  // above would keep its optional keys.
  static constexpr auto fields = std::tuple{
      field("sample_id", &T::sample_id),
      field("created_at", &T::created_at),
      field("disk_bytes", &T::disk_bytes),
      field("image_bytes", &T::image_bytes),
      field("metadata_posted", &T::metadata_posted).defaulted(),
      field("upload_id", &T::upload_id).omit_if_none(),
      field("etag", &T::etag).omit_if_none(),
      field("owner", &T::owner).omit_if_none(),
      field("attempts", &T::attempts).defaulted(),
  };
};
KAVREL_JSON_DEFINE(ocr_buffer::BufferedSample);

template <>
struct kavrel::json::Describe<ocr_buffer::DailyBudget> {
  using T = ocr_buffer::DailyBudget;
  static constexpr std::string_view name = "DailyBudget";
  // Both keys are required, unlike those of the telemetry queues' counter, which has the same
  // record name but different keys and lives in the enclosing namespace.
  static constexpr auto fields = std::tuple{field("day", &T::day), field("count", &T::count)};
};
KAVREL_JSON_DEFINE(ocr_buffer::DailyBudget);
