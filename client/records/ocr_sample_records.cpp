#include "client/records/ocr_sample_records.h"

#include "core/json/record.h"

using namespace kavrel::client;

template <>
struct kavrel::json::Describe<NormRect> {
  using T = NormRect;
  static constexpr std::string_view name = "NormRect";
  static constexpr auto fields =
      std::tuple{field("x", &T::x), field("y", &T::y), field("w", &T::w), field("h", &T::h)};
};
KAVREL_JSON_DEFINE(NormRect);

template <>
struct kavrel::json::Describe<SampleDisplayInfo> {
  using T = SampleDisplayInfo;
  static constexpr std::string_view name = "DisplayInfo";
  static constexpr auto fields =
      std::tuple{field("width", &T::width), field("height", &T::height), field("scale_factor", &T::scale_factor)};
};
KAVREL_JSON_DEFINE(SampleDisplayInfo);

template <>
struct kavrel::json::Describe<SampleLine> {
  using T = SampleLine;
  static constexpr std::string_view name = "SampleLine";
  static constexpr auto fields = std::tuple{
      field("text", &T::text),
      field("confidence", &T::confidence),
      field("quad", &T::quad),
      field("kept", &T::kept),
      field("drop_reason", &T::drop_reason),
      field("speaker_redacted", &T::speaker_redacted),
  };
};
KAVREL_JSON_DEFINE(SampleLine);
