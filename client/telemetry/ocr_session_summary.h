#pragma once
// The telemetry summary of one automatic screen-OCR session: how frames were
// captured, the display and region read, the window in front, the OCR
// settings and what the session achieved. Queued as one compact JSON text
// (keys in the order below) in the "ocr_sessions" telemetry queue.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/records/ocr_sample_records.h"
#include "core/json/io.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::telemetry {

struct OcrCaptureInfo {
  std::string backend_requested;
  std::string backend_used;
  bool fell_back_to_gdi = false;
  std::uint32_t dxgi_lost = 0;
  std::uint32_t secure_desktop_skips = 0;
  std::uint32_t setup_failures = 0;
  friend bool operator==(const OcrCaptureInfo&, const OcrCaptureInfo&) = default;
};

struct OcrDisplayInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  std::uint32_t rotation = 0;
  std::uint32_t monitor_count = 0;
  bool all_displays = false;
  std::optional<bool> hdr;
  std::optional<std::uint32_t> refresh_hz;
  std::optional<std::string> desktop_format;
  friend bool operator==(const OcrDisplayInfo&, const OcrDisplayInfo&) = default;
};

// The region read, in fractions of the display.
struct OcrRegionInfo {
  std::string kind;  // "full" or "region"
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::optional<std::string> source;  // "full" or "manual"; left out when none
  friend bool operator==(const OcrRegionInfo&, const OcrRegionInfo&) = default;
};

// The window that was in front most often.
struct OcrGameInfo {
  std::optional<std::string> game_id;
  std::string exe_name;
  double foreground_share = 0.0;
  std::string window_mode;  // "exclusive", "borderless" or "windowed"
  std::uint32_t client_width = 0;
  std::uint32_t client_height = 0;
  std::optional<NormRect> region_in_window;  // null when the region misses the window
  friend bool operator==(const OcrGameInfo&, const OcrGameInfo&) = default;
};

struct OcrPreprocessingInfo {
  float upscale = 1.0F;
  bool invert = false;
  std::string source = "default";
  friend bool operator==(const OcrPreprocessingInfo&, const OcrPreprocessingInfo&) = default;
};

struct OcrConfigInfo {
  float min_confidence = 0.0F;
  std::uint32_t candidate_language_count = 0;
  std::uint64_t interval_ms = 0;
  std::string engine;  // "paddle", "windows" or "mixed"
  std::string model_version;
  std::optional<OcrPreprocessingInfo> preprocessing;  // left out when none
  friend bool operator==(const OcrConfigInfo&, const OcrConfigInfo&) = default;
};

struct OcrPercentiles {
  std::uint32_t n = 0;
  std::uint32_t p50 = 0;
  std::uint32_t p95 = 0;
  friend bool operator==(const OcrPercentiles&, const OcrPercentiles&) = default;
};

// Lines dropped, by the reason the engine gave.
struct OcrDroppedLines {
  std::uint32_t low_confidence = 0;
  std::uint32_t target_language = 0;
  std::uint32_t outside_candidates = 0;
  std::uint32_t native_mixed = 0;
  std::uint32_t chat_layout = 0;
  std::uint32_t duplicate = 0;
  friend bool operator==(const OcrDroppedLines&, const OcrDroppedLines&) = default;
};

struct OcrPolarity {
  std::uint32_t light_on_dark = 0;
  std::uint32_t dark_on_light = 0;
  friend bool operator==(const OcrPolarity&, const OcrPolarity&) = default;
};

// Where kept lines sat: cols x rows cells, row by row.
struct OcrHeatmap {
  std::string space;  // "window" or "monitor"
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::vector<std::uint32_t> cells;
  friend bool operator==(const OcrHeatmap&, const OcrHeatmap&) = default;
};

struct OcrStats {
  std::uint32_t samples = 0;
  std::uint32_t capture_misses = 0;
  std::uint32_t unchanged_skips = 0;
  std::uint32_t ocr_runs = 0;
  std::uint32_t windows_fallback_runs = 0;
  std::uint32_t over_budget_frames = 0;
  std::optional<OcrPercentiles> capture_ms;
  std::optional<OcrPercentiles> ocr_ms;
  std::uint32_t frames_with_text = 0;
  std::uint32_t lines_detected = 0;
  std::uint32_t lines_kept = 0;
  OcrDroppedLines dropped;
  std::uint32_t messages_emitted = 0;
  std::uint32_t translations_requested = 0;
  std::vector<std::uint32_t> confidence_hist = std::vector<std::uint32_t>(10, 0);
  std::vector<std::uint32_t> text_height_hist = std::vector<std::uint32_t>(7, 0);
  std::vector<std::uint32_t> contrast_hist = std::vector<std::uint32_t>(7, 0);
  OcrPolarity polarity;
  std::optional<OcrHeatmap> text_heatmap;
  friend bool operator==(const OcrStats&, const OcrStats&) = default;
};

struct OcrSessionSummary {
  std::uint32_t schema_version = 1;
  std::string session_id;  // also the queue file's name
  std::string run_id;
  bool resumed_from_selection = false;
  std::string started_at;  // RFC 3339, UTC, whole seconds, "Z"
  std::uint64_t duration_seconds = 0;
  std::string client_version;
  std::string mode;    // "chat" or "screen"
  std::string output;  // "app" or "popup"
  std::string end_reason;
  OcrCaptureInfo capture;
  OcrDisplayInfo display;
  OcrRegionInfo region;
  std::optional<OcrGameInfo> game;  // left out when none
  OcrConfigInfo config;
  OcrStats stats;

  // Reads a stored summary: the whole text is one object (white space may
  // follow it); the error names the key or position at fault.
  static std::expected<OcrSessionSummary, std::string> deserialize(std::string_view text);
  // The upload form: a JSON value whose objects hold their keys in byte order,
  // 32-bit floats widened as they are.
  json::Value serialize() const;

  // Caps every value to what the telemetry service accepts (texts are cut
  // after whole characters, fractions kept within the display).
  void clamp_to_contract();

  friend bool operator==(const OcrSessionSummary&, const OcrSessionSummary&) = default;
};

// Keeps the first `n` characters (UTF-8 code points) of `text`.
void truncate_chars(std::string& text, std::size_t n);

}  // namespace kavrel::client::telemetry

KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrCaptureInfo);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrDisplayInfo);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrRegionInfo);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrGameInfo);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrPreprocessingInfo);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrConfigInfo);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrPercentiles);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrDroppedLines);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrPolarity);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrHeatmap);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrStats);
KAVREL_JSON_DECLARE(kavrel::client::telemetry::OcrSessionSummary);
