/*
 * Estimates the text colour near the two ends of a line of text. measure_line places windows along
 * the line's box and accepts one when both its halves give similar colours. For each half,
 * window_ink samples pixels on a grid, estimates the background, keeps samples that stand out from
 * it and have something much darker close by, and returns the median of their most common colour.
 * Nothing is kept between calls, and a missing colour means no window was convincing.
 */
#include "engine/ocr/measure/line_ink.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "engine/ocr/measure/line_pixels.h"

namespace kavrel::ocr::line_ink {
namespace {

// Straight-line distance in RGB: greys 32 levels apart are about 55.4 away and agree, 33 levels
// apart about 57.2 and do not.
constexpr float kAgreeDistance = 56.0F;

std::uint32_t truncated(float v) {
  // Written so that NaN gives 0 as well; together with the upper limit this keeps the cast within
  // its defined range.
  if (!(v > 0.0F)) return 0;
  if (v >= 4294967296.0F) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}

// Does no bounds check, so callers must keep x and y inside the image.
Rgb pixel(const RgbView& image, std::size_t x, std::size_t y) {
  const std::uint8_t* p = image.pixels + (y * image.width + x) * 3;
  return {p[0], p[1], p[2]};
}

int luma(const Rgb& c) { return line_pixels::luma(c.r, c.g, c.b); }

float distance(const Rgb& a, const Rgb& b) {
  const float dr = float(a.r) - float(b.r), dg = float(a.g) - float(b.g), db = float(a.b) - float(b.b);
  return std::sqrt(dr * dr + dg * dg + db * db);
}

// Whether the 5 x 5 neighbourhood of (x, y), cut at the image's edges, holds a pixel whose
// luma is at most `limit`.
bool darker_near(const RgbView& image, std::size_t x, std::size_t y, int limit) {
  // The start is tested before subtracting because unsigned values would wrap below zero. The end
  // is exclusive: x = 1 covers columns 0 to 3.
  const std::size_t xa = x >= 2 ? x - 2 : 0, xb = std::min(image.width, x + 3);
  const std::size_t ya = y >= 2 ? y - 2 : 0, yb = std::min(image.height, y + 3);
  for (std::size_t yy = ya; yy < yb; ++yy)
    for (std::size_t xx = xa; xx < xb; ++xx)
      if (luma(pixel(image, xx, yy)) <= limit) return true;
  return false;
}

// Looks for darker neighbours only, so a light stroke beside a dark edge is not plain, while the
// dark edge itself can be.
bool plain(const RgbView& image, std::size_t x, std::size_t y) {
  return !darker_near(image, x, y, luma(pixel(image, x, y)) - 40);
}

// Per-channel median: each channel sorted on its own, the value at n / 2.
Rgb median(const std::vector<Rgb>& colours) {
  std::vector<std::uint8_t> r, g, b;
  r.reserve(colours.size());
  g.reserve(colours.size());
  b.reserve(colours.size());
  for (const Rgb& c : colours) {
    r.push_back(c.r);
    g.push_back(c.g);
    b.push_back(c.b);
  }
  // Needs a non-empty list. For an even count this is the upper middle: of 4 values, the third
  // smallest. As channels are handled apart, the result may be a colour no pixel has.
  const std::size_t mid = colours.size() / 2;
  for (auto* channel : {&r, &g, &b}) std::ranges::nth_element(*channel, channel->begin() + long(mid));
  return {r[mid], g[mid], b[mid]};
}

struct Sample {
  std::size_t x, y;
  Rgb colour;
};

struct Candidate {
  Rgb colour;
  float distance;
};

Rgb average(const Rgb& a, const Rgb& b) {
  // The sums are computed as int, so 255 + 255 does not overflow; halves round down.
  return {static_cast<std::uint8_t>((a.r + b.r) / 2), static_cast<std::uint8_t>((a.g + b.g) / 2),
          static_cast<std::uint8_t>((a.b + b.b) / 2)};
}

bool agree(const Rgb& a, const Rgb& b) { return distance(a, b) <= kAgreeDistance; }

}  // namespace

std::optional<Rgb> window_ink(const RgbView& image, float fx0, float fx1, float fy0, float fy1) {
  const std::size_t x0 = truncated(fx0), x1 = truncated(fx1), y0 = truncated(fy0), y1 = truncated(fy1);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  const double area = static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0);
  // Aims at no more than about 4096 samples: a 200 x 40 window has 8000 pixels, the root of 8000 /
  // 4096 is 1.4, so the step is 2 and about 2000 are taken.
  const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(area / 4096.0))));
  const std::size_t x_end = std::min(image.width, x1), y_end = std::min(image.height, y1);

  std::vector<Sample> samples;
  samples.reserve(static_cast<std::size_t>(std::min(area, 4096.0)) + 64);
  for (std::size_t y = y0; y < y_end; y += step)
    for (std::size_t x = x0; x < x_end; x += step) samples.push_back({x, y, pixel(image, x, y)});
  // Passing this also proves that the window starts inside the image, which the band rows read
  // below depend on.
  if (samples.size() < 12) return std::nullopt;

  // Background: the plain samples, then the plain pixels of up to three rows above and
  // below the window (every step-th row of the two bands taken as one sequence).
  std::vector<Rgb> plains;
  for (const Sample& s : samples)
    if (plain(image, s.x, s.y)) plains.push_back(s.colour);
  std::vector<std::size_t> band_rows;
  for (std::size_t y = y0 >= 3 ? y0 - 3 : 0; y < y0; ++y) band_rows.push_back(y);
  for (std::size_t y = y1; y < std::min(image.height, y1 + 3); ++y) band_rows.push_back(y);
  // With a step of 2 and all six rows present, this takes the first and third row above and the
  // second below.
  for (std::size_t i = 0; i < band_rows.size(); i += step)
    for (std::size_t x = x0; x < x_end; x += step)
      if (plain(image, x, band_rows[i])) plains.push_back(pixel(image, x, band_rows[i]));
  Rgb background;
  // With fewer than 12 plain colours the median falls back to all samples, text included.
  if (plains.size() > 11) {
    background = median(plains);
  } else {
    std::vector<Rgb> all;
    all.reserve(samples.size());
    for (const Sample& s : samples) all.push_back(s.colour);
    background = median(all);
  }

  const int background_luma = luma(background);
  std::vector<Candidate> ink;
  for (const Sample& s : samples) {
    const int l = luma(s.colour);
    // Drops what is clearly darker than the background, such as a dark outline, then what is too
    // close to it in colour. The last test wants a pixel at least 96 darker nearby: a sample of
    // luma 250 needs one of 154 or less.
    if (l < background_luma - 48) continue;
    const float d = distance(s.colour, background);
    if (d < 64.0F) continue;
    if (!darker_near(image, s.x, s.y, l - 96)) continue;
    ink.push_back({s.colour, d});
  }
  // Ink must make up at least 4 percent of the samples: 80 out of 2000.
  if (ink.empty() || 25 * ink.size() < samples.size()) return std::nullopt;

  // The half most unlike the background, then the most crowded colour bin among them.
  std::ranges::stable_sort(ink, [](const Candidate& a, const Candidate& b) {
    return std::strong_order(a.distance, b.distance) > 0;
  });
  // Rounded up, so a single candidate survives and `bins` is never empty.
  ink.resize((ink.size() + 1) / 2);
  std::map<std::tuple<int, int, int>, std::size_t> bins;
  for (const Candidate& c : ink) ++bins[{c.colour.r / 24, c.colour.g / 24, c.colour.b / 24}];
  auto best = bins.begin();
  // The strict comparison leaves a tie with the lowest bin in map order, so equal counts give a
  // repeatable result.
  for (auto it = bins.begin(); it != bins.end(); ++it)
    if (it->second > best->second) best = it;
  auto centre = [](int bin) { return static_cast<std::uint8_t>(std::min(24 * bin + 12, 255)); };
  const auto [br, bg, bb] = best->first;
  const Rgb bin_centre{centre(br), centre(bg), centre(bb)};
  std::vector<Rgb> kept;
  kept.reserve(ink.size());
  // Reaches slightly past the bin to catch near shades across its border. A bin member is at most
  // 12 off per channel, about 20.8 in all, so the winning bin's own colours pass and the median
  // has input.
  for (const Candidate& c : ink)
    if (distance(c.colour, bin_centre) <= 28.0F) kept.push_back(c.colour);
  return median(kept);
}

LineInk measure_line(const RgbView& image, const Quad& quad) {
  const auto box = line_pixels::line_box(image, quad);
  if (!box) return {};
  const float left = box->left, right = box->right, top = box->top, bottom = box->bottom;
  if (right - left < 2.0F || bottom - top < 4.0F) return {};
  const float width = std::min(2.5F * (bottom - top), right - left);
  const float half = width / 2.0F;

  // A window succeeds when the inks of its two halves exist and agree.
  auto window = [&](float s) -> std::optional<Rgb> {
    const float e = s + width;
    const float m = (s + e) / 2.0F;
    const auto a = window_ink(image, s, m, top, bottom);
    const auto b = window_ink(image, m, e, top, bottom);
    if (!a || !b || !agree(*a, *b)) return std::nullopt;
    return average(*a, *b);
  };

  LineInk out;
  // Tries the very start, then half a window further in; positions running past the right end are
  // skipped. For the line above, that is 0 to 50 and 25 to 75.
  for (const float s : {left, left + half}) {
    if (s + width > right) continue;
    if ((out.head = window(s))) break;
  }
  // Goes from the right end inwards, so the window nearest the end wins: 250, 225, then 200 in the
  // same example.
  for (const float s : {right - width, right - width - half, right - width - 2.0F * half}) {
    if (s < left) continue;
    if ((out.tail = window(s))) break;
  }
  if (!out.tail && half >= 1.0F) {
    // Fallback: half-width windows from the right end towards the middle; the colour most
    // half-windows agree with, when at least two do.
    std::vector<Rgb> found;
    // In the same example the starts run from 275 down to 150, six half-windows.
    for (float s = right - half; s >= (left + right) / 2.0F; s -= half)
      if (auto ink = window_ink(image, s, s + half, top, bottom)) found.push_back(*ink);
    std::size_t best_count = 0;
    std::optional<Rgb> best;
    for (const Rgb& c : found) {
      const auto count = static_cast<std::size_t>(std::ranges::count_if(found, [&](const Rgb& o) { return agree(c, o); }));
      // Each colour agrees with itself, so a count of 2 means one other window supports it. On a
      // tie the one found first, nearer the right end, is kept.
      if (count > best_count) {
        best_count = count;
        best = c;
      }
    }
    if (best_count >= 2) out.tail = best;
  }
  return out;
}

}  // namespace kavrel::ocr::line_ink
