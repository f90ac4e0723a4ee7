// ActiveSources as the session state and the mute reply carry it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/contract/audio_records.h"
#include "core/json/record.h"

namespace json = kavrel::json;
using kavrel::ops::records::ActiveSources;

namespace holder {
// A reply member that may hold the sources, null, or be absent.
struct Holder {
  std::optional<ActiveSources> active;
};
}  // namespace holder

KAVREL_JSON_DECLARE(holder::Holder);
template <>
struct kavrel::json::Describe<holder::Holder> {
  using T = holder::Holder;
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{field("active", &T::active)};
};
KAVREL_JSON_DEFINE(holder::Holder);

TEST(ActiveSourcesJson, ReadsBothFlagsAndNullAsNone) {
  struct Case {
    const char* text;
    std::optional<ActiveSources> value;  // read as an optional
    bool ok;
  };
  const Case cases[] = {
      {R"({"mic":true,"desktop":false})", ActiveSources{true, false}, true},
      {R"({"desktop":true,"mic":true,"other":1})", ActiveSources{true, true}, true},
      {"null", std::nullopt, true},
      {R"({"mic":true})", std::nullopt, false},
      {R"({"mic":1,"desktop":false})", std::nullopt, false},
      {R"({"mic":true,"mic":false,"desktop":false})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<holder::Holder>(std::string(R"({"active":)") + c.text + "}");
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->active, c.value) << c.text;
    }
  }
  EXPECT_FALSE(json::from_text<holder::Holder>("{}")->active);
  EXPECT_EQ(json::to_text(ActiveSources{false, true}).value(), R"({"mic":false,"desktop":true})");
}
