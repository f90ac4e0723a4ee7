// gaming_mode.json: what is read back, what is written, and when a setter's reply writes it.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/game/gaming_mode_file.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::game {
namespace {

namespace gp = gaming_mode_persist;

void put(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(GamingModeFile, ReadsWithDefaultsAndRefusesWhatIsNotASettingsDocument) {
  auto dir = std::move(*kavrel::testing::TempDir::create());
  const auto file = dir.path() / "gaming_mode.json";
  EXPECT_FALSE(gp::read(dir.path()));
  const std::vector<std::pair<std::string, std::optional<GamingModeFile>>> cases = {
      {R"({"activation_mode": "manual"})", GamingModeFile{1, "manual", true, false}},
      {R"({"auto_download": false, "other": 3, "schema_version": 7})", GamingModeFile{7, "auto", false, false}},
      {R"({"activation_mode": "turbo"})", std::nullopt},
      {R"({"manual_enabled": "yes"})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {R"({"activation_mode": "auto"} trailing)", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    put(file, text);
    EXPECT_EQ(gp::read(dir.path()), want) << text;
  }
}

TEST(GamingModeFile, ASetterReplyWritesOnlyWhenItAsksAndTheFileReadsBack) {
  auto dir = std::move(*kavrel::testing::TempDir::create());
  auto reply = nlohmann::json::parse(
      R"({"persist": false, "ui_settings": {"activation_mode": "manual", "auto_download": false, "manual_enabled": true}})");
  gp::persist(reply, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gaming_mode.json"));
  reply["persist"] = true;
  gp::persist(reply, dir.path());
  std::ifstream in(dir.path() / "gaming_mode.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "{\n  \"schema_version\": 1,\n  \"activation_mode\": \"manual\",\n  \"auto_download\": false,\n"
            "  \"manual_enabled\": true\n}");
  EXPECT_EQ(gp::read(dir.path()), (GamingModeFile{1, "manual", false, true}));
}

}  // namespace
}  // namespace kavrel::client::game
