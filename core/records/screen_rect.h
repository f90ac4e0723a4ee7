#pragma once
// The capture rectangle shared by the engine and the application: pixel
// position of the top-left corner and size. JSON: {"x","y","width","height"},
// all four required, or [x, y, width, height].

#include <cstdint>

#include "core/json/io.h"

namespace kavrel::records {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

}  // namespace kavrel::records

KAVREL_JSON_DECLARE(kavrel::records::ScreenRect);
