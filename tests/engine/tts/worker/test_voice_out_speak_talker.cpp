// A voice-out segment spoken by the Qwen3-TTS talker in the worker's slot (the talker's stand-in
// libraries): the clip reaches the virtual microphone with its timings counted and reported to the
// host's latency statistics.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/pipeline_metrics.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/worker/voice_out_speak.h"
#include "platform/audio/fake_host.h"
#include "talker_stub_fixture.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::cosy {
namespace {

namespace pa = platform::audio;

// Keeps the voice-out timings the process's pipeline metrics are given.
class VoiceOutTimings final : public host::PipelineMetrics {
 public:
  // The reports other than voice-out are dropped here, so nothing else can end up among the
  // timings a test counts.
  void speech(std::uint32_t, std::uint32_t) noexcept override {}
  void asr_final(std::string_view, std::uint64_t, std::uint32_t) noexcept override {}
  void final_emitted(std::string_view) noexcept override {}
  void mt(host::MtEngine, std::uint64_t, std::optional<std::uint32_t>) noexcept override {}
  void trigger_to_mt(std::chrono::steady_clock::time_point) noexcept override {}
  void translation(std::uint32_t, std::optional<std::string_view>, std::optional<std::string_view>) noexcept override {}
  void cloud_assist(std::uint32_t, std::uint64_t) noexcept override {}
  // A report without an audio length is kept with an empty second value, so a test can tell it
  // from one that came through voice_out_with_audio.
  void voice_out(std::uint64_t synth_ms) noexcept override { keep(synth_ms, std::nullopt); }
  void voice_out_with_audio(std::uint64_t synth_ms, std::uint64_t audio_ms) noexcept override {
    keep(synth_ms, audio_ms);
  }
  // Hands over the timings and leaves the list empty in one locked step, so a report is returned
  // once and one that arrives meanwhile waits for the next call.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> taken() {
    std::lock_guard lock(m_);
    return std::exchange(taken_, {});
  }

 private:
  void keep(std::uint64_t synth_ms, std::optional<std::uint64_t> audio_ms) {
    std::lock_guard lock(m_);
    taken_.emplace_back(synth_ms, audio_ms);
  }
  std::mutex m_;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> taken_;
};

// The process's sink, installed by the first test that asks.
VoiceOutTimings& voice_out_timings() {
  // The static runs its initializer once per process, so the install is attempted and checked a
  // single time. The sink then outlives each test that uses it, along with whatever timings were
  // not taken.
  static const std::shared_ptr<VoiceOutTimings> sink = [] {
    auto made = std::make_shared<VoiceOutTimings>();
    EXPECT_TRUE(host::pipeline_metrics::install(made));
    return made;
  }();
  return *sink;
}

// Fixture that puts a loaded talker into a SpeakWorker by hand, with a fake audio host and fresh
// shared state, so a test can call the speaking steps directly without the worker loop.
class SpeakOnTalker : public QwenTalkerTest {
 protected:
  void SetUp() override {
    QwenTalkerTest::SetUp();
    pa::FakeDeviceSpec cable = pa::fake_output("cable", "Kavrel Virtual Audio Cable", 1, 24000);
    host_->add_device(std::move(cable));
    host_->set_defaults("", "cable");
    auto made = load();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    LocalEngine slot;
    // The slot takes ownership of the talker; TearDown frees it through the worker.
    slot.engine = std::make_unique<QwenTalker>(std::move(*made));
    slot.sample_rate = 24000;
    shared_->enabled = true;
    shared_->speed = 1.0F;
    shared_->sources.voice_dir = dir_.path() / "voice";
    shared_->sources.legacy_voice_dir = dir_.path() / "legacy";
    shared_->engine_kind.set(EngineKind::Qwen3Tts);
    // The hook captures the fixture and appends to events_ without a lock, which holds as long as
    // events are raised on the test's own thread.
    tts::service::set_event_hook(*shared_, std::make_shared<const EventHook>(
                                               [this](std::string_view name, const json::Value&) {
                                                 events_.emplace_back(name);
                                               }));
    worker_.shared = shared_;
    worker_.host = host_.get();
    worker_.engine = std::move(slot);
    worker_.config.sampling = VoiceSampling{40, 0.95F, 0.8F, 1234};
    worker_.loading.prefer_cosyvoice = false;  // English on the talker
  }
  // The engine goes first: its handles must be freed before the base fixture is torn down and
  // before the release check at the end counts what is left.
  void TearDown() override {
    worker_.engine.reset();
    cancel::clear_scope();
    QwenTalkerTest::TearDown();
    expect_all_released(g_events);  // every handle of the clips was freed
  }

  // The segment carries the synthesis epoch as it stands at this call, so build it right before it
  // is spoken.
  command::Speak segment(std::string text) {
    return command::Speak{std::move(text), "en", cancel::synthesis_epoch().load(), false};
  }
  // Pulls 480000 frames, 20 s at 24 kHz, and counts the samples above 0.001 in magnitude. Silence
  // around the clip adds nothing, so a result above zero means sound arrived.
  std::size_t loud_on_cable() {
    std::size_t loud = 0;
    for (const auto& block : host_->pull("cable", 24000 * 20))
      loud += static_cast<std::size_t>(std::count_if(block.begin(), block.end(), [](float s) { return std::abs(s) > 1e-3F; }));
    return loud;
  }

  std::shared_ptr<pa::FakeHost> host_ = std::make_shared<pa::FakeHost>();
  std::shared_ptr<TtsSharedState> shared_ = std::make_shared<TtsSharedState>();
  std::vector<std::string> events_;
  // Holds a plain pointer into host_, so it is declared after host_ and is destroyed before it.
  voice_out::SpeakWorker worker_;
};

TEST_F(SpeakOnTalker, TheTalkersClipStreamsIntoTheVirtualMicrophoneWithItsTimings) {
  // At 4 bytes a sample this is 36000 samples, and 36000 / 24000 gives the 1500 ms expected of the
  // counter, the log line and the report below.
  mtmd_->output_bytes = 4 * 36000;  // 1.5 s
  // The sink is shared by the whole process, so anything left from earlier is taken and thrown
  // away before the clip is spoken.
  VoiceOutTimings& timings = voice_out_timings();
  (void)timings.taken();
  testing::CapturedLog log(log::Level::info);
  voice_out::speak_segment(worker_, segment("good game"));
  EXPECT_EQ(events_, (std::vector<std::string>{"voice-out-synthesizing", "voice-out-speaking"}));
  const TtsCounters& c = shared_->counters;
  EXPECT_EQ(c.spoken.load(), 1U);
  EXPECT_EQ(c.streamed_clips.load(), 1U);
  EXPECT_EQ(c.synth_clips.load(), 1U);
  EXPECT_EQ(c.audio_ms_total.load(), 1500U);
  EXPECT_GT(loud_on_cable(), 0U);
  EXPECT_TRUE(log.contains("[TTS] spoke 1.50s (9 chars, "));
  EXPECT_FALSE(worker_.engine->last_stats);  // taken into the counters
  // One clip, one report with its synthesis and audio time.
  const auto reported = timings.taken();
  ASSERT_EQ(reported.size(), 1U);
  // With a single clip spoken, the running total equals that clip's own synthesis time, so the two
  // must match exactly.
  EXPECT_EQ(reported[0].first, c.synth_ms_total.load());
  EXPECT_EQ(reported[0].second, std::optional<std::uint64_t>(1500U));
}

}  // namespace
}  // namespace kavrel::tts::cosy
