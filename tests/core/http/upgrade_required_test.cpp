#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/http/client_identity.h"
#include "core/http/upgrade_required.h"
#include "core/log/init.h"

namespace kavrel::http {
namespace {

struct CapturedLog {
  std::mutex m;
  std::vector<std::string> lines;
  log::CallbackHandle handle = log::add_callback_sink(
      [this](log::Level level, std::string_view line) {
        if (level != log::Level::warn) return;
        std::lock_guard lock(m);
        lines.emplace_back(line);
      },
      log::Level::warn);
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return lines;
  }
};

// The slot is process-wide, so its whole life is one test.
TEST(UpgradeRequired, OnlyStatus426IsRecognisedAndRecorded) {
  CapturedLog log;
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
