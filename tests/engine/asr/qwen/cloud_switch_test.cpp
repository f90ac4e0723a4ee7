// The switch from the routed recognizer to the cloud-only route on a processor-only machine, with
// the real llama.cpp decoder and ONNX encoder of the generated models and the stand-in speech
// gateway on 127.0.0.1: the route watch releases the local decoder after three cloud finals and
// every utterance before and after the switch gets exactly one final; a switch whose routed
// recognizer was replaced meanwhile changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devcloud/asr_gateway.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/cloud_only.h"
#include "engine/asr/qwen/cloud/decode.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/cloud/session.h"
#include "engine/asr/qwen/cloud_switch.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/slots.h"
#include "engine/asr/qwen/vulkan_backend.h"
#include "engine/auth/service_token.h"
#include "tests/engine/asr/qwen/hooked_runtime.h"
#include "tests/engine/asr/qwen/scripted_backend.h"
#include "tests/engine/asr/qwen/scripted_route_env.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/fixed_service_token.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::qwen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace gw = devcloud::asr_gateway;
namespace router = cloud::router;
using kavrel::testing::eventually;

// Builds the whole chain for each test: a gateway, a local decoder over a temporary model folder,
// a routed recognizer over both, and the runtime state that publishes it. Utterances go through
// whatever the runtime publishes at that moment, so a switch shows as a change of the published
// backend. The first test lets the route watch ask for the switch; the others call the loader's
// switch directly. Route settings, token providers and the runtime factory are set through free
// functions outside the fixture, so TearDown puts them back.
class CloudSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_bundled_onnxruntime(false);
    asr::cloud::set_route_settings({});
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc) << dc.error();
    devcloud_.emplace(std::move(*dc));
    gateway_ = gw::install(devcloud_->server());
    // Registered before routed_over opens the session further down, so the provider is in place
    // when the connection is made.
    auth::register_service_token_provider(provider_);

    test::lay_out_small_qwen_model(dir_.path(), test::Placement::link, "", {});
    VulkanBackendConfig config(dir_.path(), test::llama_runtime_dir());
    config.cpu_only = true;
    config.provider = "cpu";
    auto built = VulkanBackend::build(config, nullptr, qwen_test::real_runtimes());
    ASSERT_TRUE(built) << built.error().fmt();
    local_ = std::move(*built);
    // The first test expects the ONNX encoder to be taken over by the route, so a different
    // encoder has to stop the setup here.
    ASSERT_TRUE(local_->is_onnx());

    routed_ = routed_over(local_);
    runtime_->publish_backend(routed_);
  }
  void TearDown() override {
    // Also covers a test that left early through a failed ASSERT, before its own reset of the
    // factory.
    loader::set_runtime_factory(std::nullopt);
    // The published pointer, the routed recognizer and the local decoder are let go first; only
    // then can the waits below expect the watch and session threads to end. Waiting keeps them
    // from running on into the next test.
    runtime_->clear_backend();
    routed_.reset();
    local_.reset();
    EXPECT_TRUE(eventually([] { return router::live_route_watches() == 0; }));
    EXPECT_TRUE(eventually([] { return cloud::cloud_only::live_watch_threads() == 0; }));
    EXPECT_TRUE(eventually([] { return cloud::live_session_threads() == 0; }));
    auth::clear_service_token_providers();
    asr::cloud::set_route_settings({});
  }

  // The routed recognizer over `local` on the stand-in gateway, as the loader wires it (the local
  // backend encodes for the cloud), with the loader's cloud-only switch.
  std::shared_ptr<router::RoutedBackend> routed_over(const std::shared_ptr<VulkanBackend>& local) {
    // This pointer shares ownership with `local` but points at its SharedEncoder part. While the
    // route holds it, the whole local decoder stays alive, so releasing the decoder requires
    // giving the route another encoder.
    std::shared_ptr<SharedEncoder> encoder(local, static_cast<SharedEncoder*>(local.get()));
    auto route = std::make_shared<cloud::CloudRoute>(
        cloud::session_for(devcloud_->ws_base_url() + gw::kStreamPath, true, cloud::kStreamProtocol), encoder);
    // The command only starts the connection, so the wait makes sure the first utterance finds the
    // cloud connected.
    route->session().send(cloud::command::Connect{});
    EXPECT_TRUE(eventually([&] { return route->session().status().connected.load(); }));
    auto routed = std::make_shared<router::RoutedBackend>(local, route, std::make_shared<cloud::fakes::ScriptedRouteEnv>(),
                                                          local->config().cpu_only, nullptr);
    // The callback receives the routed recognizer as an argument and holds the local decoder
    // weakly. A strong reference to either would let the switch object, which the routed
    // recognizer holds, keep them alive. If the decoder is already gone, the callback does
    // nothing. It also uses the fixture through `this`, which is one more reason for TearDown to
    // wait for the watches.
    router::set_cloud_only_switch(*routed, std::make_shared<const router::CloudOnlySwitch>(
                                               [this, weak = std::weak_ptr<VulkanBackend>(local)](
                                                   const std::shared_ptr<router::RoutedBackend>& r) {
                                                 if (auto l = weak.lock()) loader::switch_to_cloud_only(*runtime_, r, l);
                                               }));
    return routed;
  }

  // One utterance of the microphone stream as the pipeline decodes it: a final through whatever
  // recognizer is published now.
  DecodeResult final_utterance() {
    // Keeping the pointer for the whole decode keeps this recognizer alive even if a switch
    // publishes another one meanwhile.
    const auto backend = runtime_->backend();
    return backend->decode_with(test::good_game_speech(), 16000, std::nullopt, {}, 5 | (1ULL << 32));
  }
  // Counts only final requests, since the gateway's list may hold others as well.
  std::size_t final_requests() const {
    std::size_t n = 0;
    for (const auto& r : gateway_->requests()) n += r.final() ? 1 : 0;
    return n;
  }

  // Members are destroyed in reverse order, so the model folder outlives the decoder built from it
  // and the gateway server goes last.
  std::optional<devcloud::testing::DevcloudHandle> devcloud_;
  std::shared_ptr<gw::AsrGateway> gateway_;
  std::shared_ptr<kavrel::testing::FixedProvider> provider_ = std::make_shared<kavrel::testing::FixedProvider>("tok");
  testing::TempDir dir_ = testing::TempDir::create("kavrel-qwen-switch-").value();
  std::shared_ptr<QwenRuntimeState> runtime_ = std::make_shared<QwenRuntimeState>();
  std::shared_ptr<VulkanBackend> local_;
  std::shared_ptr<router::RoutedBackend> routed_;
};

TEST_F(CloudSwitchTest, AProcessorOnlyMachineMovesToTheCloudOnlyRouteWithOneFinalPerUtterance) {
  // Capturing starts before the watch does, so the release line cannot be missed.
  testing::CapturedLog log(log::Level::info);
  router::spawn_route_watch(routed_);
  const std::vector<std::string> said = {"good game", "push left", "well played", "nice shot", "regroup mid"};
  std::vector<std::string> finals;
  for (std::size_t i = 0; i < said.size(); ++i) {
    // Without this wait the fourth utterance could take either route. With it, utterances 0 to 2
    // go through the routed recognizer, and 3 and 4 through the cloud-only one.
    if (i == 3) {
      // Three cloud finals settle a processor-only machine: the watch releases the local decoder.
      ASSERT_TRUE(eventually([&] { return runtime_->backend()->engine_id() == kCloudOnlyEngineId; }))
          << "still " << runtime_->backend()->model_id();
    }
    // Each utterance gets its own text, so a lost, repeated or swapped final shows up in the
    // comparison below.
    gateway_->push_transcript(gw::Transcript{said[i], "English", 0ms, std::nullopt});
    auto got = final_utterance();
    ASSERT_TRUE(got) << i << ": " << got.error().fmt();
    finals.push_back(got->text);
  }
  EXPECT_EQ(finals, said) << "each utterance has its one final, in order, none lost across the switch";
  EXPECT_EQ(final_requests(), said.size()) << "no final was sent twice";
  EXPECT_EQ(runtime_->backend()->model_id(), "qwen3-asr-cloud-only");
  EXPECT_FALSE(runtime_->cpu_decoder.load());
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR cloud-only: local decoder released (encoder=onnx)"));
  // The route encodes with the encoder taken out of the local decoder, no longer through it.
  const auto encoder = routed_->cloud_route()->encoder();
  ASSERT_NE(encoder, nullptr);
  // The fixture still holds local_, so its address cannot have been reused and differing pointers
  // really mean another encoder.
  EXPECT_NE(encoder.get(), static_cast<SharedEncoder*>(local_.get()));
  EXPECT_TRUE(encoder->is_onnx());
}

TEST_F(CloudSwitchTest, ASwitchWhoseRoutedRecognizerWasReplacedChangesNothing) {
  auto other = std::make_shared<scripted::ScriptedBackend>();
  runtime_->publish_backend(other);
  // Set by hand because the switch is called directly here, without a request from the watch.
  routed_->switch_in_flight().store(true);
  loader::switch_to_cloud_only(*runtime_, routed_, local_);
  EXPECT_EQ(runtime_->backend(), other);
  // Decodes locally, past the route: the right transcript shows that the encoder was not taken out
  // before the switch gave up.
  const auto local = local_->decode(test::good_game_speech(), 16000, std::nullopt);
  ASSERT_TRUE(local) << "the local decoder keeps its encoder: " << local.error().fmt();
  EXPECT_EQ(local->text, test::qwen3_decoder().transcript);
}

// A GPU machine whose local decoder encodes with the mtmd projector: the switch builds a new mtmd
// encoder for the route and warms it; when that build fails the routed recognizer keeps its local
// decoder and may ask again.
TEST_F(CloudSwitchTest, AnMtmdEncoderIsRebuiltForTheRouteOrTheLocalDecoderStays) {
  const auto& decoder = test::qwen3_decoder();
  // A complete audio prompt: a start token, a block of 4 x 1024 = 4096 values, and an end token.
  // The list below has tokens but no block, which makes the encoder build fail.
  const std::vector<PromptSegment> audio = {
      PromptSegment::token_run({decoder.added_tokens.at("<|audio_start|>")}),
      PromptSegment::block(std::vector<float>(4 * 1024, 0.01F), 4),
      PromptSegment::token_run({decoder.added_tokens.at("<|audio_end|>")})};
  const std::vector<PromptSegment> no_audio = {PromptSegment::token_run({1, 2})};
  struct Case {
    const char* name;
    std::vector<PromptSegment> rebuilt;
    bool switched;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"rebuilt", audio, true,
       {"[ASR] cloud-only encoder warmed in ", "[ASR] Qwen3-ASR cloud-only: local decoder released (encoder=mtmd)"}},
      {"build fails", no_audio, false,
       {"[ASR] cloud-only switch: encoder build failed (", "; keeping the local decoder"}},
  };
  qwen_test::RuntimeWithMtmd runtime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ONNX files are removed so that the build picks the projector. The temporary stream
    // closes at the end of the statement, so the file is complete before the build looks for it.
    std::ofstream(dir_.path() / "mmproj.gguf") << "stands in for a projector";
    fs::remove(dir_.path() / "conv_frontend.onnx");
    fs::remove(dir_.path() / "encoder.onnx");
    // Two sets of hooks keep the builds apart: the first build always gets the good audio prompt,
    // and only the rebuild during the switch follows the case.
    qwen_test::DecoderHooks built_with, rebuilt_with;
    built_with.report_gpu = rebuilt_with.report_gpu = true;
    built_with.projector_segments = audio;
    rebuilt_with.projector_segments = c.rebuilt;
    VulkanBackendConfig config(dir_.path(), runtime.path());
    config.provider = "vulkan";
    auto mtmd = VulkanBackend::build(config, nullptr, qwen_test::hooked_runtimes(built_with));
    ASSERT_TRUE(mtmd) << mtmd.error().fmt();
    std::shared_ptr<VulkanBackend> local = std::move(*mtmd);
    ASSERT_FALSE(local->is_onnx());
    auto routed = routed_over(local);
    runtime_->publish_backend(routed);
    // From here the loader builds with the case's hooks; the local decoder above already has its
    // own.
    loader::set_runtime_factory(qwen_test::hooked_runtimes(rebuilt_with));

    testing::CapturedLog log(log::Level::info);
    routed->switch_in_flight().store(true);
    loader::switch_to_cloud_only(*runtime_, routed, local);
    for (const std::string& line : c.logged) EXPECT_TRUE(log.contains(line)) << line;
    if (c.switched) {
      EXPECT_EQ(runtime_->backend()->engine_id(), kCloudOnlyEngineId);
      EXPECT_FALSE(routed->cloud_route()->encoder()->is_onnx());
    } else {
      EXPECT_EQ(runtime_->backend(), routed);
      // The flag was raised before the call, so the failed switch itself must have lowered it.
      EXPECT_FALSE(routed->switch_in_flight().load()) << "a later switch request is possible";
      const auto out = local->decode(test::good_game_speech(), 16000, std::nullopt);
      ASSERT_TRUE(out) << out.error().fmt();
      EXPECT_EQ(out->text, decoder.transcript);
    }
    loader::set_runtime_factory(std::nullopt);
    // Drops the runtime's hold on this case's recognizer, so the next case starts with nothing
    // published.
    runtime_->clear_backend();
  }
}

}  // namespace
}  // namespace kavrel::asr::qwen
