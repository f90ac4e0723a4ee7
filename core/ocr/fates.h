#pragma once
// What became of each recognised line of a frame.
//
// Every line of a frame is tracked with no fate; the chat-line processing then
// settles the lines it drops with the reason. Lines still without a fate went
// on to translation. The frame report lists every tracked line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ocr/ocr_line.h"

namespace kavrel::ocr::fates {

// Why a line was not kept.
enum class LineFate : std::uint8_t {
  LowConfidence,
  TargetLanguage,
  OutsideCandidates,
  NativeMixed,
  ChatLayout,
  Duplicate,
};

// The word the frame report writes for a fate ("low_confidence", ...).
[[nodiscard]] std::string_view line_fate_name(LineFate fate);

struct TrackedLine {
  std::string text;
  std::optional<Quad> quad;
  float confidence = 0.0F;
  bool speaker_redacted = false;
  std::optional<LineFate> fate;  // absent while the line is headed for translation
};

// One tracked line per recognised line, in the same order, not redacted and
// without a fate.
[[nodiscard]] std::vector<TrackedLine> track_lines(std::span<const OcrLine> lines);

// Gives `fate` to the first tracked line that still has no fate and matches
// `line`: the same confidence bits and the same quad bits (both absent, or
// both present with equal bits in all eight numbers). The text is not
// compared. Without such a line nothing changes; a fate once given stays.
void settle(std::span<TrackedLine> tracked, const OcrLine& line, LineFate fate);

}  // namespace kavrel::ocr::fates
