// Cost of correcting one recognised final against a 10,000-entry dictionary in
// which every entry has a display form (goal: under 100 us per final), and of
// choosing the term pairs of a segment.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/hotword/manager.h"
#include "engine/hotword/post_corrector.h"

namespace {

using kavrel::hotword::HotwordEntry;
using kavrel::hotword::HotwordManager;
using kavrel::hotword::PostCorrector;

std::shared_ptr<HotwordManager> dictionary(std::size_t n) {
  std::vector<HotwordEntry> entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    HotwordEntry e;
    e.phrase = "term" + std::to_string(i) + (i % 3 == 0 ? " pro" : "");
    e.display_form = "Term" + std::to_string(i) + (i % 3 == 0 ? " Pro" : "");
    if (i % 4 == 0) e.languages = {"ja"};  // a quarter applies to another language
    entries.push_back(std::move(e));
  }
  return HotwordManager::from_entries(std::move(entries), {});
}

void BM_CorrectFinal(benchmark::State& state) {
  auto m = dictionary(static_cast<std::size_t>(state.range(0)));
  PostCorrector pc(m);
  pc.rebuild();
  const std::string final_text = "ok we push with term42 pro now, term77 is down and the term9999 guy flanks left";
  for (auto _ : state) {
    auto out = pc.correct(final_text, "en");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CorrectFinal)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_TermPairs(benchmark::State& state) {
  kavrel::hotword::post_corrector::TermPairs pairs;
  for (int i = 0; i < 50; ++i) pairs.emplace("Term-" + std::to_string(i), "T" + std::to_string(i));
  const std::string text = "we took term-12 and then Term 13 before TERM-40 fell";
  for (auto _ : state) {
    auto chosen = kavrel::hotword::post_corrector::apply_term_mappings(pairs, text);
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_TermPairs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
