// One NPC check on the blocking pool with its deadline on a manual clock:
// verdicts and failures, no verdict in time, and the check left running by
// its deadline holding back the next one without stalling it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "core/runtime/runtime.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/npc/npc_check.h"
#include "tests/engine/pipeline/npc/scripted_filter.h"
#include "tests/support/common/two_workers.h"

namespace kavrel::pipeline::npc {
namespace {

using namespace std::chrono_literals;
using testing::FilterStep;
using testing::ScriptedFilter;
constexpr auto kGuard = 20s;  // a hang guard, not a timing

NpcCheckInput input_of(std::size_t samples) {
  NpcCheckInput in;
  in.stream = 1;
  in.lane = kLaneGame;
  in.audio.assign(samples, 0.1F);
  in.recogniser_kind = "ctc";
  return in;
}

bool wait_sleep_of(const host::ManualTime& time, host::TimeSource::Duration d) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (std::ranges::count(time.sleeping(), d) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Runner {
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::shared_ptr<ScriptedFilter> filter = std::make_shared<ScriptedFilter>(time);
  std::unique_ptr<runtime::Runtime> rt = test::two_workers("npc-check");
  CheckRunner runner{rt.get(), filter, time, 2s};

  runtime::JoinHandle<CheckOutcome> start(std::size_t samples = 1600) {
    return rt->spawn([this, samples]() { return runner.run(input_of(samples)); });
  }
  CheckOutcome check(std::size_t samples = 1600) { return start(samples).join().value(); }
};

TEST(NpcCheck, TheFiltersAnswerOrFailureWithItsTime) {
  struct Case {
    const char* name;
    FilterStep step;
    bool has_verdict;
    std::string error;
    float check_ms;
  };
  const Case cases[] = {
      {"keep", {.verdict = NpcKeep{0.25F}, .takes = 12ms}, true, "", 12.0F},
      {"drop", {.verdict = NpcDrop{false, 0.9F}}, true, "", 0.0F},
      {"keep except", {.verdict = NpcKeepExcept{0.4F, {{100, 200}}}, .takes = 1999ms}, true, "", 1999.0F},
      {"the filter throws", {.verdict = std::nullopt, .error = "embedding model broke", .takes = 3ms}, false,
       "embedding model broke", 3.0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.filter->script(c.step);
    const CheckOutcome out = r.check();
    EXPECT_EQ(out.verdict.has_value(), c.has_verdict);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.check_ms, c.check_ms);
    if (c.has_verdict) {
      EXPECT_EQ(out.verdict->index(), c.step.verdict->index());
    }
  }
  // The filter gets the input as it was built, audio moved in.
  Runner r;
  (void)r.check(16000);
  ASSERT_EQ(r.filter->inputs().size(), 1U);
  EXPECT_EQ(r.filter->inputs()[0].audio.size(), 16000U);
  EXPECT_EQ(r.filter->inputs()[0].lane, kLaneGame);
  EXPECT_EQ(r.filter->inputs()[0].recogniser_kind, "ctc");
}

TEST(NpcCheck, NoVerdictByTheDeadlineLetsTheResultGoOn) {
  Runner r;
  r.filter->script({.verdict = NpcDrop{false, 1.0F}, .held = true});
  auto pending = r.start();
  ASSERT_TRUE(r.filter->wait_inputs(1)) << "the check is under way";
  ASSERT_TRUE(wait_sleep_of(*r.time, 2s)) << "so is its deadline";
  r.time->advance(1999ms);
  EXPECT_EQ(r.time->sleeping(), std::vector<host::TimeSource::Duration>{2s}) << "still within the deadline";
  EXPECT_FALSE(pending.is_finished());
  r.time->advance(1ms);
  ASSERT_TRUE(pending.wait_for(kGuard));
  const CheckOutcome late = pending.join().value();
  EXPECT_FALSE(late.verdict);
  EXPECT_EQ(late.error, "no verdict within 2000 ms");
  EXPECT_EQ(late.check_ms, 2000.0F);

  // While the stuck check still runs no new one starts: no verdict at once,
  // without waiting for another deadline.
  const CheckOutcome meanwhile = r.check();
  EXPECT_FALSE(meanwhile.verdict);
  EXPECT_EQ(meanwhile.error, "the previous check is still running");
  EXPECT_EQ(r.filter->inputs().size(), 1U);

  // Once it ends (its late verdict is never read), checks run again.
  r.filter->script({.verdict = NpcKeep{0.5F}});
  r.filter->release();
  const auto until = std::chrono::steady_clock::now() + kGuard;
  CheckOutcome next;
  do {
    next = r.check();
  } while (!next.verdict && std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(next.verdict);
  EXPECT_TRUE(std::holds_alternative<NpcKeep>(*next.verdict));
  // An answered check ends its deadline's wait (the sleeper notices within a few real milliseconds).
  const auto quiet_by = std::chrono::steady_clock::now() + kGuard;
  while (!r.time->sleeping().empty() && std::chrono::steady_clock::now() < quiet_by) std::this_thread::yield();
  EXPECT_TRUE(r.time->sleeping().empty());
}

TEST(NpcCheck, WithoutARuntimeNoCheckStarts) {
  auto time = std::make_shared<host::ManualTime>(0);
  auto filter = std::make_shared<ScriptedFilter>(time);
  CheckRunner runner(nullptr, filter, time);
  auto rt = test::two_workers("npc-none");
  const CheckOutcome out = rt->spawn([&] { return runner.run(input_of(10)); }).join().value();
  EXPECT_FALSE(out.verdict);
  EXPECT_EQ(out.error, "no thread to run the check on");
  EXPECT_TRUE(filter->inputs().empty());
}

TEST(NpcCheck, CheckTimesRoundForTheLogAndTruncateForTheRecorder) {
  struct Case {
    float ms;
    std::int64_t rounded;
    std::uint64_t truncated;
  };
  const Case cases[] = {{12.6F, 13, 12}, {12.4F, 12, 12}, {0.0F, 0, 0}, {0.5F, 1, 0}, {2000.0F, 2000, 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(rounded_ms(c.ms), c.rounded);
    EXPECT_EQ(truncated_ms(c.ms), c.truncated);
  }
}

}  // namespace
}  // namespace kavrel::pipeline::npc
