// The audio operations as the host calls them: mute flags, permissions, argument
// refusals, and the operations whose services are not built answering not_ready.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs/read_file.h"
#include "core/runtime/runtime.h"
#include "engine/audio/mute_state.h"
#include "engine/engine.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/ops/invoke.h"
#include "tests/engine/ops/run_op.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::ops {
namespace {

using json::Value;

struct AudioOps : ::testing::Test {
  kavrel::testing::TempDir tmp = *kavrel::testing::TempDir::create();
  std::filesystem::path file = tmp.path() / "audio_mute.json";
  std::shared_ptr<engine::Engine> engine;

  void SetUp() override {
    engine::EngineParts parts;
    parts.mute = kavrel::audio::mute_state::create(true, file);
    engine = std::make_shared<engine::Engine>(std::move(parts), testing::shared_runtime());
  }

  // The reply as JSON text, or {"code":…,"message":…} of a failure.
  std::string call(std::string name, const char* args = "null") {
    auto done = testing::shared_runtime().block_on(ops::invoke(engine, std::move(name), Value::parse(args)));
    if (!done) throw std::runtime_error("the operation did not complete");
    return *done ? (*done)->dump() : done->error().to_json_text();
  }
};

TEST_F(AudioOps, MuteFlagsAreStoredWrittenAndRead) {
  EXPECT_EQ(call("audio.mute"), "null");
  // The flags are kept and written for the next session even though no live capture can take them yet.
  EXPECT_EQ(call("audio.set_mute", R"({"micMuted":true})"),
            R"({"code":"not_ready","message":"audio.set_mute: the audio capture service is not available in this build"})");
  EXPECT_EQ(call("audio.mute"), R"({"desktopMuted":false,"micMuted":true})");
  EXPECT_EQ(fs::read_file(file, 4096).value_or(""), R"({"micMuted":true,"desktopMuted":false})");
  EXPECT_EQ(call("audio.set_mute", R"({"mic_muted":true,"micMuted":true})"),
            R"({"code":"invalid_args","message":"duplicate field `mic_muted`"})");
  EXPECT_EQ(call("audio.mute"), R"({"desktopMuted":false,"micMuted":true})");
}

TEST_F(AudioOps, AnswersAndRefusals) {
  struct Case {
    const char* op;
    const char* args;
    const char* reply;
  };
  const Case cases[] = {
      {"audio.permissions", "null", R"j({"microphone":"authorized","screen_capture":true})j"},
      {"audio.request_permission", R"j({"kind":"microphone"})j", R"j({"granted":null,"requested":true})j"},
      {"audio.request_permission", R"j({"kind":"screen_capture"})j", R"j({"granted":true,"requested":true})j"},
      {"audio.request_permission", R"j({"kind":"Microphone"})j",
       R"j({"code":"invalid_args","message":"unknown permission 'Microphone' (microphone|screen_capture)"})j"},
      {"audio.set_device", R"j({"lane":"speaker"})j",
       R"j({"code":"invalid_args","message":"unknown lane `speaker` (expected `mic` or `desktop`)"})j"},
      {"audio.set_device", R"j({"lane":"system","device_id":null})j",
       R"j({"code":"not_ready","message":"audio.set_pipeline_device: the audio capture service is not available in this build"})j"},
      {"audio.turn_on_microphone", R"j({"device":"Mic"})j",
       R"j({"code":"engine","message":"not supported on this platform"})j"},
      {"audio.set_source_policy", R"j({"voice_chat":[],"labels":{},"never_capture":[],"max_sources":40})j",
       R"j({"code":"invalid_args","message":"max_sources: 40 is not between 1 and 32"})j"},
      {"audio.set_source_policy", R"j({"voice_chat":["Discord.exe"],"labels":{},"never_capture":["obs*"]})j",
       R"j({"code":"not_ready","message":"audio.set_source_policy: the application capture service is not available in this build"})j"},
      {"audio.suppress_input", R"j({"mic_ms":-5})j",
       R"j({"code":"invalid_args","message":"invalid value: integer `-5`, expected u32"})j"},
      {"audio.devices", "null",
       R"j({"code":"not_ready","message":"audio.devices: the audio capture service is not available in this build"})j"},
      {"audio.start_capture", "null",
       R"j({"code":"not_ready","message":"audio.start_services: the audio capture service is not available in this build"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.op, c.args), c.reply) << c.op << " " << c.args;
}

TEST(AudioHandler, NamesOutsideItsTableAreUnknown) {
  for (const std::string name : {"audio.no_such_operation", "sdk.version"}) {
    const Value args;
    auto done = testing::shared_runtime().block_on(audio::handle(args, nullptr, name));
    ASSERT_TRUE(done);
    ASSERT_FALSE(done->has_value());
    EXPECT_EQ(done->error().code(), OpErrorCode::UnknownOp);
    EXPECT_EQ(done->error().message(), "unknown operation '" + name + "'");
  }
}

}  // namespace
}  // namespace kavrel::ops
