/*
 * Plans how an image is scaled and cut into detection tiles, then cleans up the resulting boxes
 * and arranges them as text lines. Boxes from different tiles must already share one coordinate
 * frame when they reach merge_tile_boxes, because it compares their bounds directly. Growing a box
 * and testing whether it is level both index corners as top-left, top-right, bottom-right,
 * bottom-left, the order order_corners produces. Grouping yields indices rather than quads, so
 * data held in parallel with the quads can follow the same order.
 */
#include "engine/ocr/recognition/geometry.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::ocr::geometry {
namespace {

// The IEEE 754 total order, so that sorts stay well defined on NaN.
bool total_less(float a, float b) { return std::strong_order(a, b) < 0; }

// Zero has to be the first argument: std::max then returns it for NaN as well as for negatives,
// neither of which may be cast to an unsigned integer.
std::uint32_t rounded(float v) { return static_cast<std::uint32_t>(std::max(0.0F, std::round(v))); }

// The overlap of two bounding rectangles over their union; 0 when the union is empty.
float intersection_area(const Bounds& a, const Bounds& b) {
  const float w = std::min(a.max_x, b.max_x) - std::max(a.min_x, b.min_x);
  const float h = std::min(a.max_y, b.max_y) - std::max(a.min_y, b.min_y);
  // Both sides are tested because two negative gaps, from boxes apart on both axes, would multiply
  // to a positive area.
  return (w > 0 && h > 0) ? w * h : 0.0F;
}

float iou(const Bounds& a, const Bounds& b) {
  const float inter = intersection_area(a, b);
  const float uni = a.width() * a.height() + b.width() * b.height() - inter;
  return uni > 0 ? inter / uni : 0.0F;
}

bool joins_without_space(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x3000 && c <= 0x303F);
}

char32_t first_char(std::string_view s) {
  const auto c = text::decode_utf8_at(s, 0);
  // The replacement character lies outside the ranges of joins_without_space, so undecodable text
  // is spaced like a Latin word.
  return c ? c->code_point : U'\uFFFD';
}

char32_t last_char(std::string_view s) {
  // Needs a non-empty string, as size() - 1 would wrap; join_line_texts checks this before the
  // call. The loop steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the
  // last character.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0U) == 0x80U) --i;
  const auto c = text::decode_utf8_at(s, i);
  return c ? c->code_point : U'\uFFFD';
}

}  // namespace

float distance(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }

Bounds bounds_of(const Quad& quad) {
  Bounds b{quad[0].x, quad[0].y, quad[0].x, quad[0].y};
  for (const Point& p : quad) {
    b.min_x = std::min(b.min_x, p.x);
    b.min_y = std::min(b.min_y, p.y);
    b.max_x = std::max(b.max_x, p.x);
    b.max_y = std::max(b.max_y, p.y);
  }
  return b;
}

TilePlan detection_tiles(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t long_side = std::max(width, height);
  const std::uint32_t short_side = std::min(width, height);
  if (long_side <= kTileLimit) return TilePlan{{TileRect{0, 0, width, height}}, 1.0F};
  const auto fl = static_cast<float>(long_side);
  const auto fs = static_cast<float>(short_side);
  // An ordinary photo shrinks to a single tile: 4000 x 3000 has aspect 1.33, so c = 0.48 and the
  // tile is 1920 x 1440.
  if (fl / fs < kLongStripAspect) {
    const float c = static_cast<float>(kTileLimit) / fl;
    return TilePlan{{TileRect{0, 0, rounded(c * static_cast<float>(width)), rounded(c * static_cast<float>(height))}},
                    c};
  }
  // A strip is scaled by its short side only, and never enlarged, so small text along its length
  // keeps its resolution.
  float c = std::min(static_cast<float>(kTileLimit) / fs, 1.0F);
  std::uint32_t w = rounded(c * static_cast<float>(width));
  std::uint32_t h = rounded(c * static_cast<float>(height));
  std::uint32_t full = std::max(w, h);
  if (full <= kTileLimit) return TilePlan{{TileRect{0, 0, w, h}}, c};
  // Rounds up so that the tail is covered. A 1000 x 5000 strip gives (3080 + 1791) / 1792 = 2
  // steps, hence 3 tiles.
  const std::uint32_t steps = (full - kTileLimit + kTileStride - 1) / kTileStride;
  std::uint32_t count = steps + 1;
  if (steps >= kMaxTiles) {
    // Shrinks further until the tile cap spans the whole length: 1000 x 20000 would need 12 tiles,
    // so c becomes 0.7232 and 8 tiles cover 723 x 14464.
    c *= static_cast<float>(kMaxTiledSide) / static_cast<float>(full);
    w = rounded(c * static_cast<float>(width));
    h = rounded(c * static_cast<float>(height));
    full = std::max(w, h);
    count = kMaxTiles;
  }
  TilePlan plan{{}, c};
  const bool along_x = h < w;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The last tile is pulled back to end at the edge at full length, overlapping more: for length
    // 5000 the starts are 0, 1792 and 3080.
    const std::uint32_t start = full > kTileLimit ? std::min(full - kTileLimit, i * kTileStride) : 0;
    const std::uint32_t length = std::min(full - start, kTileLimit);
    plan.tiles.push_back(along_x ? TileRect{start, 0, length, h} : TileRect{0, start, w, length});
  }
  return plan;
}

Quad order_corners(const std::array<Point, 4>& points) {
  std::array<Point, 4> p = points;
  // The two smallest x values form the left pair and the others the right; within each pair the
  // smaller y is the top corner.
  std::ranges::stable_sort(p, [](const Point& a, const Point& b) { return total_less(a.x, b.x); });
  const bool left_swapped = p[1].y < p[0].y;
  const bool right_swapped = p[3].y < p[2].y;
  const Point tl = left_swapped ? p[1] : p[0];
  const Point bl = left_swapped ? p[0] : p[1];
  const Point tr = right_swapped ? p[3] : p[2];
  const Point br = right_swapped ? p[2] : p[3];
  return Quad{tl, tr, br, bl};
}

Quad unclip(const Quad& q, float ratio) {
  const float w = std::max(distance(q[0], q[1]), distance(q[3], q[2]));
  const float h = std::max(distance(q[0], q[3]), distance(q[1], q[2]));
  if (!(w > 0) || !(h > 0)) return q;
  // A 100 x 20 box with ratio 1.5 gets a margin of 1.5 * 2000 / 240 = 12.5 and becomes 125 x 45.
  return expand(q, ratio * w * h / (2.0F * (w + h)));
}

Quad expand(const Quad& q, float margin) {
  const float w = std::max(distance(q[0], q[1]), distance(q[3], q[2]));
  const float h = std::max(distance(q[0], q[3]), distance(q[1], q[2]));
  if (!(w > 0) || !(h > 0)) return q;
  const Point c{(q[0].x + q[1].x + q[2].x + q[3].x) / 4.0F, (q[0].y + q[1].y + q[2].y + q[3].y) / 4.0F};
  const float wu = std::max(w, 1e-6F);
  const float hv = std::max(h, 1e-6F);
  // u runs along the top edge and v down the left edge, so the growth follows a tilted box instead
  // of the image axes.
  const Point u{(q[1].x - q[0].x) / wu, (q[1].y - q[0].y) / wu};
  const Point v{(q[3].x - q[0].x) / hv, (q[3].y - q[0].y) / hv};
  const float a = w / 2.0F + margin;
  const float b = h / 2.0F + margin;
  auto at = [&](float su, float sv) { return Point{c.x + su * a * u.x + sv * b * v.x, c.y + su * a * u.y + sv * b * v.y}; };
  return Quad{at(-1, -1), at(1, -1), at(1, 1), at(-1, 1)};
}

bool covered_by_wider_box(const ScoredQuad& box, const std::vector<ScoredQuad>& all) {
  if (all.empty()) return false;
  const Bounds b = bounds_of(box.quad);
  const float bw = b.width();
  const float bh = b.height();
  const auto level = [bh](const Quad& q) { return std::abs(q[1].y - q[0].y) <= bh / 2.0F; };
  if (!(bh > 0) || !(bw > bh) || !level(box.quad)) return false;
  const float area = bw * bh;
  for (const ScoredQuad& other : all) {
    const Bounds o = bounds_of(other.quad);
    // A 100 x 20 box scoring 0.8 is dropped for one at least 125 wide, 15 to 26.6 high, scoring
    // 0.72 or more and covering 1700 of its 2000 pixels. The width factor also keeps a box from
    // matching itself in the list.
    if (other.score >= 0.9F * box.score && o.width() >= 1.25F * bw && o.height() >= 0.75F * bh &&
        o.height() <= 1.33F * bh && level(other.quad) && intersection_area(b, o) >= 0.85F * area) {
      return true;
    }
  }
  return false;
}

std::vector<ScoredQuad> merge_tile_boxes(const std::vector<ScoredQuad>& boxes, float overlap_limit) {
  std::vector<ScoredQuad> left;
  left.reserve(boxes.size());
  for (const ScoredQuad& box : boxes) {
    // Compares against the full input, not the survivors, so the result does not depend on input
    // order.
    if (!covered_by_wider_box(box, boxes)) left.push_back(box);
  }
  std::ranges::stable_sort(left, [](const ScoredQuad& a, const ScoredQuad& b) { return total_less(b.score, a.score); });
  std::vector<ScoredQuad> kept;
  std::vector<Bounds> kept_bounds;
  for (const ScoredQuad& box : left) {
    const Bounds b = bounds_of(box.quad);
    // Greedy suppression: the score order means a box can only lose to one scoring at least as
    // high. Two 100 x 20 boxes shifted by 10 pixels give 1800 / 2200 = 0.82.
    const bool overlaps = std::ranges::any_of(kept_bounds, [&](const Bounds& k) { return iou(b, k) > overlap_limit; });
    if (overlaps) continue;
    kept.push_back(box);
    kept_bounds.push_back(b);
  }
  return kept;
}

void order_in_row(std::span<const Quad> quads, std::span<std::size_t> row) {
  const auto mean_x = [&](std::size_t i) {
    const Quad& q = quads[i];
    return (q[0].x + q[1].x + q[2].x + q[3].x) * 0.25F;
  };
  std::ranges::stable_sort(row, [&](std::size_t a, std::size_t b) { return total_less(mean_x(a), mean_x(b)); });
}

std::vector<std::vector<std::size_t>> group_lines(const std::vector<Quad>& quads) {
  struct Item {
    float top, bottom;
  };
  std::vector<Item> items;
  items.reserve(quads.size());
  for (const Quad& q : quads) {
    const Bounds b = bounds_of(q);
    items.push_back({b.min_y, b.max_y});
  }
  std::vector<std::size_t> order(quads.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Taking boxes from top to bottom lets each line's vertical span grow downwards as members join.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return total_less(items[a].top, items[b].top); });
  struct Line {
    float top, bottom;
    std::vector<std::size_t> members;
  };
  std::vector<Line> lines;
  for (const std::size_t i : order) {
    const Item& it = items[i];
    Line* joined = nullptr;
    for (Line& line : lines) {
      const float overlap = std::min(it.bottom, line.bottom) - std::max(it.top, line.top);
      if (!(overlap > 0)) continue;
      const float hm = std::min(it.bottom - it.top, line.bottom - line.top);
      // Half of the smaller height must overlap. With a line at 0 to 20, a box at 8 to 30 overlaps
      // by 12 and joins, stretching the line to 30; a box at 22 to 42 then overlaps by only 8 and
      // starts a new line.
      if (hm <= 0 || overlap >= 0.5F * hm) {
        joined = &line;
        break;
      }
    }
    if (joined == nullptr) {
      lines.push_back(Line{it.top, it.bottom, {i}});
    } else {
      joined->top = std::min(joined->top, it.top);
      joined->bottom = std::max(joined->bottom, it.bottom);
      joined->members.push_back(i);
    }
  }
  std::ranges::stable_sort(lines, [](const Line& a, const Line& b) { return total_less(a.top, b.top); });
  std::vector<std::vector<std::size_t>> out;
  out.reserve(lines.size());
  for (Line& line : lines) {
    order_in_row(quads, line.members);
    out.push_back(std::move(line.members));
  }
  return out;
}

std::string join_line_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& raw : texts) {
    const std::string_view t = text::trim_white_space(raw);
    // Skipping blanks avoids double spaces and guarantees first_char and last_char a non-empty
    // string.
    if (t.empty()) continue;
    if (!out.empty() && !joins_without_space(last_char(out)) && !joins_without_space(first_char(t))) out.push_back(' ');
    out.append(t);
  }
  return out;
}

}  // namespace kavrel::ocr::geometry
