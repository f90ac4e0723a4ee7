// Data collection's hot paths. Sealing a 1 MB clip with the blob cipher
// (goal: at least 200 MB/s, read from the bytes_per_second counter), and the
// collector's cost per utterance: the early pieces noted and the record
// joined into a queued training sample (goal: under 200 us per utterance).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/collection/blob_cipher.h"
#include "client/collection/collector.h"
#include "platform/keychain/keychain.h"

namespace {

using namespace kavrel::client::collection;
using Json = nlohmann::json;

void BM_SealClip(benchmark::State& state) {
  kavrel::platform::keychain::MemoryKeychain keychain;
  auto cipher = BlobCipher::from_keyring(keychain, "audio_buffer_key");
  if (!cipher) {
    state.SkipWithError("no cipher");
    return;
  }
  // Allocated and filled once outside the loop, so only sealing is timed; 1,000,000 bytes makes
  // the rate decimal megabytes.
  const std::vector<std::uint8_t> clip(1'000'000, 0x5a);
  for (auto _ : state) {
    auto sealed = cipher->encrypt_bound(clip, as_bytes("audio:0b7c6a1e-3f7a-4d2b-9d1e-2a3b4c5d6e7f"));
    benchmark::DoNotOptimize(sealed);
  }
  // Counts the clip's own bytes, not the sealed output's: 200 iterations report 200,000,000 bytes,
  // so the goal of 200 MB/s means at most 5 ms a clip.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(clip.size()));
}
BENCHMARK(BM_SealClip)->Unit(benchmark::kMicrosecond);

void BM_CollectorUtterance(benchmark::State& state) {
  auto outlet = std::make_shared<kavrel::client::training_sample::Outlet>();
  outlet->wanted->store(true);
  std::size_t sent = 0;
  // Counts each sample and accepts it. The counter is captured by reference, so it is declared
  // before the collector and outlives it.
  outlet->send = [&sent](kavrel::ops::records::PendingSample) {
    ++sent;
    return true;
  };
  Collector collector([] { return std::optional<std::string>("user-1"); }, false, outlet);
  collector.records_active.store(true);
  collector.note_session_phase(Json{{"phase", "audio_started"}});
  // The final, the translation and the record carry the same utterance id "u", which ties them
  // together. They are built before the loop to keep JSON construction out of the timing.
  const Json final_event = {{"Final", {{"utterance_id", "u"}, {"confidence", 0.9}}}};
  const Json translation = {{"message",
                             {{"isFinal", true},
                              {"originalLanguage", "es"},
                              {"translatedText", "hi friend"},
                              {"targetLanguage", "en"},
                              {"processingMode", "cloud"},
                              {"utteranceId", "u"}}}};
  const Json record = {{"utterance_id", "u"},
                       {"outcome", "translated"},
                       {"text", "hola amigo"},
                       {"segments", {{{"translation", "hi friend"}, {"target_language", "en"}}}},
                       {"start_ms", 1'800'000'000'000ULL},
                       {"diagnostics", {{"confidence_measured", true}, {"confidence", 0.9}}}};
  for (auto _ : state) {
    // Both early pieces must be noted before the record arrives, since on_record does the joining.
    // The id repeats in every iteration, so an id already seen has to give a sample again.
    collector.note_asr_result(final_event);
    collector.note_translation(translation);
    auto queued = collector.on_record(record);
    benchmark::DoNotOptimize(queued);
  }
  // Equality catches missing and extra samples alike: after 1,000 iterations, 999 or 1,001 sends
  // turn the run into an error.
  if (sent != static_cast<std::size_t>(state.iterations())) state.SkipWithError("an utterance gave no sample");
}
BENCHMARK(BM_CollectorUtterance)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
