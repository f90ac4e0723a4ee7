// The resource manager's operations through the shipped library: nothing but
// "resource.is_initialized" answers before "resource.initialize", which fills
// the engine's slot once; the manager then answers its JSON.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;

class ResourceOperations : public EngineTest {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("kavrel-resource-ops-");
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    // The manager places the engine's data folders when it is built.
    data_home_.emplace("XDG_DATA_HOME", (dir_->path() / "data").string());
    EngineTest::SetUp();
  }
  void TearDown() override {
    data_home_.reset();
  }
  std::optional<ScopedEnv> data_home_;
  std::string base_args() const { return json{{"base_dir", (dir_->path() / "base").string()}}.dump(); }
  json call(const char* op, const std::string& args, KavrelSdkStatus expected) {
    auto r = host->invoke(op, args.c_str());
    EXPECT_EQ(r.status, expected) << op << " " << r.out.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
  std::optional<TempDir> dir_;
};

TEST_F(ResourceOperations, AnswerTheirJsonOnceInitialized) {
  const json not_initialized = {{"code", "not_ready"}, {"message", "ResourceManager not initialized"}};
  EXPECT_EQ(call("resource.is_initialized", "{}", KAVREL_SDK_OK), false);
  EXPECT_EQ(call("resource.state", R"({"resource_id":"asr/x"})", KAVREL_SDK_NOT_READY), not_initialized);
  EXPECT_EQ(call("models.storage", "{}", KAVREL_SDK_NOT_READY), not_initialized);
  // The argument record is read before the slot is looked at.
  EXPECT_EQ(call("resource.initialize", "{}", KAVREL_SDK_INVALID_ARGUMENT)["message"], "missing field `base_dir`");

  EXPECT_EQ(call("resource.initialize", base_args(), KAVREL_SDK_OK), json({{"initialized_now", true}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_->path() / "base" / "store"));
  // Once filled, the slot keeps its manager: a second call changes nothing, not even
  // with an API base that would be refused.
  EXPECT_EQ(call("resource.initialize",
                 json{{"base_dir", "/nowhere"}, {"api_base_url", "http://example.com"}}.dump(), KAVREL_SDK_OK),
            json({{"initialized_now", false}}));
  EXPECT_EQ(call("resource.is_initialized", "{}", KAVREL_SDK_OK), true);

  EXPECT_EQ(call("resource.state", R"({"resource_id":"../x"})", KAVREL_SDK_OK), json({{"state", "unknown"}}));
  EXPECT_EQ(call("resource.states", "{}", KAVREL_SDK_OK), json::object());
  EXPECT_EQ(call("resource.all", "{}", KAVREL_SDK_OK), json::array());
  EXPECT_EQ(call("models.storage", "{}", KAVREL_SDK_OK),
            json({{"total_bytes", 0}, {"by_category", json::object()}, {"resource_count", 0}, {"partial_bytes", 0}}));
  EXPECT_EQ(call("models.cleanup", "{}", KAVREL_SDK_OK), json::array());
  EXPECT_EQ(call("resource.bundle_still_serving", "{}", KAVREL_SDK_OK), false);
  EXPECT_EQ(call("resource.path", R"({"resource_id":"asr/x"})", KAVREL_SDK_ENGINE),
            json({{"code", "engine"}, {"message", "Manifest not available"}}));
  EXPECT_EQ(call("resource.acquire", R"({"resource_id":"asr/x"})", KAVREL_SDK_ENGINE),
            json({{"code", "engine"}, {"message", "Manifest not available"}, {"detail", {{"ui_token", "not_published"}}}}));
}

}  // namespace
}  // namespace kavrel::testing
