#pragma once
// What screen OCR found and where the user pointed it, as the engine and the
// application exchange it: recognised lines and the picture-OCR reply
// ("ocr.recognize_translate"), the lines the engine tracks in a frame and
// what became of them ("ocr_host.frame", "ocr_host.sample", the frame
// observation), the timing of one recognition, and the selection replies of
// the automatic OCR ("ocr.auto.status", "ocr.auto.selection_open").
//
// A quad is the four corners of a line, each [x, y]: exactly four points of
// exactly two numbers, anything else is refused with "invalid length {n},
// expected an array of length 4" (or "... length 2" for a point). A corner
// that is not finite is written as null, which does not read back.
//
// Records read from an object (unknown keys skipped) or from their array
// form; a repeated key in text is "duplicate field `{key}`".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/enums.h"
#include "core/json/io.h"
#include "core/records/screen_rect.h"

namespace kavrel::ops::records {

using QuadPoint = std::array<float, 2>;
using Quad = std::array<QuadPoint, 4>;

// One recognised line. Written {"text", "confidence", "bbox"}, "bbox" null
// when the engine gave no box.
struct OcrLine {
  std::string text;
  float confidence = 0.0F;
  std::optional<Quad> bbox;
  friend bool operator==(const OcrLine&, const OcrLine&) = default;
};

// The engine's result of one picture, as the page receives it. "speaker" is
// left out when the engine found no sender.
struct OcrTranslateResult {
  std::optional<std::string> speaker;
  std::string ocr_text;
  std::string detected_language;
  std::string translated_text;
  std::string target_language;
  std::uint64_t ocr_latency_ms = 0;
  std::uint64_t translate_latency_ms = 0;
  std::vector<OcrLine> lines;
  std::string engine;
  std::string model_version;
  float avg_confidence = 0.0F;
  std::string translation_status;
  friend bool operator==(const OcrTranslateResult&, const OcrTranslateResult&) = default;
};

// A line the engine tracks in a frame: "text", "confidence", "quad" (null:
// no box), "fate" (null: the line was kept), "speaker_redacted".
struct TrackedLine {
  std::string text;
  float confidence = 0.0F;
  std::optional<Quad> quad;
  std::optional<DropReason> fate;
  bool speaker_redacted = false;
  friend bool operator==(const TrackedLine&, const TrackedLine&) = default;
};

// Pixel measurements of a kept line; "contrast" is 0 to 255.
struct LinePixels {
  float height_px = 0.0F;
  std::uint8_t contrast = 0;
  bool light_on_dark = false;
  friend bool operator==(const LinePixels&, const LinePixels&) = default;
};

// A kept line of a frame observation: its box and pixels, each null when
// unknown.
struct KeptLine {
  std::optional<Quad> quad;
  std::optional<LinePixels> pixels;
  friend bool operator==(const KeptLine&, const KeptLine&) = default;
};

// How one recognition was made. Every key may be left out, so {} and []
// read as zero times and empty names; null is not a Timing.
struct Timing {
  std::uint64_t capture_ms = 0;
  std::uint64_t ocr_ms = 0;
  std::string engine;
  std::string model_version;
  friend bool operator==(const Timing&, const Timing&) = default;
};

// The window in front at a frame's foreground probe; "exe_name" may be null
// or missing (the probe named no program).
struct FrameForeground {
  std::optional<std::string> exe_name;
  ForegroundMode mode = ForegroundMode::Windowed;
  ::kavrel::records::ScreenRect client;
  std::optional<std::string> game_id;
  friend bool operator==(const FrameForeground&, const FrameForeground&) = default;
};

// A frame's lines dropped before translation, by reason; every reason may be
// left out (then 0).
struct FrameDrops {
  std::uint32_t low_confidence = 0;
  std::uint32_t target_language = 0;
  std::uint32_t outside_candidates = 0;
  std::uint32_t native_mixed = 0;
  std::uint32_t chat_layout = 0;
  std::uint32_t duplicate = 0;
  friend bool operator==(const FrameDrops&, const FrameDrops&) = default;
};

// One "sdk-ocr-frame" report of the automatic OCR, as far as both sides know
// it (the engine's document carries further keys, which reading skips).
// Every key may be left out; the array form holds at most these twelve
// values in this order. "foreground" is null when the engine did not look,
// "recognized" null when the frame was not read, a confidence that is not
// finite null.
struct FrameObservation {
  // The report, or the reading error's text.
  static std::expected<FrameObservation, std::string> read(const json::Value& payload);

  std::string session_id;
  bool foreground_probed = false;
  std::optional<FrameForeground> foreground;
  std::optional<CaptureOutcome> capture;
  std::optional<std::string> desktop_format;
  bool unchanged = false;
  std::optional<Timing> recognized;
  std::vector<std::optional<float>> confidences;
  FrameDrops drops;
  std::vector<KeptLine> kept;
  std::uint32_t messages = 0;
  std::uint32_t translation_requests = 0;
  friend bool operator==(const FrameObservation&, const FrameObservation&) = default;
};

// The selection the automatic OCR has open.
struct OpenSelection {
  std::string selection_id;
  kavrel::records::ScreenRect bounds;
  friend bool operator==(const OpenSelection&, const OpenSelection&) = default;
};

// What the application reads of the "ocr.auto.status" reply; its other keys
// are skipped. "selection" null or absent: none open.
struct AutoOcrStatus {
  bool running = false;
  std::optional<OpenSelection> selection;
  friend bool operator==(const AutoOcrStatus&, const AutoOcrStatus&) = default;
};

// The reply of "ocr.auto.selection_open".
struct SelectionOpened {
  std::string selection_id;
  std::size_t monitor_index = 0;
  kavrel::records::ScreenRect bounds;
  friend bool operator==(const SelectionOpened&, const SelectionOpened&) = default;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::OcrLine);
KAVREL_JSON_DECLARE(kavrel::ops::records::OcrTranslateResult);
KAVREL_JSON_DECLARE(kavrel::ops::records::TrackedLine);
KAVREL_JSON_DECLARE(kavrel::ops::records::LinePixels);
KAVREL_JSON_DECLARE(kavrel::ops::records::KeptLine);
KAVREL_JSON_DECLARE(kavrel::ops::records::Timing);
KAVREL_JSON_DECLARE(kavrel::ops::records::FrameForeground);
KAVREL_JSON_DECLARE(kavrel::ops::records::FrameDrops);
KAVREL_JSON_DECLARE(kavrel::ops::records::FrameObservation);
KAVREL_JSON_DECLARE(kavrel::ops::records::OpenSelection);
KAVREL_JSON_DECLARE(kavrel::ops::records::AutoOcrStatus);
KAVREL_JSON_DECLARE(kavrel::ops::records::SelectionOpened);
