// A continuous read of an unchanged 800 x 300 chat crop through the OCR service
// (the real models of this build, one CPU thread): the boxes of the last
// detection are reused, the crops and thumbnails of boxes over unchanged pixels are
// kept from the last read, and every line is served from the line cache, so the read
// costs the frame comparisons and line assembly.
// Run pinned, e.g. taskset -c 5 build/bench/ocr/bench_ocr_unchanged.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "engine/inference/ort/onnx_runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/ocr/service.h"
#include "tests/support/chat_screens/chat_screens.h"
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

void BM_UnchangedFrameRead(benchmark::State& state) {
  if (auto error = ready_runtime(); !error.empty()) return state.SkipWithError(error.c_str());
  auto dir = kavrel::testing::TempDir::create("kavrel-bench-unchanged-");
  if (!dir) return state.SkipWithError(dir.error().c_str());
  auto crop = cs::render(cs::bench_crop(), dir->path());
  if (!crop) return state.SkipWithError(crop.error().c_str());
  auto image = ocr::RgbBitmap::from_rgb(crop->rgb(), static_cast<std::uint32_t>(crop->width),
                                        static_cast<std::uint32_t>(crop->height),
                                        static_cast<std::size_t>(crop->width) * 3);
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

}  // namespace

BENCHMARK_MAIN();
