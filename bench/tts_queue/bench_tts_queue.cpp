// The synthesis queue's own cost per segment, without any synthesis: a translated segment is
// admitted through the speak session (checks, voice resolution, cancel token, in-flight id),
// crosses the voice-out queue to the worker thread, which ends it at once, and its "tts-done"
// reaches the host. Also the hand-over of a translated text to voice out, up to the worker holding
// its segment, and the sentence split of a translated paragraph.
//
//   build/bench/tts_queue/bench_tts_queue
//
// Goal: the round trip well under 1 ms, a small part of the 50 ms from a translation result to
// the first audio sample handed to the host (synthesis time aside).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/voice_out/voice_out_queue.h"

namespace {

namespace tts = kavrel::tts;

struct Done {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t count = 0;
};

void BM_SegmentRoundTrip(benchmark::State& state) {
  Done done;
  auto host = std::make_shared<const tts::EventHook>([&done](std::string_view name, const kavrel::json::Value&) {
    if (name != "tts-done") return;
    std::lock_guard lock(done.mutex);
    ++done.count;
    done.changed.notify_all();
  });
  tts::SynthHandles handles;
  const auto dir = std::filesystem::temp_directory_path() / "kavrel-bench-tts-queue";
  handles.sources.voice_dir = dir / "voice";
  handles.sources.legacy_voice_dir = dir / "legacy";
  handles.service_setup.worker = [](kavrel::runtime::Receiver<tts::VoiceOutCommand> rx,
                                    std::shared_ptr<tts::TtsSharedState> shared, tts::TtsCreateOptions) {
    while (auto next = rx.recv_blocking()) {
      if (auto* request = std::get_if<tts::command::Request>(&*next)) {
        tts::service::take_queued(*shared);
        tts::job_events::finish(*request->job, tts::cosy::request::TtsOutcome::Ok, 0);
      }
    }
  };
  auto synth = tts::EngineSynth::create(host, std::move(handles), false);
  synth->store_session_settings(tts::SpeakSessionSettings{.enabled = true});
  std::uint32_t segment = 0;
  for (auto _ : state) {
    if (synth->speak_session("The match starts in five minutes, get ready.", "en-US", "utt", segment++)) {
      state.SkipWithError("refused");
      break;
    }
    std::unique_lock lock(done.mutex);
    done.changed.wait(lock, [&] { return done.count == segment; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SegmentRoundTrip)->UseRealTime();

// A translated text handed to voice out (sentence split, checks, the epoch read, the non-blocking
// send) until the worker thread holds its Speak command.
void BM_VoiceOutSegmentToWorker(benchmark::State& state) {
  Done taken;
  tts::TtsServiceSetup setup;
  const auto dir = std::filesystem::temp_directory_path() / "kavrel-bench-tts-queue";
  setup.sources = tts::service::VoiceSources{};
  setup.sources->voice_dir = dir / "voice";
  setup.sources->legacy_voice_dir = dir / "legacy";
  setup.worker = [&taken](kavrel::runtime::Receiver<tts::VoiceOutCommand> rx, std::shared_ptr<tts::TtsSharedState> shared,
                          tts::TtsCreateOptions) {
    while (auto next = rx.recv_blocking()) {
      if (!std::holds_alternative<tts::command::Speak>(*next)) continue;
      tts::service::take_queued(*shared);
      std::lock_guard lock(taken.mutex);
      ++taken.count;
      taken.changed.notify_all();
    }
  };
  auto service = tts::TtsService::create(tts::TtsCreateOptions{}, std::move(setup));
  if (!service) {
    state.SkipWithError(service.error().c_str());
    return;
  }
  (*service)->state().enabled = true;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    tts::voice_out::enqueue_text(**service, "The match starts in five minutes, get ready.", "en-US");
    ++sent;
    std::unique_lock lock(taken.mutex);
    taken.changed.wait(lock, [&] { return taken.count == sent; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VoiceOutSegmentToWorker)->UseRealTime();

void BM_SplitParagraph(benchmark::State& state) {
  const std::string paragraph =
      "We need to push the left lane now. Their jungler was seen near the dragon pit two minutes ago, so "
      "watch the river. I will ward the tri-bush, you take the blue buff, and let's group at the tower "
      "once the wave arrives! Does anybody have teleport ready?";
  for (auto _ : state) benchmark::DoNotOptimize(tts::voice_out::split_sentences(paragraph));
}
BENCHMARK(BM_SplitParagraph);

}  // namespace

BENCHMARK_MAIN();
