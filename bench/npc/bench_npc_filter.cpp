// The NPC filter's cost per voice line: landmark fingerprint, database vote
// and spectral features of a 1.5 s line against a database of 1,000 recorded
// character lines (3 s each), and the whole verdict of a final call.
// Run pinned to one core, e.g. taskset -c 5 build/bench/npc/bench_npc_filter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/npc/npc_filter.h"

namespace {

using namespace kavrel::npc;

std::vector<float> chords(std::size_t samples, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> hz(200.0, 6000.0);
  std::vector<float> out(samples);
  double f[3] = {};
  for (std::size_t i = 0; i < samples; ++i) {
    if (i % 1024 == 0) {
      for (double& x : f) x = hz(rng);
    }
    double v = 0.0;
    for (const double x : f) v += std::sin(2.0 * std::numbers::pi * x * static_cast<double>(i) / 16000.0);
    out[i] = static_cast<float>(0.2 * v);
  }
  return out;
}

std::shared_ptr<const FingerprintDb> database(std::size_t clips) {
  struct Entry {
    std::uint32_t hash, clip;
    std::uint16_t frame;
  };
  std::vector<Entry> entries;
  auto db = std::make_shared<FingerprintDb>();
  for (std::size_t c = 0; c < clips; ++c) {
    for (const Landmark& m : fingerprint::landmarks(chords(48000, static_cast<std::uint32_t>(c)))) {
      entries.push_back({m.hash, static_cast<std::uint32_t>(c), m.anchor_frame});
    }
    db->names.push_back("line_" + std::to_string(c));
  }
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  for (const Entry& e : entries) {
    db->hashes.push_back(e.hash);
    db->clip_ids.push_back(e.clip);
    db->frames.push_back(e.frame);
  }
  db->compute_durations();
  return db;
}

const std::shared_ptr<const FingerprintDb>& shared_db() {
  static const auto db = database(1000);
  return db;
}

void BM_BestMatch(benchmark::State& state) {
  const auto& db = shared_db();
  const auto line = chords(24000, 500);  // 1.5 s of a stored line
  for (auto _ : state) benchmark::DoNotOptimize(db->best_match(line));
  state.counters["entries"] = static_cast<double>(db->size());
}
BENCHMARK(BM_BestMatch)->Unit(benchmark::kMicrosecond);

void BM_Features(benchmark::State& state) {
  const auto line = chords(24000, 500);
  for (auto _ : state) benchmark::DoNotOptimize(features::extract(line));
}
BENCHMARK(BM_Features)->Unit(benchmark::kMicrosecond);

void BM_FinalVerdict(benchmark::State& state) {
  GameFilterProfile profile;
  profile.tuned = true;
  NpcFilter filter(profile);
  filter.set_fingerprint_db(shared_db());
  const auto line = chords(24000, 500);
  for (auto _ : state) benchmark::DoNotOptimize(filter.evaluate(line, true, true));
}
BENCHMARK(BM_FinalVerdict)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
