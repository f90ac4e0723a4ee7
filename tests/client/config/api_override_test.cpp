#include "client/config/api_override.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/filter.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::config {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;

class Override : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter(*log::parse_filter("info"));
    auto dir = kavrel::testing::TempDir::create();
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    dir_ = tmp_->path() / "data" / "kavrel";  // not there yet
  }
  stdfs::path file() const { return dir_ / "api_override.json"; }
  void put(const std::string& text) {
    stdfs::create_directories(dir_);
    std::ofstream(file(), std::ios::trunc) << text;
  }
  std::string content() const {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::optional<kavrel::testing::TempDir> tmp_;
  stdfs::path dir_;
};

TEST_F(Override, WriteCreatesTheFolderAndTheExactFile) {
  kavrel::testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(api_override::write(dir_, Environment::Staging).has_value());
  EXPECT_EQ(content(), "{\n  \"schema_version\": 1,\n  \"environment\": \"staging\"\n}");
  EXPECT_EQ(api_override::read(dir_), Environment::Staging);
  ASSERT_TRUE(api_override::write(dir_, Environment::Production).has_value());
  EXPECT_EQ(api_override::read(dir_), Environment::Production);
  EXPECT_THAT(log.snapshot(), ElementsAre("api override persisted: Staging path=" + file().string(),
                                          "api override persisted: Production path=" + file().string()));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1U);  // no temporary file left behind
}

TEST_F(Override, CustomIsRefusedAndNothingIsWritten) {
  auto r = api_override::write(dir_, Environment::Custom);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Custom environments cannot be persisted via the override toggle");
  EXPECT_FALSE(stdfs::exists(file()));
}

TEST_F(Override, ReadTable) {
  const std::pair<std::string, std::optional<Environment>> cases[] = {
      {R"({"schema_version": 7, "environment": "STAGE"})", Environment::Staging},
      {R"({"environment": "prod", "schema_version": 1, "extra": [1]})", Environment::Production},
      {R"({"schema_version": 1, "environment": "custom"})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    put(text);
    EXPECT_EQ(api_override::read(dir_), expected) << text;
  }
}

TEST_F(Override, UnknownValueIsLoggedAndLeftInPlace) {
  put(R"({"schema_version": 1, "environment": "Dev"})");
  kavrel::testing::CapturedLog log(log::Level::warn);
  EXPECT_EQ(api_override::read(dir_), std::nullopt);
  EXPECT_THAT(log.snapshot(),
              ElementsAre("api_override.json: unknown environment value, ignoring path=" + file().string() + " value=Dev"));
  EXPECT_TRUE(stdfs::exists(file()));
}

TEST_F(Override, FilesThatDoNotParseAreLoggedAndKeptAside) {
  const std::string bad[] = {R"({"environment": "staging"})", R"({"schema_version": -1, "environment": "staging"})",
                             R"({"schema_version": 1, "schema_version": 1, "environment": "staging"})", "[", "7"};
  for (const std::string& text : bad) {
    put(text);
    kavrel::testing::CapturedLog log(log::Level::warn);
    EXPECT_EQ(api_override::read(dir_), std::nullopt) << text;
    EXPECT_TRUE(log.contains("api_override.json: failed to parse, ignoring path=" + file().string() + " error="))
        << text;
    EXPECT_FALSE(stdfs::exists(file())) << text;
  }
}

TEST_F(Override, MissingFileIsSilentAndClearIsIdempotent) {
  kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_EQ(api_override::read(dir_), std::nullopt);
  EXPECT_TRUE(api_override::clear(dir_).has_value());
  EXPECT_TRUE(log.snapshot().empty());

  put(R"({"schema_version": 1, "environment": "staging"})");
  EXPECT_TRUE(api_override::clear(dir_).has_value());
  EXPECT_FALSE(stdfs::exists(file()));
  EXPECT_THAT(log.snapshot(), ElementsAre("api override cleared path=" + file().string()));
}

TEST_F(Override, WriteFailuresNameTheirStep) {
  // A file where the data folder should be.
  stdfs::create_directories(dir_.parent_path());
  std::ofstream(dir_) << "x";
  auto r = api_override::write(dir_, Environment::Staging);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().context, "creating data dir");
  stdfs::remove(dir_);

  // A folder where the file should be: the rename fails and the folder stays.
  stdfs::create_directories(file() / "inner");
  r = api_override::write(dir_, Environment::Staging);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().context, "renaming tmp into place");
  EXPECT_TRUE(stdfs::is_directory(file()));
  auto c = api_override::clear(dir_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().context, "removing override file");
}

}  // namespace
}  // namespace kavrel::config
