// Cost of an unchanged frame on the incremental OCR path: the frame gate's
// comparison with the last read frame (the automatic loop's check on every
// captured frame), and the line cache's box reuse and line matching when no
// line changed (what a read costs besides cutting the crops).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/ocr/measure/incremental.h"

namespace {

using kavrel::ocr::Clock;
using kavrel::ocr::Quad;
using kavrel::ocr::RgbBitmap;
using kavrel::ocr::RgbView;

RgbBitmap frame(std::uint32_t w, std::uint32_t h) {
  auto image = RgbBitmap::create(w, h).value();
  std::mt19937 rng(3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::size_t i = 0; i < std::size_t{w} * 3; ++i) image.row(y)[i] = static_cast<std::uint8_t>(rng() % 64);
  return image;
}

void BM_FrameGateUnchanged(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const RgbBitmap captured = frame(w, h);
  const RgbBitmap again = RgbBitmap::copy_of(captured.view()).value();  // another buffer, same pixels
  kavrel::ocr::FrameGate gate(Clock::now());
  gate.baseline = RgbBitmap::copy_of(captured.view()).value();
  const auto now = Clock::now();
  for (auto _ : state) {
    const bool read = gate.should_read(again.view(), now);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_FrameGateUnchanged)->Args({800, 300})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_LineCacheUnchanged(benchmark::State& state) {
  // An 800 x 300 chat crop with 12 lines of 780 x 20, all read before.
  const RgbBitmap image = frame(800, 300);
  std::vector<Quad> quads;
  std::vector<RgbBitmap> crops;
  for (int i = 0; i < 12; ++i) {
    const float y = 4.0F + 24.0F * static_cast<float>(i);
    quads.push_back(Quad{{{10, y}, {790, y}, {790, y + 20}, {10, y + 20}}});
    crops.push_back(frame(780, 20));
  }
  std::vector<RgbView> views;
  for (const auto& c : crops) views.push_back(c.view());
  kavrel::ocr::LineCache cache;
  const auto t0 = Clock::now();
  const RgbView full = image.view();
  auto recognize = [](std::span<const std::size_t> idx) {
    return std::expected<std::vector<kavrel::ocr::TextScore>, std::string>(
        std::vector<kavrel::ocr::TextScore>(idx.size(), {"text", 0.9F}));
  };
  if (!cache.read_lines(quads, views, &full, t0, {}, recognize)) state.SkipWithError("first read failed");
  for (auto _ : state) {
    auto boxes = cache.reusable_boxes(full, t0);
    auto read = cache.read_lines(*boxes, views, nullptr, t0, {}, recognize);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_LineCacheUnchanged)->Unit(benchmark::kMicrosecond);

void BM_LineThumbnail(benchmark::State& state) {
  const RgbBitmap line = frame(780, 20);
  for (auto _ : state) {
    auto thumb = kavrel::ocr::incremental::line_thumbnail(line.view());
    benchmark::DoNotOptimize(thumb);
  }
}
BENCHMARK(BM_LineThumbnail)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
