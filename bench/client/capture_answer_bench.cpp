// What the application's answer to one frame host call costs on the X server:
// an 800x300 live area read through the run's capture session, its own two
// windows blacked out, the pixels hashed, and the reply built — for a frame
// that changed (sent in each format) and for one that did not ("unchanged").
// Goal: under 5 ms a frame.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "client/screen_capture/capture.h"
#include "tests/platform/shell/on_display.h"

namespace {

namespace sc = kavrel::client::screen_capture;
namespace scr = kavrel::platform::screen;

void BM_CaptureAnswer(benchmark::State& state) {
  const bool rgb8 = state.range(0) != 0;
  const bool unchanged = state.range(1) != 0;
  static const auto host = scr::x11_host();
  // A virtual display just started may list its monitor a moment later.
  auto displays = host->displays();
  for (int tries = 0; tries < 100 && (!displays || displays->empty()); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    displays = host->displays();
  }
  if (!displays || displays->empty()) {
    state.SkipWithError("no display");
    return;
  }
  const sc::ScreenRect bounds = displays->front().bounds;
  sc::ScreenCapture registry(sc::screen_sources(host));
  registry.session_started("bench", kavrel::ops::HostDisplay{.index = 0, .count = 1, .bounds = bounds});
  const std::vector<sc::ScreenRect> own{{bounds.x + 150, bounds.y + 650, 200, 100}, {bounds.x + 900, bounds.y + 850, 300, 200}};
  sc::CaptureContext context{[&] { return own; }, {}};
  const kavrel::json::Value args{{"session_id", "bench"},
                                 {"source", "live"},
                                 {"area", {bounds.x + 200, bounds.y + 600, 800, 300}},
                                 {"margin", {{"x", 12}, {"y", 4}}},
                                 {"formats", rgb8 ? kavrel::json::Value{"rgb8", "bgra8"} : kavrel::json::Value{"bgra8"}},
                                 {"unchanged_ok", unchanged}};
  std::size_t sent_bytes = 0;
  std::string status;
  for (auto _ : state) {
    sc::capture_for_engine(registry, context, args, [&](const kavrel::json::Value& v, std::span<const std::uint8_t> b) {
      status = v["status"].get<std::string>();
      sent_bytes += b.size();
      return true;
    });
  }
  if (status != "ok" && status != "unchanged") state.SkipWithError(status.c_str());
  state.SetLabel(std::string(rgb8 ? "rgb8" : "bgra8") + (unchanged ? " unchanged_ok" : "") + " last=" + status);
  state.SetBytesProcessed(static_cast<std::int64_t>(sent_bytes));
}
BENCHMARK(BM_CaptureAnswer)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kavrel::test::ensure_display(argc, argv, KAVREL_WITH_DISPLAY);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
