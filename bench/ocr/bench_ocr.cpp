// Screen OCR on an 800 x 300 chat crop (nine rows over a game scene, drawn at
// start-up with ImageMagick), one thread:
//   BM_NodePeerRead   the Node OCR peer (the yardstick) reading the same crop with the
//                     same PP-OCRv4 models on one intra-op thread, timed by the peer
//                     around each read (after a warm-up read), in this same run.
// Run pinned, e.g. taskset -c 5 build/bench/ocr/bench_ocr.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/chat_screens/node_peer.h"
#include "tests/support/common/temp_dir.h"

namespace {

namespace cs = kavrel::testing::chat_screens;

constexpr int kPeerReads = 20;

struct Setup {
  std::optional<kavrel::testing::TempDir> dir;
  std::optional<cs::Rendered> crop;
  std::string error;

  Setup() {
    auto d = kavrel::testing::TempDir::create("kavrel-bench-ocr-");
    if (!d) {
      error = d.error();
      return;
    }
    dir.emplace(std::move(*d));
    auto r = cs::render(cs::bench_crop(), dir->path());
    if (!r) {
      error = r.error();
      return;
    }
    crop = std::move(*r);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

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
