// The pipeline's translation client against a scripted router on scripted time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/runtime.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/translation/mt_client.h"
#include "engine/pipeline/translation/mt_router.h"
#include "engine/pipeline/translation/usage_observer.h"
#include "tests/support/pipeline/scripted_router.h"

namespace kavrel::pipeline::translation {
namespace {

using namespace std::chrono_literals;
using host::ManualTime;
using test::ScriptedRouter;
using Step = test::RouterStep;


struct UsageCall {
  std::uint64_t requests, count, extra;
  friend bool operator==(const UsageCall&, const UsageCall&) = default;
};

// The client reports from runtime workers while the test thread reads, so both sides take the
// mutex. Reading hands out a copy, which stays valid after the lock is released.
class RecordingObserver final : public UsageObserver {
 public:
  void translation_usage(std::uint64_t requests, std::uint64_t count, std::uint64_t extra) override {
    std::lock_guard lock(m_);
    calls_.push_back({requests, count, extra});
  }
  std::vector<UsageCall> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  mutable std::mutex m_;
  std::vector<UsageCall> calls_;
};

using SegmentResult = std::expected<SegmentTranslation, MtFailure>;

// Runs the client on a real two-worker runtime but on a manual clock: deadlines and router delays
// fall due only when a test advances it. Waiting for the workers themselves is bounded by 10 s of
// real time.
class MtClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "mt-client-test";
    options.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(options));
    MtClientOptions o;
    o.wait_limit = kLimit;
    // Client and router share one clock, so a single advance moves both the call's deadline and
    // the router's delay.
    o.time = time;
    o.usage = usage;
    client = std::make_unique<RouterMtClient>(router, o);
  }

  // The default languages differ, so that a call with defaults reaches the router instead of being
  // answered by the same-language bypass.
  runtime::JoinHandle<SegmentResult> segment(std::string text, std::string source = "ja", std::string target = "en",
                                             std::optional<std::string> domain = std::nullopt, std::uint64_t tag = 0,
                                             runtime::CancellationToken cancel = {}) {
    return rt->spawn(client->translate_segment(std::move(text), std::move(source), std::move(target),
                                               std::move(domain), tag, std::move(cancel)));
  }

  static SegmentResult finish(runtime::JoinHandle<SegmentResult>& handle) {
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(handle.wait_for(10s)) << "the translation never ended";
    return *handle.join();
  }

  // Waits (without sleeping, 10 s at most) until `n` sleeps on the scripted time are pending.
  void await_sleepers(std::size_t n) {
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         time->sleeping().size() < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::yield();
    // Tests call this before advancing the clock, so that the sleeps they mean to end are already
    // pending. A failure here leaves only this helper, not the calling test.
    ASSERT_GE(time->sleeping().size(), n);
  }

  // Waits (without sleeping, 10 s at most) until no sleep on the scripted time is pending: a call's deadline
  // ends with the call instead of lingering until it falls due.
  void await_no_sleepers() {
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         !time->sleeping().empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::yield();
    EXPECT_TRUE(time->sleeping().empty());
  }

  static constexpr std::chrono::milliseconds kLimit = 5000ms;
  std::unique_ptr<runtime::Runtime> rt;
  // Must stay declared before `router`, whose initializer uses this pointer; members are
  // initialized in declaration order.
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(1'700'000'000);
  std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>(time);
  std::shared_ptr<RecordingObserver> usage = std::make_shared<RecordingObserver>();
  std::unique_ptr<RouterMtClient> client;
};

// The bypass compares whole tags without regard to case: "zh-TW" matches "ZH-tw", but "en" and
// "en-US" still go to the router. Two empty tags count as equal, while "auto" to "auto" is
// translated.
TEST_F(MtClientTest, SameLanguageIsAnsweredWithoutTheRouter) {
  struct Case {
    const char* source;
    const char* target;
    bool bypassed;
  } cases[] = {
      {"EN", "en", true}, {"", "", true},       {"zh-TW", "ZH-tw", true}, {"auto", "auto", false},
      {"AUTO", "auto", false}, {"en", "en-US", false}, {"en", "", false}, {"ja", "en", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    // The router keeps its requests across rows, so each row looks only at those added after this
    // count.
    const auto before = router->requests().size();
    auto h = segment("  Hello, World  ", c.source, c.target, "gaming:general", 7);
    auto got = finish(h);
    ASSERT_TRUE(got.has_value());
    auto plain = rt->spawn(client->translate("  Hello, World  ", c.source, c.target));
    ASSERT_TRUE(plain.wait_for(10s));
    auto text = *plain.join();
    ASSERT_TRUE(text.has_value());
    if (c.bypassed) {
      // Bypassed text comes back untouched, with its outer spaces.
      EXPECT_EQ(*got, (SegmentTranslation{"  Hello, World  ", "same_language_bypass", std::nullopt}));
      EXPECT_EQ(*text, "  Hello, World  ");
      EXPECT_EQ(router->requests().size(), before);
    } else {
      EXPECT_EQ(got->translated_text, "<  Hello, World  >");
      EXPECT_EQ(got->processing_mode, "local_mt");
      EXPECT_EQ(*text, "<  Hello, World  >");
      // One request comes from `translate_segment` and one from `translate`. The segment call had
      // finished before the plain one began, so index `before` is the segment's.
      ASSERT_EQ(router->requests().size(), before + 2);
      EXPECT_EQ(router->requests()[before].source, c.source);
      EXPECT_EQ(router->requests()[before].target, c.target);
    }
  }
  // Usage is reported by segment translations only, never by the bypass.
  EXPECT_EQ(usage->calls().size(), 5U);
}

TEST_F(MtClientTest, RouterAnswersAndFailuresPassThrough) {
  router->script("gg", {.answer = "good game", .count = 9, .domain_used = "gaming"});
  router->script("reported", {.answer = "done", .count = 4, .already_reported = true});
  router->script("broken", {.answer = std::nullopt, .error = "Token budget exceeded"});

  auto h = segment("gg", "en", "zh", "gaming:fps", 0xFEED'0000'0001ULL);
  // The result carries the domain the router says it used, "gaming", while the request below still
  // holds the full "gaming:fps".
  EXPECT_EQ(finish(h), (SegmentResult{SegmentTranslation{"good game", "local_mt", "gaming"}}));
  const auto req = router->requests().back();
  EXPECT_EQ(req.domain, "gaming:fps");
  // The tag is wider than 32 bits, so a narrowing on the way to the router would show.
  EXPECT_EQ(req.tag, 0xFEED'0000'0001ULL);

  auto r = segment("reported");
  EXPECT_TRUE(finish(r).has_value());
  auto b = segment("broken");
  auto failed = finish(b);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (MtFailure{MtFailure::Kind::Router, "Token budget exceeded"}));
  // The reason is a fixed code for the kind of failure; the router's own wording travels
  // separately in `text`.
  EXPECT_EQ(failed.error().reason(), "mt_failed");
  auto plain = rt->spawn(client->translate("broken", "en", "ja"));
  ASSERT_TRUE(plain.wait_for(10s));
  EXPECT_EQ(plain.join()->error().text, "Token budget exceeded");

  // Only the answer whose usage the router did not report itself, with (1, count, 0).
  EXPECT_EQ(usage->calls(), (std::vector<UsageCall>{{1, 9, 0}}));
  await_no_sleepers();
}

TEST_F(MtClientTest, AClientWithoutRouterSaysSo) {
  // The languages below differ, so the bypass cannot answer first and the null router is actually
  // met. It yields an ordinary failure and no usage report.
  RouterMtClient bare(nullptr, MtClientOptions{.wait_limit = kLimit, .time = time, .usage = usage});
  auto h = rt->spawn(bare.translate_segment("hi", "en", "ko", std::nullopt, 1));
  ASSERT_TRUE(h.wait_for(10s));
  auto got = *h.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "translation: the translation router is unavailable (none is installed in this engine)");
  EXPECT_TRUE(usage->calls().empty());
}

// Router calls run one at a time; a stuck one times out and gives up its turn.
TEST_F(MtClientTest, AStuckCallTimesOutAndFreesTheRouter) {
  // The router's wait ignores cancellation, so the call stays inside the router after the client
  // has given up on it.
  router->script("stuck", {.answer = "late", .delay = 3600s, .hears_cancel = false});
  auto stuck = segment("stuck");
  await_sleepers(2);  // the deadline and the router's own wait
  // Staggers the deadlines: "stuck" is due at 5000 ms, "next" at 6000 ms. The second advance stops
  // at 5000 ms, so only the first call times out.
  time->advance(1000ms);
  auto next = segment("next");
  await_sleepers(3);  // the second call's deadline: it waits for the router's turn
  // The second call has started its deadline but has not reached the router, as it is still
  // waiting for its turn.
  EXPECT_EQ(router->requests().size(), 1U);

  time->advance(kLimit - 1000ms);
  auto timed_out = finish(stuck);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, MtFailure::Kind::TimedOut);
  EXPECT_EQ(timed_out.error().reason(), "mt_timeout");
  // The waiting call gets the router although the stuck call never returned.
  EXPECT_EQ(finish(next)->translated_text, "<next>");
  // Two, because the abandoned call is still inside the router when "next" enters.
  EXPECT_EQ(router->most_at_once(), 2);
  // The single report belongs to "next", whose unscripted answer has a count of 0; the timed-out
  // call reports nothing.
  EXPECT_EQ(usage->calls(), (std::vector<UsageCall>{{1, 0, 0}}));
}

// Waiting for a turn uses up the call's own limit. Both calls start at 0; the second gets the
// router at 3000 ms, with 2000 ms of its 5000 ms left.
TEST_F(MtClientTest, CallsWaitTheirTurnWithinTheirDeadline) {
  router->script("slow", {.answer = "slow done", .delay = 3000ms});
  auto first = segment("slow");
  await_sleepers(2);
  auto second = segment("quick");
  await_sleepers(3);
  EXPECT_EQ(router->requests().size(), 1U);
  time->advance(3000ms);
  EXPECT_EQ(finish(first)->translated_text, "slow done");
  EXPECT_EQ(finish(second)->translated_text, "<quick>");
  // Unlike after a timeout, the first call has really returned before the second enters.
  EXPECT_EQ(router->most_at_once(), 1);
  await_no_sleepers();
}

// After stop nothing waits and nothing late gets through.
TEST_F(MtClientTest, StopEndsWaitsAndDropsLateAnswers) {
  // Ignoring cancellation lets the router still produce an answer after the stop, which is the
  // late answer this test needs.
  router->script("final", {.answer = "too late", .delay = 1000ms, .hears_cancel = false});
  auto in_flight = segment("final");
  await_sleepers(2);
  // The clock is not advanced before `finish`, so it is the stop that ends the call and not its
  // deadline.
  client->stop();
  auto ended = finish(in_flight);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, MtFailure::Kind::Cancelled);

  time->advance(1000ms);  // the router answers now, to nobody
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       router->answered() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  EXPECT_EQ(router->answered(), 1);
  // The late answer must not be counted as usage either.
  EXPECT_TRUE(usage->calls().empty());

  auto after = segment("after");
  EXPECT_EQ(finish(after).error().kind, MtFailure::Kind::Cancelled);
  // The call made after the stop was refused before it reached the router.
  EXPECT_EQ(router->requests().size(), 1U);
  // The bypass needs no router, so it still answers after the stop.
  auto same = segment("same", "en", "EN");
  EXPECT_EQ(finish(same)->processing_mode, "same_language_bypass");
}

// A call's own token ends only that call (a retracted segment); the others go on.
TEST_F(MtClientTest, ACancelledCallLeavesTheOthers) {
  router->script("retracted", {.answer = "x", .delay = 2000ms});
  // The call gets a copy of this token; cancelling here must reach that copy.
  runtime::CancellationToken retract;
  auto gone = segment("retracted", "ja", "en", std::nullopt, 1, retract);
  await_sleepers(2);
  auto kept = segment("kept", "ja", "en", std::nullopt, 2);
  await_sleepers(3);
  // No time passes from here on, so "kept" gets its turn because the cancelled call gives it up,
  // not because a delay or deadline ran out.
  retract.cancel();
  EXPECT_EQ(finish(gone).error().kind, MtFailure::Kind::Cancelled);
  EXPECT_EQ(finish(kept)->translated_text, "<kept>");
}

}  // namespace
}  // namespace kavrel::pipeline::translation
