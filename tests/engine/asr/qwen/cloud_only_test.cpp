// The cloud-only watch: the reasons that bring the local decoder back, the memory it needs, the
// hold after recent returns, the outage rules, the promotion's back-off and its notices. Ticks run
// with chosen instants; the reload target is scripted.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/asr/cloud/gpu_memory_tight.h"
#include "engine/asr/cloud/return_gate.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/cloud_only.h"
#include "engine/asr/qwen/cloud/session.h"
#include "tests/engine/asr/qwen/scripted_route_env.h"
#include "tests/support/common/user_token.h"

namespace kavrel::asr::qwen::cloud::cloud_only {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace rg = asr::cloud::return_gate;

using WatchEnv = fakes::ScriptedRouteEnv;

// A GPU with room and little load, the decoder installed but not yet usable.
WatchEnv roomy_gpu() {
  WatchEnv e;
  e.vram = 6000;
  e.load = 10.0F;
  // Not ready, so ample memory alone starts no return; tests that want one set this to true.
  e.ready = false;
  return e;
}

// Ticks are driven by hand, while a return runs the reload target on a thread of its own. That is
// why the recorded reasons and notices are guarded by the mutex and the reload answer is atomic.
class CloudOnlyWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asr::cloud::set_route_settings({});
    // The history is shared by the process and recent returns lengthen the hold, so a return made
    // in one test would delay those in the next.
    rg::reset_history();
    // The sink captures the fixture, so it has to be removed again before the fixture is
    // destroyed.
    asr::cloud::notice::install_host_sink(std::make_shared<const asr::cloud::notice::NoticeSink>(
        [this](asr::cloud::CloudNoticeKind kind) {
          std::lock_guard lock(m_);
          notices_.push_back(kind);
        }));
    asr::cloud::notice::shown_notice() = 0;
    asr::tier_hook::set_query_state([] { return true; });
  }
  void TearDown() override {
    // The watch goes first and its threads are awaited before the hooks are removed, so no thread
    // can still call into a fixture that is being torn down.
    watch_.reset();
    EXPECT_TRUE(eventually([] { return live_watch_threads() == 0; }));
    EXPECT_EQ(live_watches(), 0U);
    asr::tier_hook::set_query_state(nullptr);
    asr::cloud::notice::install_host_sink(nullptr);
    asr::cloud::set_route_settings({});
  }

  // Replaces the previous watch, whose references end with it. The environment is shared, so
  // changes made to it afterwards are seen at the next tick.
  CloudOnlyWatch& make(std::string_view model = "qwen3-asr-0.6b", std::optional<std::uint64_t> baseline = {},
                       bool bridge = false) {
    watch_ = std::make_shared<CloudOnlyWatch>(
        variant_figures(model), env_, baseline,
        std::make_shared<const ReloadTarget>([this](std::string_view reason) {
          // Every attempt is recorded before its outcome is given, so failed reloads show up in
          // the list too.
          std::lock_guard lock(m_);
          reasons_.emplace_back(reason);
          return reload_ok_.load();
        }),
        bridge, start_);
    return *watch_;
  }
  // Ticks every 2 s from `from` to `to` (both included).
  void ticks(Clock::duration from, Clock::duration to) {
    // Equal bounds give exactly one tick, which the tests use to probe a single instant.
    for (auto t = from; t <= to; t += 2s) rg::evaluate(watch_, start_ + t);
  }
  std::vector<std::string> reasons_after_promotion() {
    // The reason is written on the promotion's thread; reading before that thread has ended could
    // miss it. A test may call this just to wait.
    EXPECT_TRUE(eventually([] { return live_watch_threads() == 0; }));
    std::lock_guard lock(m_);
    return reasons_;
  }
  std::vector<asr::cloud::CloudNoticeKind> notices() {
    std::lock_guard lock(m_);
    return notices_;
  }

  const Clock::time_point start_ = Clock::now();
  std::shared_ptr<WatchEnv> env_ = std::make_shared<WatchEnv>(roomy_gpu());
  std::shared_ptr<CloudOnlyWatch> watch_;
  std::atomic<bool> reload_ok_{true};
  std::mutex m_;
  std::vector<std::string> reasons_;
  std::vector<asr::cloud::CloudNoticeKind> notices_;
};

TEST_F(CloudOnlyWatchTest, TheMemoryNeedFollowsTheRiseOverTheBaselineWithinTheVariantsBounds) {
  struct Row {
    const char* model;
    std::optional<std::uint64_t> baseline;
    std::uint64_t free_mb;
    std::uint64_t need_mb;
  };
  // The need is free memory minus baseline, kept within bounds: 3000 - 2000 = 1000, 200 is raised
  // to 300, and 4000 is cut to 1500 or 2500 by model. Free memory below the baseline, or no
  // baseline at all, gives the model's fixed figure instead, 700 or 1500.
  const Row rows[] = {
      {"qwen3-asr-0.6b", 2000, 3000, 1000}, {"qwen3-asr-0.6b", 2000, 2200, 300},
      {"qwen3-asr-0.6b", 2000, 6000, 1500}, {"qwen3-asr-1.7b", 2000, 6000, 2500},
      {"qwen3-asr-0.6b", 2000, 1500, 700},  {"qwen3-asr-1.7b", std::nullopt, 6000, 1500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.model << " " << r.free_mb);
    env_->vram = r.free_mb;
    CloudOnlyWatch& w = make(r.model, r.baseline);
    rg::evaluate(watch_, start_ + 2s);
    EXPECT_FALSE(w.need_mb) << "measured only after 4 s";
    rg::evaluate(watch_, start_ + 4s);
    EXPECT_EQ(w.need_mb, r.need_mb);
    // With a second measurement the first row's need would rise from 1000 to 1500, so the
    // unchanged value shows that the first result is kept.
    env_->vram = r.free_mb + 5000;
    rg::evaluate(watch_, start_ + 6s);
    EXPECT_EQ(w.need_mb, r.need_mb) << "computed once";
  }
}

TEST_F(CloudOnlyWatchTest, TheGateHoldsTheNeedPlusHeadroomFreeForAMinute) {
  // 0.6B, baseline 2000 MB, 3000 MB free at first: a need of 1000 MB, a threshold of 3560 MB.
  struct Row {
    std::uint64_t free_later;
    const char* gate;
  };
  // The threshold is the need of 1000 MB plus 2560 MB of headroom. It is inclusive: 3560 opens the
  // gate, and one megabyte less leaves it closed over memory.
  for (const Row& r : {Row{3559, "vram"}, Row{3560, "open"}}) {
    SCOPED_TRACE(r.free_later);
    rg::reset_history();
    env_->ready = true;
    env_->vram = 3000;
    CloudOnlyWatch& w = make("qwen3-asr-0.6b", 2000);
    // This tick fixes the need while 3000 MB are free. Without it the later figure would be
    // measured, 3559 - 2000 capped at 1500, and the threshold would move to 4060.
    ticks(4s, 4s);
    env_->vram = r.free_later;
    // These ticks span 64 s, a little more than the minute for which the memory must stay free.
    ticks(6s, 70s);
    // The gate's name is guarded by the watch's own lock, which is separate from the fixture's
    // mutex.
    std::lock_guard lock(w.lock);
    EXPECT_EQ(w.last_gate, r.gate);
  }
  EXPECT_TRUE(reasons_after_promotion().empty()) << "an open gate alone returns only after the hold";
}

TEST_F(CloudOnlyWatchTest, AfterRecentReturnsTheHeadroomReturnWaitsLonger) {
  struct Row {
    std::uint32_t recent_returns;
    std::chrono::seconds hold;
  };
  // The hold starts at 180 s and doubles with each recent return: three give 180 x 8 = 1440. Four
  // would give 2880 and are held at 1800, as is every higher number here.
  for (const Row& r : {Row{0, 180s}, Row{3, 1440s}, Row{4, 1800s}, Row{5, 1800s}}) {
    SCOPED_TRACE(r.recent_returns);
    rg::reset_history();
    for (std::uint32_t i = 0; i < r.recent_returns; ++i) {
      // A return counts as recent only together with the cloud-only entry after it, so the loop
      // records them in pairs.
      rg::note_return(start_);
      rg::note_cloud_only_entry(false, start_);
    }
    ASSERT_EQ(rg::return_history().recent_returns, r.recent_returns);
    {
      std::lock_guard lock(m_);
      reasons_.clear();
    }
    env_->ready = true;
    make();
    // Starting 70 s early gives the gate its open minute before the hold ends, so the only thing
    // still missing is the hold. It is counted from the start of the period, not from the opening
    // of the gate.
    ticks(r.hold - 70s, r.hold - 2s);
    EXPECT_TRUE(reasons_after_promotion().empty());
    ticks(r.hold, r.hold);
    EXPECT_EQ(reasons_after_promotion(), std::vector<std::string>{"headroom_recovered"});
    EXPECT_EQ(rg::return_history().last_return.has_value(), true);
  }
}

TEST_F(CloudOnlyWatchTest, EachConditionNamesItsReasonAtTheFirstTick) {
  struct Row {
    const char* name;
    std::function<void(WatchEnv&)> set;
    bool bridge;
    bool decoder_missing;
    std::optional<std::string> reason;
  };
  // Switching the cloud off starts the return although the decoder is not ready. A bridge needs
  // 3072 MB, and one less is refused. In the last row the cloud is off as well, but an inactive
  // session comes first and nothing is reported.
  const Row rows[] = {
      {"cloud assist off", [](WatchEnv& e) { e.enabled = false; }, false, false, "cloud_disabled"},
      {"bridge with a ready decoder and room", [](WatchEnv& e) { e.ready = true; e.vram = 3072; }, true, false,
       "bridge_ready"},
      {"bridge short of room", [](WatchEnv& e) { e.ready = true; e.vram = 3071; }, true, false, std::nullopt},
      {"no session: nothing measured", [](WatchEnv& e) { e.active = false; e.enabled = false; }, false, false,
       std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard lock(m_);
      reasons_.clear();
    }
    *env_ = roomy_gpu();
    // Applied to a fresh environment before the watch is made, so no row inherits a value from the
    // one before.
    r.set(*env_);
    CloudOnlyWatch& w = make("qwen3-asr-0.6b", std::nullopt, r.bridge);
    rg::evaluate(watch_, start_ + 2s);
    const auto got = reasons_after_promotion();
    EXPECT_EQ(got, r.reason ? std::vector<std::string>{*r.reason} : std::vector<std::string>{});
    if (r.bridge && !r.reason) {
      EXPECT_FALSE(w.bridge.load()) << "the bridge ends at its first failed tick";
    }
  }

  // Local decoding forced by the developer.
  *env_ = roomy_gpu();
  asr::cloud::RouteSettings forced;
  // The override works like the switched-off cloud: one tick is enough, although the decoder is
  // still not ready.
  forced.route_override = asr::cloud::RouteOverride::Local;
  asr::cloud::set_route_settings(forced);
  {
    std::lock_guard lock(m_);
    reasons_.clear();
  }
  make();
  rg::evaluate(watch_, start_ + 2s);
  EXPECT_EQ(reasons_after_promotion(), std::vector<std::string>{"dev_force_local"});
}

TEST_F(CloudOnlyWatchTest, ADecoderThatLandsReturnsAsSoonAsTheGateOpens) {
  // Set before the watch is made, because the watch notes at its creation whether the decoder was
  // missing.
  env_->installed = false;  // the period began without a decoder on disk
  CloudOnlyWatch& w = make();
  ASSERT_TRUE(w.decoder_missing);
  // By 62 s the memory has been free for its minute, so only the decoder's readiness is still
  // lacking.
  ticks(2s, 62s);
  EXPECT_TRUE(reasons_after_promotion().empty()) << "the decoder is still downloading";
  env_->ready = true;
  ticks(64s, 64s);
  // The return comes at 64 s, far short of the usual hold of 180 s: a period that began without a
  // decoder does not wait for it.
  EXPECT_EQ(reasons_after_promotion(), std::vector<std::string>{"decoder_landed"});
  EXPECT_TRUE(rg::return_history().last_return);
  // A successful return keeps the watch idle.
  ticks(66s, 70s);
  EXPECT_EQ(reasons_after_promotion().size(), 1U);
}

TEST_F(CloudOnlyWatchTest, ThreeFailuresForFiveSecondsEndTheCloudOnlyPeriod) {
  struct Row {
    std::uint64_t free_mb;
    bool ready;
    const char* reason;
  };
  // It is called an outage only when the decoder is ready and memory suffices. With 2000 MB free,
  // or with a decoder that is not ready, the reason is a lost cloud, but the return is attempted
  // all the same.
  for (const Row& r : {Row{3500, true, "cloud_outage"}, Row{2000, true, "cloud_lost"}, Row{3500, false, "cloud_lost"}}) {
    SCOPED_TRACE(r.reason);
    {
      std::lock_guard lock(m_);
      reasons_.clear();
    }
    asr::cloud::notice::shown_notice() = 0;
    env_->vram = r.free_mb;
    env_->ready = r.ready;
    env_->preferred = true;  // no gate return
    CloudOnlyWatch& w = make();
    // The failing time runs from the first of the three failures, at 10 s. The tick at 14 s sees 4
    // s and does nothing, the one at 16 s sees 6 s and acts; counted from the last failure it
    // would still be only 4 s.
    note_decode_failed(w, start_ + 10s);
    note_decode_failed(w, start_ + 11s);
    note_decode_failed(w, start_ + 12s);
    ticks(14s, 14s);
    EXPECT_TRUE(reasons_after_promotion().empty()) << "failing for 4 s only";
    ticks(16s, 16s);
    EXPECT_EQ(reasons_after_promotion(), std::vector<std::string>{r.reason});
    EXPECT_EQ(asr::cloud::notice::shown_notice().load(), 2) << "the local fall-back is announced";
  }
  // One notice for each row, which depends on the shown notice being cleared at the start of every
  // row.
  EXPECT_EQ(notices(), std::vector<asr::cloud::CloudNoticeKind>(3, asr::cloud::CloudNoticeKind::LocalFallback));
}

TEST_F(CloudOnlyWatchTest, ASuccessfulDecodeEndsTheFailingStretch) {
  env_->preferred = true;
  CloudOnlyWatch& w = make();
  // On their own these would end the period at the tick at 20 s: three failures, the first 10 s
  // old. The success noted below must cancel both the count and the start time.
  for (int i = 0; i < 3; ++i) note_decode_failed(w, start_ + 10s);
  report_decode_failure(w, "node gone");
  note_decode_ok(w);
  ticks(20s, 30s);
  EXPECT_TRUE(reasons_after_promotion().empty());
  EXPECT_EQ(w.cloud_successes.load(), 1U);
  // Only the reported failure enters this total, not the three noted ones. The total survives the
  // success, while the count of reported failures goes back to zero.
  EXPECT_EQ(w.cloud_failures.load(), 1U);
  std::lock_guard lock(w.lock);
  EXPECT_EQ(w.reported_failures, 0U);
}

TEST_F(CloudOnlyWatchTest, FailedReloadsWaitLongerEachTimeAndTheUserSeesReconnectingOnce) {
  reload_ok_ = false;
  env_->preferred = true;
  CloudOnlyWatch& w = make();
  // The wait doubles from 30 s with each failed reload; the fifth would be 480 s and is held at
  // 300.
  const int waits_s[] = {30, 60, 120, 240, 300, 300};
  for (int wait : waits_s) {
    SCOPED_TRACE(wait);
    {
      std::lock_guard lock(w.not_before->lock);
      // Clears only the instant before which no return may start. The number of failed reloads is
      // kept, which is what makes the next wait longer.
      w.not_before->at.reset();
    }
    const auto before = Clock::now();
    ASSERT_TRUE(bring_local_back(watch_, "cloud_lost"));
    // Called for its wait alone: the next attempt time and the promoting flag are settled once the
    // thread has ended.
    reasons_after_promotion();
    EXPECT_FALSE(w.promoting->load());
    std::lock_guard lock(w.not_before->lock);
    ASSERT_TRUE(w.not_before->at);
    // The clock was read before the attempt, so the wait can only appear longer, never shorter.
    // The 30 s above it leave room for a slow thread.
    EXPECT_GE(*w.not_before->at - before, std::chrono::seconds(wait));
    EXPECT_LT(*w.not_before->at - before, std::chrono::seconds(wait + 30));
  }
  EXPECT_EQ(w.failed_reloads->load(), 6U);

  // While the wait runs, the cloud keeps failing: no return starts, "Reconnecting" is shown once.
  EXPECT_FALSE(bring_local_back(watch_, "cloud_lost"));
  for (int i = 0; i < 3; ++i) note_decode_failed(w, start_ + 10s);
  ticks(20s, 26s);
  EXPECT_EQ(reasons_after_promotion().size(), 6U) << "no reload during the wait";
  // The ticks from 20 to 26 s all find the cloud failing, yet one notice is shown. The six failed
  // reloads before them added none.
  EXPECT_EQ(notices(), std::vector<asr::cloud::CloudNoticeKind>{asr::cloud::CloudNoticeKind::Reconnecting});
}

TEST_F(CloudOnlyWatchTest, TheWatchThreadEndsWithItsStateAndALiveStateMakesTheGpuTight) {
  SessionConfig c;
  c.gateway_url = "ws://127.0.0.1:1/v1/stream";
  std::optional<SessionHandle> session = spawn_session_thread(c);
  session->shared_status()->retry_at_ms.store(now_ms() + 3'600'000);
  {
    CloudRoute route(*session, nullptr);
    // The route ends with this block while the watch lives on, so the watch must not keep a
    // reference to it.
    watch_ = spawn_watch(route, env_, std::nullopt, nullptr, /*bridge=*/false);
  }
  EXPECT_EQ(watch_->figures.model, "qwen3-asr-0.6b");
  EXPECT_EQ(live_watches(), 1U);
  // A live watch is enough for this answer; no memory figure is set in this test.
  EXPECT_TRUE(asr::cloud::cloud_runtime::gpu_memory_tight());
  EXPECT_EQ(live_watch_threads(), 1U);
  // Letting go of the state must end the thread, so the thread itself may not keep the state
  // alive.
  watch_.reset();
  EXPECT_TRUE(eventually([] { return live_watch_threads() == 0; }));
  EXPECT_EQ(live_watches(), 0U);
  session.reset();
  EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud::cloud_only
