#pragma once
// Geometry and configuration records of the screen-OCR side: displays, game
// windows, the automatic loop's configuration, and the words of the host's
// frame replies.
//
// Records read from an object (unknown keys skipped unless said otherwise)
// or from their array form, whose length is checked ("invalid length 3,
// expected struct ScreenRect with 4 elements"). records::ScreenRect
// (core/records/screen_rect.h) is the rectangle; its size rule is
// ScreenRect::validate, applied by whoever captures.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/enums.h"
#include "core/contract/ocr_records.h"
#include "core/json/io.h"
#include "core/json/value_fwd.h"
#include "core/records/screen_rect.h"

namespace kavrel::ops {

using kavrel::records::ScreenRect;

// {"x", "y"}, both signed and required; or [x, y]. Read only.
struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// A game window as the host describes it: its mode and client area. Read only.
struct HostWindow {
  HostWindowMode mode = HostWindowMode::Windowed;
  ScreenRect client;
  friend bool operator==(const HostWindow&, const HostWindow&) = default;
};

// A display the host captures frames from. Refuses unknown keys; also read
// from its array form of 7 elements. Written with all seven keys
// ("refresh_hz" and "rotation" null when unknown; the host's values are passed
// on unchanged).
struct HostDisplay {
  std::size_t index = 0;
  std::uint32_t count = 0;
  bool all_displays = false;
  ScreenRect bounds{};
  std::optional<std::uint32_t> refresh_hz{};
  std::optional<std::uint32_t> rotation{};
  double scale_factor = 1.0;
  friend bool operator==(const HostDisplay&, const HostDisplay&) = default;
};

// One display offered for screen OCR (also the host's answer to
// "ocr_host.monitors", as an array of these, and the "monitor" of the saved
// chat-OCR settings). "index" reads as 0 when absent.
struct OcrMonitor {
  std::size_t index = 0;
  std::string name{};
  ScreenRect bounds{};
  double scale_factor = 1.0;
  friend bool operator==(const OcrMonitor&, const OcrMonitor&) = default;
};

// A display's picture as a PNG data URL (one entry of the
// "ocr.auto.screen_previews" reply): {"monitorIndex", "dataUrl"}.
struct ScreenPreview {
  std::size_t monitor_index = 0;
  std::string data_url;  // a thumbnail data URL
  friend bool operator==(const ScreenPreview&, const ScreenPreview&) = default;
};

// The automatic screen-OCR loop's configuration. Written with all twelve
// keys, "region" and "display" null when unset. Nothing is range-checked on
// reading: the engine checks the configuration when a run starts.
struct AutoOcrConfig {
  std::size_t monitor_index = 0;
  std::optional<ScreenRect> region{};
  std::uint64_t interval_ms = 0;
  std::string target_language{};
  bool translate = false;
  std::vector<std::string> candidate_languages{};
  float min_confidence = 0.85f;
  AutoOcrMode mode = AutoOcrMode::Screen;
  AutoOcrOutput output = AutoOcrOutput::Popup;
  CaptureBackend capture_backend = CaptureBackend::X11;
  bool translate_native_text = true;
  std::optional<HostDisplay> display{};
  friend bool operator==(const AutoOcrConfig&, const AutoOcrConfig&) = default;
};

// The window in front while a frame was read ("foreground" of the engine's
// frame reports). Written {"client", "exe_name", "game_id" (null when
// unknown), "mode"}; "game_id" may be left out on reading.
struct ForegroundWindow {
  std::string exe_name;
  ScreenRect client;
  ForegroundMode mode = ForegroundMode::Windowed;
  std::optional<std::string> game_id;

  // The record, or null without a window.
  static json::Value to_json(const std::optional<ForegroundWindow>& window);
  friend bool operator==(const ForegroundWindow&, const ForegroundWindow&) = default;
};

// Where the automatic OCR's translated chat is going to be shown: the "plan"
// of "ocr_host.prepare_output". "monitor" is the rectangle of the display that
// shows the output. Every key is required on reading.
struct OutputPlan {
  AutoOcrOutput output = AutoOcrOutput::Popup;
  ScreenRect monitor;
  ScreenRect area;
  bool suppress_overlay = false;
  bool continue_run = false;
  friend bool operator==(const OutputPlan&, const OutputPlan&) = default;
};

// The game window a chat preset is looked up for. Refuses unknown keys; also
// read from its array form of 4 elements. Read only.
struct PresetWindow {
  std::size_t monitor_index = 0;
  ScreenRect rect;
  HostWindowMode mode = HostWindowMode::Windowed;
  std::optional<ScreenRect> monitor_bounds;
  friend bool operator==(const PresetWindow&, const PresetWindow&) = default;
};

// The pixel layout of a host frame: "bgra8" (4 bytes per pixel) or "rgb8" (3).
enum class FrameFormat { Bgra8, Rgb8 };

// The outcome of one host capture.
enum class HostFrameStatus { Ok, Unchanged, Occluded, Unavailable, NoFrame, Gone };

// "loop", "full_detect", "selection_text": why the engine asks for a frame.
enum class CapturePurpose { Loop, FullDetect, SelectionText };

struct CaptureMargin {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend bool operator==(const CaptureMargin&, const CaptureMargin&) = default;
};

// "ocr_host.capture": what the host frame source is asked to capture. Built
// by the engine as a value (keys in byte order); read by the host.
struct CaptureRequest {
  std::optional<std::string> session_id;  // null when none
  std::uint64_t seq = 0;
  CaptureSourceKind source = CaptureSourceKind::Live;
  ScreenRect area;
  CaptureMargin margin;
  std::vector<FrameFormat> formats;  // accepted formats, in the request's order
  CapturePurpose purpose = CapturePurpose::Loop;
  bool unchanged_ok = false;                // the host may answer "unchanged"
  std::optional<std::string> selection_id;  // left out when none

  json::Value to_json() const;
  friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

// "ocr_host.sample": the lines of one frame, in the frame's order.
struct OcrSample {
  std::string session_id;
  std::uint64_t seq = 0;
  std::vector<records::TrackedLine> lines;

  json::Value to_json() const;
  friend bool operator==(const OcrSample&, const OcrSample&) = default;
};

}  // namespace kavrel::ops

KAVREL_JSON_DECLARE(kavrel::ops::ScreenPoint);
KAVREL_JSON_DECLARE(kavrel::ops::HostWindow);
KAVREL_JSON_DECLARE(kavrel::ops::HostDisplay);
KAVREL_JSON_DECLARE(kavrel::ops::OcrMonitor);
KAVREL_JSON_DECLARE(kavrel::ops::ScreenPreview);
KAVREL_JSON_DECLARE(kavrel::ops::AutoOcrConfig);
KAVREL_JSON_DECLARE(kavrel::ops::ForegroundWindow);
KAVREL_JSON_DECLARE(kavrel::ops::OutputPlan);
KAVREL_JSON_DECLARE(kavrel::ops::PresetWindow);
KAVREL_JSON_DECLARE(kavrel::ops::FrameFormat);
KAVREL_JSON_DECLARE(kavrel::ops::HostFrameStatus);
KAVREL_JSON_DECLARE(kavrel::ops::CapturePurpose);
KAVREL_JSON_DECLARE(kavrel::ops::CaptureMargin);
KAVREL_JSON_DECLARE(kavrel::ops::CaptureRequest);
KAVREL_JSON_DECLARE(kavrel::ops::OcrSample);
