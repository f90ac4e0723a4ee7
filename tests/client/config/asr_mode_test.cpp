#include "client/config/asr_mode.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/config/detail/testing.h"
#include "client/config/settings.h"
#include "core/json/op_error.h"
#include "core/log/filter.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::config {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;

class AsrMode : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter(*log::parse_filter("info"));
    auto dir = kavrel::testing::TempDir::create();
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
  }
  const stdfs::path& dir() const { return tmp_->path(); }
  stdfs::path file() const { return dir() / "asr_mode.json"; }
  void put(const std::string& text) { std::ofstream(file(), std::ios::trunc) << text; }
  std::string content() const {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::optional<kavrel::testing::TempDir> tmp_;
};

TEST_F(AsrMode, TheSelectableFormIsReturnedAsStoredWithoutRewrite) {
  const std::string stored = R"({"schema_version": 1, "mode": "standard", "backend": "sherpa-local", "x": 0})";
  put(stored);
  kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_EQ(asr_mode_persist::read_migrated(dir()), (AsrModePair{"standard", "sherpa-local"}));
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(content(), stored);  // the version is neither examined nor corrected
}

TEST_F(AsrMode, OtherFormsAreMigratedAndRewritten) {
  struct Case {
    std::string mode, backend;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"Standard", "sherpa-local",
       {"asr_mode.json: mode \"Standard\" is not selectable; using \"standard\"",
        "[ASR-MODE] asr_mode.json migrated: mode Standard -> standard, backend sherpa-local -> sherpa-local"}},
      {"standard", "cloud",
       {"asr_mode.json: backend \"cloud\" is inconsistent with mode \"standard\"; coercing to \"sherpa-local\"",
        "[ASR-MODE] asr_mode.json migrated: mode standard -> standard, backend cloud -> sherpa-local"}},
  };
  for (const Case& c : cases) {
    put(nlohmann::json{{"schema_version", 2}, {"mode", c.mode}, {"backend", c.backend}}.dump());
    kavrel::testing::CapturedLog log(log::Level::info);
    EXPECT_EQ(asr_mode_persist::read_migrated(dir()), (AsrModePair{"standard", "sherpa-local"}));
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.mode;
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i]);
    EXPECT_EQ(lines.back(), "asr_mode persisted: mode=standard, backend=sherpa-local path=" + file().string());
    EXPECT_EQ(content(), "{\n  \"schema_version\": 2,\n  \"mode\": \"standard\",\n  \"backend\": \"sherpa-local\"\n}");
  }
}

TEST_F(AsrMode, AFileThatDoesNotParseGivesNothingAndIsNotRewritten) {
  put(R"({"schema_version": 2, "mode": "standard"})");
  kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_EQ(asr_mode_persist::read_migrated(dir()), std::nullopt);
  ASSERT_FALSE(log.snapshot().empty());
  EXPECT_THAT(log.snapshot()[0], ::testing::StartsWith("asr_mode.json: failed to parse, ignoring path=" +
                                                       file().string() + " error=missing field `backend`"));
  EXPECT_FALSE(stdfs::exists(file()));  // kept aside, not rewritten
}

TEST_F(AsrMode, MissingFileOrAFolderInItsPlaceGiveNothing) {
  EXPECT_EQ(asr_mode_persist::read_migrated(dir()), std::nullopt);
  stdfs::create_directories(file());
  EXPECT_EQ(asr_mode_persist::read_migrated(dir()), std::nullopt);
  EXPECT_TRUE(stdfs::is_directory(file()));
}

TEST_F(AsrMode, AFailedRewriteStillGivesTheMigratedPair) {
  put(R"({"schema_version": 2, "mode": "fast", "backend": "sherpa-local"})");
  // No file may grow in this process (root included): writing the new file fails.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  kavrel::testing::CapturedLog log(log::Level::warn);
  const auto migrated = asr_mode_persist::read_migrated(dir());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(migrated, (AsrModePair{"standard", "sherpa-local"}));
  EXPECT_TRUE(log.contains("[ASR-MODE] could not rewrite the migrated asr_mode.json: writing tmp"));
  EXPECT_THAT(content(), ::testing::HasSubstr("\"fast\""));  // the old file stays
}

// ---- the engine's answer ----

class StandardMode : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_endpoints_for_tests([] { return ApiEndpointConfig{"https://api.kavrel.test", Environment::Production}; });
  }
  void TearDown() override { detail::reset_endpoints_for_tests(); }
};

TEST_F(StandardMode, OnlyABooleanTrueIsTrue) {
  using Reply = std::expected<json::Value, ops::OpError>;
  const std::pair<Reply, bool> cases[] = {
      {json::Value{{"enabled", true}}, true},
      {json::Value{{"enabled", false}}, false},
      {json::Value{{"enabled", "yes"}}, false},
      {json::Value{{"enabled", 1}}, false},
      {json::Value::object(), false},
      {json::Value::array({true}), false},
      {std::unexpected(ops::OpError::not_ready("engine starting")), false},
      {std::unexpected(ops::OpError::unknown_op("asr.standard_enabled")), false},
  };
  Config config = Config::defaults();
  config.languages.native = "ja";
  config.languages.game_language = "fr";
  config.models.asr_mode = "standard";
  for (const auto& [reply, expected] : cases) {
    std::string seen_op;
    json::Value seen_args;
    EngineCall call = [&](std::string_view op, json::Value args) -> Reply {
      seen_op = op;
      seen_args = std::move(args);
      return reply;
    };
    EXPECT_EQ(standard_mode_enabled(call, config), expected);
    EXPECT_EQ(seen_op, "asr.standard_enabled");
    ASSERT_TRUE(seen_args.contains("settings"));
    const json::Value& s = seen_args["settings"];
    EXPECT_EQ(s["languages"]["native"], "ja");
    EXPECT_FALSE(s["languages"].contains("game_language"));
    EXPECT_EQ(s["models"]["asr_mode"], "standard");
    EXPECT_EQ(s["models"]["mt_model_id"], "madlad400-int4-awq");
  }
  EXPECT_FALSE(standard_mode_enabled(EngineCall{}, config));
}

}  // namespace
}  // namespace kavrel::config
