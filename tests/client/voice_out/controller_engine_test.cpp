// The controller against the real engine in host voice output: its pushes and
// its cancel are operations the engine takes, and the cancel's epoch becomes
// the playback state's floor.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_client.h"
#include "client/voice_out/mod.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::voice_out {
namespace {

namespace ec = engine_client;
namespace eb = engine_binding;

TEST(VoiceOutWithTheEngine, PushesAndTheCancelAreTakenByTheEngine) {
  auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
  ASSERT_TRUE(sdk.has_value());
  ec::testing::FakeSeams fakes;
  auto vo = std::make_shared<VoiceOut>();
  ec::SeamServices services;
  services.voice_out = vo;
  auto seams = ec::HostSeams::create(fakes.tokens, fakes.clips, nullptr, fakes.runtime, std::move(services));
  ec::ClientOptions options;
  options.sdk = &*sdk;
  auto engine = ec::EngineClient::create(eb::EngineOptions{}, ec::HostSettings{.frame_source = false, .voice_output = true},
                                         seams, std::move(options));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  ASSERT_TRUE((*engine)->host_settings().voice_output) << "the engine took the host voice-output seam";
  auto dir = kavrel::testing::TempDir::create("voice-out-");
  ASSERT_TRUE(dir.has_value());
  vo->init(true, *engine, fakes.runtime, dir->path());

  kavrel::testing::CapturedLog log(log::Level::warn);
  ASSERT_TRUE(fakes.runtime->block_on(vo->apply_enabled(true)).has_value());
  ASSERT_TRUE(fakes.runtime->block_on(vo->apply_enabled(false)).has_value());
  for (const auto& line : log.snapshot()) ADD_FAILURE() << line;
  EXPECT_GT(vo->shared()->min_epoch.load(), 0U) << "the engine's cancel epoch is the floor";
  EXPECT_EQ(vo->shared()->stopping.load(), 0U);

  auto status = fakes.runtime->block_on(vo->invoke_engine("tts.status", json::Value::object()));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->is_object());
  engine->reset();
}

}  // namespace
}  // namespace kavrel::client::voice_out
