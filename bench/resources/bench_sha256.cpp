// SHA-256 of a downloaded file, as the store checks every artifact and every
// sealed file, against the system's sha256sum on the same file in the same run
// (goal: at least as fast). The file is read once first so both read from the
// page cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/models/integrity.h"

namespace {

constexpr std::size_t kFileBytes = std::size_t{256} << 20;

struct TestFile {
  std::filesystem::path dir, path;
  TestFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrel-bench-sha-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    path = dir / "artifact.bin";
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t n = 0; n < kFileBytes; n += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ~TestFile() { std::filesystem::remove_all(dir); }
};

const TestFile& file() {
  static TestFile f;
  return f;
}

void BM_HashFile(benchmark::State& state) {
  (void)kavrel::models::integrity::hash_file(file().path);
  for (auto _ : state) {
    auto digest = kavrel::models::integrity::hash_file(file().path);
    if (!digest) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum '" + file().path.string() + "' > /dev/null";
  (void)std::system(command.c_str());
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
