#include "core/records/screen_rect.h"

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
