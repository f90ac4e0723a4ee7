// The sessions' voice-out queue over the synthesis side: the epoch and the segments a text
// becomes on the voice-out service's queue.
#include "engine/pipeline/language/synth_speak_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/voice_out/voice_out_queue.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::pipeline::voice_out_lang {
namespace {

// What the voice-out worker was sent, as "text|language|epoch".
struct Spoken {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> segments;

  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return segments.size() >= count; });
  }
};

std::shared_ptr<tts::EngineSynth> synth_over(const testing::TempDir& dir, bool voice_out_on, Spoken& spoken) {
  tts::SynthHandles handles;
  handles.sources.voice_dir = dir.path() / "voice";
  handles.sources.legacy_voice_dir = dir.path() / "legacy";
  handles.service_setup.read_prefs = [voice_out_on] {
    tts::voice_out::VoiceOutPrefs prefs;
    prefs.enabled = voice_out_on;
    return prefs;
  };
  handles.service_setup.worker = [&spoken](runtime::Receiver<tts::VoiceOutCommand> rx,
                                           std::shared_ptr<tts::TtsSharedState>, tts::TtsCreateOptions) {
    while (auto next = rx.recv_blocking()) {
      if (const auto* speak = std::get_if<tts::command::Speak>(&*next)) {
        std::lock_guard lock(spoken.mutex);
        spoken.segments.push_back(speak->text + "|" + speak->language + "|" + std::to_string(speak->epoch));
        spoken.changed.notify_all();
      }
    }
  };
  return tts::EngineSynth::create(nullptr, std::move(handles), false);
}

TEST(SynthSpeakQueueTest, TextsBecomeSegmentsOfTheVoiceOutServiceUnderTheCurrentEpoch) {
  auto dir = testing::TempDir::create("kavrel-synth-speak-queue-");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(synth_speak_queue(nullptr), nullptr);
  Spoken spoken;
  auto synth = synth_over(*dir, true, spoken);
  const auto queue = synth_speak_queue(synth);
  ASSERT_NE(queue, nullptr);

  auto& epoch = tts::voice_out::voice_out_epoch();
  const std::uint64_t first = epoch.fetch_add(1) + 1;
  EXPECT_EQ(queue->epoch(), first);
  EXPECT_EQ(synth->voice_out(), nullptr) << "reading the epoch starts nothing";

  queue->enqueue_text("Good game. See you.", "en-US");
  spoken.wait_for(2);
  ASSERT_NE(synth->voice_out(), nullptr) << "the first text starts voice out";
  epoch.fetch_add(1);
  EXPECT_EQ(queue->epoch(), first + 1);
  queue->enqueue_text("  Again  ", "en");
  spoken.wait_for(3);
  std::lock_guard lock(spoken.mutex);
  const std::string e = std::to_string(first);
  EXPECT_EQ(spoken.segments, (std::vector<std::string>{"Good game.|en|" + e, "See you.|en|" + e,
                                                       "Again|en|" + std::to_string(first + 1)}));
  synth.reset();  // the service joins its worker before `spoken` goes
}

TEST(SynthSpeakQueueTest, NothingIsQueuedWhileVoiceOutIsOffOrTheLanguageIsNotSpoken) {
  auto dir = testing::TempDir::create("kavrel-synth-speak-queue-");
  ASSERT_TRUE(dir) << dir.error();
  Spoken off_spoken;
  auto off = synth_over(*dir, false, off_spoken);
  synth_speak_queue(off)->enqueue_text("Hello.", "en");
  ASSERT_NE(off->voice_out(), nullptr);
  EXPECT_EQ(off->voice_out()->state().counters.queued_segments.load(), 0U);

  Spoken on_spoken;
  auto on = synth_over(*dir, true, on_spoken);
  synth_speak_queue(on)->enqueue_text("nuqneH.", "tlh");
  ASSERT_NE(on->voice_out(), nullptr);
  EXPECT_EQ(on->voice_out()->state().counters.skipped.load(), 1U);
  EXPECT_EQ(on->voice_out()->state().counters.queued_segments.load(), 0U);

  off.reset();
  on.reset();
  EXPECT_TRUE(off_spoken.segments.empty());
  EXPECT_TRUE(on_spoken.segments.empty());
}

}  // namespace
}  // namespace kavrel::pipeline::voice_out_lang
