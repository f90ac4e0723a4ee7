// The process-wide host state and the collection gate it drives.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/host/host_state.h"

namespace kavrel::host {
namespace {

struct CountingCollector : ClipCollector {
  std::atomic<int> clears{0};
  void clear() override { ++clears; }
};

HostState state_of(const char* text) {
  auto read = read_host_state(text);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error());
  return read ? *read : HostState{};
}

TEST(CollectionGate, CollectorsAreClearedOnlyWhenTheCollectorStops) {
  auto first = std::make_shared<CountingCollector>();
  auto second = std::make_shared<CountingCollector>();
  collection_gate::register_collector(first);
  collection_gate::register_collector(second);
  {
    // A released collector is skipped (and pruned), never called.
    auto released = std::make_shared<CountingCollector>();
    collection_gate::register_collector(released);
  }
  host_state::set(HostState{});

  const struct {
    const char* next;
    int clears;  // clears of each collector caused by this step
  } steps[] = {
      {R"({"clip_consent":false})", 0},                        // off to off
      {R"({"clip_consent":true})", 0},                         // starts
      {R"({"clip_consent":true,"clip_collector":null})", 0},   // still active
      {R"({"clip_consent":false})", 1},                        // consent withdrawn
      {R"({"clip_consent":true})", 0},
      {R"({"clip_consent":true,"clip_collector":false})", 1},  // collector switched off, consent kept
      {R"({"clip_consent":false})", 0},                        // was not active any more
  };
  int expected = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.next);
    host_state::set(state_of(step.next));
    expected += step.clears;
    EXPECT_EQ(first->clears, expected);
    EXPECT_EQ(second->clears, expected);
  }
  host_state::set(HostState{});
}

TEST(HostStateReader, UnknownMembersAreIgnoredAndNullCollectorIsAbsent) {
  const HostState read = state_of(R"({"windows_fallback":true,"clip_collector":null,"training_samples":true})");
  EXPECT_EQ(read, (HostState{false, false, std::nullopt, true}));
  EXPECT_EQ(state_of("{}"), HostState{});
}

}  // namespace
}  // namespace kavrel::host
