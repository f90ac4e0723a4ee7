#include "client/screen_capture/geometry.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <string>

#include "core/json/io.h"

namespace kavrel::client::screen_capture::geometry {

namespace {

// Edges in 64 bits: x + width cannot overflow.
struct Edges {
  std::int64_t left, top, right, bottom;
};

Edges edges(const ScreenRect& r) noexcept {
  return {r.x, r.y, std::int64_t{r.x} + r.width, std::int64_t{r.y} + r.height};
}

constexpr std::int64_t kMinSide = 8;
constexpr std::int64_t kMaxSide = 16384;
constexpr std::int64_t kMaxPixels = 33554432;

}  // namespace

bool is_all_displays(const OcrMonitor& monitor) noexcept { return monitor.name.starts_with(kAllDisplaysPrefix); }

std::optional<ScreenRect> intersect(const ScreenRect& a, const ScreenRect& b) noexcept {
  const Edges ea = edges(a);
  const Edges eb = edges(b);
  const std::int64_t left = std::max(ea.left, eb.left);
  const std::int64_t right = std::min(ea.right, eb.right);
  const std::int64_t top = std::max(ea.top, eb.top);
  const std::int64_t bottom = std::min(ea.bottom, eb.bottom);
  if (left >= right || top >= bottom) return std::nullopt;
  return ScreenRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

bool contains(const ScreenRect& outer, const ScreenRect& inner) noexcept {
  const Edges o = edges(outer);
  const Edges i = edges(inner);
  return i.left >= o.left && i.top >= o.top && i.right <= o.right && i.bottom <= o.bottom;
}

void append_all_displays(std::vector<OcrMonitor>& monitors) {
  if (monitors.size() < 2) return;
  Edges box = edges(monitors.front().bounds);
  for (const OcrMonitor& m : monitors) {
    const Edges e = edges(m.bounds);
    box.left = std::min(box.left, e.left);
    box.top = std::min(box.top, e.top);
    box.right = std::max(box.right, e.right);
    box.bottom = std::max(box.bottom, e.bottom);
  }
  const std::int64_t width = box.right - box.left;
  const std::int64_t height = box.bottom - box.top;
  if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide || width * height > kMaxPixels)
    return;

  std::string name(kAllDisplaysPrefix);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (i > 0) name += '|';
    name += fmt::format("{}:{}:{}", monitors[i].name, json::debug_string(monitors[i].bounds), monitors[i].scale_factor);
  }
  OcrMonitor all;
  all.index = monitors.size();
  all.name = std::move(name);
  all.bounds = ScreenRect{static_cast<std::int32_t>(box.left), static_cast<std::int32_t>(box.top),
                          static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  all.scale_factor = 1.0;
  monitors.push_back(std::move(all));
}

void mask(std::span<std::uint8_t> pixels, std::size_t stride, std::size_t bytes_per_pixel, const ScreenRect& frame,
          std::span<const ScreenRect> exclusions) {
  if (bytes_per_pixel < 3) return;
  for (const ScreenRect& exclusion : exclusions) {
    const auto cut = intersect(exclusion, frame);
    if (!cut) continue;
    const std::size_t col0 = static_cast<std::size_t>(std::int64_t{cut->x} - frame.x);
    const std::size_t row0 = static_cast<std::size_t>(std::int64_t{cut->y} - frame.y);
    for (std::size_t r = row0; r < row0 + cut->height; ++r) {
      const std::size_t row_start = r * stride + col0 * bytes_per_pixel;
      for (std::size_t c = 0; c < cut->width; ++c) {
        const std::size_t at = row_start + c * bytes_per_pixel;
        if (at + 3 > pixels.size()) break;
        std::memset(pixels.data() + at, 0, 3);
      }
    }
  }
}

bool fully_covered(const ScreenRect& area, std::span<const ScreenRect> rects) {
  std::vector<Edges> kept;
  kept.reserve(rects.size());
  for (const ScreenRect& r : rects) {
    if (auto cut = intersect(r, area)) kept.push_back(edges(*cut));
  }
  if (kept.empty()) return false;

  const Edges a = edges(area);
  std::vector<std::int64_t> bands;
  bands.reserve(kept.size() * 2 + 2);
  bands.push_back(a.top);
  bands.push_back(a.bottom);
  for (const Edges& e : kept) {
    bands.push_back(e.top);
    bands.push_back(e.bottom);
  }
  std::ranges::sort(bands);
  bands.erase(std::unique(bands.begin(), bands.end()), bands.end());

  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  spans.reserve(kept.size());
  for (std::size_t b = 0; b + 1 < bands.size(); ++b) {
    const std::int64_t y0 = bands[b];
    const std::int64_t y1 = bands[b + 1];
    spans.clear();
    for (const Edges& e : kept) {
      if (e.top <= y0 && e.bottom >= y1) spans.emplace_back(e.left, e.right);
    }
    if (spans.empty()) return false;
    std::ranges::sort(spans);
    std::int64_t reach = a.left;
    for (const auto& [left, right] : spans) {
      if (left > reach) break;
      reach = std::max(reach, right);
    }
    if (reach < a.right) return false;
  }
  return true;
}

}  // namespace kavrel::client::screen_capture::geometry
