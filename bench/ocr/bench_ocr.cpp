// Screen OCR on an 800 x 300 chat crop (nine rows over a game scene, drawn at
// start-up with ImageMagick), on one thread, with the OCR models of this build
// (the real PP-OCRv4 detector and recogniser, laid out as the catalogue expects):
//   BM_Detect         text detection alone (CPU session, one intra-op thread);
//   BM_NodePeerRead   the Node OCR peer (the yardstick) reading the same crop with the
//                     same models on one intra-op thread, timed by the peer around each
//                     read (after a warm-up read), in this same run.
// Run pinned, e.g. taskset -c 5 build/bench/ocr/bench_ocr.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/inference/ort/onnx_runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/ocr/engine.h"
#include "engine/ocr/image.h"
#include "engine/ocr/profile.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/chat_screens/node_peer.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/ocr_models/ocr_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace {

namespace fs = std::filesystem;
namespace cs = kavrel::testing::chat_screens;
namespace ocr = kavrel::ocr;

constexpr int kPeerReads = 20;

struct Setup {
  std::optional<kavrel::testing::TempDir> dir;
  std::optional<cs::Rendered> crop;
  ocr::RgbBitmap image;
  std::optional<ocr::TextDetector> detector;
  std::string error;

  Setup() { error = prepare(); }

  std::string prepare() {
    auto d = kavrel::testing::TempDir::create("kavrel-bench-ocr-");
    if (!d) return d.error();
    dir.emplace(std::move(*d));
    auto r = cs::render(cs::bench_crop(), dir->path());
    if (!r) return r.error();
    crop = std::move(*r);
    auto bitmap = ocr::RgbBitmap::from_rgb(crop->rgb(), static_cast<std::uint32_t>(crop->width),
                                           static_cast<std::uint32_t>(crop->height),
                                           static_cast<std::size_t>(crop->width) * 3);
    if (!bitmap) return bitmap.error();
    image = std::move(*bitmap);

    // The runtime as start-up readies it, then sessions on one CPU thread.
    kavrel::test::use_bundled_onnxruntime();
    if (auto loaded = kavrel::inference::init_onnxruntime(); !loaded) return loaded.error().message;
    auto ready = kavrel::inference::runtime::init_onnx_runtime(kavrel::inference::runtime::RuntimeLocations{
        fs::path{kavrel::test::bundled_sherpa_path()}.parent_path(), {}, std::nullopt});
    if (!ready) return ready.error();
    const ocr::engine::CpuOnlyScope one_thread(1);
    const fs::path models = kavrel::test::ocr_model_dir() / "v6-small";
    auto profile = ocr::profile::read_detection_profile(models / "det.yml");
    if (!profile) return profile.error();
    auto det = ocr::TextDetector::load(models / "det.onnx", *profile);
    if (!det) return det.error();
    detector.emplace(std::move(*det));
    return {};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_Detect(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::size_t regions = 0;
  for (auto _ : state) {
    auto quads = s.detector->detect(s.image.view());
    if (!quads) return state.SkipWithError(quads.error().c_str());
    regions = quads->size();
    benchmark::DoNotOptimize(quads);
  }
  state.counters["regions"] = static_cast<double>(regions);
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NodePeerRead(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto peer = cs::NodePeer::installed();
  if (auto missing = peer.missing(); !missing.empty()) return state.SkipWithError(missing.c_str());
  auto ms = peer.time_reads(s.crop->png, 1, kPeerReads);
  if (!ms) return state.SkipWithError(ms.error().c_str());
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime((*ms)[i++ % ms->size()] / 1000.0);
}
BENCHMARK(BM_NodePeerRead)->Iterations(kPeerReads)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
