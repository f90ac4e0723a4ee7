// A game the host names through the shipped library, against the stand-in: the engine asks for
// the game's resource manifest and (while the host installs no packs itself) its content packs
// in the background; its own game detection waits until the host clears the game.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class HostGameRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("kavrel-host-game-");
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    data_home_.emplace("XDG_DATA_HOME", (dir_->path() / "data").string());
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    base_ = cloud_->base_url();
    sdk_ = testing_sdk();
    ASSERT_TRUE(sdk_);
    host_ = std::make_unique<TestHost>(sdk_);
    ASSERT_EQ(host_->create(nullptr, [this](KavrelSdkHostRecord& r) { r.api_base = base_.c_str(); }), KAVREL_SDK_OK);
    ok("sdk.set_endpoints", json{{"api_base", base_}}.dump());
    ASSERT_EQ(sdk_->engine_set_access_token(host_->engine(), "tok-road"), KAVREL_SDK_OK);
    ok("resource.initialize", json{{"base_dir", (dir_->path() / "base").string()}, {"api_base_url", base_}}.dump());
  }
  void TearDown() override {
    host_.reset();
    data_home_.reset();
  }
  json ok(const char* op, const std::string& args) {
    auto r = host_->invoke(op, args.c_str());
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << op << " " << r.out.value_or("") << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
  std::optional<devcloud::Request> request_to(const std::string& path) {
    for (int i = 0; i < 2000; ++i) {
      for (auto& r : cloud_->server().requests())
        if (r.path == path) return r;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  std::optional<TempDir> dir_;
  std::optional<ScopedEnv> data_home_;
  std::optional<devcloud::testing::DevcloudHandle> cloud_;
  std::string base_;
  const SdkApi* sdk_ = nullptr;
  std::unique_ptr<TestHost> host_;
};

TEST_F(HostGameRoad, ANamedGameAsksForItsManifestAndPacksAndHoldsOffTheEnginesDetection) {
  ok("session.set_game", R"({"id": "valorant", "gaming": true, "display_name": "VALORANT"})");
  EXPECT_TRUE(request_to("/api/v1/resources/manifest/game/valorant")) << "the game manifest was not asked for";
  // The host named no owned slots at creation: the engine syncs the game's packs itself, signed
  // with the host's token.
  const auto packs = request_to("/api/v1/packs/valorant");
  ASSERT_TRUE(packs) << "the pack service was not asked";
  EXPECT_EQ(packs->header("authorization"), "Bearer tok-road");
  EXPECT_TRUE(host_->wait_for_log("[PACKS] Pack sync for valorant: synced (0 packs listed, 0 installed)"));
  EXPECT_TRUE(host_->wait_for_log("[RESOURCE-DL] Resources of valorant asked for"));
  // Once the host says which slots it installs (none here), the engine syncs no packs of its own.
  ok("resource.set_owned_slots", R"({"slots": []})");
  ok("session.set_game", R"({"id": "cs2", "gaming": true})");
  EXPECT_TRUE(host_->wait_for_log("[RESOURCE-DL] Resources of cs2 asked for"));
  for (const auto& r : cloud_->server().requests()) EXPECT_NE(r.path, "/api/v1/packs/cs2");
  ok("session.set_game", R"({"id": null, "gaming": false})");

  ok("session.set_game", R"({"id": "valorant", "gaming": true})");
  auto refused = host_->invoke("game.start_detection", nullptr);
  EXPECT_EQ(refused.status, KAVREL_SDK_INVALID_ARGUMENT);
  ok("session.set_game", R"({"id": null, "gaming": false})");
  EXPECT_EQ(ok("game.start_detection", "{}"), json({{"created", true}}));
  ok("game.stop_detection", "{}");
  EXPECT_TRUE(host_->wait_for_log("[GAMING] Speaker encoder model unavailable"));
}

}  // namespace
}  // namespace kavrel::testing
