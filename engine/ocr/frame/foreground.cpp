/*
 * Keeps one sighting per application name in order of recording, and searches them for the newest
 * one that overlaps an area.
 */
#include "engine/ocr/frame/foreground.h"

#include <algorithm>
#include <cstdint>

namespace kavrel::ocr {

bool rects_overlap(const records::ScreenRect& a, const records::ScreenRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  // Rectangles that only touch don't overlap: x 0 with width 100 and x 100 give a difference of 0.
  return right - left > 0 && bottom - top > 0;
}

void ForegroundMemory::record(std::string name, const records::ScreenRect& rect,
                              std::chrono::steady_clock::time_point now) {
  // Has to run before the next line moves the name away.
  std::erase_if(sightings_, [&](const ForegroundSighting& s) { return s.name == name; });
  sightings_.push_back(ForegroundSighting{std::move(name), rect, now});
  // One removal is enough, since each call adds a single entry.
  if (sightings_.size() > kCapacity) sightings_.erase(sightings_.begin());
}

std::optional<std::pair<std::string, records::ScreenRect>> ForegroundMemory::recent_overlapping(
    const records::ScreenRect& area, std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::duration max_age) const {
  const ForegroundSighting* best = nullptr;
  for (const ForegroundSighting& s : sightings_) {
    const auto age = s.seen_at > now ? std::chrono::steady_clock::duration::zero() : now - s.seen_at;
    if (age > max_age || !rects_overlap(s.rect, area)) continue;
    if (!best || s.seen_at >= best->seen_at) best = &s;
  }
  if (!best) return std::nullopt;
  // Copies the entry, so the result stays valid when a later record changes the list.
  return std::pair{best->name, best->rect};
}

}  // namespace kavrel::ocr
