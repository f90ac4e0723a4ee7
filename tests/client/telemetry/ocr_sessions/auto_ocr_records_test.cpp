// The automatic-OCR pieces the summaries are made of, as the application
// reads and writes them: the host's display, the capture rectangle, the three
// word choices, the gaming UI settings of the engine's replies and the
// capture margin.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/contract/auto_ocr.h"
#include "core/contract/enums.h"
#include "core/contract/game_records.h"
#include "core/json/io.h"
#include "core/records/screen_rect.h"

namespace kavrel::client::telemetry::auto_ocr_records_test {
namespace {

using json::Value;

constexpr const char* kDisplay =
    R"({"index":0,"count":1,"bounds":{"x":0,"y":0,"width":1920,"height":1080}})";

Value with(const char* base, const char* key, Value v) {
  Value doc = Value::parse(base);
  doc[key] = std::move(v);
  return doc;
}

TEST(AutoOcrRecords, TheHostsDisplayTakesItsDefaultsAndRefusesWhatItDoesNotKnow) {
  auto plain = json::from_value<ops::HostDisplay>(Value::parse(kDisplay));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->all_displays);
  EXPECT_FALSE(plain->refresh_hz);
  EXPECT_FALSE(plain->rotation);
  EXPECT_EQ(plain->scale_factor, 1.0);
  EXPECT_EQ(json::from_value<ops::HostDisplay>(with(kDisplay, "scale_factor", 2))->scale_factor, 2.0);
  EXPECT_FALSE(json::from_value<ops::HostDisplay>(with(kDisplay, "refresh_hz", nullptr))->refresh_hz);

  struct Case {
    const char* what;
    Value doc;
    const char* error;
  };
  const Case refused[] = {
      {"an extra key", with(kDisplay, "name", "DP-1"), "unknown field `name`"},
      {"a negative index", with(kDisplay, "index", -1), "invalid value"},
      {"a fractional index", with(kDisplay, "index", 0.5), "invalid type"},
      {"no bounds", [] {
         Value d = Value::parse(kDisplay);
         d.erase("bounds");
         return d;
       }(),
       "missing field `bounds`"},
      {"no index nor count", Value{{"bounds", {{"x", 0}, {"y", 0}, {"width", 8}, {"height", 8}}}},
       "missing field `index`"},
      {"a count past 32 bits", with(kDisplay, "count", 4294967296LL), "invalid value"},
  };
  for (const auto& c : refused) {
    auto read = json::from_value<ops::HostDisplay>(c.doc);
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().text().find(c.error), std::string::npos) << c.what << ": " << read.error().text();
  }

  // Written with all seven keys in declaration order; the unknown facts as null.
  auto text = json::to_text(*plain);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"index":0,"count":1,"all_displays":false,"bounds":{"x":0,"y":0,"width":1920,"height":1080},)"
            R"("refresh_hz":null,"rotation":null,"scale_factor":1.0})");
}

TEST(AutoOcrRecords, TheCaptureRectangleSkipsUnknownKeysAndKeepsItsRanges) {
  auto read = json::from_value<records::ScreenRect>(Value{{"x", -100}, {"y", 0}, {"width", 8}, {"height", 8}, {"z", 1}});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->x, -100);
  EXPECT_FALSE(json::from_value<records::ScreenRect>(Value{{"x", 0}, {"y", 0}, {"width", -1}, {"height", 8}}));
  auto missing = json::from_value<records::ScreenRect>(Value{{"x", 0}, {"height", 8}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `y`"), std::string::npos) << missing.error().text();
}

TEST(AutoOcrRecords, WordChoicesUiSettingsAndTheMargin) {
  auto backend = json::from_value<ops::CaptureBackend>(Value("wgc"));
  ASSERT_TRUE(backend);
  EXPECT_EQ(*json::to_text(*backend), R"("dxgi")");
  EXPECT_FALSE(json::from_value<ops::AutoOcrMode>(Value("Chat"))) << "words are matched exactly";
  EXPECT_EQ(*json::to_text(ops::AutoOcrOutput::App), R"("app")");

  auto ui = json::from_value<ops::records::GameUiSettings>(Value::object());
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->activation_mode, ops::ActivationMode::Auto);
  EXPECT_TRUE(ui->auto_download);
  EXPECT_FALSE(ui->manual_enabled);
  auto odd = json::from_value<ops::records::GameUiSettings>(Value{{"activation_mode", "sometimes"}});
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().text().find("sometimes"), std::string::npos) << odd.error().text();
  EXPECT_FALSE(json::from_value<ops::records::GameUiSettings>(Value{{"auto_download", nullptr}}));

  EXPECT_EQ(*json::from_value<ops::CaptureMargin>(Value::array({3, 4})), (ops::CaptureMargin{3, 4}));
  EXPECT_FALSE(json::from_value<ops::CaptureMargin>(Value::array({3}))) << "both values are required";
  EXPECT_FALSE(json::from_value<ops::CaptureMargin>(Value{{"x", 4294967296LL}, {"y", 0}}));
}

}  // namespace
}  // namespace kavrel::client::telemetry::auto_ocr_records_test
