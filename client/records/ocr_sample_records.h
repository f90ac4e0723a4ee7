#pragma once
// The records of an OCR image sample as the sample buffer stores it and the
// uploader sends it, and of the OCR-session summaries: a rectangle in
// fractions of a reference area, the display block, the sample's lines, the
// whole sample record, and the sample buffer's index entry and day counter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/ocr_records.h"
#include "core/json/io.h"

namespace kavrel::client {

// A rectangle in fractions of a reference area (0 the left or top edge, 1 the
// right or bottom edge): {"x", "y", "w", "h"}, all required. Any JSON number
// reads (integers too); nothing is clamped to 0..1.
struct NormRect {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  friend bool operator==(const NormRect&, const NormRect&) = default;
};

// The "display" of an OCR image sample: {"width", "height", "scale_factor"},
// all required. Its record name is "DisplayInfo", like the different display
// section of an OCR-session summary.
struct SampleDisplayInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  friend bool operator==(const SampleDisplayInfo&, const SampleDisplayInfo&) = default;
};

// One line of an OCR image sample. "quad" and "drop_reason" read as none from
// null or a missing key; "drop_reason" is free text (the drop reason's word).
struct SampleLine {
  std::string text;
  float confidence = 0.0F;
  std::optional<ops::records::Quad> quad;
  bool kept = false;
  std::optional<std::string> drop_reason;
  bool speaker_redacted = false;
  friend bool operator==(const SampleLine&, const SampleLine&) = default;
};

// How the sampled image was prepared for OCR. A new sample carries 1.0,
// false and "default".
struct SamplePreprocessing {
  float upscale = 1.0F;
  bool invert = false;
  std::string source = "default";
  friend bool operator==(const SamplePreprocessing&, const SamplePreprocessing&) = default;
};

// The metadata of one OCR image sample, sealed beside its image in the sample
// buffer and posted by the uploader. All 20 keys are always written; the four
// optionals read as none from null or a missing key.
struct OcrImageSample {
  std::string sample_id;       // random UUID v4, lower case; names the sample's files
  std::string ocr_session_id;
  std::string kind;            // "region" or "window_thumb"
  std::string trigger;         // "low_confidence", "windows_fallback", "heavy_filtering", "random", "thumbnail"
  std::string captured_at;     // RFC 3339, whole seconds, "Z"
  std::string image_format;    // "png" (regions) or "jpeg" (thumbnails)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::optional<std::string> game_id;
  std::optional<std::string> exe_name;
  std::optional<std::string> window_mode;  // "exclusive", "borderless", "windowed"
  SampleDisplayInfo display;
  std::optional<NormRect> region_in_window;
  NormRect region_in_monitor;
  std::string ocr_engine;
  std::string model_version;
  SamplePreprocessing preprocessing;
  std::vector<SampleLine> lines;  // empty for window thumbnails
  friend bool operator==(const OcrImageSample&, const OcrImageSample&) = default;
};

namespace ocr_buffer {

// One entry of the sample buffer's "index.json".
struct BufferedSample {
  std::string sample_id;
  std::uint64_t created_at = 0;  // Unix seconds when stored
  std::uint64_t disk_bytes = 0;  // sealed image + sealed metadata
  std::uint64_t image_bytes = 0; // the image before sealing
  bool metadata_posted = false;
  std::optional<std::string> upload_id;  // written only when set
  std::optional<std::string> etag;
  std::optional<std::string> owner;
  std::uint32_t attempts = 0;
  friend bool operator==(const BufferedSample&, const BufferedSample&) = default;
};

// "daily.json": the UTC day number and the samples reserved on it.
struct DailyBudget {
  std::uint64_t day = 0;
  std::uint32_t count = 0;
  friend bool operator==(const DailyBudget&, const DailyBudget&) = default;
};

}  // namespace ocr_buffer

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::SamplePreprocessing);
KAVREL_JSON_DECLARE(kavrel::client::OcrImageSample);
KAVREL_JSON_DECLARE(kavrel::client::ocr_buffer::BufferedSample);
KAVREL_JSON_DECLARE(kavrel::client::ocr_buffer::DailyBudget);
KAVREL_JSON_DECLARE(kavrel::client::NormRect);
KAVREL_JSON_DECLARE(kavrel::client::SampleDisplayInfo);
KAVREL_JSON_DECLARE(kavrel::client::SampleLine);
