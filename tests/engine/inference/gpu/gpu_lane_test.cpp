/*
 * Checks the lane that lets one load at a time do its GPU warm-up, and what it tells the log and
 * the application meanwhile. Threads contend for the lane under a manual clock that counts its
 * readings, so a test can tell that a waiter has noted its start before time moves on. Waits then
 * come out at exact milliseconds without real sleeping. The hooks are joined to a recording event
 * sink, which shows what is emitted as speech owners take and release the lane.
 */
#include "engine/inference/gpu/gpu_lane.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <thread>

#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/inference/gpu/warmup_notices.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::inference::runtime {
namespace {

using std::chrono::milliseconds;

// Manual time that counts its readings, so a test knows when a waiter has
// taken its start time. A reading counts once its value is taken (a test that
// advances the time after seeing the count must not change that value); the
// blocked reading counts as soon as it starts waiting, and takes its value
// after release().
class CountingClock final : public host::TimeSource {
 public:
  std::uint64_t wall_seconds() const override { return inner.wall_seconds(); }
  Duration monotonic() const override {
    // The number is drawn when the call starts, so calls from two threads get different numbers
    // and exactly one of them can match block_at.
    const int n = ++started;
    if (n == block_at) {
      // This has to be counted before the wait. A test first waits for this count and then calls
      // release(), so counting afterwards would leave both sides waiting for good.
      ++reads;
      std::unique_lock l(m);
      // The predicate covers a release() that comes before this thread has begun to wait.
      cv.wait(l, [&] { return released; });
      return inner.monotonic();
    }
    const auto now = inner.monotonic();
    ++reads;
    return now;
  }
  void release() {
    {
      std::lock_guard l(m);
      released = true;
    }
    cv.notify_all();
  }
  // Sleeps go straight to the manual clock and do not raise the reading counts.
  boost::asio::awaitable<void> sleep(Duration d) const override { return inner.sleep(d); }
  boost::asio::awaitable<std::expected<void, kavrel::runtime::WaitError>> sleep(
      Duration d, kavrel::runtime::CancellationToken token) const override {
    return inner.sleep(d, std::move(token));
  }
  // The count runs from the creation of the clock, so a test adds its target to the readings
  // already made. It spins without a time limit: a reading that never comes hangs the test.
  void wait_for_reads(int n) const {
    while (reads.load() < n) std::this_thread::yield();
  }
  host::ManualTime inner{0};
  // The counters are mutable because monotonic() is const, and atomic because several threads read
  // the clock.
  mutable std::atomic<int> started{0};
  mutable std::atomic<int> reads{0};
  int block_at = -1;  // this reading waits for release()
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool released = false;
};

class RecordingSink final : public host::EventSink {
 public:
  // The payload is kept as its JSON text, so the tests compare exactly what would be sent,
  // including null against an empty string.
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard l(m);
    events.emplace_back(std::string(name), payload.dump());
  }
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
};

std::vector<std::string> lane_lines(const testing::CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& l : log.snapshot()) {
    if (l.find("[GPU-LANE]") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(GpuLane, UncontendedAcquireLogsNothingAndRecordsTheHolder) {
  auto clock = std::make_shared<CountingClock>();
  GpuLane lane(clock);
  testing::CapturedLog log(log::Level::info);
  { auto g = lane.acquire("ocr"); EXPECT_EQ(g.owner(), "ocr"); }
  // The guard is gone by now: last_holder() keeps the name after the release, while
  // speech_holder() is about who holds the lane at the moment.
  EXPECT_EQ(lane.last_holder(), "ocr");
  EXPECT_FALSE(lane.speech_holder());
  EXPECT_TRUE(lane_lines(log).empty());
}

TEST(GpuLane, AWaitOfFiftyMillisecondsOrMoreIsLoggedWithTheLastHolder) {
  for (int wait_ms : {49, 50}) {
    SCOPED_TRACE(wait_ms);
    auto clock = std::make_shared<CountingClock>();
    GpuLane lane(clock);
    // The optional lets the test give the lane back at a chosen moment, by reset(), and not at the
    // end of the scope.
    std::optional<GpuLane::Guard> held(lane.acquire("tts"));
    testing::CapturedLog log(log::Level::info);
    // The first acquire has already read the clock, so the waiter's start is the next reading
    // after this count.
    const int before = clock->reads.load();
    std::thread waiter([&] { auto g = lane.acquire("speech"); });
    clock->wait_for_reads(before + 1);  // the waiter has its start time
    // Time moves while the lane is still held, so the waiter measures exactly this many
    // milliseconds however late its thread is scheduled. Had it moved before the start was read,
    // the wait would come out as 0.
    clock->inner.advance(milliseconds(wait_ms));
    held.reset();
    // Joining first makes sure that the line, if there is one, has been logged before the log is
    // read.
    waiter.join();
    const auto lines = lane_lines(log);
    if (wait_ms < 50) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_NE(lines[0].find("[GPU-LANE] speech waited 50 ms for tts to finish its GPU warm-up"), std::string::npos)
          << lines[0];
    }
    EXPECT_EQ(lane.last_holder(), "speech");
  }
}

TEST(GpuLane, AWaitBeforeAnyHolderWasRecordedNamesAnotherLoad) {
  auto clock = std::make_shared<CountingClock>();
  GpuLane lane(clock);
  testing::CapturedLog log(log::Level::info);
  // The first load stops holding the lane before it records its name (its
  // second clock reading waits), so the waiter starts with no last holder.
  clock->block_at = 2;
  // block_at is a plain int, so it is set before any thread that reads it has started.
  std::thread first([&] { auto g = lane.acquire("first"); });
  clock->wait_for_reads(2);
  std::thread waiter([&] { auto g = lane.acquire("speech"); });
  clock->wait_for_reads(3);
  // The time must advance before release(): the first load is still stuck in its second reading,
  // and the waiter took its start at 0, so its wait is 120 ms.
  clock->inner.advance(milliseconds(120));
  clock->release();
  first.join();
  waiter.join();
  // The first load's delayed reading also returns 120 ms, so it may log a wait of its own. The
  // count is limited to the lines about speech.
  std::vector<std::string> speech;
  for (const auto& l : lane_lines(log)) {
    if (l.find("speech waited") != std::string::npos) speech.push_back(l);
  }
  ASSERT_EQ(speech.size(), 1U);
  EXPECT_NE(speech[0].find("[GPU-LANE] speech waited 120 ms for another load to finish its GPU warm-up"),
            std::string::npos)
      << speech[0];
}

TEST(GpuLane, SpeechHookRunsOnlyForExactSpeechOwnersAndOnlyTheFirstHookCounts) {
  auto clock = std::make_shared<CountingClock>();
  GpuLane lane(clock);
  RecordingSink sink;
  // The first hook stays for the life of the lane. A later one is refused with false, and it would
  // fail the test if it were ever called.
  EXPECT_TRUE(lane.set_speech_hook([&](std::string_view stage) { notices::emit_gpu_warmup(sink, stage); }));
  EXPECT_FALSE(lane.set_speech_hook([](std::string_view) { FAIL() << "second hook installed"; }));
  // The hook is told of every release too (an empty stage), and the reported stage clears.
  for (const char* owner : {"Speech", "ocr", "speech"}) lane.acquire(owner);
  {
    auto held = lane.acquire("voice");
    // These are asked while the guard is alive, since both are empty again once it is released.
    EXPECT_EQ(lane.speech_holder(), "voice");
    EXPECT_EQ(lane.current_stage(), "voice");
  }
  EXPECT_FALSE(lane.speech_holder());
  EXPECT_FALSE(lane.current_stage());
  // "Speech" and "ocr" give no event, as the match is exact and minds case. "speech" and "voice"
  // give two each, the stage and then the empty text on release.
  ASSERT_EQ(sink.events.size(), 4U);
  EXPECT_EQ(sink.events[0], (std::pair<std::string, std::string>{"gpu-warmup", R"({"stage":"speech"})"}));
  EXPECT_EQ(sink.events[1].second, R"({"stage":""})");
  EXPECT_EQ(sink.events[2].second, R"({"stage":"voice"})");
  EXPECT_EQ(sink.events[3].second, R"({"stage":""})");
  // No stage at all is sent as null, which is distinct from the empty text that marks a release.
  notices::emit_gpu_warmup(sink, std::nullopt);
  EXPECT_EQ(sink.events[4].second, R"({"stage":null})");
}

TEST(GpuLane, WarmUpNoticesAreLoggedAndForwardedWhenAHookIsInstalled) {
  auto clock = std::make_shared<CountingClock>();
  GpuLane lane(clock);
  RecordingSink sink;
  testing::CapturedLog log(log::Level::info);
  // Without a hook the notice goes to the log and nowhere else.
  lane.log_warmup_notice("first load of the large model");
  EXPECT_TRUE(sink.events.empty());
  lane.set_notice_hook([&](std::string_view reason) { notices::emit_gpu_warmup_notice(sink, reason); });
  lane.log_warmup_notice("slow");
  const auto lines = lane_lines(log);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find("[GPU-LANE] warm-up notice: first load of the large model"), std::string::npos);
  // Both notices were logged but one was forwarded: installing the hook does not replay the
  // earlier notice.
  ASSERT_EQ(sink.events.size(), 1U);
  EXPECT_EQ(sink.events[0], (std::pair<std::string, std::string>{"gpu-warmup-notice", R"({"reason":"slow"})"}));
}

TEST(GpuLane, HoldersAreTheActiveUsersInRegistrationOrder) {
  GpuLane lane(std::make_shared<CountingClock>());
  EXPECT_TRUE(lane.holders().empty());
  bool tts = true, ocr = false;
  // The lane keeps the callback, not its answer of this moment, and asks it whenever holders() is
  // called. Flipping the flags below therefore changes the result without registering again.
  lane.register_user("tts", [&] { return tts; });
  lane.register_user("ocr", [&] { return ocr; });
  lane.register_user("speech", [] { return true; });
  EXPECT_EQ(lane.holders(), (std::vector<std::string>{"tts", "speech"}));
  ocr = true;
  tts = false;
  // "ocr" became active last but is listed first, because its place comes from the registration.
  EXPECT_EQ(lane.holders(), (std::vector<std::string>{"ocr", "speech"}));
}

}  // namespace
}  // namespace kavrel::inference::runtime
