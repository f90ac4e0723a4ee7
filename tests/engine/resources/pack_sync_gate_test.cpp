// The background pack-sync gate: one sync of a game per account and hour,
// unless forced or bringing a slot the hold has not seen.

#include <gtest/gtest.h>

#include "engine/resources/pack_sync_gate.h"

namespace kavrel::resources::packs {
namespace {

using namespace std::chrono_literals;
using Slots = std::vector<std::string>;
using Set = std::set<std::string>;

// A fixed start that the tests hand to the gate as the current time, so an hour can pass without
// any sleeping.
const PackSyncGate::Clock::time_point t0{1000h};

TEST(PackSyncGate, HoldsAGameForAnAccountForAnHourUnlessForcedOrBringingANewSlot) {
  struct Step {
    const char* what;
    std::chrono::minutes at;
    Slots slots;
    bool force;
    bool passes;
    std::optional<Set> owned_after;  // the record's set after the step
  };
  // The steps share one gate, so their order matters and each expectation rests on the steps
  // before it. The forced sync at 25min starts a new hold that ends at 85min: 84min is refused and
  // 86min passes. That pass replaces the old set and folds the duplicate "a", while a new slot
  // inside a running hold, as at 90min, is added to the set.
  const Step steps[] = {
      {"first sync", 0min, {"Hotword/games/g/EN"}, false, true, Set{"hotword/games/g/en"}},
      {"same slot, other case", 10min, {"HOTWORD/games/g/en"}, false, false, Set{"hotword/games/g/en"}},
      {"no slot within the hour", 15min, {}, false, true, std::nullopt},
      {"any slot is held now", 20min, {"rnnlm/games/g/en"}, false, false, std::nullopt},
      {"forced", 25min, {"rnnlm/games/g/en"}, true, true, std::nullopt},
      {"the hold after the forced sync", 84min, {"x"}, false, false, std::nullopt},
      {"the hour passed", 86min, {"b", "a", "a"}, false, true, Set{"a", "b"}},
      {"one slot more", 90min, {"a", "c"}, false, true, Set{"a", "b", "c"}},
      {"a subset", 91min, {"c"}, false, false, Set{"a", "b", "c"}},
      {"forced with the same slots", 92min, {"a"}, true, true, Set{"a", "b", "c"}},
  };
  PackSyncGate gate;
  for (const auto& s : steps) {
    // The call both decides and records, so it is made exactly once per step; the record read
    // afterwards shows that a refused step left the set as it was.
    EXPECT_EQ(gate.begin("g", "user", s.slots, s.force, t0 + s.at), s.passes) << s.what;
    const auto record = gate.record("g", "user");
    ASSERT_TRUE(record) << s.what;
    EXPECT_EQ(record->owned, s.owned_after) << s.what;
  }
  // The hold counts from the last sync that passed, at 92min, and not from the first one.
  EXPECT_EQ(gate.record("g", "user")->hold_until, t0 + 92min + PackSyncGate::kHold);
  // Another account and another game are held apart.
  EXPECT_TRUE(gate.begin("g", "other", {"a"}, false, t0 + 93min));
  EXPECT_TRUE(gate.begin("h", "user", {"a"}, false, t0 + 93min));
}

TEST(PackSyncGate, AFirstSyncWithoutSlotsHoldsEverySlot) {
  PackSyncGate gate;
  ASSERT_TRUE(gate.begin("g", "u", {}, false, t0));
  EXPECT_EQ(gate.record("g", "u")->owned, std::nullopt);
  EXPECT_FALSE(gate.begin("g", "u", {"a"}, false, t0 + 1min));
  // An empty slot list passes within the hour only over a record that has a set, as at 15min in
  // the table above. Here the record has none, so the call is refused.
  EXPECT_FALSE(gate.begin("g", "u", {}, false, t0 + 1min));
  EXPECT_TRUE(gate.begin("g", "u", {"a"}, true, t0 + 2min));
  EXPECT_EQ(gate.record("g", "u")->owned, std::nullopt);  // forced over a hold without a set
}

TEST(PackSyncGate, AboveItsLimitAPassingSyncForgetsTheExpiredRecords) {
  PackSyncGate gate;
  // These 100 records are one minute past their hold at the later time, and the 156 new ones bring
  // the total to 256, where nothing has been dropped yet.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(gate.begin("old" + std::to_string(i), "u", {}, false, t0));
  const auto later = t0 + PackSyncGate::kHold + 1min;
  for (int i = 0; i < 156; ++i) ASSERT_TRUE(gate.begin("new" + std::to_string(i), "u", {}, false, later));
  ASSERT_EQ(gate.size(), 256u);
  // A refused call prunes nothing.
  EXPECT_FALSE(gate.begin("new0", "u", {}, false, later));
  EXPECT_EQ(gate.size(), 256u);
  EXPECT_TRUE(gate.begin("another", "u", {}, false, later));
  // The passing call takes the gate above its limit: the 100 expired records go, the 156 live ones
  // stay and the new one is added, which makes 157.
  EXPECT_EQ(gate.size(), 157u);
  EXPECT_FALSE(gate.record("old0", "u"));
  EXPECT_TRUE(gate.record("new155", "u"));
}

TEST(PackSyncGate, TheOutcomeOfASyncSetsTheHoldThatFollows) {
  struct Case {
    const char* status;
    std::optional<std::uint64_t> retry_after;
    std::optional<std::chrono::seconds> hold;  // none: the record is gone
  };
  // For a rate limit the service's wait is kept between an hour and a day: 600 becomes 3600s, 7200
  // stays, 200000 becomes 86400s, and a missing value counts as an hour.
  const Case cases[] = {
      {"synced", std::nullopt, 3600s},        {"not_found", std::nullopt, 3600s},
      {"failed", std::nullopt, 300s},         {"rate_limited", 7200, 7200s},
      {"rate_limited", 600, 3600s},           {"rate_limited", 200000, 86400s},
      {"rate_limited", std::nullopt, 3600s},  {"signed_out", std::nullopt, std::nullopt},
      {"unavailable", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.retry_after.value_or(0)));
    PackSyncGate gate;
    ASSERT_TRUE(gate.begin("g", "u", {"a"}, false, t0));
    gate.record_outcome("g", "u", c.status, c.retry_after, t0 + 1min);
    const auto record = gate.record("g", "u");
    ASSERT_EQ(record.has_value(), c.hold.has_value());
    if (!record) {
      EXPECT_TRUE(gate.begin("g", "u", {"a"}, false, t0 + 2min));  // the next sync passes
      continue;
    }
    // The hold runs from the moment of the outcome, one minute after the sync began.
    EXPECT_EQ(record->hold_until, t0 + 1min + *c.hold);
    EXPECT_EQ(record->owned, (std::optional<Set>{Set{"a"}}));  // the slots seen stay
  }
}

}  // namespace
}  // namespace kavrel::resources::packs
