#include "engine/mt/quota_hold.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "engine/host/time_source.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::mt {
namespace {

using namespace std::chrono_literals;
using Gate = QuotaHold::Gate;

bool logged(const testing::CapturedLog& log, const std::string& text) {
  auto lines = log.snapshot();
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A hold without a runtime: no timer runs, so the gate's own arithmetic is all there is.
class QuotaHoldGateTest : public ::testing::Test {
 protected:
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::shared_ptr<QuotaHold> hold = QuotaHold::create(time, nullptr);
  std::vector<bool> heard;

  void SetUp() override {
    hold->add_listener([this](bool started) { heard.push_back(started); });
  }
};

TEST_F(QuotaHoldGateTest, HoldsForTheProbeIntervalThenLetsOneProbeThrough) {
  EXPECT_EQ(hold->check(), Gate::NotHeld);
  hold->enter("daily");
  EXPECT_EQ(heard, std::vector<bool>{true});
  EXPECT_EQ(hold->check(), Gate::Held);
  time->advance(599s);
  EXPECT_EQ(hold->check(), Gate::Held);
  time->advance(1s);
  EXPECT_EQ(hold->check(), Gate::Probe);
  EXPECT_EQ(hold->check(), Gate::Held);
  time->advance(600s);
  EXPECT_EQ(hold->check(), Gate::Probe);
}

TEST_F(QuotaHoldGateTest, EnterDuringAHoldPushesTheProbeAndKeepsTheCount) {
  hold->enter(std::nullopt);
  EXPECT_EQ(hold->check(), Gate::Held);
  time->advance(600s);
  EXPECT_EQ(hold->check(), Gate::Probe);
  time->advance(10s);
  hold->enter(std::nullopt);  // the probe failed again
  EXPECT_EQ(heard, std::vector<bool>{true});
  time->advance(599s);
  EXPECT_EQ(hold->check(), Gate::Held);
  testing::CapturedLog log(log::Level::info);
  time->advance(1s);
  hold->release("translation succeeded");
  // Two withheld requests across both enters; 1210 s since the hold began.
  EXPECT_TRUE(logged(log, "[MT-QUOTA] translation resumes (translation succeeded) after 1210s; 2 voice requests "
                          "were not sent"));
  EXPECT_EQ(hold->check(), Gate::NotHeld);
}

TEST_F(QuotaHoldGateTest, ReleaseWhenNotHeldIsSilent) {
  testing::CapturedLog log(log::Level::trace);
  hold->release("translation succeeded");
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(logged(log, "[MT-QUOTA]"));
}

TEST_F(QuotaHoldGateTest, UsageReadingsEndOrKeepTheHold) {
  testing::CapturedLog log(log::Level::info);
  hold->enter("monthly");
  EXPECT_TRUE(logged(log, "[MT-QUOTA] allowance spent (window=Some(\"monthly\")): voice translation requests stop; "
                          "quota re-read every 120s, one probe every 600s"));
  hold->check();
  hold->check();
  hold->check();
  hold->note_usage({.spent = true, .reset_in = 30s});
  EXPECT_TRUE(hold->held());
  time->advance(45s);
  hold->note_usage({.spent = false, .reset_in = std::nullopt});
  EXPECT_FALSE(hold->held());
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  EXPECT_TRUE(logged(log, "[MT-QUOTA] translation resumes (usage no longer spent) after 45s; 3 voice requests "
                          "were not sent"));
}

TEST(QuotaHoldModalities, ParseReplacesTheCoveredSet) {
  auto hold = QuotaHold::create(std::make_shared<host::ManualTime>(0), nullptr);
  using List = std::vector<std::string>;
  struct Case {
    List in;
    std::expected<List, std::string> out;
  } cases[] = {
      {{"voice", "ocr"}, List{"voice", "ocr"}},
      {{"ocr", "typed", "voice"}, List{"voice", "typed", "ocr"}},
      {{"voice"}, List{"voice"}},
      {{"typed"}, std::unexpected("modalities: must include \"voice\"")},
      {{}, std::unexpected("modalities: the hold cannot be switched off")},
      {{"voice", "video"}, std::unexpected("modalities: unknown modality 'video'")},
      {{"Voice"}, std::unexpected("modalities: unknown modality 'Voice'")},
  };
  for (const auto& c : cases) EXPECT_EQ(hold->parse_modalities(c.in), c.out);
  // A refused list leaves the last accepted one in force.
  ASSERT_TRUE(hold->parse_modalities({"voice", "typed"}));
  ASSERT_FALSE(hold->parse_modalities({"typed"}));
  EXPECT_EQ(hold->modality_list(), (List{"voice", "typed"}));
  EXPECT_TRUE(hold->covers_typed());
  EXPECT_FALSE(hold->covers_ocr());
}

// The timer on a real runtime and scripted time: it re-reads the allowance through the reader.
class QuotaHoldTimerTest : public ::testing::Test {
 protected:
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<QuotaHold> hold;
  std::atomic<int> reads{0};
  std::mutex m;
  std::optional<UsageReading> next_reading;

  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "quota-test";
    options.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(options));
    hold = QuotaHold::create(time, [this] { return rt.get(); });
    hold->set_reader([this]() -> boost::asio::awaitable<std::optional<UsageReading>> {
      std::optional<UsageReading> r;
      {
        std::lock_guard lock(m);
        r = next_reading;
      }
      reads.fetch_add(1);
      co_return r;
    });
  }
  void TearDown() override {
    hold->release("test over");
    time->advance(1h);  // wakes the timer so it sees the release and ends
    rt.reset();
  }
  void reply(std::optional<UsageReading> r) {
    std::lock_guard lock(m);
    next_reading = r;
  }
  // Waits (without sleeping) until the timer sleeps, and returns that sleep's length.
  std::chrono::milliseconds pending_sleep() {
    for (int i = 0; i < 2'000'000 && time->sleeping().empty(); ++i) std::this_thread::yield();
    auto s = time->sleeping();
    return s.empty() ? std::chrono::milliseconds{-1} : s.front();
  }
  // Each running timer holds one handle on the hold besides the test's own.
  void wait_timers_left(long n) {
    for (int i = 0; i < 2'000'000 && hold.use_count() != n + 1; ++i) std::this_thread::yield();
    ASSERT_EQ(hold.use_count(), n + 1);
  }
  void wait_reads(int n) {
    for (int i = 0; i < 2'000'000 && reads.load() < n; ++i) std::this_thread::yield();
    ASSERT_GE(reads.load(), n);
  }
};

TEST_F(QuotaHoldTimerTest, ReReadsEveryTwoMinutesAndWakesSoonAfterTheAnnouncedReset) {
  reply(UsageReading{.spent = true, .reset_in = 30s});
  hold->enter("daily");
  EXPECT_EQ(pending_sleep(), std::chrono::milliseconds(120s));
  time->advance(120s);
  wait_reads(1);
  // The service said the allowance renews in 30 s: the timer looks again 5 s after that.
  EXPECT_EQ(pending_sleep(), std::chrono::milliseconds(35s));
  reply(UsageReading{.spent = false, .reset_in = std::nullopt});
  time->advance(35s);
  wait_reads(2);
  for (int i = 0; i < 2'000'000 && hold->held(); ++i) std::this_thread::yield();
  EXPECT_FALSE(hold->held());
  // Released: the timer notices at its next wake-up and ends without reading again.
  EXPECT_EQ(pending_sleep(), std::chrono::milliseconds(120s));
  time->advance(120s);
  wait_timers_left(0);
  EXPECT_EQ(reads.load(), 2);
}

TEST_F(QuotaHoldTimerTest, AnOlderTimerEndsAfterAReleaseAndANewHold) {
  reply(std::nullopt);  // the allowance cannot be read: nothing changes
  hold->enter(std::nullopt);
  ASSERT_EQ(pending_sleep(), std::chrono::milliseconds(120s));
  hold->release("translation succeeded");
  hold->enter(std::nullopt);
  for (int i = 0; i < 2'000'000 && time->sleeping().size() < 2; ++i) std::this_thread::yield();
  ASSERT_EQ(time->sleeping().size(), 2u);
  time->advance(120s);
  wait_reads(1);
  // The older timer ended; only the new hold's timer read and lives on.
  wait_timers_left(1);
  for (int i = 0; i < 2'000'000 && time->sleeping().empty(); ++i) std::this_thread::yield();
  EXPECT_EQ(time->sleeping().size(), 1u);
  EXPECT_EQ(reads.load(), 1);
  EXPECT_TRUE(hold->held());
}

}  // namespace
}  // namespace kavrel::mt
