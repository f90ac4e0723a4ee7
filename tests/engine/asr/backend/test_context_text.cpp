#include "engine/asr/backend/context_text.h"

#include <gtest/gtest.h>

#include <utility>

namespace kavrel::asr::backend {
namespace {

struct Job {
  std::string text;
  std::uint64_t hash;
};

TEST(ContextText, HashIsFnv1aOfTheUntrimmedTextWithZeroAndOneTakenAsOne) {
  EXPECT_EQ(fnv1a_64(""), 14695981039346656037ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(context_hash(" a "), fnv1a_64(" a "));  // the whole text, not the trimmed one
  EXPECT_EQ(context_hash(" \t\n"), 0u);
  EXPECT_EQ(context_hash(""), 0u);
  // These eight bytes hash to 0: stored as 1, which still means "a text".
  const std::string zero_hash("\xd5\x6b\xb9\x53\x42\x87\x08\x36", 8);
  ASSERT_EQ(fnv1a_64(zero_hash), 0u);
  EXPECT_EQ(context_hash(zero_hash), 1u);
}

TEST(ContextText, AJobRunsOnlyWhenTheTextReallyChanges) {
  struct Step {
    const char* text;
    bool job;
    bool holds_text;
  };
  const Step steps[] = {
      {"  ", false, false},           // blank on an empty slot: nothing to apply
      {"dragon, castle", true, true},
      {"dragon, castle", false, true},  // same text: no second job
      {"dragon, castle ", true, true},  // the untrimmed text counts
      {" \t", false, false},          // clearing: no job
      {"dragon, castle", true, true},   // after a clear the same text applies again
  };
  std::vector<Job> jobs;
  ContextTextSlot slot([&](std::string text, std::uint64_t hash) { jobs.push_back({std::move(text), hash}); });
  for (const auto& step : steps) {
    const std::size_t before = jobs.size();
    EXPECT_TRUE(set_text_if_changed(slot, step.text));
    EXPECT_EQ(jobs.size() - before, step.job ? 1u : 0u) << '"' << step.text << '"';
    EXPECT_EQ(slot.text.has_value(), step.holds_text) << '"' << step.text << '"';
    if (step.job) {
      EXPECT_EQ(jobs.back().text, step.text);
      EXPECT_EQ(jobs.back().hash, context_hash(step.text));
      EXPECT_EQ(slot.hash, context_hash(step.text));
    }
  }
}

TEST(ContextText, TheJobRunsOutsideTheSlotsLock) {
  bool lock_was_free = false;
  ContextTextSlot* self = nullptr;
  ContextTextSlot slot([&](std::string, std::uint64_t) {
    lock_was_free = self->lock.try_lock();
    if (lock_was_free) self->lock.unlock();
  });
  self = &slot;
  set_text_if_changed(slot, "terms");
  EXPECT_TRUE(lock_was_free);
}

TEST(BiasLines, ReplaceTheWholeList) {
  BiasLineSlot slot;
  EXPECT_TRUE(set_lines(slot, {"a", "b"}));
  EXPECT_TRUE(set_lines(slot, {"c"}));
  EXPECT_EQ(slot.lines, std::vector<std::string>{"c"});
  EXPECT_TRUE(set_lines(slot, {}));
  EXPECT_TRUE(slot.lines.empty());
}

}  // namespace
}  // namespace kavrel::asr::backend
