// The report of one frame of an automatic OCR run, as the host reads it.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contract/ocr_records.h"
#include "engine/ocr/auto/observation.h"

namespace kavrel::auto_ocr {
namespace {

using json::Value;
using records::ScreenRect;

// Compares the whole document, so a key that is added, lost or renamed fails here. Values not yet
// known are written as null and counters as 0; no key is left out.
TEST(FrameReport, AFreshRecordWritesEveryKeyEmpty) {
  const Value doc = FrameRecord::start("s1", ScreenRect{0, 0, 1920, 1080}, ops::CaptureBackend::X11).to_json();
  const Value expected = Value::parse(R"({
    "session_id": "s1", "monitor": {"x": 0, "y": 0, "width": 1920, "height": 1080}, "backend": "x11",
    "foreground_probed": false, "foreground": null, "capture": null, "desktop_format": null, "unchanged": false,
    "recognized": null, "lines_detected": 0, "confidences": [],
    "drops": {"low_confidence": 0, "native_mixed": 0, "target_language": 0, "outside_candidates": 0,
              "chat_layout": 0, "duplicate": 0},
    "kept_lines": 0, "kept_with_pixels": 0, "kept": [], "messages": 0, "translation_requests": 0, "fates": null,
    "frame_offered": false, "clip_capture_offered": false, "sample_foreground": null})");
  EXPECT_EQ(doc, expected);
}

TEST(FrameReport, AReadFrameCarriesItsLinesFatesAndWindow) {
  FrameRecord r = FrameRecord::start("s2", ScreenRect{-1280, 0, 1280, 1024}, ops::CaptureBackend::Dxgi);
  r.capture = CaptureOutcome::Frame;
  r.desktop_format = "bgra8";
  r.recognized = true;
  r.lines.engine = "paddle";
  r.lines.model_version = "v4";
  r.lines.capture_ms = 3;
  r.lines.ocr_ms = 41;
  // JSON has no way to write a NaN. It has to become null in its own place, so that the other
  // confidences keep their positions.
  r.lines.confidences = {0.9F, std::numeric_limits<float>::quiet_NaN(), 0.4F};
  r.lines.low_confidence = 1;
  r.lines.duplicate = 1;
  // The height of 13.6 is written as the whole number 14.
  r.lines.kept_lines.push_back(KeptLine{ocr::Quad{{{1, 2}, {3, 2}, {3, 4}, {1, 4}}}, ocr::LinePixels{13.6F, 200, true}});
  // A kept line without box or pixels still counts: two kept lines, one of them with pixels.
  r.lines.kept_lines.push_back(KeptLine{std::nullopt, std::nullopt});
  // A line without a fate was shown. That gives one shown ("a"), one low confidence ("b") and two
  // duplicates ("c" and "d").
  r.fates = std::vector<ocr::fates::TrackedLine>{
      {"a", std::nullopt, 0.9F, false, std::nullopt},
      {"b", std::nullopt, 0.4F, false, ocr::fates::LineFate::LowConfidence},
      {"c", std::nullopt, 0.9F, false, ocr::fates::LineFate::Duplicate},
      {"d", std::nullopt, 0.9F, false, ocr::fates::LineFate::Duplicate}};
  r.foreground.probed = true;
  r.foreground.window = host::ForegroundWindow{"game.exe", ScreenRect{0, 0, 800, 600}, ops::ForegroundMode::Windowed,
                                               std::string("game")};
  const Value doc = r.to_json();
  EXPECT_EQ(doc.at("backend"), "dxgi");
  EXPECT_EQ(doc.at("capture"), "frame");
  EXPECT_EQ(doc.at("desktop_format"), "bgra8");
  EXPECT_EQ(doc.at("recognized"), (Value{{"capture_ms", 3}, {"ocr_ms", 41}, {"engine", "paddle"}, {"model_version", "v4"}}));
  // Set nowhere above: it matches the three confidences, not the two kept lines or the four
  // tracked ones.
  EXPECT_EQ(doc.at("lines_detected"), 3);
  ASSERT_EQ(doc.at("confidences").size(), 3u);
  EXPECT_TRUE(doc.at("confidences")[1].is_null());  // not a finite number
  // The drops come from the counters in `lines` and not from the fates, which is why this test can
  // hold one duplicate there and two in the fates.
  EXPECT_EQ(doc.at("drops").at("low_confidence"), 1);
  EXPECT_EQ(doc.at("kept_lines"), 2);
  EXPECT_EQ(doc.at("kept_with_pixels"), 1);
  EXPECT_EQ(doc.at("kept")[0], Value::parse(R"({"quad": [[1, 2], [3, 2], [3, 4], [1, 4]],
                                                "pixels": {"height_px": 14, "contrast": 200, "light_on_dark": true}})"));
  EXPECT_EQ(doc.at("kept")[1], Value::parse(R"({"quad": null, "pixels": null})"));
  // Only reasons that occurred are listed, unlike "drops", where every reason has its key even at
  // 0.
  EXPECT_EQ(doc.at("fates"), Value::parse(R"({"shown": 1, "dropped": {"low_confidence": 1, "duplicate": 2}})"));
  EXPECT_EQ(doc.at("foreground_probed"), true);
  EXPECT_EQ(doc.at("foreground").at("exe_name"), "game.exe");
  EXPECT_EQ(doc.at("foreground").at("game_id"), "game");

  // The application reads the same document as the shared frame record.
  const auto read = ops::records::FrameObservation::read(doc);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->session_id, "s2");
  EXPECT_EQ(read->capture, CaptureOutcome::Frame);
  EXPECT_EQ(read->recognized, (ops::records::Timing{3, 41, "paddle", "v4"}));
  // The null comes back as an empty optional, still between its two neighbours.
  EXPECT_EQ(read->confidences, (std::vector<std::optional<float>>{0.9F, std::nullopt, 0.4F}));
  // Filled by position: low confidence is the first counter and duplicate the last, with the four
  // between them at 0.
  EXPECT_EQ(read->drops, (ops::records::FrameDrops{1, 0, 0, 0, 0, 1}));
  ASSERT_EQ(read->kept.size(), 2u);
  // 14 and not 13.6: the fraction was lost when the document was written and can't be read back.
  EXPECT_EQ(read->kept[0].pixels, (ops::records::LinePixels{14.0F, 200, true}));
  ASSERT_TRUE(read->foreground);
  EXPECT_EQ(read->foreground->exe_name, "game.exe");
  EXPECT_EQ(read->foreground->mode, ops::ForegroundMode::Windowed);

  // Probed without a window: probed, but no window.
  r.foreground = ForegroundProbe{true, std::nullopt};
  // The window is null here just as in a fresh record, so only this flag tells a probe that found
  // no window from one that never ran.
  EXPECT_EQ(r.to_json().at("foreground_probed"), true);
  EXPECT_TRUE(r.to_json().at("foreground").is_null());
}

}  // namespace
}  // namespace kavrel::auto_ocr
