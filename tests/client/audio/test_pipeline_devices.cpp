// The service slot and the engine's pipeline-device switch.

#include <gtest/gtest.h>

#include "client/audio_settings/pipeline_devices.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "platform/audio/fake_host.h"
#include "tests/client/audio/audio_test_support.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::audio {
namespace {

using kavrel::testing::CapturedLog;
using testing::ScriptedEngine;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "pipe-test";
    options.worker_threads = 2;
    // value() throws when the runtime could not be created, so a failure ends the set-up here
    // instead of leaving runtime_ null.
    runtime_ = std::move(runtime::Runtime::create(std::move(options)).value());
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Only block_on's own result is unwrapped here. When T is itself an expected, as in the switch
    // test, its error is left for the caller to check.
    return runtime_->block_on(std::move(task)).value();
  }
  // ASSERT_TRUE returns from this helper alone: a failed task marks the test as failed, but the
  // lines after the call still run.
  void run(boost::asio::awaitable<void> task) { ASSERT_TRUE(runtime_->block_on(std::move(task)).has_value()); }

  std::unique_ptr<runtime::Runtime> runtime_;
  ScriptedEngine engine_;
};

TEST_F(PipelineTest, SwitchSendsTheLaneAndDeviceAndReadsTheReply) {
  struct Case {
    const char* what;
    std::string lane;
    std::optional<std::string> device;
    engine_client::OpResult reply;
    std::string sent;
    std::optional<std::string> error;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"desktop default", "desktop", std::nullopt, json::Value{{"switched_live", true}},
       R"(audio.set_pipeline_device {"device_id":null,"lane":"desktop"})", std::nullopt,
       "Pipeline desktop device set to: default (switched live: true)"},
      {"not live is still done", "mic", "Headset Mic", json::Value{{"switched_live", false}},
       R"(audio.set_pipeline_device {"device_id":"Headset Mic","lane":"mic"})", std::nullopt,
       "Pipeline mic device set to: Headset Mic (switched live: false)"},
      {"reply without the member", "mic", std::nullopt, json::Value::object(),
       R"(audio.set_pipeline_device {"device_id":null,"lane":"mic"})",
       "audio.set_pipeline_device: unexpected reply: missing field `switched_live`",
       "Pipeline mic device switch to 'default' failed: audio.set_pipeline_device: unexpected reply: missing field "
       "`switched_live`"},
      {"engine refusal", "mic", "X", std::unexpected(ops::OpError::not_ready("no session")),
       R"(audio.set_pipeline_device {"device_id":"X","lane":"mic"})", "no session",
       "Pipeline mic device switch to 'X' failed: no session"},
  };
  for (const auto& c : cases) {
    // A new engine for each case keeps calls() down to this case's request, so the comparison
    // below also proves that nothing else was sent.
    ScriptedEngine engine;
    engine.reply("audio.set_pipeline_device", c.reply);
    CapturedLog log(log::Level::info);
    auto done = run(switch_pipeline_device(engine, c.lane, c.device));
    EXPECT_EQ(engine.calls(), std::vector<std::string>{c.sent}) << c.what;
    // A reply of switched_live false still counts as success. Only the reply without that member
    // and the engine's refusal end in an error.
    if (c.error)
      EXPECT_EQ(done.error(), *c.error) << c.what;
    else
      EXPECT_TRUE(done.has_value()) << c.what;
    EXPECT_TRUE(log.contains(c.logged)) << c.what;
  }
}

TEST_F(PipelineTest, OneServiceIsMadeFromTheSavedDevicesAndMadeAgainAfterCleanup) {
  auto slot = std::make_shared<AudioServiceSlot>();
  SavedPipelineDevices saved;
  AudioServiceFactory factory;
  factory.env.host = std::make_shared<platform::audio::FakeHost>();
  // The lambda holds saved by reference, so the assignment further down is what the second
  // creation reads; a copy would still hand out the empty devices.
  factory.saved_devices = [&saved] { return saved; };

  {
    CapturedLog log(log::Level::info);
    run(get_or_create_audio_service(*slot, factory));
    EXPECT_TRUE(log.contains("Audio settings restored from config: mic=default, desktop=default"));
    EXPECT_TRUE(log.contains("Audio settings service initialized"));
  }
  {
    CapturedLog log(log::Level::info);
    run(get_or_create_audio_service(*slot, factory));
    EXPECT_TRUE(log.snapshot().empty()) << "a second call logs nothing";
  }
  {
    // held keeps the slot locked until this block ends. The block has to close before the next
    // get_or_create_audio_service call, which works on the same slot.
    auto held = slot->lock_blocking();
    ASSERT_TRUE(*held);
    EXPECT_EQ((*held)->get_settings(), AudioSettings{});
    ASSERT_TRUE((*held)->set_input_device("Changed"));
    // "cleanup_audio_service": out of the slot, cleaned up, dropped.
    auto service = std::move(*held);
    service->cleanup();
  }
  saved = {"Saved Mic", "Saved Out"};
  run(get_or_create_audio_service(*slot, factory));
  auto held = slot->lock_blocking();
  // "Changed" was set on the service that was dropped, so it is gone: the new service has the
  // saved names and unit gains.
  EXPECT_EQ((*held)->get_settings(), (AudioSettings{"Saved Mic", "Saved Out", 1.0F, 1.0F}));
}

}  // namespace
}  // namespace kavrel::client::audio
