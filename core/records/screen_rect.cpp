/*
 * Gives the capture rectangle its JSON form, a test of its size and a padded copy. Neither method
 * changes the rectangle or calls the other, so a padded result has not been through validate.
 */
#include "core/records/screen_rect.h"

#include <algorithm>

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::records::ScreenRect> {
  using T = kavrel::records::ScreenRect;
  static constexpr std::string_view name = "ScreenRect";
  static constexpr auto fields = std::tuple{
      field("x", &T::x),
      field("y", &T::y),
      field("width", &T::width),
      field("height", &T::height),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::ScreenRect);

namespace kavrel::records {

std::optional<std::string> ScreenRect::validate() const {
  constexpr std::uint32_t kMinSide = 8;
  constexpr std::uint32_t kMaxSide = 16384;
  constexpr std::uint64_t kMaxArea = 32ull * 1024 * 1024;
  const bool ok = width >= kMinSide && width <= kMaxSide && height >= kMinSide && height <= kMaxSide &&
                  std::uint64_t{width} * height <= kMaxArea;
  if (ok) return std::nullopt;
  return std::string("OCR capture area must be at least 8x8 and at most 32 megapixels");
}

ScreenRect ScreenRect::padded_within(const ScreenRect& bounds) const {
  constexpr std::int64_t kPadX = 12;
  constexpr std::int64_t kPadY = 4;
  const std::int64_t right = std::int64_t{x} + width;
  const std::int64_t bottom = std::int64_t{y} + height;
  const std::int64_t bounds_right = std::int64_t{bounds.x} + bounds.width;
  const std::int64_t bounds_bottom = std::int64_t{bounds.y} + bounds.height;

  // With x 5, width 100 and bounds from 0 to 1920, left is max(-7, 0) = 0 and the right edge is
  // 117, so the padding is cut on one side only.
  const std::int64_t left = std::max<std::int64_t>(std::int64_t{x} - kPadX, bounds.x);
  const std::int64_t top = std::max<std::int64_t>(std::int64_t{y} - kPadY, bounds.y);
  const std::int64_t padded_right = std::min(right + kPadX, bounds_right);
  const std::int64_t padded_bottom = std::min(bottom + kPadY, bounds_bottom);

  // The unpadded edges are tested, so touching the bounds still counts as inside. The emptiness
  // test then catches cases such as bounds of zero width.
  const bool inside = x >= bounds.x && y >= bounds.y && right <= bounds_right && bottom <= bounds_bottom;
  if (!inside || left >= padded_right || top >= padded_bottom) return *this;
  // Inside the bounds, every padded edge lies within the bounds' own
  // coordinate range, so the narrowing below cannot lose anything.
  return ScreenRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(padded_right - left),
                    static_cast<std::uint32_t>(padded_bottom - top)};
}

}  // namespace kavrel::records
