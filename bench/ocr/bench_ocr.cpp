// Screen OCR on an 800 x 300 chat crop (nine rows over a game scene, drawn at
// start-up with ImageMagick), on one thread, with the OCR models of this build
// (the real PP-OCRv6 small detector and recogniser, laid out as the catalogue expects):
//   BM_Detect              text detection alone (CPU session, one intra-op thread);
//   BM_DetectAndRecognize  one read of the OCR service (detection, crops, recognition and
//                          line assembly; no line cache) (goal: 60 ms);
//   BM_NodePeerRead        the Node OCR peer (the yardstick) reading the same crop with the
//                          PP-OCRv4 models of its package on one intra-op thread, timed by the peer around
//                          each read (after a warm-up read), in this same run; the goal is
//                          BM_DetectAndRecognize at most half of it.
// (A continuous read of an unchanged frame: bench_ocr_unchanged.)
// Run pinned, e.g. taskset -c 5 build/bench/ocr/bench_ocr.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/ocr/recognition/image.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/chat_screens/node_peer.h"
#include "tests/support/chat_screens/screen_reader.h"
#include "tests/support/common/temp_dir.h"

namespace {

namespace cs = kavrel::testing::chat_screens;
namespace ocr = kavrel::ocr;

constexpr int kPeerReads = 20;

struct Setup {
  std::optional<kavrel::testing::TempDir> dir;
  std::optional<cs::Rendered> crop;
  ocr::RgbBitmap image;
  std::optional<kavrel::testing::ScreenReader> reader;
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
    auto bitmap = kavrel::testing::bitmap_of(*crop);
    if (!bitmap) return bitmap.error();
    image = std::move(*bitmap);
    // Sessions on one CPU thread.
    auto opened = kavrel::testing::ScreenReader::open(1);
    if (!opened) return opened.error();
    reader.emplace(std::move(*opened));
    auto det = kavrel::testing::load_detector(1);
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

void BM_DetectAndRecognize(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::size_t lines = 0;
  for (auto _ : state) {
    auto text = s.reader->read_image(s.image.view());
    if (!text) return state.SkipWithError(text.error().c_str());
    lines = text->lines.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_DetectAndRecognize)->Unit(benchmark::kMillisecond)->UseRealTime();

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
