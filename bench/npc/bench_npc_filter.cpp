// The NPC filter's cost per voice line: landmark fingerprint, database vote
// and spectral features of a 1.5 s line against a database of 1,000 recorded
// character lines (3 s each), and the whole verdict of a final call.
// Run pinned to one core, e.g. taskset -c 5 build/bench/npc/bench_npc_filter.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/npc/npc_filter.h"
#include "tests/engine/npc/npc_audio.h"

namespace {

using namespace kavrel::npc;

std::shared_ptr<const FingerprintDb> database(std::size_t clips) {
  std::vector<std::vector<float>> lines;
  std::vector<std::string> names;
  for (std::size_t c = 0; c < clips; ++c) {
    lines.push_back(kavrel::npc::test::clip(48000, static_cast<std::uint32_t>(c)));
    names.push_back("line_" + std::to_string(c));
  }
  return std::make_shared<const FingerprintDb>(kavrel::npc::test::db_of(lines, names));
}

const std::shared_ptr<const FingerprintDb>& shared_db() {
  static const auto db = database(1000);
  return db;
}

void BM_BestMatch(benchmark::State& state) {
  const auto& db = shared_db();
  const auto line = kavrel::npc::test::clip(24000, 500);  // 1.5 s of a stored line
  for (auto _ : state) benchmark::DoNotOptimize(db->best_match(line));
  state.counters["entries"] = static_cast<double>(db->size());
}
BENCHMARK(BM_BestMatch)->Unit(benchmark::kMicrosecond);

// The database vote alone, over the line's landmarks computed beforehand.
void BM_Vote(benchmark::State& state) {
  const auto& db = shared_db();
  const auto marks = fingerprint::landmarks(kavrel::npc::test::clip(24000, 500));
  for (auto _ : state) benchmark::DoNotOptimize(db->best_match(std::span<const Landmark>{marks}));
  state.counters["landmarks"] = static_cast<double>(marks.size());
}
BENCHMARK(BM_Vote)->Unit(benchmark::kMicrosecond);

void BM_Landmarks(benchmark::State& state) {
  const auto line = kavrel::npc::test::clip(24000, 500);
  for (auto _ : state) benchmark::DoNotOptimize(fingerprint::landmarks(line));
}
BENCHMARK(BM_Landmarks)->Unit(benchmark::kMicrosecond);

void BM_Features(benchmark::State& state) {
  const auto line = kavrel::npc::test::clip(24000, 500);
  for (auto _ : state) benchmark::DoNotOptimize(features::extract(line));
}
BENCHMARK(BM_Features)->Unit(benchmark::kMicrosecond);

void BM_FinalVerdict(benchmark::State& state) {
  GameFilterProfile profile;
  profile.tuned = true;
  NpcFilter filter(profile);
  filter.set_fingerprint_db(shared_db());
  const auto line = kavrel::npc::test::clip(24000, 500);
  for (auto _ : state) benchmark::DoNotOptimize(filter.evaluate(line, true, true));
}
BENCHMARK(BM_FinalVerdict)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
