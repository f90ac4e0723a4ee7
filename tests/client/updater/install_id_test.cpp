// The installation record: creation, regeneration, migration and the file form.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "client/updater/install_id.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace iid = kavrel::client::install_id;
using kavrel::testing::CapturedLog;
using kavrel::testing::TempDir;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TempDir temp() { return TempDir::create("install-id-").value(); }

TEST(InstallId, CreatesOnceThenReturnsTheSameIdentity) {
  auto dir = temp();
  const auto folder = dir.path() / "updater";
  EXPECT_FALSE(iid::read(folder));  // read creates nothing
  EXPECT_FALSE(std::filesystem::exists(folder));
  CapturedLog log(kavrel::log::Level::info);
  auto first = iid::load_or_create(folder);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(std::regex_match(first->install_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(log.contains("generated new install.json install_id_prefix=" + first->install_id.substr(0, 8)));
  const auto written = std::filesystem::last_write_time(folder / "install.json");
  auto second = iid::load_or_create(folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(std::filesystem::last_write_time(folder / "install.json"), written);
  EXPECT_EQ(iid::read(folder), *first);
}

TEST(InstallId, FileFormIsPrettyOrderedAndWritesNulls) {
  iid::InstallRecord r;
  r.install_id = "00000000-0000-4000-8000-000000000000";
  r.created_at = "2026-01-02T03:04:05+00:00";
  r.account_ui_language = iid::AccountUiLanguage{"abc", "de"};
  EXPECT_EQ(iid::to_file_text(r),
            "{\n"
            "  \"version\": 1,\n"
            "  \"install_id\": \"00000000-0000-4000-8000-000000000000\",\n"
            "  \"created_at\": \"2026-01-02T03:04:05+00:00\",\n"
            "  \"last_seen_seq\": 0,\n"
            "  \"channel\": \"stable\",\n"
            "  \"previous_version\": null,\n"
            "  \"onboarding_completed_at\": null,\n"
            "  \"ui_language\": null,\n"
            "  \"account_ui_language\": {\n"
            "    \"account\": \"abc\",\n"
            "    \"code\": \"de\"\n"
            "  },\n"
            "  \"acquisition_first_launch_at\": null,\n"
            "  \"acquisition_download_id\": null\n"
            "}\n");
}

TEST(InstallId, UnreadableFilesAreRegenerated) {
  // Each with the start of the reason the warning gives, which names the line and column.
  const std::pair<const char*, const char*> bodies[] = {
      {"{}", "err=missing field `version` at line 1 column "},
      {"not json", "err="},
      {R"({"version":1,"install_id":"a","created_at":"t","channel":"nightly"})",
       "err=unknown variant `nightly`, expected `stable` or `beta` at line 1 column "},
      {R"({"version":1,"install_id":"a","install_id":"b","created_at":"t"})",
       "err=duplicate field `install_id` at line 1 column "},
      {R"({"version":1,"install_id":"a","created_at":"t","account_ui_language":{"account":"x"}})",
       "err=missing field `code` at line 1 column "},
  };
  for (const auto& [body, reason] : bodies) {
    SCOPED_TRACE(body);
    auto dir = temp();
    put(dir.path() / "install.json", body);
    CapturedLog log(kavrel::log::Level::warn);
    auto r = iid::load_or_create(dir.path());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(r->install_id, "a");
    EXPECT_EQ(r->channel, kavrel::client::UpdateChannel::Stable);
    EXPECT_TRUE(log.contains("install.json unreadable — regenerating (bucket will reset)"));
    EXPECT_TRUE(log.contains(reason));
    EXPECT_EQ(iid::read(dir.path()), *r);
  }
}

TEST(InstallId, MinimalFileLoadsWithDefaultsAndOldSchemaMigrates) {
  auto dir = temp();
  const std::string minimal = R"({"version":1,"install_id":"id-1","created_at":"t","extra":5})";
  put(dir.path() / "install.json", minimal);
  auto r = iid::load_or_create(dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_seen_seq, 0u);
  EXPECT_FALSE(r->onboarding_completed_at);
  EXPECT_EQ(slurp(dir.path() / "install.json"), minimal);  // not rewritten

  put(dir.path() / "install.json",
      R"({"version":0,"install_id":"id-1","created_at":"t","last_seen_seq":9,"ui_language":"fr","extra":5})");
  CapturedLog log(kavrel::log::Level::info);
  auto migrated = iid::load_or_create(dir.path());
  ASSERT_TRUE(migrated);
  EXPECT_TRUE(log.contains("migrating install.json schema from=0 to=1"));
  EXPECT_EQ(migrated->install_id, "id-1");
  EXPECT_EQ(migrated->last_seen_seq, 9u);
  EXPECT_EQ(migrated->ui_language, "fr");
  const std::string text = slurp(dir.path() / "install.json");
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST(InstallId, AFolderInPlaceOfTheFileIsAReadError) {
  auto dir = temp();
  std::filesystem::create_directory(dir.path() / "install.json");
  auto r = iid::load_or_create(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reading " + (dir.path() / "install.json").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "install.json"));  // nothing regenerated
}

TEST(InstallId, UtcTextUsesNumericOffsetAndShortFractions) {
  const std::string t = iid::utc_now_text();
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << t;
}

}  // namespace

namespace {

TEST(InstallId, NetworkIdentityHashesTheIdentityWithItsChannel) {
  const std::string id = "00000000-0000-4000-8000-000000000000";
  const auto stable = iid::hashed_id_for_network(id, kavrel::client::UpdateChannel::Stable);
  const auto beta = iid::hashed_id_for_network(id, kavrel::client::UpdateChannel::Beta);
  EXPECT_TRUE(std::regex_match(stable, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(stable, beta);
  // printf '00000000-0000-4000-8000-000000000000:stable' | sha256sum
  EXPECT_EQ(stable, "08cdc07d60b30fd08ec7c1fa478020aef7b5da53c51fb27dc37701cd2ad66ff3");
}

}  // namespace
