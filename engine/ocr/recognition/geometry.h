#pragma once
// The plain geometry of the OCR engine: where an image is cut into detection
// tiles, the corner order of a region, growing a region, merging the regions
// of neighbouring tiles, and grouping regions into reading-order lines. Every
// function is deterministic, allocates only its result and touches no shared
// state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ocr/ocr_line.h"

namespace kavrel::ocr {

// Point, Quad and OcrLine are the records of core/ocr/ocr_line.h.

struct ScoredQuad {
  Quad quad;
  float score = 0;
  bool operator==(const ScoredQuad&) const = default;
};

// A rectangle of the resized image that is fed to detection as one input.
struct TileRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TileRect&) const = default;
};

struct TilePlan {
  std::vector<TileRect> tiles;
  float scale = 1;  // the image is resized by this factor before it is cut
};

struct AssembledText {
  std::vector<OcrLine> lines;  // reading order
  std::string text;            // the lines' texts joined with "\n"
  float confidence = 0;        // mean of the lines' confidences, 0 without lines
};

namespace geometry {

inline constexpr std::uint32_t kTileLimit = 1920;
inline constexpr std::uint32_t kTileStride = 1792;  // neighbours overlap by at least 128 pixels
inline constexpr float kLongStripAspect = 1.8F;
inline constexpr std::uint32_t kMaxTiles = 8;
inline constexpr std::uint32_t kMaxTiledSide = kTileLimit + (kMaxTiles - 1) * kTileStride;  // 14464
inline constexpr float kMinLineConfidence = 0.5F;

// Images up to 1920 on the long side are one tile; larger ones are scaled down
// to 1920, and long strips are cut into overlapping tiles (at most 8) along
// their long side instead.
TilePlan detection_tiles(std::uint32_t width, std::uint32_t height);

// Four points in any order, as top-left, top-right, bottom-right, bottom-left.
Quad order_corners(const std::array<Point, 4>& points);

// The box grown by ratio * area / perimeter on every side, as a parallelogram
// about the old centre. A box with a zero side comes back unchanged.
Quad unclip(const Quad& quad, float ratio);

// The box grown by `margin` pixels on every side along its own edges, as a parallelogram about the
// old centre. A box with a zero side comes back unchanged.
Quad expand(const Quad& quad, float margin);

// Drops the pieces of a line that a wider box covers, then the boxes whose
// bounding rectangles overlap an already kept, higher-scoring one by more
// than `overlap_limit` (intersection over union). Highest score first.
std::vector<ScoredQuad> merge_tile_boxes(const std::vector<ScoredQuad>& boxes, float overlap_limit);

// Whether `box` is a piece of a level line that a clearly wider box of the
// list, of about its height and score, covers.
bool covered_by_wider_box(const ScoredQuad& box, const std::vector<ScoredQuad>& all);

// Orders one text row, given as indices into `quads`, from left to right: by the mean of each
// quad's four x coordinates, in the floats' total order (NaN sorts too); equal means keep their
// order.
void order_in_row(std::span<const Quad> quads, std::span<std::size_t> row);

// Lines of quads in reading order, each a list of indices into `quads` from
// left to right.
std::vector<std::vector<std::size_t>> group_lines(const std::vector<Quad>& quads);

// The texts of one line, trimmed, joined with one space except where either
// side of the joint is CJK, Hangul, full-width or CJK punctuation.
std::string join_line_texts(const std::vector<std::string>& texts);

// The axis-aligned bounds of a quad.
struct Bounds {
  float min_x = 0;
  float min_y = 0;
  float max_x = 0;
  float max_y = 0;
  float width() const { return max_x - min_x; }
  float height() const { return max_y - min_y; }
};
Bounds bounds_of(const Quad& quad);

float distance(Point a, Point b);

}  // namespace geometry
}  // namespace kavrel::ocr
