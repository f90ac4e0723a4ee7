#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/client_identity.h"
#include "core/http/upgrade_required.h"
#include "core/log/init.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::http {
namespace {

using kavrel::testing::CapturedLog;

// The slot is process-wide, so its whole life is one test.
TEST(UpgradeRequired, OnlyStatus426IsRecognisedAndRecorded) {
  CapturedLog log(kavrel::log::Level::warn);
  for (int status : {200, 500, 400, 301}) {
    Response r;
    r.status = status;
    EXPECT_FALSE(check_upgrade_required(r)) << status;
  }
  EXPECT_EQ(upgrade_notice(), std::nullopt);
  EXPECT_TRUE(log.snapshot().empty());

  Response upgrade;
  upgrade.status = 426;
  EXPECT_TRUE(check_upgrade_required(upgrade));
  EXPECT_TRUE(check_upgrade_required(upgrade));
  auto notice = upgrade_notice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->minimum_version, "");
  EXPECT_EQ(notice->detail, std::nullopt);
  const std::string line =
      "Server returned 426 Upgrade Required -- client version " + client_identity().version + " is below minimum";
  EXPECT_THAT(log.snapshot(), ::testing::ElementsAre(line, line));
}

}  // namespace
}  // namespace kavrel::http

namespace kavrel::http {
namespace {

// Recording is the application's writer of the same slot; the slot lives for
// the whole test program, so this test runs through a whole sequence.
TEST(UpgradeRequired, RecordingReplacesTheNoticeAndReadingKeepsIt) {
  CapturedLog log(kavrel::log::Level::warn);
  record_upgrade_required("2.4.0");
  record_upgrade_required("3.1.0", "second");
  const std::optional<UpgradeNotice> second = UpgradeNotice{"3.1.0", "second"};
  EXPECT_EQ(pending_upgrade(), second);
  EXPECT_EQ(pending_upgrade(), second);  // not cleared by reading
  EXPECT_THAT(log.snapshot(), ::testing::ElementsAre("Recording upgrade requirement from server min_version=2.4.0",
                                                     "Recording upgrade requirement from server min_version=3.1.0"));

  EXPECT_TRUE(check_upgrade_required(426));  // a later 426 leaves an empty minimum version
  EXPECT_EQ(pending_upgrade(), std::optional<UpgradeNotice>(UpgradeNotice{}));
}

}  // namespace
}  // namespace kavrel::http
