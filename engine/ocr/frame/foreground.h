#pragma once
// Which applications recently had the foreground window, and where it was.
//
// The automatic screen OCR records the foreground window that comes with each
// captured frame; the automatic-OCR operations later ask which application
// most recently had a window over a screen area. The memory holds the 16
// applications seen last, oldest first. It has no lock of its own: its owner
// guards it and makes every call with that lock held (no call blocks).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/screen_rect.h"

namespace kavrel::ocr {

struct ForegroundSighting {
  std::string name;  // the application's name, or the game id the engine knows for it
  records::ScreenRect rect;
  std::chrono::steady_clock::time_point seen_at;
};

class ForegroundMemory {
 public:
  static constexpr std::size_t kCapacity = 16;
  // The rectangle that covers the whole desktop plane.
  static constexpr records::ScreenRect kWholeDesktop{-1'073'741'824, -1'073'741'824, 2'147'483'648U, 2'147'483'648U};

  // Records a sighting: an earlier one of the same name (byte for byte) is dropped, the new one
  // goes to the end, and past 16 the oldest is dropped.
  void record(std::string name, const records::ScreenRect& rect, std::chrono::steady_clock::time_point now);

  // The latest sighting no older than `max_age` (one dated after `now` counts as age 0) whose
  // rectangle overlaps `area` with a positive area; on equal times the later one in the list.
  std::optional<std::pair<std::string, records::ScreenRect>> recent_overlapping(
      const records::ScreenRect& area, std::chrono::steady_clock::time_point now,
      std::chrono::steady_clock::duration max_age) const;

  const std::vector<ForegroundSighting>& sightings() const noexcept { return sightings_; }

 private:
  std::vector<ForegroundSighting> sightings_;
};

// Whether two rectangles share an area of at least one pixel (edges in 64-bit arithmetic).
bool rects_overlap(const records::ScreenRect& a, const records::ScreenRect& b);

}  // namespace kavrel::ocr
