// The road into the voice-out worker: segments, pre-render asks, flush and nudge on the service's
// queue; the missing-cable notice; the monitor and preview outputs over a scripted audio host.
#include "engine/tts/voice_out/voice_out_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/tts/service/tts_service.h"
#include "platform/audio/fake_host.h"
#include "tests/engine/tts/nowhere_sources.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::voice_out {
namespace {

namespace pa = platform::audio;

// A worker that takes nothing until the gate opens, then records every command until the queue closes.
struct GatedWorker {
  // Guards every field below it. Each change to them is followed by a notify on the one condition
  // variable, which serves both the worker waiting for the gate and a test waiting for commands.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VoiceOutCommand> received;
  bool gate_open = false;
  bool ended = false;

  // The returned callable keeps a pointer to this object, so the GatedWorker has to outlive the
  // worker thread. Holding the worker at the gate before its first receive means nothing leaves
  // the queue meanwhile, which is what lets a test fill the queue to an exact count.
  VoiceOutWorker body() {
    return [this](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState>, TtsCreateOptions) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return gate_open; });
      }
      while (auto next = rx.recv_blocking()) {
        // Taken after the receive has returned, not around it: a worker holding the mutex while
        // blocked on an empty queue would keep take() from ever reading the list.
        std::lock_guard lock(mutex);
        received.push_back(std::move(*next));
        changed.notify_all();
      }
      std::lock_guard lock(mutex);
      ended = true;
      changed.notify_all();
    };
  }
  // The gate is not closed again by anything here, so a second call, such as TearDown after
  // take(), changes nothing.
  void open() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
  // Opens the gate and waits until `count` commands arrived; a copy of them.
  std::vector<VoiceOutCommand> take(std::size_t count) {
    open();
    std::unique_lock lock(mutex);
    // There is no time limit on this wait, so `count` must not exceed the number of commands the
    // queue really accepted, or the test hangs instead of failing. More than `count` may have
    // arrived by the time it wakes.
    changed.wait(lock, [&] { return received.size() >= count; });
    // The copy is made while the lock is still held, so the worker cannot grow the vector during
    // it.
    return received;
  }
};

// Runs a real TtsService over the gated worker. `worker` is declared before `service` and so is
// destroyed after it, which keeps the object alive that the worker's callable points to.
struct VoiceOutQueueFixture : ::testing::Test {
  GatedWorker worker;
  std::shared_ptr<TtsService> service;

  void SetUp() override {
    TtsServiceSetup setup;
    setup.sources = tts::tts_test::nowhere_sources();
    setup.worker = worker.body();
    auto created = TtsService::create(TtsCreateOptions{}, std::move(setup));
    ASSERT_TRUE(created) << created.error();
    service = *created;
    // Segments are dropped while voice out is off, so it is switched on for every test here; tests
    // about the off state clear the flag themselves.
    service->state().enabled = true;
  }
  // The gate has to open before the service is dropped. A worker still waiting on it would never
  // get to see the queue close, and the join would not return.
  void TearDown() override {
    worker.open();  // the service's end closes the queue and joins the worker
    service.reset();
  }
  TtsCounters& counters() { return service->state().counters; }
};

// Keeps the queue order and leaves out the other kinds of command, so a test can compare texts by
// index even when control messages were sent in between.
std::vector<command::Speak> speaks_of(const std::vector<VoiceOutCommand>& commands) {
  std::vector<command::Speak> out;
  for (const VoiceOutCommand& c : commands) {
    if (const auto* speak = std::get_if<command::Speak>(&c)) out.push_back(*speak);
  }
  return out;
}

struct TextCase {
  std::string name;
  std::string text;
  std::vector<std::string> segments;
};

TEST_F(VoiceOutQueueFixture, TranslatedTextsAreQueuedAsTheirSentences) {
  const std::vector<TextCase> cases = {
      {"a short text is one segment", "  Hello there ", {"Hello there"}},
      {"no terminator", "twenty characters ok", {"twenty characters ok"}},
      {"a short first sentence is carried into the next", "Hi. This is the second sentence.",
       {"Hi. This is the second sentence."}},
      {"two sentences", "The match starts now. Get ready, everyone!",
       {"The match starts now.", "Get ready, everyone!"}},
      {"a closer stays with its sentence", "He said \"go left.\" Then we all went right.",
       {"He said \"go left.\"", "Then we all went right."}},
  };
  // All cases go into one queue, so the expected list is their segments joined in order: 1 + 1 + 1
  // + 2 + 2 = 7.
  std::vector<std::string> expected;
  for (const TextCase& c : cases) {
    enqueue_text(*service, c.text, "en-US");
    expected.insert(expected.end(), c.segments.begin(), c.segments.end());
  }
  // Read while the gate is still closed, so the number comes from the sending side alone: one per
  // sentence, not one per text.
  EXPECT_EQ(counters().queued_segments.load(), expected.size());
  const std::vector<command::Speak> speaks = speaks_of(worker.take(expected.size()));
  ASSERT_EQ(speaks.size(), expected.size());
  for (std::size_t i = 0; i < speaks.size(); ++i) {
    EXPECT_EQ(speaks[i].text, expected[i]) << i;
    EXPECT_EQ(speaks[i].language, "en") << "the language base";
    EXPECT_FALSE(speaks[i].requested);
    // Compared with the current value rather than a fixed number: the epoch is reached without a
    // service, so a flush in an earlier test of the same process may already have moved it.
    EXPECT_EQ(speaks[i].epoch, voice_out_epoch().load());
  }
}

// Five reasons to drop a segment, of which only the two about language add to the skipped counter.
// Voice out being off, the host playing and blank text count as nothing to do.
TEST_F(VoiceOutQueueFixture, SegmentsThatAreNotQueued) {
  struct Case {
    std::string name;
    bool enabled;
    bool host_plays;
    std::string text;
    std::string language;
    std::uint64_t skipped;  // added
  };
  const std::vector<Case> cases = {
      {"voice out off", false, false, "Hello there", "en", 0},
      {"the host plays", true, true, "Hello there", "en", 0},
      {"blank text", true, false, " \t\n ", "en", 0},
      {"a language synthesis does not speak", true, false, "Hello there", "nl", 1},
      {"a malformed language", true, false, "Hello there", "", 1},
  };
  TtsSharedState& shared = service->state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared.enabled = c.enabled;
    shared.host_plays = c.host_plays;
    // The service is shared by all rows, so each row checks the difference its own call made. The
    // fourth row takes the counter from 0 to 1 and the fifth from 1 to 2.
    const std::uint64_t skipped = counters().skipped.load();
    enqueue_segment(*service, c.text, c.language, false);
    EXPECT_EQ(counters().skipped.load() - skipped, c.skipped);
    EXPECT_EQ(counters().queued_segments.load(), 0U);
  }
  // Both flags are set again so that the marker does not depend on the last row. Commands arrive
  // in the order sent, so a segment that had slipped through would sit at index 0 in place of the
  // marker.
  shared.enabled = true;
  shared.host_plays = false;
  enqueue_segment(*service, "marker", "en", false);  // everything before it was dropped
  const std::vector<command::Speak> speaks = speaks_of(worker.take(1));
  ASSERT_EQ(speaks.size(), 1U);
  EXPECT_EQ(speaks[0].text, "marker");
}

// The requested flag travels with the command to the worker, while queued_segments stays at 0.
// Trimming and the cut to the language base apply as for any other segment: "ja_JP" with an
// underscore gives "ja".
TEST_F(VoiceOutQueueFixture, ARequestedSegmentIsNotCountedAsQueued) {
  enqueue_segment(*service, " Spoken on request ", "ja_JP", true);
  EXPECT_EQ(counters().queued_segments.load(), 0U);
  const std::vector<command::Speak> speaks = speaks_of(worker.take(1));
  ASSERT_EQ(speaks.size(), 1U);
  EXPECT_TRUE(speaks[0].requested);
  EXPECT_EQ(speaks[0].text, "Spoken on request");
  EXPECT_EQ(speaks[0].language, "ja");
}

TEST_F(VoiceOutQueueFixture, ASegmentFindingTheQueueFullIsDroppedAndCounted) {
  kavrel::testing::CapturedLog log(log::Level::warn);
  // With the gate closed nothing is drained, so exactly this many segments fit. Filling the last
  // free place must not log yet; the segment after it does.
  for (std::size_t i = 0; i < kVoiceOutQueueCapacity; ++i) enqueue_segment(*service, "segment " + std::to_string(i), "en", false);
  EXPECT_FALSE(log.contains("queue full"));
  enqueue_segment(*service, "one too many", "en", false);
  EXPECT_TRUE(log.contains("[TTS] voice-out queue full, dropping a segment"));
  // The drop is seen at the send, so the counters can be checked before the worker has taken a
  // single command.
  EXPECT_EQ(counters().skipped.load(), 1U);
  EXPECT_EQ(counters().queued_segments.load(), kVoiceOutQueueCapacity) << "the dropped one is not counted queued";
  // A requested segment finding the queue full leaves queued_segments alone too.
  enqueue_segment(*service, "requested", "en", true);
  EXPECT_EQ(counters().skipped.load(), 2U);
  EXPECT_EQ(counters().queued_segments.load(), kVoiceOutQueueCapacity);
  // Control messages are dropped silently.
  flush_speech(*service);
  nudge(*service);
  // Numbering starts at 0, so "segment 31" as the last text ties this test to a capacity of 32;
  // changing the constant means changing that text too.
  const std::vector<command::Speak> speaks = speaks_of(worker.take(kVoiceOutQueueCapacity));
  EXPECT_EQ(speaks.back().text, "segment 31");
}

// Builds its own service, because the fixture's worker keeps its receiver until the queue closes.
// The mutex, the condition variable and the flag are captured by reference and declared before the
// service, so they outlive its worker.
TEST(VoiceOutQueueTest, ASegmentForAGoneWorkerIsDroppedWithoutCountingSkipped) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  TtsServiceSetup setup;
  setup.sources = tts::tts_test::nowhere_sources();
  // A worker that ends at once: its end drops the receiving side of the queue.
  setup.worker = [&](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState>, TtsCreateOptions) {
    { auto gone = std::move(rx); }
    // The receiver has already been destroyed in the inner block above. Setting the flag only now
    // guarantees that a test woken by it sends into a queue with no receiver; left in the
    // parameter, the receiver would live until the callable returned.
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  };
  auto service = TtsService::create(TtsCreateOptions{}, std::move(setup));
  ASSERT_TRUE(service) << service.error();
  {
    std::unique_lock lock(mutex);
    // Without this wait the send below could come before the worker has let go of the receiver,
    // and the segment would be queued instead of dropped.
    changed.wait(lock, [&] { return ended; });
  }
  (*service)->state().enabled = true;
  kavrel::testing::CapturedLog log(log::Level::warn);
  enqueue_segment(**service, "nobody listens", "en", false);
  EXPECT_TRUE(log.contains("[TTS] voice-out worker gone, dropping a segment"));
  EXPECT_FALSE(log.contains("queue full"));
  // A full queue adds to skipped, a missing worker does not; the log line is the only trace of
  // this drop.
  EXPECT_EQ((*service)->state().counters.skipped.load(), 0U);
  EXPECT_EQ((*service)->state().counters.queued_segments.load(), 0U);
}

// One flush does three things: it raises the epoch by one, runs the cancel-all hook once and
// queues a Stop. The segments on either side show how the worker can tell old speech from new by
// comparing epochs.
TEST_F(VoiceOutQueueFixture, AFlushMovesTheEpochOnCancelsEverythingAndStopsTheWorker) {
  int cancelled = 0;
  service->set_cancel_all_hook(std::make_shared<const std::function<void()>>([&cancelled] { ++cancelled; }));
  enqueue_segment(*service, "before the flush", "en", false);
  // Read after the first segment was queued, so the later match with that segment's epoch also
  // shows that queueing by itself does not move the epoch.
  const std::uint64_t before = voice_out_epoch().load();
  flush_speech(*service);
  EXPECT_EQ(voice_out_epoch().load(), before + 1);
  EXPECT_EQ(cancelled, 1);
  enqueue_segment(*service, "after the flush", "en", false);
  // Three commands in the order of the calls: the old segment, the Stop, the new segment. The old
  // one is not taken out of the queue by the flush; it is only recognisable by its lower epoch.
  const std::vector<VoiceOutCommand> got = worker.take(3);
  ASSERT_EQ(got.size(), 3U);
  ASSERT_TRUE(std::holds_alternative<command::Speak>(got[0]));
  EXPECT_EQ(std::get<command::Speak>(got[0]).epoch, before) << "queued before: stale for the worker";
  EXPECT_TRUE(std::holds_alternative<command::Stop>(got[1]));
  ASSERT_TRUE(std::holds_alternative<command::Speak>(got[2]));
  EXPECT_EQ(std::get<command::Speak>(got[2]).epoch, before + 1);
}

// A nudge is sent when voice out is on, or when prewarm on speech is set and the residency is not
// 0. The first row has residency 0 and is still sent, because being enabled is enough.
TEST_F(VoiceOutQueueFixture, NudgeAndPrerenderSendOnlyWhenTheyShould) {
  TtsSharedState& shared = service->state();
  struct NudgeCase {
    bool enabled;
    bool prewarm_on_speech;
    std::uint8_t residency;
    bool sent;
  };
  const std::vector<NudgeCase> nudges = {
      {true, false, 0, true},    // voice out on
      {false, true, 1, true},    // prewarm on speech, on demand
      {false, true, 2, true},    // prewarm on speech, session
      {false, true, 0, false},   // residency off
      {false, false, 2, false},  // no prewarm on speech
  };
  // Ends at 3, the rows marked as sent. The refused nudges leave nothing in the queue, so the
  // total is what the worker must receive ahead of the pre-render.
  std::size_t expected = 0;
  for (const NudgeCase& c : nudges) {
    shared.enabled = c.enabled;
    shared.prewarm_on_speech = c.prewarm_on_speech;
    shared.residency = c.residency;
    nudge(*service);
    expected += c.sent ? 1 : 0;
  }
  // Of the five pre-render asks below only the last is queued. The others each fail one check:
  // voice out off, blank text, a language that is not spoken, and the final argument saying that
  // GPU memory is short.
  shared.enabled = false;
  prerender(*service, "Off, not rendered", "en", false);
  shared.enabled = true;
  prerender(*service, "   ", "en", false);
  prerender(*service, "Unspeakable", "sv", false);
  prerender(*service, "GPU memory is short", "en", true);
  prerender(*service, "  Render me  ", "de-AT", false);
  // 3 + 1 = 4 commands. An ask that wrongly got through would come before the good one and take
  // the place of the PreRender at the fourth index or push it further back.
  const std::vector<VoiceOutCommand> got = worker.take(expected + 1);
  ASSERT_EQ(got.size(), expected + 1);
  for (std::size_t i = 0; i < expected; ++i) EXPECT_TRUE(std::holds_alternative<command::Prewarm>(got[i])) << i;
  ASSERT_TRUE(std::holds_alternative<command::PreRender>(got.back()));
  const auto& render = std::get<command::PreRender>(got.back());
  EXPECT_EQ(render.text, "Render me");
  EXPECT_EQ(render.language, "de");
  EXPECT_EQ(render.epoch, voice_out_epoch().load());
}

// The flag in the shared state is what silences repeats: the first call sets it, so the second
// adds neither an event nor a log line, and clearing it by hand lets the notice out once more.
TEST_F(VoiceOutQueueFixture, TheMissingCableNoticeIsSentOnceUntilTheFlagIsCleared) {
  std::vector<std::string> events;
  // Each event is stored as its name followed directly by its payload, so one string comparison
  // covers both.
  service->set_event_hook(std::make_shared<const EventHook>(
      [&events](std::string_view name, const json::Value& payload) { events.push_back(std::string(name) + payload.dump()); }));
  kavrel::testing::CapturedLog log(log::Level::warn);
  TtsSharedState& shared = service->state();
  notice_no_cable(shared);
  notice_no_cable(shared);
  EXPECT_EQ(events, std::vector<std::string>{"voice-out-no-cable{}"});
  EXPECT_EQ(log.snapshot().size(), 1U);
  EXPECT_TRUE(log.contains("[TTS] no Kavrel microphone: translated speech is not reaching teammates (sidetone unaffected)"));
  shared.no_cable_notified = false;  // voice out switched
  notice_no_cable(shared);
  EXPECT_EQ(events.size(), 2U);
}

pa::FakeDeviceSpec output(std::string id, std::string name) {
  return pa::fake_output(std::move(id), std::move(name), 2, 48000);
}

// Devices carry an id and a display name. The default is set by id ("speakers"), while the tests
// below open outputs by name ("Speakers").
std::shared_ptr<pa::FakeHost> two_outputs() {
  auto host = std::make_shared<pa::FakeHost>();
  host->add_device(output("speakers", "Speakers"));
  host->add_device(output("headset", "Headset"));
  host->set_defaults("", "speakers");
  return host;
}

// Falling back is kept for one case, a name that is not among the present devices. It is logged as
// a warning, since the user then hears a different output from the one chosen.
TEST(VoiceOutQueueTest, AnOutputThatIsNotPresentFallsBackToTheDefault) {
  auto host = two_outputs();
  kavrel::testing::CapturedLog log(log::Level::warn);
  auto named = open_output(*host, std::string("Headset"));
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ((*named)->device_name(), "Headset");
  auto fallback = open_output(*host, std::string("Unplugged USB"));
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ((*fallback)->device_name(), "Speakers");
  EXPECT_TRUE(log.contains("[TTS] output 'Unplugged USB' is not present; using the default output"));
  auto default_output = open_output(*host, std::nullopt);
  ASSERT_TRUE(default_output);
  EXPECT_EQ((*default_output)->device_name(), "Speakers");
  EXPECT_FALSE((*default_output)->cable());

  // Any other failure comes back unchanged, without falling back.
  auto broken = std::make_shared<pa::FakeHost>();
  // This device is present but fails when its stream is built. A working default is added beside
  // it on purpose: if open_output fell back here too, the call would succeed and the assertion
  // below would catch it.
  pa::FakeDeviceSpec failing = output("headset", "Headset");
  failing.build_error = pa::LayerError{pa::LayerError::Kind::DeviceNotAvailable, "unplugged"};
  broken->add_device(std::move(failing));
  broken->add_device(output("speakers", "Speakers"));
  broken->set_defaults("", "speakers");
  auto failed = open_output(*broken, std::string("Headset"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SinkOpenError::Kind::Other);
}

// The stream is closed when its device is not the one the user's choice leads to now. "Gone" is
// not present and so leads to the default, Speakers, which makes a stream on Headset close.
// Nothing is reopened by the call; it leaves a null pointer.
TEST(VoiceOutQueueTest, TheMonitorFollowsTheUsersOutput) {
  auto host = two_outputs();
  struct Case {
    std::string name;
    std::string opened_on;
    std::optional<std::string> user_output;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"on the user's output", "Headset", "Headset", false},
      {"moved to the user's output", "Speakers", "Headset", true},
      {"a user output that is gone: the default", "Headset", "Gone", true},
      {"no user output: the default", "Speakers", std::nullopt, false},
      {"no user output, away from the default", "Headset", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened anew for each row, because the call under test may have reset the stream of the row
    // before.
    auto opened = open_output(*host, c.opened_on);
    ASSERT_TRUE(opened);
    std::unique_ptr<VoiceOutSink> stream = std::move(*opened);
    kavrel::testing::CapturedLog log(log::Level::info);
    follow_user_output(*host, stream, c.user_output, "sidetone");
    EXPECT_EQ(stream == nullptr, c.closed);
    // The message names the device being left, not the one to move to, and appears only when the
    // stream was closed.
    EXPECT_EQ(log.contains("[TTS] sidetone follows the user's output: '" + c.opened_on + "'"), c.closed);
  }
  std::unique_ptr<VoiceOutSink> none;
  follow_user_output(*host, none, std::string("Headset"), "preview");  // nothing open: nothing to do
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace kavrel::tts::voice_out
