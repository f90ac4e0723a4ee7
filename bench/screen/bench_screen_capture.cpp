// What one frame of the automatic screen reading costs the X server host: the
// capture of an 800x300 chat area (the area's own pixels through shared
// memory, the display check included) in each pixel format, with the
// application's two windows masked out, and the other per-frame questions
// (the displays, the window in front). Goal: a capture under 5 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "platform/screen/screen.h"
#include "tests/platform/shell/on_display.h"

namespace {

using namespace kavrel::platform::screen;

const Rect kArea{200, 600, 800, 300};

ScreenHost& host() {
  static const auto h = x11_host();
  return *h;
}

void BM_Capture(benchmark::State& state) {
  const auto format = static_cast<PixelFormat>(state.range(0));
  const bool masked = state.range(1) != 0;
  const std::vector<Rect> masks{{150, 650, 200, 100}, {900, 850, 300, 200}};
  Frame frame;
  for (auto _ : state) {
    auto r = host().capture(kArea, format, frame, masked ? std::span<const Rect>(masks) : std::span<const Rect>());
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(frame.pixels.data());
  }
  state.SetLabel(std::string(format_name(format)) + (masked ? " masked" : ""));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kArea.width * kArea.height *
                          format_bytes(format));
}
BENCHMARK(BM_Capture)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Displays(benchmark::State& state) {
  for (auto _ : state) {
    auto d = host().displays();
    if (!d) {
      state.SkipWithError(d.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(d->data());
  }
}
BENCHMARK(BM_Displays)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Foreground(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(host().foreground());
}
BENCHMARK(BM_Foreground)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kavrel::test::ensure_display(argc, argv, KAVREL_WITH_DISPLAY);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
