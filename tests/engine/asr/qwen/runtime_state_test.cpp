// The runtime state: publication under a generation, stream pins across
// swaps, pacing of interim decodes, decode accounting with the slow streak and
// the slow-encoder report, the keep-alive and the statistics line.

#include "engine/asr/qwen/qwen_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/log/log.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "tests/engine/asr/qwen/scripted_backend.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::asr::qwen {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using scripted::ScriptedBackend;
using scripted::stages_of;

// One decode as the stream decoder accounts it.
bool account(QwenRuntimeState& state, std::optional<DecodeTimings> timings, std::uint64_t audio_ms = 1000,
             bool final = true) {
  // Starting and recording are paired in one call, so no helper decode stays in flight. The answer
  // is record_decode's own, which the slow-streak test reads as a request for a rebuild.
  const DecodeStart start = state.begin_decode();
  return state.record_decode(start, timings, final, audio_ms);
}

// A pin is taken by the first non-final call of a stream and outlives a new publication. The final
// call still answers with the pinned backend but drops the pin in the same step, which is why
// stream 1 gets A once more and then B.
TEST(RuntimeState, StreamKeepsItsBackendAcrossASwapUntilItsFinalDecode) {
  QwenRuntimeState state;
  EXPECT_EQ(state.pin_backend(1, false), nullptr) << "nothing published";
  auto a = std::make_shared<ScriptedBackend>();
  auto b = std::make_shared<ScriptedBackend>();
  state.publish_backend(a);
  EXPECT_EQ(state.pin_backend(1, false), a);
  state.publish_backend(b);
  EXPECT_EQ(state.pin_backend(1, false), a) << "the stream stays on the backend it started with";
  EXPECT_EQ(state.pin_backend(2, false), b) << "a new stream takes the published backend";
  EXPECT_EQ(state.pin_backend(1, true), a) << "the final decode still runs on A and releases the pin";
  EXPECT_EQ(state.pin_backend(1, false), b) << "the next utterance pins B";
  EXPECT_EQ(state.pin_backend(3, true), b) << "a final decode without a pin takes the published backend";
  EXPECT_EQ(state.pin_backend(3, false), b);
  // The line above gave stream 3 a pin on B. Without this release the count below would be 5
  // instead of 4.
  state.release_stream(3);
  a.reset();
  EXPECT_EQ(b.use_count(), 4) << "this test, the slot and the pins of streams 1 and 2";
}

// leave_pins makes releases_pins() answer true. That has no effect while the backend is the
// published one. Once another is published, stream 7 moves over at its next call, with no final
// decode in between, unlike stream 1 in the test above.
TEST(RuntimeState, ABackendThatAsksToBeLeftLosesItsPinsToThePublishedOne) {
  QwenRuntimeState state;
  auto leaving = std::make_shared<ScriptedBackend>("qwen3-asr-cloud-only");
  leaving->leave_pins = true;
  auto local = std::make_shared<ScriptedBackend>();
  state.publish_backend(leaving);
  EXPECT_EQ(state.pin_backend(7, false), leaving) << "while it is published it keeps its streams";
  state.publish_backend(local);
  EXPECT_EQ(state.pin_backend(7, false), local);
}

// The four references are the test's own, the slot's and the pins of streams 1 and 2. Both ways of
// emptying the slot must bring them down to one, so that a replaced model can be freed even though
// its streams never made a final decode.
TEST(RuntimeState, EmptyPublicationAndClearDropEveryPinOnlyTheFirstBumpsTheGeneration) {
  for (const bool empty_publication : {true, false}) {
    QwenRuntimeState state;
    auto a = std::make_shared<ScriptedBackend>();
    state.publish_backend(a);
    state.pin_backend(1, false);
    state.pin_backend(2, false);
    EXPECT_EQ(a.use_count(), 4);
    // Read after the first publication, so the difference checked below comes from the emptying
    // step alone: one more for a null publication, none for clear_backend().
    const auto g = state.generation();
    if (empty_publication) {
      state.publish_backend(nullptr);
    } else {
      state.clear_backend();
    }
    EXPECT_EQ(a.use_count(), 1) << "slot and pins released";
    EXPECT_FALSE(state.has_backend());
    EXPECT_EQ(state.generation(), empty_publication ? g + 1 : g);
  }
}

TEST(RuntimeState, StatusNamesTheKindAndTheProcessorFlag) {
  QwenRuntimeState state;
  EXPECT_EQ(state.status(), std::make_pair(false, false));
  EXPECT_EQ(state.backend_model_id(), std::nullopt);
  auto b = std::make_shared<ScriptedBackend>("sherpa-qwen3-asr");
  state.cpu_decoder = true;
  state.publish_backend(b);
  EXPECT_EQ(state.status(), std::make_pair(true, true));
  EXPECT_EQ(state.backend_model_id(), "sherpa-qwen3-asr");
  EXPECT_TRUE(state.has_usable_backend());
  // The flag changes on the object already in the slot, with no new publication, so
  // has_usable_backend() has to ask the backend at the time of the call.
  b->is_unavailable = true;
  EXPECT_FALSE(state.has_usable_backend()) << "published but unable to take work";
}

// A load on a second thread takes its generation, waits while the main thread moves the generation
// on and publishes another backend, and only then offers its own. The two flags under the mutex
// force that order, so the outcome does not depend on scheduling.
TEST(RuntimeState, ALateLoadLosesToANewerDecision) {
  QwenRuntimeState state;
  kavrel::testing::CapturedLog log(log::Level::info);
  auto late = std::make_shared<ScriptedBackend>();
  auto newer = std::make_shared<ScriptedBackend>();
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool torn_down = false;
  std::optional<bool> published;
  std::thread load([&] {
    // This has to be read before `started` is set. Otherwise the main thread could bump the
    // generation first, and the load would start with the new value and be accepted.
    const auto g = state.generation();  // the generation the load starts with
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return torn_down; });
    lock.unlock();
    const bool ok = state.publish_loaded(g, late);
    lock.lock();
    published = ok;
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  state.bump_generation();  // a teardown, then a newer decision publishes
  state.publish_backend(newer);
  {
    std::lock_guard lock(m);
    torn_down = true;
  }
  cv.notify_all();
  load.join();
  // The optional separates a load that gave no answer from one that was refused. It can be read
  // without the mutex because the thread has been joined.
  ASSERT_TRUE(published);
  EXPECT_FALSE(*published);
  EXPECT_EQ(state.backend(), newer);
  EXPECT_EQ(late.use_count(), 1) << "the late backend is released";
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR load finished after a teardown; discarding it"));

  // The same backend is accepted once it comes with the current generation, so the refusal above
  // was about the generation and not about the backend.
  EXPECT_TRUE(state.publish_loaded(state.generation(), late));
  EXPECT_EQ(state.backend(), late);
}

TEST(RuntimeState, PublishedLoadRestartsTheFirstDecodeTheStreakAndTheDeferredWarmUp) {
  QwenRuntimeState state;
  auto a = std::make_shared<ScriptedBackend>();
  a->stages = stages_of(500);
  state.publish_backend(a);
  // `first` is used up when a decode begins, not when it is recorded: the second call already gets
  // false although nothing has been recorded.
  EXPECT_TRUE(state.begin_decode().first);
  EXPECT_FALSE(state.begin_decode().first);
  // The first decode on this backend was taken above, so all three count towards the streak.
  // Without those two calls the streak would be 2.
  for (int i = 0; i < 3; ++i) account(state, DecodeTimings{600, stages_of(500)});
  EXPECT_EQ(state.slow_streak(), 3U);
  state.set_deferred_warmup(a);
  auto b = std::make_shared<ScriptedBackend>();
  ASSERT_TRUE(state.publish_loaded(state.generation(), b));
  EXPECT_EQ(state.slow_streak(), 0U);
  // The test still holds `a`, so an expired pointer means that publishing the load cleared the
  // entry, not that the backend died.
  EXPECT_TRUE(state.take_deferred_warmup().expired());
  const DecodeStart s = state.begin_decode();
  EXPECT_TRUE(s.first);
  EXPECT_TRUE(s.idle_ms.has_value()) << "decodes happened before";
  state.record_decode(s, std::nullopt, true, 0);
}

// The state answers nullopt when an interim decode may run now, and otherwise the time left to
// wait. Fixed time points are passed in, so nothing here sleeps.
TEST(RuntimeState, PacingGapFollowsTheDecodeTimeAverage) {
  QwenRuntimeState state;
  const auto t0 = MonoClock::now();
  EXPECT_EQ(state.pace_stream(1, t0, false), std::nullopt) << "the first interim decode runs at once";
  // With no average yet the gap is 500 ms, so 100 ms after the last run 400 ms are left. This
  // refused call does not restart the gap, or the call at 500 ms would be refused too.
  EXPECT_EQ(state.pace_stream(1, t0 + milliseconds(100), false), milliseconds(400));
  EXPECT_EQ(state.pace_stream(1, t0 + milliseconds(500), false), std::nullopt);
  // With the last argument true the gap is half as long: 250 ms here, and 1000 ms instead of 2000
  // ms once an average of 1400 ms is known.
  EXPECT_EQ(state.pace_stream(2, t0, true), std::nullopt);
  EXPECT_EQ(state.pace_stream(2, t0 + milliseconds(249), true), milliseconds(1));
  EXPECT_EQ(state.pace_stream(2, t0 + milliseconds(250), true), std::nullopt);

  state.publish_backend(std::make_shared<ScriptedBackend>());
  account(state, DecodeTimings{90'000, std::nullopt});  // first on the backend: kept out of the average
  EXPECT_EQ(state.decode_ms_average(), std::nullopt);
  account(state, DecodeTimings{1400, std::nullopt});
  EXPECT_EQ(state.decode_ms_average(), 1400.0F);
  EXPECT_EQ(state.pace_stream(3, t0, false), std::nullopt);
  EXPECT_EQ(state.pace_stream(3, t0 + milliseconds(1), false), milliseconds(1999)) << "gap 2000 ms";
  EXPECT_EQ(state.pace_stream(4, t0, true), std::nullopt);
  EXPECT_EQ(state.pace_stream(4, t0 + milliseconds(1), true), milliseconds(999)) << "gap 1000 ms";
  // Without the release the next call, 2 ms after the last run, would be told to wait 1998 ms.
  state.release_stream(3);
  EXPECT_EQ(state.pace_stream(3, t0 + milliseconds(2), false), std::nullopt) << "a released stream starts afresh";
}

TEST(RuntimeState, DecodeTimeAverageCapsItsInputs) {
  QwenRuntimeState state;
  state.publish_backend(std::make_shared<ScriptedBackend>());
  // This takes the place of the backend's first decode, which is kept out of the average. The 9000
  // ms decode is therefore the first value to enter it.
  account(state, DecodeTimings{5, std::nullopt});
  account(state, DecodeTimings{9000, std::nullopt});
  EXPECT_EQ(state.decode_ms_average(), 2000.0F) << "the first value is capped at 2000";
  // The input is cut to twice the average, 4000 ms, and weighted: 1400 + 1200 = 2600 ms. One
  // stalled decode can thus move the average by 30 percent at most.
  account(state, DecodeTimings{100'000, std::nullopt});
  EXPECT_FLOAT_EQ(*state.decode_ms_average(), 0.7F * 2000.0F + 0.3F * 4000.0F) << "later ones at twice the average";
  account(state, std::nullopt);
  EXPECT_FLOAT_EQ(*state.decode_ms_average(), 2600.0F) << "a failed decode changes nothing";
  // The failed decode was recorded as well, so it also left the in-flight count.
  EXPECT_EQ(state.in_flight(), 0U);
}

// record_decode answers true once when the streak reaches six and sets it back to zero, so a
// caller gets one request per six slow decodes and not one for each later decode.
TEST(RuntimeState, SixthSlowDecodeInARowAsksForARebuild) {
  QwenRuntimeState state;
  state.publish_backend(std::make_shared<ScriptedBackend>());
  const DecodeTimings slow{700, stages_of(500)};  // 500 ms prefill over 1 s of audio
  EXPECT_FALSE(account(state, slow)) << "the first decode on a backend does not count";
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(account(state, slow)) << i;
  EXPECT_TRUE(account(state, slow)) << "the sixth in a row";
  EXPECT_EQ(state.slow_streak(), 0U);
  EXPECT_FALSE(account(state, slow)) << "the seventh starts a new streak";
  EXPECT_EQ(state.slow_streak(), 1U);
  // Without stage times there is no prefill figure to judge, so the decode neither extends nor
  // ends the streak, even though its total of 700 ms equals that of the slow ones.
  account(state, DecodeTimings{700, std::nullopt});
  EXPECT_EQ(state.slow_streak(), 1U) << "a decode without stages leaves the streak";
  account(state, DecodeTimings{100, stages_of(50)});
  EXPECT_EQ(state.slow_streak(), 0U) << "a fast decode ends it";
  // Slowness is measured against the length of the audio: 500 ms over 20 s is 25 ms per second,
  // against 500 ms per second for the slow decodes above.
  EXPECT_FALSE(account(state, DecodeTimings{700, stages_of(500)}, 20'000)) << "500 ms over 20 s of audio is fine";
  EXPECT_EQ(state.slow_streak(), 0U);

  state.cpu_decoder = true;
  // Eight decodes are more than the six that would ask for a rebuild, so the flag must keep them
  // from being counted at all.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(account(state, slow)) << "a CPU decoder is expected to be slow";
  EXPECT_EQ(state.slow_streak(), 0U);
}

TEST(RuntimeState, SlowEncoderIsReportedAfterFiveSlowEncodes) {
  constexpr auto kNotSlow = cloud::audio::EncoderVerdict::Fine;
  constexpr auto kSlowEncoder = cloud::audio::EncoderVerdict::SlowEncoder;
  for (const char* engine : {"qwen3-asr-cloud-audio", "qwen3-asr-vulkan"}) {
    // The verdict is kept outside QwenRuntimeState and outlives each state made here. Without the
    // reset the samples of one engine, or of another test, would count towards the next.
    cloud::audio::reset_for_tests();
    QwenRuntimeState state;
    state.publish_backend(std::make_shared<ScriptedBackend>(engine));
    kavrel::testing::CapturedLog log(log::Level::info);
    // 400 ms of encoder per 1 s of audio is 400 ms per 2 s (short audio counts as 2 s).
    for (int i = 0; i < 4; ++i) account(state, DecodeTimings{600, stages_of(10, 1, 400)});
    EXPECT_EQ(cloud::audio::encoder_slow_verdict(), kNotSlow) << engine << ": four samples are not enough";
    // The fifth sample settles the verdict. The backend's first decode is among the five, so the
    // exemption that the average and the streak give it does not hold for encoder times.
    account(state, DecodeTimings{600, stages_of(10, 1, 400)});
    // The state tells the two apart by the backend's engine id. Encodes under the cloud audio id
    // leave the local encoder's verdict alone, however slow they are.
    const bool cloud_audio = std::string_view(engine) == "qwen3-asr-cloud-audio";
    EXPECT_EQ(cloud::audio::encoder_slow_verdict(), cloud_audio ? kNotSlow : kSlowEncoder) << engine;
    EXPECT_EQ(log.contains("[ASR] the local encoder measured slow; recorded for this device"), !cloud_audio);
  }
  cloud::audio::reset_for_tests();
  QwenRuntimeState state;
  state.publish_backend(std::make_shared<ScriptedBackend>());
  // 1000 ms of encoder over 10 s of audio is 200 ms per 2 s: fast.
  for (int i = 0; i < 8; ++i) account(state, DecodeTimings{1500, stages_of(10, 1, 1000)}, 10'000);
  EXPECT_EQ(cloud::audio::encoder_slow_verdict(), kNotSlow);
  state.reset_stats();
  cloud::audio::reset_for_tests();
}

TEST(RuntimeState, KeepAliveRunsOncePerIdleStretch) {
  QwenRuntimeState state;
  auto b = std::make_shared<ScriptedBackend>();
  const auto now = MonoClock::now();
  EXPECT_FALSE(state.keepalive_tick(seconds(0))) << "nothing published";
  state.publish_backend(b);
  EXPECT_FALSE(state.keepalive_tick(seconds(0))) << "no decode happened yet";
  account(state, DecodeTimings{100, std::nullopt});
  // The clock is read again for each check, so one second of slack below the limit keeps this from
  // failing on a slow machine.
  EXPECT_FALSE(state.keepalive_due(MonoClock::now() + seconds(24), seconds(25)));
  EXPECT_TRUE(state.keepalive_due(MonoClock::now() + seconds(25), seconds(25)));
  const DecodeStart running = state.begin_decode();
  // Sixty seconds is far beyond the 25 s limit, so only the decode in flight can make the answer
  // false.
  EXPECT_FALSE(state.keepalive_due(now + seconds(60), seconds(25))) << "a decode is in flight";
  state.record_decode(running, DecodeTimings{100, std::nullopt}, true, 1000);

  // account() touches the state alone and does not call the backend, so the backend's count moves
  // only through keepalive_tick().
  const std::size_t before = b->decodes();
  EXPECT_TRUE(state.keepalive_tick(seconds(0)));
  EXPECT_EQ(b->decodes(), before + 1);
  EXPECT_EQ(b->lengths().back(), 8000U) << "0.5 s of faint noise";
  EXPECT_FALSE(state.keepalive_tick(seconds(0))) << "one keep-alive per idle stretch";
  EXPECT_EQ(b->decodes(), before + 1);
  account(state, DecodeTimings{100, std::nullopt});
  EXPECT_TRUE(state.keepalive_tick(seconds(0))) << "a real decode starts a new stretch";

  account(state, DecodeTimings{100, std::nullopt});
  // Decodes are numbered from 1, and two keep-alives have run, so this makes the third one fail.
  // The accounted decode before it is needed because the last keep-alive used up its idle stretch.
  b->fail_decode(b->decodes() + 1);
  kavrel::testing::CapturedLog log(log::Level::warn);
  EXPECT_FALSE(state.keepalive_tick(seconds(0)));
  EXPECT_TRUE(log.contains("[ASR] Qwen keep-alive decode failed: Qwen3-ASR runtime error: scripted failure"));
  const auto line = state.stats_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(" ka=2/"), std::string::npos) << "only successful keep-alives count: " << *line;
}

TEST(RuntimeState, StatsLineOfARunWithItsWarmUp) {
  QwenRuntimeState state;
  EXPECT_EQ(state.stats_line(), std::nullopt);
  EXPECT_EQ(state.session_started(), std::nullopt);
  state.reset_stats();
  EXPECT_TRUE(state.session_started());
  // The total is printed as given and not summed from the stages, which come to 1150 ms here.
  state.set_warmup(WarmupRecord{1200, WarmupRecord::Stages{400, 600, 150}});
  EXPECT_EQ(state.stats_line(), "n=0 warm=1200(e400/p600/g150)");
  state.publish_backend(std::make_shared<ScriptedBackend>());
  account(state, DecodeTimings{321, std::nullopt}, 2000, false);
  const auto line = state.stats_line();
  ASSERT_TRUE(line);
  // rfind with position 0 only checks the beginning of the line. With a single decode the median
  // and the maximum are both 321, `a2.0s` is its 2000 ms of audio, and `int` marks it as not
  // final.
  EXPECT_EQ(line->rfind("n=1 p50=321 max=321 warm=1200(e400/p600/g150) slow=0s:321ms,a2.0s,first,int", 0), 0U) << *line;
  // The reset drops the decodes but keeps the warm-up record, which belongs to the loaded backend
  // and not to the session.
  state.reset_stats();
  EXPECT_EQ(state.stats_line(), "n=0 warm=1200(e400/p600/g150)");
}

TEST(RuntimeState, DecoderFetchAndStreamContexts) {
  QwenRuntimeState state;
  // A returned string is the reason for a failure and nullopt means success, so a state without a
  // fetcher has to answer with text.
  EXPECT_EQ(state.fetch_decoder(0), "decoder download is not configured");
  std::uint64_t seen = 0;
  state.set_decoder_fetcher([&](std::uint64_t g) -> std::optional<std::string> {
    seen = g;
    return std::nullopt;
  });
  EXPECT_EQ(state.fetch_decoder(42), std::nullopt);
  EXPECT_EQ(seen, 42U);

  state.set_stream_context(1, "hello there");
  EXPECT_EQ(state.stream_context(1), "hello there");
  // An empty text and nullopt both remove the stream's context, so a reader never gets an empty
  // string back.
  state.set_stream_context(1, "");
  EXPECT_EQ(state.stream_context(1), std::nullopt);
  state.set_stream_context(2, "x");
  state.set_stream_context(2, std::nullopt);
  EXPECT_EQ(state.stream_context(2), std::nullopt);

  state.set_biasing_text("Ashe, Zed");
  EXPECT_EQ(state.biasing_text(), "Ashe, Zed");
}

TEST(RuntimeState, PinnedDecodeFinishesOnItsBackendAfterTheSlotIsCleared) {
  QwenRuntimeState state;
  auto a = std::make_shared<ScriptedBackend>();
  // The test gives up its own reference below but still has to steer the backend. The raw pointer
  // stays valid while the held decode runs, so it is not used after open().
  ScriptedBackend* raw = a.get();
  // Atomic because the destructor, and with it on_drop, runs on whichever thread lets go of the
  // last reference, here the stream's thread.
  std::atomic<bool> dropped{false};
  a->on_drop = [&] { dropped = true; };
  a->hold();
  state.publish_backend(a);
  a.reset();
  std::optional<DecodeResult> result;
  // The pin is taken in the capture, on the main thread and before the new thread starts, so
  // clear_backend() cannot come first.
  std::thread stream([&, backend = state.pin_backend(5, false)] {
    const DecodeStart s = state.begin_decode();
    const std::vector<float> audio(1600, 0.0F);
    result = backend->decode(audio, 16000, std::nullopt);
    state.record_decode(s, DecodeTimings{10, std::nullopt}, false, 100);
  });
  // Clearing the slot before the decode has begun would not show that a running decode survives
  // it.
  ASSERT_TRUE(raw->wait_entered(1));
  state.clear_backend();
  EXPECT_FALSE(state.has_backend());
  EXPECT_FALSE(dropped) << "the running decode holds its backend";
  raw->open();
  stream.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
  EXPECT_TRUE(dropped) << "released with the stream's last reference";
  EXPECT_EQ(state.in_flight(), 0U);
}

}  // namespace
}  // namespace kavrel::asr::qwen
