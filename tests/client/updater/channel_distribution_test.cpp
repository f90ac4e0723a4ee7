// Release channels, the distribution decision and the Steam application id.
#include <gtest/gtest.h>

#include <fstream>

#include "client/updater/distribution.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace up = kavrel::client::updater;
using kavrel::testing::CapturedLog;
using kavrel::testing::TempDir;

namespace {

TEST(UpdateChannel, ParsesEitherWordInAnyCaseAndNamesWhatItRefuses) {
  EXPECT_EQ(up::channel_from_str("STABLE"), up::Channel::Stable);
  EXPECT_EQ(up::channel_from_str("bEtA"), up::Channel::Beta);
  const std::pair<const char*, const char*> refused[] = {
      {" beta", "unknown update channel:  beta"},
      {"BETA2", "unknown update channel: beta2"},
      {"", "unknown update channel: "},
  };
  for (const auto& [in, message] : refused) {
    auto r = up::channel_from_str(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), message);
  }
  EXPECT_EQ(up::channel_text(up::Channel::Beta), "beta");
  EXPECT_EQ(up::channel_log_form(up::Channel::Stable), "Stable");
}

TEST(Distribution, AnythingNamedSteamAppIdBesideTheExecutableHandsTheVersionToSteam) {
  auto dir = TempDir::create("dist-").value();
  EXPECT_EQ(up::detect_distribution(dir.path()), up::Distribution::Standalone);
  std::filesystem::create_directory(dir.path() / "steam_appid.txt");
  CapturedLog log(kavrel::log::Level::warn);
  EXPECT_EQ(up::detect_distribution(dir.path()), up::Distribution::SteamSideloaded);
  EXPECT_TRUE(log.contains("steam_appid.txt detected next to executable"));
  EXPECT_TRUE(up::managed_by_steam(up::Distribution::Steam));
}

// Runs first in this process: nothing has set the cell.
TEST(Distribution, AnUnsetCellReadsStandaloneAndTheFirstSetWins) {
  EXPECT_EQ(up::distribution(), up::Distribution::Standalone);
  up::set_distribution(up::Distribution::SteamSideloaded);
  up::set_distribution(up::Distribution::Standalone);
  EXPECT_EQ(up::distribution(), up::Distribution::SteamSideloaded);
}

TEST(Distribution, StartupDecisionLines) {
  CapturedLog log(kavrel::log::Level::info);
  up::log_startup_decision(up::Distribution::Standalone, up::Channel::Beta);
  up::log_startup_decision(up::Distribution::Steam, up::Channel::Stable);
  up::log_startup_decision(up::Distribution::SteamSideloaded, up::Channel::Stable);
  EXPECT_TRUE(log.contains("Auto-updater ready: distribution=standalone channel=beta"));
  EXPECT_TRUE(log.contains("Auto-updater disabled: distribution=steam (Steam manages updates)"));
  EXPECT_TRUE(log.contains("Auto-updater disabled: distribution=steam-sideloaded (steam_appid.txt detected"));
}

TEST(SteamAppId, ReadsADecimalNumberElseTheFallback) {
  auto dir = TempDir::create("appid-").value();
  const auto file = dir.path() / "steam_appid.txt";
  EXPECT_EQ(up::steam_app_id_in(dir.path()), 480u);  // missing
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"570\n", 570}, {"+570", 570}, {"  4294967295 ", 4294967295u}, {"-570", 480}, {"abc", 480},
      {"", 480},      {"+", 480},    {"4294967296", 480},           {"57 0", 480}, {"++570", 480},
  };
  for (const auto& [text, id] : cases) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(up::steam_app_id_in(dir.path()), id) << '"' << text << '"';
  }
}

}  // namespace
