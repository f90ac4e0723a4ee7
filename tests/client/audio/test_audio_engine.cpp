// The audio page's commands against the real engine library (on a private
// PulseAudio daemon): the engine's device lists and mute replies read as the
// commands expect them.

#include <gtest/gtest.h>

#include "client/commands/audio/audio_commands.h"
#include "client/commands/dispatch/handler.h"
#include "client/engine_client/engine_client.h"
#include "tests/client/audio/audio_test_support.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::commands::audio {
namespace {

using client::audio::testing::RecordingApp;
using json::Value;
namespace eb = kavrel::engine_binding;

TEST(AudioCommandsOnEngine, ListDevicesAndKeepTheMuteTheEngineReports) {
  auto daemon = kavrel::testing::PulseDaemon::start();
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
  ASSERT_TRUE(sdk.has_value());
  client::engine_client::testing::FakeSeams seams;
  client::engine_client::ClientOptions options;
  options.sdk = &*sdk;
  auto engine = client::engine_client::EngineClient::create(eb::EngineOptions{}, {}, seams.seams, std::move(options));
  ASSERT_TRUE(engine.has_value()) << engine.error();

  auto app = std::make_shared<RecordingApp>();
  AudioCommandContext ctx;
  ctx.engine = *engine;
  ctx.slot = std::make_shared<client::audio::AudioServiceSlot>();
  ctx.app = app;
  register_audio_commands(std::move(ctx));
  Handler handler({.runtime = seams.runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  auto call = [&](const std::string& command, const std::string& payload) {
    testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    return probe.wait();
  };

  const auto outputs = call("get_output_devices", "{}");
  ASSERT_EQ(outputs.kind, Answer::Kind::Resolved) << outputs.json;
  const auto listed = Value::parse(outputs.json);
  bool game_is_default = false;
  for (const auto& d : listed) {
    EXPECT_EQ(d.size(), 4U) << d.dump();  // id, name, isDefault, kind
    if (d.value("name", "") == "Game") game_is_default = d.value("isDefault", false);
  }
  EXPECT_TRUE(game_is_default) << outputs.json;
  const auto inputs = call("get_audio_devices", "{}");
  ASSERT_EQ(inputs.kind, Answer::Kind::Resolved) << inputs.json;
  const auto input_list = Value::parse(inputs.json);
  ASSERT_TRUE(input_list.is_array());
  // The sound server's monitor of the game's output is marked as the capture layer reads it.
  bool monitor_marked = false;
  for (const auto& d : input_list) {
    if (d.value("name", "") == "Monitor of Game") monitor_marked = d.value("kind", "") == "monitor";
  }
  EXPECT_TRUE(monitor_marked) << inputs.json;

  const auto set = call("audio_mute_set", R"({"config":{"micMuted":true}})");
  ASSERT_EQ(set.kind, Answer::Kind::Resolved) << set.json;
  EXPECT_EQ(app->named("audio-mute-changed").back().payload, R"({"desktopMuted":false,"micMuted":true})");
  const auto got = call("audio_mute_get", "{}");
  EXPECT_EQ(got.json, R"({"micMuted":true,"desktopMuted":false})");
  unregister_audio_commands();
}

}  // namespace
}  // namespace kavrel::commands::audio
