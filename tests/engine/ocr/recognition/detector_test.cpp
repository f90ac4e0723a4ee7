// Text detection on the real detection model: the session opener's provider
// ladder, census and flags, the tensor filler, the post-processing of the
// probability map, and regions found in drawn text.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/asr/recognizers/model_census.h"
#include "engine/ocr/recognition/engine.h"
#include "tests/engine/ocr/ocr_models.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/fresh_process.h"
#include "tests/support/common/process_threads.h"
#include "tests/support/models/test_models.h"

namespace kavrel::ocr {
namespace {

namespace fs = std::filesystem;
using test_models::detection_model;

// The runtime is made ready once per process and stays so, and other tests of
// this program ready it: the check runs in a fresh process.
TEST(OcrSession, OpeningBeforeTheRuntimeIsReadyFailsAndLeavesTheFlag) {
  kavrel::testing::expect_in_fresh_process([] {
    ASSERT_FALSE(inference::runtime::onnx_runtime_ready());
    auto session = engine::open_session(detection_model(), engine::kDetectionLabel);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), "ONNX Runtime not initialized yet \u2014 please wait for startup to complete");
    EXPECT_FALSE(engine::detection_on_cpu());
  });
}

// The flag is process-wide: whatever an earlier open left in it, a CPU-only
// open keeps it.
TEST(OcrSession, CpuOnlyOpenKeepsTheFlagAndANormalOpenFallsBackFromDirectMl) {
  test_models::ready_runtime();
  {
    kavrel::testing::CapturedLog log(log::Level::info);
    const engine::CpuOnlyScope cpu_only(2);
    EXPECT_EQ(engine::cpu_only_threads(), 2);
    const bool before = engine::detection_on_cpu();
    auto session = engine::open_session(detection_model(), engine::kDetectionLabel);
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(engine::detection_on_cpu(), before);
    EXPECT_FALSE(log.contains("DirectML"));
    EXPECT_TRUE(log.contains("policy=CpuOnly, picked=CPU"));
    const auto entry = asr::model_census::entry("ocr-paddle:det:cpu");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->record.provider, "cpu");
    EXPECT_EQ(entry->record.precision, "Fp32");
    EXPECT_EQ(entry->record.backend, "ort");
    EXPECT_EQ(entry->record.model_path, detection_model().string());
  }
  EXPECT_EQ(engine::cpu_only_threads(), std::nullopt);

  kavrel::testing::CapturedLog log(log::Level::info);
  auto session = engine::open_session(detection_model(), engine::kDetectionLabel);
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_TRUE(engine::detection_on_cpu());
  const auto lines = log.snapshot();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) {
              return l.find("[OCR] DirectML session failed (DirectML EP not available on this host); trying next "
                            "provider") != std::string::npos;
            }),
            1);
  EXPECT_TRUE(log.contains("policy=DmlOrCpu, picked=CPU"));
  EXPECT_TRUE(asr::model_census::entry("ocr-paddle:det").has_value());
  // Set now: a CPU-only open keeps it set too.
  const engine::CpuOnlyScope cpu_only(2);
  ASSERT_TRUE(engine::open_session(detection_model(), engine::kDetectionLabel).has_value());
  EXPECT_TRUE(engine::detection_on_cpu());
}

TEST(OcrSession, ANormalOpenRunsNoMoreOperatorThreadsThanTheProcessHasProcessors) {
  test_models::ready_runtime();
  const std::vector<int> cpus = kavrel::testing::allowed_cpus(4);
  // Processors allowed -> operator threads (the calling one and the pool's): at most four.
  for (const std::size_t allowed : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
    if (allowed > cpus.size()) continue;
    SCOPED_TRACE(allowed);
    decltype(engine::open_session(detection_model(), engine::kDetectionLabel)) session =
        std::unexpected(std::string{"not opened"});
    std::size_t started = 0;
    ASSERT_TRUE(kavrel::testing::threads_started_on(cpus, allowed, [&] {
      session = engine::open_session(detection_model(), engine::kDetectionLabel);
    }, started));
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(started + 1, allowed);
  }
}

TEST(OcrSession, OverrideIsPerThread) {
  const engine::CpuOnlyScope outer(3);
  std::optional<int> seen = 7;
  std::thread([&] { seen = engine::cpu_only_threads(); }).join();
  EXPECT_EQ(seen, std::nullopt);
  {
    const engine::CpuOnlyScope inner(1);
    EXPECT_EQ(engine::cpu_only_threads(), 1);
  }
  EXPECT_EQ(engine::cpu_only_threads(), 3);
}

TEST(TextDetectorLoad, MissingBrokenAndForeignModelsAreClearErrors) {
  test_models::ready_runtime();
  auto tmp = kavrel::testing::TempDir::create("kavrel-ocr-det-");
  ASSERT_TRUE(tmp.has_value());
  const fs::path garbage = tmp->path() / "det.onnx";
  std::ofstream(garbage) << "not a model";
  const fs::path missing = tmp->path() / "none.onnx";
  for (const fs::path& model : {garbage, missing}) {
    auto detector = TextDetector::load(model, DetectionProfile{});
    ASSERT_FALSE(detector.has_value());
    EXPECT_TRUE(detector.error().starts_with("Load " + model.string() + ": ")) << detector.error();
  }
  auto foreign = TextDetector::load(test_models::recognition_model(), DetectionProfile{});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), "Not a text detection model: " + test_models::recognition_model().string() +
                                 " (its output has 3 dimensions)");
}

TEST(TextDetectorFaults, OutputsOfTheWrongShapeSayWhatTheyGot) {
  test_models::ready_runtime();
  const fs::path dir = kavrel::test::test_model_dir("ocr_faults");
  const auto image = RgbBitmap::create(32, 32);
  const struct {
    const char* model;
    const char* error;
  } cases[] = {
      {"det_two_maps.onnx", "Det output: expected [1, 1, H, W], got [1, 2, 32, 32]"},
      {"det_flat.onnx", "Det output: expected [1, 1, H, W], got [1, 32, 32]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto detector = TextDetector::load(dir / c.model, DetectionProfile{});
    ASSERT_TRUE(detector.has_value()) << detector.error();
    for (int round = 0; round < 2; ++round) {  // the detector stays usable after a failed call
      auto quads = detector->detect(image->view());
      ASSERT_FALSE(quads.has_value());
      EXPECT_EQ(quads.error(), c.error);
    }
  }
}

TEST(FillTensor, WritesBlueGreenRedNormalisedIntoItsSlotOnly) {
  // A 2 x 1 image: (10, 20, 30) and (255, 0, 128).
  const std::vector<std::uint8_t> rgb{10, 20, 30, 255, 0, 128};
  const auto image = RgbBitmap::from_rgb(rgb, 2, 1, 6);
  const std::array<std::int64_t, 4> shape{2, 3, 2, 3};
  std::vector<float> tensor(2 * 3 * 2 * 3, 9.0F);
  const std::array<float, 3> mean{0.1F, 0.2F, 0.3F};
  const std::array<float, 3> std{0.5F, 0.25F, 2.0F};
  ASSERT_TRUE(engine::fill_tensor(tensor, shape, 1, image->view(), 2, 1, mean, std));
  const auto cell = [&](std::size_t n, std::size_t c, std::size_t y, std::size_t x) {
    return tensor[((n * 3 + c) * 2 + y) * 3 + x];
  };
  EXPECT_FLOAT_EQ(cell(1, 0, 0, 0), (30 / 255.0F - 0.1F) / 0.5F);  // blue first
  EXPECT_FLOAT_EQ(cell(1, 1, 0, 0), (20 / 255.0F - 0.2F) / 0.25F);
  EXPECT_FLOAT_EQ(cell(1, 2, 0, 0), (10 / 255.0F - 0.3F) / 2.0F);
  EXPECT_FLOAT_EQ(cell(1, 0, 0, 1), (128 / 255.0F - 0.1F) / 0.5F);
  EXPECT_FLOAT_EQ(cell(1, 2, 0, 1), (255 / 255.0F - 0.3F) / 2.0F);
  // Outside the drawn corner and in the other slot nothing changed.
  EXPECT_EQ(cell(1, 0, 0, 2), 9.0F);
  EXPECT_EQ(cell(1, 1, 1, 0), 9.0F);
  EXPECT_EQ(cell(0, 0, 0, 0), 9.0F);
  // Drawn at another size it is resized first: a flat image stays flat.
  const std::vector<std::uint8_t> grey(5 * 4 * 3, 51);
  const auto flat = RgbBitmap::from_rgb(grey, 5, 4, 15);
  ASSERT_TRUE(engine::fill_tensor(tensor, shape, 0, flat->view(), 3, 2, mean, std));
  EXPECT_FLOAT_EQ(cell(0, 1, 1, 2), (51 / 255.0F - 0.2F) / 0.25F);
  // Broken preconditions write nothing.
  EXPECT_FALSE(engine::fill_tensor(tensor, shape, 2, image->view(), 2, 1, mean, std));
  EXPECT_FALSE(engine::fill_tensor(tensor, shape, 0, image->view(), 4, 1, mean, std));
}

TEST(DetectionInput, SidesRoundToMultiplesOf32) {
  const struct {
    std::uint32_t w, h, win, hin;
  } cases[] = {{50, 17, 64, 32}, {16, 10, 32, 32}, {800, 300, 800, 288}, {1920, 1080, 1920, 1088}, {48, 80, 64, 96}};
  for (const auto& c : cases) {
    EXPECT_EQ(engine::detection_input_size(c.w, c.h), std::pair(c.win, c.hin)) << c.w << "x" << c.h;
  }
}

// A probability map of `rows`, one character per cell: '.' 0, digits d as d / 10.
std::vector<float> map_of(const std::vector<std::string>& rows) {
  std::vector<float> map;
  for (const auto& r : rows) {
    for (const char c : r) map.push_back(c == '.' ? 0.0F : static_cast<float>(c - '0') / 10.0F);
  }
  return map;
}

TEST(MapRegions, ScoresCountOnlyTextPixelsAndSmallOrHollowShapesGoNowhere) {
  const DetectionProfile profile{0.6F, 0.5F, 1.5F};
  // A 10 x 4 block of 9s and 8s holding one 5 (below thresh): its score is the mean of 9s and 8s.
  std::vector<std::string> rows{
      "..............",
      ".9999988888...",
      ".9999958888...",
      ".9999988888...",
      ".9999988888...",
      "..............",
  };
  const auto found = engine::map_regions(map_of(rows), 14, 6, 14, 6, 14, 6, profile);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_NEAR(found[0].score, (20 * 0.9F + 19 * 0.8F) / 39, 1e-5);
  // The box is grown and clamped to the cut.
  for (const Point& p : found[0].quad) {
    EXPECT_GE(p.x, 0.0F);
    EXPECT_LE(p.x, 14.0F);
  }
  // Values at or below thresh inside the rectangle are left out of the mean.
  const auto three = engine::map_regions(map_of({"......", ".9999.", ".8998.", ".9559.", ".9999.", "......"}), 6,
                                         6, 6, 6, 6, 6, profile);
  ASSERT_EQ(three.size(), 1U);
  const float expected = (12 * 0.9F + 2 * 0.8F) / 14;  // the 5s are not counted
  EXPECT_NEAR(three[0].score, expected, 1e-5);

  // A 3-pixel contour, a 2-pixel-high bar and a faint block produce nothing.
  const auto nothing = engine::map_regions(
      map_of({"9.........", "99........", ".....99999", ".....99999", "..........", "3333......", "3333......",
              "3333......"}),
      10, 8, 10, 8, 10, 8, profile);
  EXPECT_TRUE(nothing.empty());
  // Map pixels scale to the cut: a map of half the fed size doubles coordinates.
  const auto scaled = engine::map_regions(map_of(rows), 14, 6, 28, 12, 28, 12, DetectionProfile{0.6F, 0.5F, 0.5F});
  ASSERT_EQ(scaled.size(), 1U);
  EXPECT_GT(geometry::bounds_of(scaled[0].quad).width(), 2 * 9.0F);
}

class TextDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    test_models::ready_runtime();
    auto detector = TextDetector::load(detection_model(), DetectionProfile{0.3F, 0.6F, 1.5F});
    ASSERT_TRUE(detector.has_value()) << detector.error();
    detector_.emplace(std::move(*detector));
  }
  std::optional<TextDetector> detector_;
};

TEST_F(TextDetection, DrawnRowsAreFoundOneRegionPerRow) {
  const RgbBitmap image = test_models::draw_rows({"Hello world, meet me at the gate", "ready when you are"});
  ASSERT_FALSE(image.empty());
  auto quads = detector_->detect(image.view());
  ASSERT_TRUE(quads.has_value()) << quads.error();
  ASSERT_EQ(quads->size(), 2U);
  const auto lines = geometry::group_lines(*quads);
  ASSERT_EQ(lines.size(), 2U);
  const geometry::Bounds first = geometry::bounds_of((*quads)[lines[0][0]]);
  const geometry::Bounds second = geometry::bounds_of((*quads)[lines[1][0]]);
  EXPECT_LT(first.max_y, second.max_y);
  EXPECT_GT(first.width(), second.width());  // the first row is the longer one
  EXPECT_GT(first.width(), 200.0F);
  for (const Quad& q : *quads) {
    for (const Point& p : q) {
      EXPECT_GE(p.x, 0.0F);
      EXPECT_LE(p.x, static_cast<float>(image.width()));
      EXPECT_GE(p.y, 0.0F);
      EXPECT_LE(p.y, static_cast<float>(image.height()));
    }
  }
}

TEST_F(TextDetection, WideImagesAreTiledAndMergedByScore) {
  // 3000 x 1000 pixels: two tiles, with a row of text in the overlap of both.
  const RgbBitmap row = test_models::draw_rows({"a row of chat text across the tiles"}, 900);
  ASSERT_FALSE(row.empty());
  auto wide = RgbBitmap::create(3000, 1000);
  ASSERT_TRUE(wide.has_value());
  for (std::uint32_t y = 0; y < row.height(); ++y) {
    std::memcpy(wide->row(400 + y) + 1200 * 3, row.row(y), std::size_t{row.width()} * 3);
  }
  auto quads = detector_->detect(wide->view());
  ASSERT_TRUE(quads.has_value()) << quads.error();
  // Both tiles see the whole row; the merge keeps one.
  ASSERT_EQ(quads->size(), 1U);
  const geometry::Bounds b = geometry::bounds_of(quads->front());
  EXPECT_GT(b.min_x, 1150.0F);
  EXPECT_LT(b.max_x, 2150.0F);
  EXPECT_GT(b.min_y, 390.0F);
}

TEST_F(TextDetection, VeryLongStripIsScaledIntoEightTiles) {
  // 20000 x 200: scaled by 14464 / 20000 and cut into eight tiles; a row of text near its middle is
  // found where it was drawn, and nowhere else.
  const RgbBitmap row = test_models::draw_rows({"a message far along the strip"}, 900);
  ASSERT_FALSE(row.empty());
  auto strip = RgbBitmap::create(20000, 200);
  ASSERT_TRUE(strip.has_value());
  for (std::uint32_t y = 0; y < row.height(); ++y) {
    std::memcpy(strip->row(80 + y) + std::size_t{9600} * 3, row.row(y), std::size_t{row.width()} * 3);
  }
  auto quads = detector_->detect(strip->view());
  ASSERT_TRUE(quads.has_value()) << quads.error();
  ASSERT_FALSE(quads->empty());
  EXPECT_EQ(geometry::group_lines(*quads).size(), 1U);
  for (const Quad& q : *quads) {
    const geometry::Bounds b = geometry::bounds_of(q);
    EXPECT_GT(b.min_x, 9590.0F);
    EXPECT_LT(b.max_x, 10510.0F);
    EXPECT_GT(b.min_y, 75.0F);
    EXPECT_LT(b.max_y, 80.0F + static_cast<float>(row.height()) + 5.0F);
  }
}

TEST_F(TextDetection, BadAndEmptyImagesNeverCrash) {
  // Zero size and a view without pixels are errors; blank, noise and 1 x N strips are not.
  EXPECT_FALSE(detector_->detect(RgbView{}).has_value());
  EXPECT_FALSE(detector_->detect(RgbView{40000, 2, nullptr}).has_value());
  const auto blank = RgbBitmap::create(640, 360);
  auto none = detector_->detect(blank->view());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
  std::vector<std::uint8_t> noise(320 * 240 * 3);
  std::mt19937 gen(7);
  for (auto& v : noise) v = static_cast<std::uint8_t>(gen());
  const auto noisy = RgbBitmap::from_rgb(noise, 320, 240, 320 * 3);
  EXPECT_TRUE(detector_->detect(noisy->view()).has_value());
  for (const auto& [w, h] : {std::pair{1U, 500U}, {700U, 1U}, {1U, 1U}, {5000U, 1U}}) {
    const auto strip = RgbBitmap::create(w, h);
    auto quads = detector_->detect(strip->view());
    ASSERT_TRUE(quads.has_value()) << w << "x" << h << ": " << quads.error();
  }
}

}  // namespace
}  // namespace kavrel::ocr
