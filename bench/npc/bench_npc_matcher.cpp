// The NPC matcher's cost per voice segment: one 192-wide speaker embedding
// against every voice row of a loaded profile (goal: under 50 us at 1,000 rows).
// Run pinned to one core, e.g. taskset -c 5 build/bench/npc/bench_npc_matcher.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "engine/npc/npc_matcher.h"
#include "engine/npc/speaker_session.h"

namespace {

using kavrel::npc::NpcMatcher;
using kavrel::npc::NpcProfile;

std::vector<float> gaussian(std::size_t count, std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0F, 1.0F);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

void BM_MatchEmbedding(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t dim = kavrel::npc::kSpeakerEmbeddingDim;
  std::mt19937 rng(7155);
  auto profile = NpcProfile::create("bench_game", "en", {}, gaussian(rows * dim, rng), rows, dim);
  if (!profile) {
    state.SkipWithError(profile.error().c_str());
    return;
  }
  NpcMatcher matcher(dim, 0.5F, 0.3F);
  if (!matcher.load_profile(std::move(*profile))) {
    state.SkipWithError("profile refused");
    return;
  }
  // A handful of segments, so the branch on the decision is not always the same.
  std::vector<std::vector<float>> segments;
  for (int i = 0; i < 16; ++i) segments.push_back(gaussian(dim, rng));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(matcher.match_embedding(segments[next]));
    next = (next + 1) % segments.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_MatchEmbedding)->Arg(1)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
