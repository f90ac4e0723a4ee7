// The engine's translation router with the on-device service as its local
// route: the cloud client against the local stand-in, the MADLAD-400
// translator on the real ONNX Runtime with synthetic models made at test time.
// The stand-in is stopped and started again on its port while the router runs.

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/endpoints/endpoints.h"
#include "core/runtime/runtime.h"
#include "devcloud/translate_routes.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/local/local_mt.h"
#include "engine/mt/router/router.h"
#include "engine/ops/handlers/mt_connected.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/models/madlad400_fixture.h"

namespace kavrel::mt {
namespace {

namespace fs = std::filesystem;
namespace dt = devcloud::translate_routes;
using testing::CapturedLog;

class StaticToken final : public cloud::TokenSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return std::string("tok-1"); }
  void token_refused() override {}
};

class RouterLocalFallback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto runtime = inference::init_onnxruntime_from(std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    auto made = testing::TempDir::create("kavrel-router-madlad-");
    ASSERT_TRUE(made);
    models_ = new testing::TempDir(std::move(*made));
    model_ = test::make_madlad_folder(models_->path() / "madlad");
  }
  static void TearDownTestSuite() { delete models_; }

  void SetUp() override {
    rt = kavrel::test::two_workers("router-local-test");
    start_cloud(0);
    EncoderDecoderTranslator translator;
    translator.model_dir = model_;
    LocalMtConfig config;
    config.models.push_back({std::string(LocalMt::kMadladId), "MADLAD-400 3B", model_, "auto", "auto", 0});
    config.translator = std::make_shared<TranslatorSlot>(std::move(translator));
    local = std::make_shared<LocalMt>(std::move(config));
  }
  void TearDown() override {
    release_port();
    (void)host::set_endpoint_override(std::nullopt);
  }

  // The stand-in stopped, its port kept bound with nobody listening on it: every connection is
  // refused until start_cloud takes the port again. (Freed, the port could be handed to a server
  // another test starts meanwhile, which would answer in the stopped stand-in's place.)
  void stop_cloud() {
    const std::uint16_t port = service->port();
    service->stop();
    held_port_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held_port_, 0) << std::strerror(errno);
    const int on = 1;  // past the stopped stand-in's connections that linger in TIME_WAIT
    ASSERT_EQ(::setsockopt(held_port_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held_port_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  }
  void release_port() {
    if (held_port_ >= 0) ::close(held_port_);
    held_port_ = -1;
  }

  // The stand-in on `port` (0: a free one), and the engine's endpoints at it.
  void start_cloud(std::uint16_t port) {
    release_port();
    devcloud::testing::DevcloudOptions options;
    options.port = port;
    auto started = devcloud::testing::start_devcloud(options);
    ASSERT_TRUE(started) << started.error();
    service.emplace(std::move(*started));
    ASSERT_EQ(host::set_endpoint_override(SdkEndpoints::for_api_base(service->base_url())), std::nullopt);
  }

  // A router as the engine builds one, the service as its local route when `with_local`.
  std::shared_ptr<MtRouter> engine_router(bool with_local, std::shared_ptr<LocalMt> other = nullptr) {
    ops::mt::MtEngineLinks links;
    if (with_local) links.local = [l = other ? other : local]() -> std::shared_ptr<LocalTranslator> { return l; };
    auto router = ops::mt::make_engine_router(links);
    auto client = std::dynamic_pointer_cast<cloud::CloudMt>(router->cloud());
    EXPECT_TRUE(client);
    if (client) client->set_token_source(std::make_shared<StaticToken>());
    return router;
  }

  std::expected<TranslationResult, MtError> translate(MtRouter& router, std::string text) {
    TranslationRequest r;
    r.text = std::move(text);
    r.source = "en";
    r.target = "de";
    auto got = rt->block_on(router.translate(std::move(r)));
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }
  std::size_t translate_requests() {
    std::size_t n = 0;
    for (const auto& r : service->server().requests()) n += r.path == dt::kTranslatePath;
    return n;
  }

  int held_port_ = -1;
  static inline testing::TempDir* models_ = nullptr;
  static inline fs::path model_;
  std::unique_ptr<runtime::Runtime> rt;
  std::optional<devcloud::testing::DevcloudHandle> service;
  std::shared_ptr<LocalMt> local;
};

TEST_F(RouterLocalFallback, TheEngineRouterTakesTheLocalRouteOnlyWhenOneIsGiven) {
  auto plain = engine_router(false);
  EXPECT_EQ(plain->mode(), MtMode::Cloud);
  EXPECT_FALSE(plain->local_loaded());
  auto with_local = engine_router(true);
  EXPECT_EQ(with_local->mode(), MtMode::CloudFirst);
  EXPECT_TRUE(with_local->local_loaded());
  // A service whose model is missing is not handed out: the router stays on the cloud alone.
  ops::mt::MtEngineLinks links;
  links.local = [] { return std::shared_ptr<LocalTranslator>(); };
  auto none = ops::mt::make_engine_router(links);
  EXPECT_EQ(none->mode(), MtMode::Cloud);
  EXPECT_FALSE(none->local_loaded());
}

TEST_F(RouterLocalFallback, FallsBackToMadladWhileTheCloudIsStoppedAndReturnsToIt) {
  auto router = engine_router(true);
  const std::string first = "hello world this is a small test";
  auto cloud = translate(*router, first);
  ASSERT_TRUE(cloud) << cloud.error().text();
  EXPECT_EQ(cloud->text, dt::stand_in_translation(first, "de"));
  EXPECT_TRUE(cloud->cloud);
  EXPECT_FALSE(cloud->fallback_used);
  EXPECT_EQ(translate_requests(), 1U);
  // Nothing was loaded for a text the cloud translated.
  EXPECT_FALSE(engine_loaded(**local->translator()->read_blocking()));

  const std::uint16_t port = service->port();
  stop_cloud();
  ASSERT_FALSE(HasFatalFailure());
  CapturedLog log(log::Level::info);
  const std::string second = "the team won the last round of the match";
  auto fallback = translate(*router, second);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->text, test::expected_translation(model_, second));
  EXPECT_EQ(fallback->processing_mode, "local");
  EXPECT_FALSE(fallback->cloud);
  EXPECT_TRUE(fallback->fallback_used);
  // Nobody listens: the client reports the service unavailable.
  EXPECT_EQ(fallback->fallback_reason, FallbackReason::ServiceUnavailable);
  EXPECT_TRUE(log.contains("HTTP Cloud MT failed ("));
  EXPECT_TRUE(log.contains("MADLAD-400 ONNX inference engine loaded successfully"));
  EXPECT_TRUE(log.contains("Fallback to local MT successful (reason: ServiceUnavailable)"));
  // A long text falls back through the translator's batch path.
  const std::string long_text =
      "players talk in the game chat while the match goes on and we will wait here until the others arrive "
      "thank you very much for your help where is the nearest shop and the station good morning how are you "
      "today please translate this sentence into another language";
  auto batched = translate(*router, long_text);
  ASSERT_TRUE(batched) << batched.error().text();
  EXPECT_TRUE(batched->fallback_used);
  EXPECT_TRUE(log.contains("Batch translation complete: 2 texts in "));
  EXPECT_EQ(router->http_breaker().snapshot().circuit, Circuit::Closed);
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find("last round"), std::string::npos) << line;
    EXPECT_EQ(line.find("nearest shop"), std::string::npos) << line;
  }

  // Back on its port: the next text goes to the cloud again.
  service.reset();
  start_cloud(port);
  const std::string third = "good morning how are you today";
  auto back = translate(*router, third);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->text, dt::stand_in_translation(third, "de"));
  EXPECT_TRUE(back->cloud);
  EXPECT_FALSE(back->fallback_used);
  EXPECT_EQ(translate_requests(), 1U);
  EXPECT_EQ(router->stats().local_requests, 2U);
  EXPECT_EQ(router->stats().cloud_requests, 2U);
}

TEST_F(RouterLocalFallback, ALocalFailureOnFallbackIsTheRoutersLocalError) {
  auto router = engine_router(true);
  stop_cloud();
  ASSERT_FALSE(HasFatalFailure());
  TranslationRequest r;
  r.text = "hello world";
  r.source = "en";
  r.target = "xx";  // a language the model has no tag for
  auto got = rt->block_on(router->translate(std::move(r)));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), MtError(MtError::Kind::LocalMt, "Inference error: Unsupported language: xx"));
}

// The service is the router's local route before its model is installed (a first day): while the
// folder is missing the cloud's failure is the answer; the text after the model came is served here.
TEST_F(RouterLocalFallback, AModelInstalledAfterTheRouterWasBuiltServesTheNextText) {
  const fs::path later = models_->path() / "installed-later";
  EncoderDecoderTranslator translator;
  translator.model_dir = later;
  LocalMtConfig config;
  config.models.push_back({std::string(LocalMt::kMadladId), "MADLAD-400 3B", later, "auto", "auto", 0});
  config.translator = std::make_shared<TranslatorSlot>(std::move(translator));
  auto first_day = std::make_shared<LocalMt>(std::move(config));
  auto router = engine_router(true, first_day);
  EXPECT_EQ(router->mode(), MtMode::CloudFirst);
  EXPECT_FALSE(router->local_loaded());

  // Nothing to fall back to yet: the cloud's failure as it is, and the breaker left alone.
  stop_cloud();
  ASSERT_FALSE(HasFatalFailure());
  auto nothing = translate(*router, "hello world");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, MtError::Kind::CloudMt) << nothing.error().text();
  EXPECT_EQ(router->http_breaker().snapshot().failure_count, 0U);

  test::make_madlad_folder(later);
  EXPECT_TRUE(router->local_loaded());
  auto here = translate(*router, "hello world");
  ASSERT_TRUE(here) << here.error().text();
  EXPECT_EQ(here->text, test::expected_translation(later, "hello world"));
  EXPECT_TRUE(here->fallback_used);
  EXPECT_FALSE(here->cloud);
}

}  // namespace
}  // namespace kavrel::mt
