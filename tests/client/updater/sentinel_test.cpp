// The boot sentinel: counting hand-overs of one version, an unreadable file,
// and what the next start-up makes of it.
#include <gtest/gtest.h>

#include <fstream>

#include "client/telemetry/update_events/draft.h"
#include "client/updater/sentinel.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace sentinel = kavrel::client::updater::sentinel;
namespace ev = kavrel::client::update_events;
using kavrel::testing::CapturedLog;

namespace {

TEST(BootSentinel, CountsHandOversOfTheSameVersionOnly) {
  auto dir = kavrel::testing::TempDir::create("sentinel-").value();
  const auto data = dir.path() / "updater";
  // Nothing has created the "updater" folder yet, so arming has to make it as well as the file.
  ASSERT_TRUE(sentinel::arm(data, "0.20.0"));
  ASSERT_TRUE(sentinel::arm(data, "0.20.0"));
  EXPECT_EQ(sentinel::read(data).value()->attempt_count, 2u);
  // Another version starts its own count at 1, so failures of 0.20.0 are not held against 0.20.1.
  ASSERT_TRUE(sentinel::arm(data, "0.20.1"));
  const auto now = sentinel::read(data).value();
  EXPECT_EQ(now->attempted_version, "0.20.1");
  EXPECT_EQ(now->attempt_count, 1u);
  EXPECT_TRUE(now->armed_at.ends_with("+00:00"));

  // The count is written at the largest 32-bit value. One more would wrap to 0 and make a version
  // that keeps failing look like a fresh one.
  std::ofstream(data / sentinel::kFileName) << R"({"attempted_version":"0.20.1","attempt_count":4294967295,"armed_at":"x"})";
  ASSERT_TRUE(sentinel::arm(data, "0.20.1"));
  EXPECT_EQ(sentinel::read(data).value()->attempt_count, 4294967295u);  // held, not wrapped
}

TEST(BootSentinel, AnUnreadableFileCountsAsCleanAndIsRemoved) {
  auto dir = kavrel::testing::TempDir::create("sentinel-").value();
  // This is valid JSON, but the count and the time are absent, and that is enough to make the file
  // unreadable.
  std::ofstream(dir.path() / sentinel::kFileName) << R"({"attempted_version":"0.20.0"})";
  CapturedLog log(kavrel::log::Level::warn);
  const auto found = sentinel::read(dir.path());
  // The result has two levels: the read itself succeeds, and the value inside it is empty because
  // no usable sentinel was found.
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_TRUE(log.contains("sentinel file unreadable — treating as clean"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / sentinel::kFileName));
  EXPECT_TRUE(sentinel::clear(dir.path()));  // already gone
}

TEST(BootSentinel, StartUpReportsRepeatedHandOversAsARollbackAndClearsTheFile) {
  struct Case {
    int hand_overs;
    bool rollback;
    const char* line;
  };
  // One hand-over still counts as a failure worth a retry and sends no event. The second one on
  // the same version is where a rollback is recommended.
  for (const Case& c : std::vector<Case>{{1, false, "Sentinel: previous boot failed (attempt 1), retrying"},
                                         {2, true, "Sentinel: 2 consecutive failures on 0.20.0 -- rollback recommended"}}) {
    auto dir = kavrel::testing::TempDir::create("sentinel-").value();
    for (int i = 0; i < c.hand_overs; ++i) ASSERT_TRUE(sentinel::arm(dir.path(), "0.20.0"));
    std::vector<ev::Draft> drafts;
    ev::install_recorder([&](ev::Draft d) { drafts.push_back(std::move(d)); });
    CapturedLog log(kavrel::log::Level::info);
    sentinel::evaluate_at_startup(dir.path());
    // The recorder holds a reference to the local drafts, so it is taken out before they go out of
    // scope at the end of this round.
    ev::install_recorder(nullptr);
    EXPECT_TRUE(log.contains(c.line)) << c.hand_overs;
    // The file goes in both cases, not just after a rollback.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / sentinel::kFileName));
    ASSERT_EQ(drafts.size(), c.rollback ? 1u : 0u);
    if (c.rollback) {
      EXPECT_EQ(drafts[0].event_type, ev::UpdateEventType::Rollback);
      EXPECT_EQ(drafts[0].to_version, "0.20.0");
      EXPECT_EQ(drafts[0].attempt, 2u);
      EXPECT_EQ(drafts[0].error_message, "2 consecutive failed launches on 0.20.0");
    }
  }
}

}  // namespace
