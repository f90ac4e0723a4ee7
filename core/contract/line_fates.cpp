/*
 * Copies a frame's recognised lines into records without a fate, then marks one record per settle
 * call. No index or id links a line to its record, so the link is found again through the bits of
 * its confidence and corners, which callers must pass on unchanged.
 */
#include "core/contract/line_fates.h"

#include <bit>

namespace kavrel::ocr::fates {
namespace {

// Bit equality: 0.0 and -0.0 differ, and a NaN matches the same NaN bits.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

bool same_quad(const std::optional<Quad>& a, const std::optional<Quad>& b) {
  // Past these two tests both quads are present, which the dereferences in the loop rely on.
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value()) return true;
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (!same_bits((*a)[i].x, (*b)[i].x) || !same_bits((*a)[i].y, (*b)[i].y)) return false;
  }
  return true;
}

}  // namespace

std::vector<TrackedLine> track_lines(std::span<const OcrLine> lines) {
  std::vector<TrackedLine> tracked;
  tracked.reserve(lines.size());
  for (const OcrLine& line : lines) {
    tracked.push_back({line.text, line.bbox, line.confidence, false, std::nullopt});
  }
  return tracked;
}

void settle(std::span<TrackedLine> tracked, const OcrLine& line, LineFate fate) {
  for (TrackedLine& t : tracked) {
    // Skipping settled records lets identical lines be settled one by one: the first call takes
    // the earlier record, the second call the later.
    if (!t.fate && same_bits(t.confidence, line.confidence) && same_quad(t.quad, line.bbox)) {
      t.fate = fate;
      return;
    }
  }
}

}  // namespace kavrel::ocr::fates
