// The segment tracker on the result loop's hot path: one ingest per
// recognition result, each re-walking the whole hypothesis.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/pipeline/segments/segment_tracker.h"

namespace {

// The hypotheses a streaming recogniser sends while one utterance grows word by
// word: sentences of eight words, the last one still open.
std::vector<std::string> growing_utterance(int words) {
  std::vector<std::string> out;
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (!text.empty()) text += ' ';
    text += "word";
    text += std::to_string(i);
    if (i % 8 == 7) text += '.';
    out.push_back(text);
  }
  return out;
}

// Per ingest, averaged over a whole utterance of `range(0)` words.
void BM_IngestGrowingUtterance(benchmark::State& state) {
  const auto hypotheses = growing_utterance(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kavrel::pipeline::SegmentTracker tracker;
    for (const std::string& h : hypotheses) benchmark::DoNotOptimize(tracker.ingest(h, "en", false, false));
    benchmark::DoNotOptimize(tracker.ingest(hypotheses.back(), "en", true, false));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(hypotheses.size() + 1));
}
BENCHMARK(BM_IngestGrowingUtterance)->Arg(16)->Arg(64)->Arg(160);

// A long tail without sentence marks: the sentence search walks all of it, then
// the soft cap cuts once.
void BM_IngestLongOpenTail(benchmark::State& state) {
  std::string text;
  while (text.size() < 470) text += "abcd ";
  for (auto _ : state) {
    kavrel::pipeline::SegmentTracker tracker;
    benchmark::DoNotOptimize(tracker.ingest(text, "en", false, false));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IngestLongOpenTail);

}  // namespace

BENCHMARK_MAIN();
