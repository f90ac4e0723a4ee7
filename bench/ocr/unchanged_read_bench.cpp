// A continuous read of an unchanged 800 x 300 chat crop through the OCR service
// (the real models of this build, one CPU thread): the boxes of the last
// detection are reused, the crops and thumbnails of boxes over unchanged pixels are
// kept from the last read, and every line is served from the line cache, so the read
// costs the frame comparisons and line assembly.
// BM_NewRowRead: the same service reading a chat box of 800 x 300 (the end-to-end
// benchmark's picture) after one row was added below six unchanged ones: detection
// runs again, and only the rows whose boxes came out as in the last read are served
// from the line cache (reused_rows); the others and the new row are recognised.
// BM_ScrolledByAPixelRead: the end-to-end benchmark's chat box after the whole box moved down by
// one pixel (a smoothly scrolling chat): detection runs again and every row whose pixels only
// moved is served from the line cache (reused_rows of lines), not recognised.
// Run pinned, e.g. taskset -c 5 build/bench/ocr/bench_ocr_unchanged.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/inference/ort/onnx_runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/ocr/service/service.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/ocr_models/ocr_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace {

namespace fs = std::filesystem;
namespace cs = kavrel::testing::chat_screens;
namespace ocr = kavrel::ocr;

std::string ready_runtime() {
  kavrel::test::use_bundled_onnxruntime();
  if (auto loaded = kavrel::inference::init_onnxruntime(); !loaded) return loaded.error().message;
  auto ready = kavrel::inference::runtime::init_onnx_runtime(kavrel::inference::runtime::RuntimeLocations{
      fs::path{kavrel::test::bundled_sherpa_path()}.parent_path(), {}, std::nullopt});
  return ready ? std::string() : ready.error();
}

// The end-to-end benchmark's chat box, drawn in a scratch folder named after `prefix`.
std::expected<ocr::RgbBitmap, std::string> bench_crop_image(const char* prefix) {
  auto dir = kavrel::testing::TempDir::create(prefix);
  if (!dir) return std::unexpected(dir.error());
  auto crop = cs::render(cs::bench_crop(), dir->path());
  if (!crop) return std::unexpected(crop.error());
  return ocr::RgbBitmap::from_rgb(crop->rgb(), static_cast<std::uint32_t>(crop->width),
                                  static_cast<std::uint32_t>(crop->height), static_cast<std::size_t>(crop->width) * 3);
}

// The last read's own account of its rows served from the line cache: "N regions (detected, R reused, ...".
long reused_of_last_read(const kavrel::testing::CapturedLog& log) {
  const auto lines = log.snapshot();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (const auto at = it->find("(detected, "); at != std::string::npos) return std::atol(it->c_str() + at + 11);
  return 0;
}

void BM_UnchangedFrameRead(benchmark::State& state) {
  if (auto error = ready_runtime(); !error.empty()) return state.SkipWithError(error.c_str());
  auto image = bench_crop_image("kavrel-bench-unchanged-");
  if (!image) return state.SkipWithError(image.error().c_str());
  const ocr::engine::CpuOnlyScope one_thread(1);
  const auto service = ocr::OcrService::create();
  const ocr::OcrModelPaths models{kavrel::test::ocr_model_dir(), std::nullopt, std::nullopt};
  auto first = service->recognize(image->view(), models, true);  // detection and recognition
  if (!first) return state.SkipWithError(first.error().c_str());
  for (auto _ : state) {
    auto again = service->recognize(image->view(), models, true);
    if (!again) return state.SkipWithError(again.error().c_str());
    benchmark::DoNotOptimize(again);
  }
  state.counters["lines"] = static_cast<double>(first->lines.size());
}
// Within 10 s of the detection, so that every iteration reuses its boxes.
BENCHMARK(BM_UnchangedFrameRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::optional<ocr::RgbBitmap> chat_box(const fs::path& dir, const std::string& name,
                                       const std::vector<std::string>& rows) {
  auto drawn = cs::render(cs::plain_screen(name, rows, cs::Backdrop::Dark, 800, 300), dir);
  if (!drawn) return std::nullopt;
  auto image = ocr::RgbBitmap::from_rgb(drawn->rgb(), static_cast<std::uint32_t>(drawn->width),
                                        static_cast<std::uint32_t>(drawn->height),
                                        static_cast<std::size_t>(drawn->width) * 3);
  if (!image) return std::nullopt;
  return std::move(*image);
}

void BM_NewRowRead(benchmark::State& state) {
  if (auto error = ready_runtime(); !error.empty()) return state.SkipWithError(error.c_str());
  auto dir = kavrel::testing::TempDir::create("kavrel-bench-new-row-");
  if (!dir) return state.SkipWithError(dir.error().c_str());
  const std::vector<std::string> rows = {"[12:01] Mira: meet me at the north gate", "[12:10] Toma: bring the old map",
                                         "[12:11] Toma: on my way now",       "[12:12] Toma: push the left tower",
                                         "[12:13] Toma: wait for the healer", "[12:14] Toma: the boss is up soon",
                                         "[12:15] Toma: who has the key"};
  const auto before = chat_box(dir->path(), "six", {rows.begin(), rows.end() - 1});
  const auto after = chat_box(dir->path(), "seven", rows);
  if (!before || !after) return state.SkipWithError("the chat box could not be drawn");
  const ocr::engine::CpuOnlyScope one_thread(1);
  const auto service = ocr::OcrService::create();
  const ocr::OcrModelPaths models{kavrel::test::ocr_model_dir(), std::nullopt, std::nullopt};
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  for (auto _ : state) {
    state.PauseTiming();
    service->clear_cache();
    auto six = service->recognize(before->view(), models, true);
    if (!six) return state.SkipWithError(six.error().c_str());
    state.ResumeTiming();
    auto seven = service->recognize(after->view(), models, true);
    if (!seven) return state.SkipWithError(seven.error().c_str());
    benchmark::DoNotOptimize(seven);
  }
  state.counters["reused_rows"] = static_cast<double>(reused_of_last_read(log));
}
BENCHMARK(BM_NewRowRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScrolledByAPixelRead(benchmark::State& state) {
  if (auto error = ready_runtime(); !error.empty()) return state.SkipWithError(error.c_str());
  auto image = bench_crop_image("kavrel-bench-scrolled-");
  if (!image) return state.SkipWithError(image.error().c_str());
  // One pixel down; the top row repeats.
  auto moved = ocr::RgbBitmap::copy_of(image->view());
  if (!moved) return state.SkipWithError(moved.error().c_str());
  for (std::uint32_t y = moved->height(); y-- > 1;) std::memcpy(moved->row(y), image->row(y - 1), moved->width() * 3);
  const ocr::engine::CpuOnlyScope one_thread(1);
  const auto service = ocr::OcrService::create();
  const ocr::OcrModelPaths models{kavrel::test::ocr_model_dir(), std::nullopt, std::nullopt};
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  std::size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    service->clear_cache();
    auto first = service->recognize(image->view(), models, true);
    if (!first) return state.SkipWithError(first.error().c_str());
    state.ResumeTiming();
    auto again = service->recognize(moved->view(), models, true);
    if (!again) return state.SkipWithError(again.error().c_str());
    lines = again->lines.size();
    benchmark::DoNotOptimize(again);
  }
  state.counters["reused_rows"] = static_cast<double>(reused_of_last_read(log));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ScrolledByAPixelRead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
