// The OCR-session summary as a queue file and as an upload body: what the
// reader accepts and refuses, and how both forms are written.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/telemetry/ocr_session_summary.h"
#include "core/json/io.h"

namespace kavrel::client::telemetry::ocr_summary_record_test {
namespace {

using nlohmann::ordered_json;

// A summary with every optional member present.
OcrSessionSummary full() {
  OcrSessionSummary s;
  s.session_id = "s-1";
  s.run_id = "r-1";
  s.started_at = "2026-12-20T10:00:00Z";
  s.duration_seconds = 42;
  s.client_version = "1.2.3";
  s.mode = "chat";
  s.output = "app";
  s.end_reason = "stopped";
  s.capture = {"dxgi", "gdi", true, 1, 2, 3};
  s.display = {1920, 1080, 1.25, 0, 1, false, true, 60, "bgra8"};
  s.region = {"region", 0.1, 0.2, 0.5, 0.25, 960, 270, "manual"};
  s.game = OcrGameInfo{"g-1", "game.exe", 0.75, "borderless", 1600, 900, NormRect{0.1, 0.2, 0.3, 0.4}};
  s.config = {0.6F, 2, 500, "paddle", "v5", OcrPreprocessingInfo{}};
  s.stats.samples = 10;
  s.stats.capture_ms = OcrPercentiles{3, 10, 20};
  s.stats.ocr_ms = OcrPercentiles{3, 30, 40};
  s.stats.text_heatmap = OcrHeatmap{"monitor", 2, 1, {1, 2}};
  return s;
}

std::string stored(const OcrSessionSummary& s) {
  auto text = json::to_text(s);
  EXPECT_TRUE(text) << text.error().text();
  return text ? *text : std::string{};
}

// The stored text of the full summary, changed by `edit`.
std::string edited(const std::function<void(ordered_json&)>& edit) {
  auto doc = ordered_json::parse(stored(full()));
  edit(doc);
  return doc.dump();
}

TEST(OcrSummaryRecord, RefusesStoredTextsThatBreakTheReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // a part of the reader's message (value errors name the position)
  };
  const std::string base = stored(full());
  const std::string run_twice = [&] {
    std::string t = base;
    t.insert(t.find("\"run_id\""), R"("run_id":"r-2",)");
    return t;
  }();
  const Case cases[] = {
      {"a fractional schema version", edited([](auto& d) { d["schema_version"] = 1.0; }), "floating point `1.0`, expected u32"},
      {"a negative schema version", edited([](auto& d) { d["schema_version"] = -1; }), "integer `-1`, expected u32"},
      {"a schema version as text", edited([](auto& d) { d["schema_version"] = "1"; }), "string \"1\", expected u32"},
      {"a key given twice", run_twice, "duplicate field `run_id`"},
      {"no stats", edited([](auto& d) { d.erase("stats"); }), "missing field `stats`"},
      {"neither session id nor stats", edited([](auto& d) {
         d.erase("stats");
         d.erase("session_id");
       }),
       "missing field `session_id`"},
      {"text after the object", base + " x", ""},
      {"a file cut short", base.substr(0, base.size() / 2), ""},
      {"not an object", "[]", ""},
      {"a drop reason missing", edited([](auto& d) { d["stats"]["dropped"].erase("duplicate"); }),
       "missing field `duplicate`"},
      {"polarity null", edited([](auto& d) { d["stats"]["polarity"] = nullptr; }), "null, expected struct Polarity"},
      {"a negative counter", edited([](auto& d) { d["stats"]["samples"] = -1; }), "expected u32"},
      {"a fractional counter", edited([](auto& d) { d["stats"]["samples"] = 1.5; }), "expected u32"},
      {"a counter past 32 bits", edited([](auto& d) { d["stats"]["samples"] = 4294967296LL; }), "expected u32"},
      {"a histogram cell past 32 bits",
       edited([](auto& d) { d["stats"]["confidence_hist"][0] = 4294967296LL; }), "expected u32"},
      {"heat-map cells missing", edited([](auto& d) { d["stats"]["text_heatmap"].erase("cells"); }),
       "missing field `cells`"},
      {"preprocessing without its source", edited([](auto& d) { d["config"]["preprocessing"].erase("source"); }),
       "missing field `source`"},
      {"a game without its executable", edited([](auto& d) { d["game"].erase("exe_name"); }),
       "missing field `exe_name`"},
      {"an overlap without its height", edited([](auto& d) { d["game"]["region_in_window"].erase("h"); }),
       "missing field `h`"},
      {"a negative loss count", edited([](auto& d) { d["capture"]["dxgi_lost"] = -1; }), "expected u32"},
      {"a loss count past 32 bits", edited([](auto& d) { d["capture"]["dxgi_lost"] = 4294967296LL; }), "expected u32"},
  };
  for (const auto& c : cases) {
    auto read = OcrSessionSummary::deserialize(c.text);
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.what << ": " << read.error();
  }
}

TEST(OcrSummaryRecord, ReadsWhatTheWriterLeavesOutAndSkipsUnknownKeys) {
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const OcrSessionSummary&)> check;
  };
  const Case cases[] = {
      {"trailing white space", stored(full()) + " \t\r\n", [](const auto& s) { EXPECT_EQ(s, full()); }},
      {"no game", edited([](auto& d) { d.erase("game"); }), [](const auto& s) { EXPECT_FALSE(s.game); }},
      {"game null", edited([](auto& d) { d["game"] = nullptr; }), [](const auto& s) { EXPECT_FALSE(s.game); }},
      {"a game without id and overlap", edited([](auto& d) {
         d["game"].erase("game_id");
         d["game"].erase("region_in_window");
       }),
       [](const auto& s) {
         ASSERT_TRUE(s.game);
         EXPECT_FALSE(s.game->game_id);
         EXPECT_FALSE(s.game->region_in_window);
       }},
      {"a window mode of another name and a whole share", edited([](auto& d) {
         d["game"]["window_mode"] = "fullscreen";
         d["game"]["foreground_share"] = 1;
       }),
       [](const auto& s) {
         EXPECT_EQ(s.game->window_mode, "fullscreen");
         EXPECT_EQ(s.game->foreground_share, 1.0);
       }},
      {"a region source null", edited([](auto& d) { d["region"]["source"] = nullptr; }),
       [](const auto& s) { EXPECT_FALSE(s.region.source); }},
      {"a display without its optional facts", edited([](auto& d) {
         for (const char* k : {"hdr", "refresh_hz", "desktop_format"}) d["display"].erase(k);
       }),
       [](const auto& s) {
         EXPECT_FALSE(s.display.hdr);
         EXPECT_FALSE(s.display.refresh_hz);
         EXPECT_FALSE(s.display.desktop_format);
       }},
      {"no preprocessing", edited([](auto& d) { d["config"].erase("preprocessing"); }),
       [](const auto& s) { EXPECT_FALSE(s.config.preprocessing); }},
      {"64-bit fields past 32 bits, a language count past the limit", edited([](auto& d) {
         d["duration_seconds"] = 5'000'000'000LL;
         d["config"]["interval_ms"] = 5'000'000'000LL;
         d["config"]["candidate_language_count"] = 7;
       }),
       [](const auto& s) {
         EXPECT_EQ(s.duration_seconds, 5'000'000'000ULL);
         EXPECT_EQ(s.config.interval_ms, 5'000'000'000ULL);
         EXPECT_EQ(s.config.candidate_language_count, 7U);
       }},
      {"absent times and heat map", edited([](auto& d) {
         d["stats"]["capture_ms"] = nullptr;
         d["stats"].erase("ocr_ms");
         d["stats"]["text_heatmap"] = nullptr;
         d["stats"]["confidence_hist"] = ordered_json::array();
       }),
       [](const auto& s) {
         EXPECT_FALSE(s.stats.capture_ms);
         EXPECT_FALSE(s.stats.ocr_ms);
         EXPECT_FALSE(s.stats.text_heatmap);
         EXPECT_TRUE(s.stats.confidence_hist.empty());
       }},
      {"unknown keys at every level", edited([](auto& d) {
         d["extra"] = {{"deep", {1, 2, {{"x", nullptr}}}}};
         for (const char* k : {"capture", "display", "region", "game", "config", "stats"}) d[k]["extra"] = "x";
         d["stats"]["dropped"]["extra"] = 1;
         d["stats"]["text_heatmap"]["extra"] = true;
         d["config"]["preprocessing"]["extra"] = 1.5;
       }),
       [](const auto& s) {
         EXPECT_EQ(s, full());
         EXPECT_EQ(stored(s), stored(full())) << "nothing unknown is written back";
       }},
  };
  for (const auto& c : cases) {
    auto read = OcrSessionSummary::deserialize(c.text);
    ASSERT_TRUE(read) << c.what << ": " << read.error();
    SCOPED_TRACE(c.what);
    c.check(*read);
  }
}

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(OcrSummaryRecord, TheQueueFileKeepsDeclarationOrderAndTheUploadFormByteOrder) {
  OcrSessionSummary s = full();
  s.game.reset();
  s.display.hdr.reset();
  s.display.refresh_hz.reset();
  s.display.desktop_format.reset();
  s.region.source.reset();
  s.stats.capture_ms.reset();
  s.stats.ocr_ms.reset();
  s.stats.text_heatmap.reset();

  const std::string text = stored(s);
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
  const auto file = ordered_json::parse(text);
  EXPECT_EQ(keys_of(file), (std::vector<std::string>{"schema_version", "session_id", "run_id",
                                                     "resumed_from_selection", "started_at", "duration_seconds",
                                                     "client_version", "mode", "output", "end_reason", "capture",
                                                     "display", "region", "config", "stats"}));
  EXPECT_EQ(keys_of(file["stats"])[6], "capture_ms");
  EXPECT_EQ(keys_of(file["stats"])[7], "ocr_ms");
  EXPECT_EQ(keys_of(file["stats"])[18], "text_heatmap");
  EXPECT_TRUE(file["stats"]["capture_ms"].is_null());
  EXPECT_TRUE(file["stats"]["text_heatmap"].is_null());
  EXPECT_TRUE(file["display"]["hdr"].is_null());
  EXPECT_TRUE(file["display"]["desktop_format"].is_null());
  EXPECT_FALSE(file["region"].contains("source"));
  EXPECT_NE(text.find(R"("min_confidence":0.6,)"), std::string::npos) << text;

  auto upload_text = json::dump(s.serialize());
  ASSERT_TRUE(upload_text);
  const auto upload = ordered_json::parse(*upload_text);
  EXPECT_EQ(keys_of(upload),
            (std::vector<std::string>{"capture", "client_version", "config", "display", "duration_seconds",
                                      "end_reason", "mode", "output", "region", "resumed_from_selection", "run_id",
                                      "schema_version", "session_id", "started_at", "stats"}));
  EXPECT_EQ(keys_of(upload["stats"])[1], "capture_ms");
  EXPECT_EQ(keys_of(upload["stats"])[9], "ocr_ms");
  EXPECT_EQ(keys_of(upload["stats"])[14], "text_heatmap");
  EXPECT_TRUE(upload["stats"]["ocr_ms"].is_null());
  EXPECT_EQ(keys_of(upload["display"]),
            (std::vector<std::string>{"all_displays", "desktop_format", "hdr", "height", "monitor_count",
                                      "refresh_hz", "rotation", "scale_factor", "width"}));
  EXPECT_EQ(keys_of(upload["config"]),
            (std::vector<std::string>{"candidate_language_count", "engine", "interval_ms", "min_confidence",
                                      "model_version", "preprocessing"}));
  // A 32-bit float goes up widened: 0.6 is not exact in 32 bits, 0.5 is.
  EXPECT_EQ(upload["config"]["min_confidence"].get<double>(), static_cast<double>(0.6F));
  EXPECT_EQ(upload_text->find("\"min_confidence\":0.6,"), std::string::npos) << *upload_text;
  s.config.min_confidence = 0.5F;
  EXPECT_NE(json::dump(s.serialize())->find("\"min_confidence\":0.5,"), std::string::npos);
  EXPECT_NE(stored(s).find("\"min_confidence\":0.5,"), std::string::npos);

  const auto with_game = ordered_json::parse(*json::dump(full().serialize()));
  EXPECT_EQ(keys_of(with_game["game"]),
            (std::vector<std::string>{"client_height", "client_width", "exe_name", "foreground_share", "game_id",
                                      "region_in_window", "window_mode"}));
  EXPECT_EQ(keys_of(with_game["game"]["region_in_window"]), (std::vector<std::string>{"h", "w", "x", "y"}));
  EXPECT_EQ(keys_of(with_game["region"]),
            (std::vector<std::string>{"h", "height_px", "kind", "source", "w", "width_px", "x", "y"}));

  // A game without id or overlap is written with both keys null.
  OcrSessionSummary bare = full();
  bare.game->game_id.reset();
  bare.game->region_in_window.reset();
  const auto bare_file = ordered_json::parse(stored(bare));
  EXPECT_TRUE(bare_file["game"]["game_id"].is_null());
  EXPECT_TRUE(bare_file["game"]["region_in_window"].is_null());
}

TEST(OcrSummaryRecord, ANonFiniteFloatIsWrittenNullAndDoesNotReadBack) {
  OcrSessionSummary s = full();
  s.display.scale_factor = std::nan("");
  const std::string text = stored(s);
  EXPECT_NE(text.find(R"("scale_factor":null)"), std::string::npos) << text;
  EXPECT_FALSE(OcrSessionSummary::deserialize(text));
  EXPECT_TRUE(s.serialize()["display"]["scale_factor"].is_null());
  s.clamp_to_contract();
  EXPECT_TRUE(OcrSessionSummary::deserialize(stored(s)));
}

}  // namespace
}  // namespace kavrel::client::telemetry::ocr_summary_record_test
