// Voice out as the sessions' audio router sees it, over the synthesis side: the input holds of
// "audio.suppress_input" on the router's clock and the speech-onset nudge.
#include "engine/pipeline/language/synth_playback.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tts/requests/engine_synth.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::pipeline::voice_out_lang {
namespace {

using intake::RouterClock;
using namespace std::chrono_literals;

tts::SynthHandles private_voices(const testing::TempDir& dir) {
  tts::SynthHandles handles;
  handles.sources.voice_dir = dir.path() / "voice";
  handles.sources.legacy_voice_dir = dir.path() / "legacy";
  return handles;
}

TEST(SynthPlaybackTest, InputHoldsAreTheSuppressionDeadlinesOnTheRoutersClock) {
  auto dir = testing::TempDir::create("kavrel-synth-playback-");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(synth_playback(nullptr), nullptr);
  auto synth = tts::EngineSynth::create(nullptr, private_voices(*dir), false);
  const auto playback = synth_playback(synth);
  ASSERT_NE(playback, nullptr);
  EXPECT_EQ(playback->mic_hold_until(), std::nullopt);
  EXPECT_EQ(playback->desktop_hold_until(), std::nullopt);

  struct Row {
    std::optional<std::uint32_t> mic_ms, desktop_ms;
    bool mic_held, desktop_held;
  };
  for (const Row& row : {Row{2000, std::nullopt, true, false}, Row{std::nullopt, 3000, true, true},
                         Row{0, std::nullopt, false, true}, Row{std::nullopt, 0, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "mic " << row.mic_ms.value_or(99) << " desktop " << row.desktop_ms.value_or(99));
    const auto before = RouterClock::now();
    tts::input_suppression::suppress_input(synth->suppression(), row.mic_ms, row.desktop_ms);
    const auto mic = playback->mic_hold_until();
    const auto desktop = playback->desktop_hold_until();
    ASSERT_EQ(mic.has_value(), row.mic_held);
    ASSERT_EQ(desktop.has_value(), row.desktop_held);
    // A deadline set now lies its length (plus the 50 ms margin) ahead, give or take the clock's step.
    if (row.mic_ms && row.mic_held) {
      EXPECT_GT(*mic, before + 2000ms);
      EXPECT_LE(*mic, RouterClock::now() + 2051ms);
    }
    if (row.desktop_ms && row.desktop_held) {
      EXPECT_GT(*desktop, before + 3000ms);
      EXPECT_LE(*desktop, RouterClock::now() + 3051ms);
    }
  }
  // A deadline already passed holds nothing.
  synth->suppression().mic_until_ms.store(tts::input_suppression::now_ms() - 1);
  EXPECT_EQ(playback->mic_hold_until(), std::nullopt);
}

TEST(SynthPlaybackTest, SpeechOnsetPrewarmsTheVoiceOutEngineOnlyWhenTheResidencyAsks) {
  auto dir = testing::TempDir::create("kavrel-synth-playback-");
  ASSERT_TRUE(dir) << dir.error();
  struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    int prewarms = 0;
    int wakes = 0;  // every other command, the marker the test sends last
  } received;
  tts::SynthHandles handles = private_voices(*dir);
  handles.service_setup.worker = [&received](runtime::Receiver<tts::VoiceOutCommand> rx,
                                             std::shared_ptr<tts::TtsSharedState>, tts::TtsCreateOptions) {
    while (auto next = rx.recv_blocking()) {
      std::lock_guard lock(received.mutex);
      if (std::holds_alternative<tts::command::Prewarm>(*next)) ++received.prewarms;
      if (std::holds_alternative<tts::command::Wake>(*next)) ++received.wakes;
      received.changed.notify_all();
    }
  };
  auto synth = tts::EngineSynth::create(nullptr, std::move(handles), false);
  const auto playback = synth_playback(synth);
  auto service = synth->start_voice_out();
  ASSERT_TRUE(service) << service.error();
  // Each round speaks once, then sends a marker: when the marker has arrived, so has any prewarm.
  const auto round = [&](int marker) {
    playback->user_started_speaking();
    EXPECT_TRUE((*service)->send(tts::command::Wake{}));
    std::unique_lock lock(received.mutex);
    received.changed.wait(lock, [&] { return received.wakes >= marker; });
    return received.prewarms;
  };
  synth->set_residency(tts::Residency::OnDemand, false);
  EXPECT_EQ(round(1), 0) << "no prewarm on speech asked";
  // Prewarm on speech by default; no session runs, so the residency itself prewarms nothing.
  synth->set_residency(tts::Residency::Session, std::nullopt);
  EXPECT_EQ(round(2), 1);
  synth->set_residency(tts::Residency::Off, true);  // sends a Wake of its own (the unload)
  EXPECT_EQ(round(4), 1) << "residency off";
  service->reset();
  synth.reset();  // the service joins its worker before `received` goes
}

}  // namespace
}  // namespace kavrel::pipeline::voice_out_lang
