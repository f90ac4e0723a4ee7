#pragma once
// What became of each recognised line of a frame.
//
// Every line of a frame is tracked with no fate; the chat-line processing then
// settles the lines it drops with the reason. Lines still without a fate went
// on to translation. The frame report lists every tracked line, each fate
// written as its word ("low_confidence", ...), as the OCR sample reports
// (core/contract/ocr_records.h) write it.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/contract/enums.h"
#include "core/ocr/ocr_line.h"

namespace kavrel::ocr::fates {

// Why a line was not kept: the contract's drop reason.
using LineFate = ops::DropReason;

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
