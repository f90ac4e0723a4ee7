// The split route of the speech-token model: the local model on the bundled
// llama.cpp libraries and the synthetic speech-token model, the remote node on
// the devcloud's synthesis gateway (127.0.0.1), all waits on a ManualTime.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"
#include "devcloud/tts_gateway.h"
#include "engine/asr/cloud/gpu_memory_tight.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/auth/service_token.h"
#include "engine/tts/cosy/split_lm.h"
#include "tests/engine/tts/cosy_lm_fixture.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::tts::cosy {
namespace {

using namespace std::chrono_literals;
namespace dgw = devcloud::tts_gateway;
namespace cloud = asr::cloud;
using test::Layout;
using test::Mode;

class FixedProvider final : public auth::ServiceTokenProvider {
 public:
  boost::asio::awaitable<std::optional<std::string>> service_token() const override {
    co_return std::string("tok-split-test");
  }
};

template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class SplitLmTest : public test::CosyLmTest {
 protected:
  void SetUp() override {
    test::CosyLmTest::SetUp();
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc.has_value()) << dc.error();
    devcloud_.emplace(std::move(*dc));
    gateway_ = dgw::install(devcloud_->server());
    auth::clear_service_token_providers();
    auth::register_service_token_provider(provider_);
    host::detail::reset_for_tests();
    cloud::set_cloud_assist_enabled(true);
    cloud::cloud_runtime::set_free_memory_probe([]() -> std::optional<std::uint64_t> { return 8192; });
    cloud::cloud_runtime::set_gpu_pressure(cloud::cloud_runtime::GpuPressure::synthesis, false);
  }
  void TearDown() override {
    if (split_) {
      // Leave no load thread behind: a running load is collected, and every thread lets go of its end.
      if (split_->background_load_running()) {
        EXPECT_TRUE(eventually([&] { return split_->background_load_ended(); }));
        (void)speak("hello world");
      }
      EXPECT_TRUE(eventually([&] { return !split_->load_threads_alive(); }));
      split_.reset();
    }
    cloud::cloud_runtime::set_free_memory_probe(nullptr);
    cloud::cloud_runtime::set_gpu_pressure(cloud::cloud_runtime::GpuPressure::synthesis, false);
    auth::clear_service_token_providers();
    host::detail::reset_for_tests();
    test::CosyLmTest::TearDown();
  }

  // With a gateway: the endpoint set keeps its speech gateway (cloud usable) and the split route
  // speaks to the devcloud's synthesis gateway. Without: a loopback API base has no speech gateway,
  // so the endpoint set names no synthesis gateway either.
  void use_gateway(bool present) {
    gateway_url_.reset();
    if (present) {
      gateway_url_ = devcloud_->ws_base_url() + dgw::kPath;
    } else {
      ASSERT_EQ(host::set_endpoint_override(SdkEndpoints::for_api_base(devcloud_->base_url())), std::nullopt);
    }
  }
  void make(Mode mode = Mode::talks) {
    paths_ = lay_out(Layout{.mode = mode});
    auto made = gateway_url_ ? SplitLm::create_for(gateway_url_, test::shared_runtime(), paths_, 2048, time_)
                             : SplitLm::create(test::shared_runtime(), paths_, 2048);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    split_ = std::move(*made);
  }
  static void set_gpu_tight(bool tight) {
    cloud::cloud_runtime::set_gpu_pressure(cloud::cloud_runtime::GpuPressure::synthesis, tight);
  }
  Run speak(std::string_view text) { return run(*split_, text); }
  void wait_for_background() {
    ASSERT_TRUE(split_->background_load_running());
    ASSERT_TRUE(eventually([&] { return split_->background_load_ended(); }));
  }
  static std::vector<std::uint32_t> stand_in(const std::string& text) {
    auto v = dgw::stand_in_tokens(text);
    return {v.begin(), v.end()};
  }
  static std::size_t count_lines(const ::kavrel::testing::CapturedLog& log, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : log.snapshot()) n += line.find(text) != std::string::npos;
    return n;
  }

  std::optional<devcloud::testing::DevcloudHandle> devcloud_;
  std::shared_ptr<dgw::TtsGateway> gateway_;
  std::shared_ptr<FixedProvider> provider_ = std::make_shared<FixedProvider>();
  std::shared_ptr<host::ManualTime> time_ = std::make_shared<host::ManualTime>(1'700'000'000);
  std::optional<std::string> gateway_url_;
  std::unique_ptr<SplitLm> split_;
};

TEST_F(SplitLmTest, WithoutASynthesisGatewayEverySentenceIsLocal) {
  use_gateway(false);
  make();
  EXPECT_EQ(split_->client(), nullptr);
  ::kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_EQ(split_->text_token_count("hello world"), 2U);
  for (int i = 0; i < 2; ++i) {
    auto out = speak("hello world");
    ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
    EXPECT_EQ(out.result->token_count, 40U);
  }
  EXPECT_EQ(count_lines(log, "[TTS] voice LM route: local (no cloud route)"), 1U);
  EXPECT_EQ(gateway_->connections(), 0U);
  EXPECT_FALSE(split_lm_serving().load());
}

TEST_F(SplitLmTest, TheNodeServesUntilTheBackgroundModelTakesOver) {
  use_gateway(true);
  make();
  ::kavrel::testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(split_->set_prompt(VoicePrompt{"good game", {5, 6}, "en"}).has_value());
  auto remote = speak("hello world");
  ASSERT_TRUE(remote.result.has_value()) << remote.result.error().text();
  EXPECT_EQ(remote.result->tokens, stand_in("hello world"));
  EXPECT_EQ(remote.seen, remote.result->tokens);
  EXPECT_TRUE(remote.result->prompted);  // the node anchored the prompt's language
  EXPECT_TRUE(log.contains("[TTS] voice LM route: split (node devcloud-tts-1)"));
  // The background load started with the remote sentence; the route serves remotely only while
  // neither a model nor a load exists.
  EXPECT_FALSE(split_lm_serving().load());
  wait_for_background();
  EXPECT_TRUE(log.contains("[TTS] voice LM: local model loaded in the background in "));

  // The GPU has room: the delivered model takes over, with the stored prompt.
  auto local = speak("hello world");
  ASSERT_TRUE(local.result.has_value()) << local.result.error().text();
  EXPECT_TRUE(log.contains("[TTS] voice LM: local model ready, taking over from the cloud"));
  EXPECT_TRUE(log.contains("[TTS] voice LM route: local (gpu has room)"));
  EXPECT_TRUE(split_->local_loaded());
  EXPECT_TRUE(local.result->prompted);
  EXPECT_EQ(local.result->token_count, 40U);
  EXPECT_EQ(gateway_->connections(), 1U);

  // With the GPU tight the node serves again; a local model idle for over 120 s is dropped.
  set_gpu_tight(true);
  time_->advance(121s);
  auto again = speak("good game");
  ASSERT_TRUE(again.result.has_value()) << again.result.error().text();
  EXPECT_EQ(again.result->tokens, stand_in("good game"));
  EXPECT_FALSE(split_->local_loaded());
  EXPECT_TRUE(log.contains("[TTS] voice LM: local model dropped (split serving)"));
  EXPECT_FALSE(split_->background_load_running());  // the GPU is tight: no load starts
  // The flag was read before the idle model went; the next remote sentence finds neither.
  EXPECT_FALSE(split_lm_serving().load());
  ASSERT_TRUE(speak("good game").result.has_value());
  EXPECT_TRUE(split_lm_serving().load());
}

TEST_F(SplitLmTest, ARefusedNodeRestsTheRouteForItsRetryAfter) {
  use_gateway(true);
  make();
  ::kavrel::testing::CapturedLog log(log::Level::info);
  dgw::ConnectionScript refused;
  refused.refusal = devcloud::Response{503, {{"Retry-After", "30"}}, "busy"};
  gateway_->push(refused);
  // The warm-up cannot connect: it rests the route and loads the local model now.
  split_->warm_up();
  EXPECT_TRUE(log.contains("[TTS] split: not connected at load ("));
  ASSERT_TRUE(split_->local_loaded());

  set_gpu_tight(true);
  auto resting = speak("hello world");
  ASSERT_TRUE(resting.result.has_value()) << resting.result.error().text();
  EXPECT_EQ(resting.result->token_count, 40U);
  EXPECT_TRUE(log.contains("[TTS] voice LM route: local (remote resting)"));

  // After the rest the node is asked again; a refusal there speaks the sentence locally.
  time_->advance(31s);
  gateway_->push(refused);
  auto failed = speak("hello world");
  ASSERT_TRUE(failed.result.has_value()) << failed.result.error().text();
  EXPECT_EQ(failed.result->token_count, 40U);
  EXPECT_TRUE(log.contains("; speaking locally (remote retried in 30 s)"));
  EXPECT_EQ(count_lines(log, "[TTS] voice LM route: local ("), 1U);  // still local: no new route line
  EXPECT_EQ(gateway_->refusals(), 2U);

  // Within the rest nothing is sent; afterwards the node serves and the split route is logged.
  time_->advance(10s);
  EXPECT_EQ(speak("hello world").result->token_count, 40U);
  EXPECT_EQ(gateway_->refusals(), 2U);
  time_->advance(21s);
  auto remote = speak("good game");
  ASSERT_TRUE(remote.result.has_value()) << remote.result.error().text();
  EXPECT_EQ(remote.result->tokens, stand_in("good game"));
  EXPECT_EQ(count_lines(log, "[TTS] voice LM route: split (node devcloud-tts-1)"), 1U);
}

TEST_F(SplitLmTest, AFailedBackgroundLoadWaitsButASentenceWithoutARouteLoadsAtOnce) {
  use_gateway(true);
  make();
  ::kavrel::testing::CapturedLog log(log::Level::info);
  // The model file goes missing: the background load started by the remote sentence fails.
  fs::remove(paths_.gguf);
  ASSERT_TRUE(speak("hello world").result.has_value());
  wait_for_background();
  ASSERT_TRUE(speak("hello world").result.has_value());  // collects the failure, still remote
  EXPECT_TRUE(log.contains("[TTS] voice LM: background load failed: "));
  EXPECT_FALSE(split_->background_load_running());
  ASSERT_TRUE(speak("hello world").result.has_value());
  EXPECT_FALSE(split_->background_load_running());  // no new attempt within 300 s

  // No remote route: the sentence loads the local model itself, failing while the file is gone.
  cloud::set_cloud_assist_enabled(false);
  auto missing = speak("hello world");
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error().kind(), LmError::Kind::Library);
  fs::create_symlink(test::family() / "llm.gguf", paths_.gguf);
  auto local = speak("hello world");
  ASSERT_TRUE(local.result.has_value()) << local.result.error().text();
  EXPECT_EQ(local.result->token_count, 40U);
  EXPECT_TRUE(log.contains("[TTS] voice LM: local model loaded in "));
  cloud::set_cloud_assist_enabled(true);
}

TEST_F(SplitLmTest, APromptWithoutALanguageIsNotSentToTheNode) {
  use_gateway(true);
  make();
  ASSERT_TRUE(split_->set_prompt(VoicePrompt{"good game", {5}, ""}).has_value());
  auto out = speak("hello world");
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  EXPECT_FALSE(out.result->prompted);
  bool saw_say = false;
  for (const auto& r : gateway_->received()) {
    auto doc = nlohmann::json::parse(r.text);
    if (doc.value("t", "") != "say") continue;
    saw_say = true;
    EXPECT_FALSE(doc.contains("lang")) << r.text;
  }
  EXPECT_TRUE(saw_say);
  wait_for_background();
}

}  // namespace
}  // namespace kavrel::tts::cosy
