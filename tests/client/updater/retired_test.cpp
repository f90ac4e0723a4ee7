// A retired version: the "Upgrade" header of a 426 answer and the retired
// status object the windows get.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/updater/install_id.h"
#include "client/updater/retired.h"
#include "tests/support/common/temp_dir.h"

namespace retired = kavrel::client::updater::retired;
using nlohmann::json;

namespace {

// A version is taken only from one exactly spelled product name followed by a slash. Spaces around
// the whole value and after the slash are dropped, so "  kavrel-client/ 0.20.0-rc.1 " gives
// "0.20.0-rc.1". A space inside the version, a second entry after a comma or a missing version
// gives none.
TEST(RetiredVersion, TheUpgradeHeaderNamesTheMinimumVersion) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> version;
  };
  for (const Case& c : std::vector<Case>{{"kavrel-client/0.20.0", "0.20.0"},
                                         {"  kavrel-client/ 0.20.0-rc.1 ", "0.20.0-rc.1"},
                                         {"kavrel-client/", std::nullopt},
                                         {"kavrel-client/0.20.0 beta", std::nullopt},
                                         {"other-client/0.20.0", std::nullopt},
                                         {"Kavrel-Client/0.20.0", std::nullopt},
                                         {"kavrel-client/0.20.0, kavrel-client/0.21.0", std::nullopt},
                                         {std::nullopt, std::nullopt}}) {
    EXPECT_EQ(retired::min_version_from_upgrade_header(c.value), c.version) << c.value.value_or("<none>");
  }
}

TEST(RetiredVersion, ARecordedSignalBecomesTheStatusOfTheInstallsChannel) {
  // The recorded signal is kept outside the arguments of current_status, so the order of this test
  // matters: the status with a null version has to be read before a header with 0.21.0 is
  // recorded.
  EXPECT_EQ(retired::record_from_headers({}), std::nullopt);  // a 426 without "Upgrade"
  auto dir = kavrel::testing::TempDir::create("retired-").value();
  EXPECT_EQ(json::parse(retired::current_status(false, "https://updates.x", dir.path()).value()),
            json({{"kind", "must_upgrade"}, {"version", nullptr}, {"downloadUrl", "https://updates.x/download/latest"}}));

  EXPECT_EQ(retired::record_from_headers({{"Upgrade", "kavrel-client/0.21.0"}}), "0.21.0");
  auto record = kavrel::client::install_id::load_or_create(dir.path()).value();
  // The channel written here is what turns "latest" into "latest-beta" in the address.
  record.channel = kavrel::client::updater::Channel::Beta;
  // The lock stays held to the end of the test, so both status reads below run under it.
  std::lock_guard lock(kavrel::client::install_id::record_lock());
  ASSERT_TRUE(kavrel::client::install_id::write(dir.path() / kavrel::client::install_id::kFileName, record));
  EXPECT_EQ(json::parse(retired::current_status(false, "https://updates.x", dir.path()).value()),
            json({{"kind", "must_upgrade"}, {"version", "0.21.0"},
                  {"downloadUrl", "https://updates.x/download/latest-beta"}}));
  EXPECT_EQ(json::parse(retired::current_status(true, "https://updates.x", dir.path()).value()),
            json({{"kind", "must_upgrade"}, {"version", "0.21.0"}, {"managedBySteam", true}}));
}

}  // namespace
